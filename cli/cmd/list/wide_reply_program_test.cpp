// `korvel list` against a reply with an object of very many members: reading
// it costs time in proportion to its size, so the reply's size cap also caps
// the time the command takes.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::list {
namespace {

using korvel::testing::FakePortal;
using testing::RunKorvel;
using testing::TempHome;

void StoreSession(const TempHome& home, const std::string& host) {
  const std::string dir = home.path() + "/.config/korvel";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/accounts.json") << R"({"activeUserId":"u1","accounts":{"u1":{"userId":"u1","host":")" + host +
                                               R"(","email":"ann@example.com","sessionToken":"tok-1"}}})";
}

// {"k0":0,"k1":0,...}: about 12 bytes a member.
std::string WideObject(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  return text + "}";
}

// 200 000 members in a member nobody reads (2.4 MB): a lookup that walks the
// members took 92 s in a release build. Linear, it takes well under a second
// there and a few under the sanitizers; the bound leaves room for a loaded
// machine and is out of reach of a walk per member.
TEST(ListProgram, AnObjectOfManyMembersIsReadInLinearTime) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  portal.Route("GET", "/api/app/my-apps",
               {.body = R"({"code":0,"data":{"list":[],"extra":)" + WideObject(200'000) +
                        R"(,"privateResources":[{"name":"DB","mode":"host","alias":"db.corp"}]}})"});
  TempHome home;
  StoreSession(home, portal.base_url());

  const auto start = std::chrono::steady_clock::now();
  auto result = RunKorvel({"list"}, home);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "db.corp\n");
  std::printf("list with 200000 members: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace korvel::cli::cmd::list
