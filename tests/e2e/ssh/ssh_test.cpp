// SSH and SCP across the tunnel with the built program: an OpenSSH server
// runs inside the site, on the subnet behind it, and trusts the CA that the
// portal signs with. The user brings the tunnel up through sudo and reaches
// the host by the site's alias, which only the engine's DNS proxy knows, with
// a certificate signed for this one invocation.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "tests/e2e/harness/scenario_test.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

int Status(const proc::RunResult& run) { return run.exit ? run.exit->code : -1000; }

// The temporary key files the runners write, wherever they are left.
std::vector<std::string> KeyFilesLeft() {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with("korvel-ssh-")) left.push_back(entry.path().string());
  }
  return left;
}

// Bytes of every value, more than a few TCP segments of the tunnel's MTU.
std::string Payload(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

class SSHScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "needs openssh-server (/usr/sbin/sshd)";
    for (const char* program : {"ssh", "scp"}) {
      if (!proc::LookPath(program, proc::kTrustedSearchPath)) {
        GTEST_SKIP() << "needs openssh-client (" << program << ")";
      }
    }
    ASSERT_TRUE(world_->AddUser());
    ASSERT_TRUE(world_->Login("pat-e2e", user_));
    auto served = world_->ServeSSH(world_->site());
    ASSERT_TRUE(served) << served.error().What();
  }

  // `korvel up` through sudo, answered meanwhile, until the site's peer is
  // connected: then `korvel ssh` needs no connect screen.
  void Up() {
    auto up = world_->RunKorvelWhile({"up", "--silent"}, [&] { ASSERT_TRUE(world_->AnswerRegistration()); }, user_);
    ASSERT_TRUE(up.status) << up.out << up.err;
    auto connected = world_->WaitForSiteConnected(world_->site());
    ASSERT_TRUE(connected) << connected.error().What();
  }

  std::vector<testing::RecordedRequest> PortalRequests(const std::string& path) {
    std::vector<testing::RecordedRequest> out;
    for (auto& request : world_->portal().Requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }

  // A folder of the user's own, on the one file system both sides share.
  std::string UserFolder(const std::string& name) {
    const std::string folder = world_->user().home + "/" + name;
    std::filesystem::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), world_->user().uid, world_->user().gid), 0);
    return folder;
  }

  const KorvelRun user_{.as_user = true};
};

TEST_F(SSHScenario, SshAndScpReachTheHostBehindTheTunnelByItsAlias) {
  const HostState before = world_->Host();
  Site& site = world_->site();
  Up();
  ASSERT_FALSE(HasFatalFailure());

  // The remote command runs on the site's host, reached from the tunnel
  // address at the alias's address, and its status is the command's.
  auto ssh = world_->Korvel({"ssh", site.alias(), "--", "echo $SSH_CONNECTION; id -un; exit 3"}, user_);
  EXPECT_EQ(Status(ssh), 3) << ssh.out << ssh.err;
  EXPECT_THAT(ssh.out, StartsWith(std::string(kClientTunnelAddress) + " "));
  EXPECT_THAT(ssh.out, HasSubstr(" " + site.lan_address() + " 22\n" + world_->user().name + "\n"));
  EXPECT_THAT(ssh.err, IsEmpty());
  EXPECT_THAT(site.sshd()->Log(), HasSubstr("Accepted publickey for " + world_->user().name + " from " +
                                            kClientTunnelAddress));
  EXPECT_THAT(site.sshd()->Log(), HasSubstr("ED25519-CERT"));

  // What the portal was asked: a key signed for the resource as typed, and
  // the host's preparation polled until it completed.
  auto signs = PortalRequests("/api/ssh/sign-key");
  ASSERT_EQ(signs.size(), 1u);
  const json sign = json::parse(signs[0].body);
  EXPECT_EQ(sign.value("resource", ""), site.alias());
  EXPECT_FALSE(sign.contains("username"));
  EXPECT_THAT(sign.value("publicKey", ""), StartsWith("ssh-ed25519 "));
  EXPECT_THAT(PortalRequests("/api/ws/round-trip-message/5"), ::testing::SizeIs(1));
  // The engine passed the just-in-time request on to the server.
  ASSERT_TRUE(world_->control().Wait("messages", 1, 10s, "client/wg/server/peer/init"));
  auto messages = world_->control().Messages();
  ASSERT_TRUE(messages) << messages.error().What();
  bool asked = false;
  for (const json& message : *messages) {
    if (message.value("type", "") == "client/wg/server/peer/init") {
      asked = asked || message["data"].value("resourceId", "") == site.alias();
    }
  }
  EXPECT_TRUE(asked) << messages->dump();

  // The built-in client's shell, on the same road.
  auto builtin = world_->Korvel({"ssh", "--builtin", site.alias()},
                                {.as_user = true, .input = "echo builtin $SSH_CONNECTION\nexit\n"});
  EXPECT_EQ(Status(builtin), 0) << builtin.out << builtin.err;
  EXPECT_THAT(builtin.out, HasSubstr("builtin " + std::string(kClientTunnelAddress) + " "));

  // scp both ways, with more data than a few packets carry.
  const std::string local = UserFolder("local"), remote = UserFolder("remote");
  const std::string payload = Payload(300 * 1024);
  ASSERT_TRUE(WriteFile(local + "/payload.bin", payload));
  auto to = world_->Korvel({"scp", local + "/payload.bin", site.alias() + ":" + remote + "/"}, user_);
  EXPECT_EQ(Status(to), 0) << to.out << to.err;
  EXPECT_EQ(ReadFile(remote + "/payload.bin"), payload);
  auto from = world_->Korvel(
      {"scp", world_->user().name + "@" + site.alias() + ":" + remote + "/payload.bin", local + "/back.bin"}, user_);
  EXPECT_EQ(Status(from), 0) << from.out << from.err;
  EXPECT_EQ(ReadFile(local + "/back.bin"), payload);
  EXPECT_EQ(json::parse(PortalRequests("/api/ssh/sign-key").back().body).value("username", ""), world_->user().name);
  EXPECT_THAT(KeyFilesLeft(), IsEmpty());

  auto down = world_->Korvel({"down"}, user_);
  EXPECT_TRUE(down.status) << down.out << down.err;
  ExpectHostRestored(*world_, before);

  // Without the tunnel nothing is signed.
  const size_t signed_before = PortalRequests("/api/ssh/sign-key").size();
  auto after = world_->Korvel({"ssh", site.alias(), "--", "true"}, user_);
  EXPECT_EQ(Status(after), 1);
  EXPECT_EQ(after.err, "No client is currently running. Start the client first.\n");
  EXPECT_EQ(PortalRequests("/api/ssh/sign-key").size(), signed_before);
}

}  // namespace
}  // namespace korvel::e2e
