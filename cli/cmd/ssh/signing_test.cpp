// Signing through the portal and the wait for the host preparation, against
// the fake portal, with the pauses shortened.
#include "cli/cmd/ssh/signing.h"

#include <thread>

#include <gtest/gtest.h>

#include "cli/internal/sshkeys/certificate.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/sshd/sshd.h"

namespace korvel::cli::cmd::ssh {
namespace {

using korvel::testing::Answer;
using korvel::testing::FakePortal;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr RoundTripWaits kFast{.first_pause = 5ms, .passes = 7, .first_backoff = 5ms};

json Envelope(json data) { return {{"code", 0}, {"message", "ok"}, {"data", std::move(data)}}; }
json Message(int64_t id, bool complete, std::optional<std::string> error = std::nullopt) {
  json m = {{"messageId", id}, {"complete", complete}, {"sentAt", 1}, {"receivedAt", 2}};
  if (error) m["error"] = *error;
  return Envelope(m);
}

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal_.ok());
    auto client = api::InitClient(portal_.base_url(), "tok", "");
    ASSERT_TRUE(client);
    client_ = std::make_unique<api::Client>(std::move(*client));
    ASSERT_TRUE(korvel::tests::sshd::MakeKey(ca_.Path("ca")));
  }
  // The sign answer with data, its certificate signed for the key sent.
  void RouteSign(const json& data) {
    portal_.Route("POST", "/api/ssh/sign-key",
                  Answer{.body = Envelope(data).dump(), .sign = {{"ca", ca_.Path("ca")}, {"principals", "root"}}});
  }
  Result<SignedKey> Sign(const std::string& user = "", const RoundTripWaits& waits = kFast) {
    return GenerateAndSignKey(ctx_, *client_, "db1", user, waits);
  }
  int RoundTripQueries() {
    int n = 0;
    for (const auto& r : portal_.Requests()) n += r.path.starts_with("/api/ws/round-trip-message/") ? 1 : 0;
    return n;
  }

  task::Context ctx_ = task::Context::Background();
  FakePortal portal_;
  std::unique_ptr<api::Client> client_;
  test_paths::TempDir ca_{"korvel-signing-ca-"};
};

bool IsCertificateLine(const std::string& text) {
  return text.starts_with(std::string(sshkeys::kEd25519CertType) + " ");
}

TEST_F(SigningTest, WithoutMessagesTheCertificateComesAtOnce) {
  RouteSign({{"sshHost", "10.0.0.5"}, {"messageId", 0}});
  auto signed_key = Sign("ops");
  ASSERT_TRUE(signed_key) << signed_key.error().What();
  EXPECT_TRUE(IsCertificateLine(signed_key->certificate)) << signed_key->certificate;
  EXPECT_EQ(signed_key->certificate, signed_key->data.Certificate);
  EXPECT_EQ(signed_key->data.Hostname, "10.0.0.5");
  EXPECT_TRUE(signed_key->private_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

  auto requests = portal_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(requests[0].body);
  EXPECT_EQ(body, json({{"publicKey", signed_key->public_key}, {"resource", "db1"}, {"username", "ops"}}));
}

TEST_F(SigningTest, EmptyUserNameIsLeftOut) {
  RouteSign(json::object());
  ASSERT_TRUE(Sign(""));
  EXPECT_FALSE(json::parse(portal_.Requests()[0].body).contains("username"));
}

TEST_F(SigningTest, RoundTripOutcomes) {
  struct Case {
    const char* name;
    json sign;
    std::vector<std::pair<std::string, json>> messages;  // path suffix, answer
    std::string error;                                    // empty: success
    int queries;
  };
  const Case cases[] = {
      {"complete without error", {{"messageId", 7}}, {{"7", Message(7, true)}}, "", 1},
      {"complete with empty error", {{"messageId", 7}}, {{"7", Message(7, true, "")}}, "", 1},
      {"complete with error", {{"messageId", 7}}, {{"7", Message(7, true, "host not reachable")}},
       "SSH error: host not reachable", 1},
      {"an error of two lines", {{"messageId", 7}}, {{"7", Message(7, true, "refused\nforged: ok")}},
       "SSH error: refused\\x0aforged: ok", 1},
      {"never complete", {{"messageId", 7}}, {{"7", Message(7, false)}},
       "SSH error: timed out waiting for round-trip message", 7},
      {"list wins over the single id",
       {{"messageId", 9}, {"messageIds", {3, 4}}},
       {{"3", Message(3, false)}, {"4", Message(4, true)}},
       "",
       2},
      {"first complete in list order decides",
       {{"messageIds", {3, 4}}},
       {{"3", Message(3, true, "first")}, {"4", Message(4, true)}},
       "SSH error: first",
       1},
      {"query refused", {{"messageId", 7}}, {{"7", {{"code", 500}, {"message", "boom"}}}}, "SSH error: poll: boom", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Reset();
    RouteSign(c.sign);
    for (const auto& [id, answer] : c.messages) portal_.RouteJson("GET", "/api/ws/round-trip-message/" + id, answer);
    auto signed_key = Sign();
    if (c.error.empty()) {
      ASSERT_TRUE(signed_key) << signed_key.error().What();
      EXPECT_TRUE(IsCertificateLine(signed_key->certificate)) << signed_key->certificate;
    } else {
      ASSERT_FALSE(signed_key);
      EXPECT_EQ(signed_key.error().What(), c.error);
    }
    EXPECT_EQ(RoundTripQueries(), c.queries);
  }
}

TEST_F(SigningTest, PendingThenComplete) {
  RouteSign({{"messageId", 5}});
  portal_.Route("GET", "/api/ws/round-trip-message/5", Answer{.body = Message(5, false).dump(), .times = 2});
  portal_.RouteJson("GET", "/api/ws/round-trip-message/5", Message(5, true));
  ASSERT_TRUE(Sign());
  EXPECT_EQ(RoundTripQueries(), 3);
}

TEST_F(SigningTest, RefusedSignRequest) {
  portal_.RouteJson("POST", "/api/ssh/sign-key", {{"code", 40300}, {"message", "resource not granted"}});
  auto signed_key = Sign();
  ASSERT_FALSE(signed_key);
  EXPECT_EQ(signed_key.error().What(), "SSH error: resource not granted");
}

// A reply without a certificate for the key sent ends the signing at once:
// the host preparation is not waited for.
TEST_F(SigningTest, NoCertificateForTheKeySentIsRefusedBeforeTheWait) {
  struct Case {
    std::string name;
    json data;
    std::string error;
  } cases[] = {
      {"no certificate", {{"messageId", 5}}, "the reply holds no certificate"},
      {"an empty one", {{"messageId", 5}, {"certificate", ""}}, "the reply holds no certificate"},
      {"a word", {{"messageId", 5}, {"certificate", "cert"}}, "the certificate is not \"<type> <Base64>\""},
      {"a public key", {{"messageId", 5}, {"certificate", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA=="}},
       "the certificate's type is \"ssh-ed25519\", not ssh-ed25519-cert-v01@openssh.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Reset();
    portal_.RouteJson("POST", "/api/ssh/sign-key", Envelope(c.data));
    portal_.RouteJson("GET", "/api/ws/round-trip-message/5", Message(5, true));
    auto signed_key = Sign();
    ASSERT_FALSE(signed_key);
    EXPECT_EQ(signed_key.error().What(), "the portal returned no valid certificate for this key: " + c.error);
    EXPECT_EQ(RoundTripQueries(), 0);
  }
}

TEST_F(SigningTest, TheWholeWaitTakesAboutSixteenSecondsByDefault) {
  // The schedule, scaled down 50 times: 5 ms, then 5, 10, 20, 40, 80, 160 ms.
  RouteSign({{"messageId", 1}});
  portal_.RouteJson("GET", "/api/ws/round-trip-message/1", Message(1, false));
  auto start = task::Clock::now();
  ASSERT_FALSE(Sign("", kFast));
  auto took = task::Clock::now() - start;
  EXPECT_GE(took, 320ms);
  EXPECT_LT(took, 3s);
}

TEST_F(SigningTest, CancelledContextEndsThePause) {
  RouteSign({{"messageId", 1}});
  portal_.RouteJson("GET", "/api/ws/round-trip-message/1", Message(1, false));
  // Cancelled once the portal has the first poll: nearly always the answer is
  // read soon after and the pause before the next poll (250 ms at the least)
  // has begun. A cancel that comes while the client still reads the answer
  // ends the poll instead, which shows nothing here: that run is made again.
  for (int run = 1;; ++run) {
    task::Context ctx = task::Context::Background().WithCancel();
    const int polls_before = RoundTripQueries();
    std::jthread canceller([this, ctx, polls_before](std::stop_token stop) {
      while (!stop.stop_requested() && RoundTripQueries() == polls_before) std::this_thread::sleep_for(5ms);
      ctx.Cancel();
    });
    auto start = task::Clock::now();
    auto signed_key = GenerateAndSignKey(ctx, *client_, "db1", "", RoundTripWaits{});  // the real 16 s schedule
    ASSERT_FALSE(signed_key);
    const std::string error = signed_key.error().What();
    if (error.starts_with("SSH error: poll: ") && error.ends_with("context canceled")) {
      ASSERT_LT(run, 5) << "every cancel came while a poll was read: " << error;
      continue;
    }
    EXPECT_EQ(error, "context canceled");
    EXPECT_LT(task::Clock::now() - start, 3s);
    return;
  }
}

}  // namespace
}  // namespace korvel::cli::cmd::ssh
