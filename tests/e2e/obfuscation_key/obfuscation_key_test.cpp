// `korvel up` on a machine whose obfuscation key is missing, malformed or
// not a file at all: no tunnel can start, so every mode ends at once with a
// failure that names the key, and nothing of the engine stays behind. A key
// that others may read works, and the client log says how to make it
// private.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness/scenario_test.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kKeyFile[] = "/etc/korvel/obfuscation.key";
constexpr char kUnavailable[] = "Obfuscation key unavailable, no tunnel can start: ";
const std::string kNotHex = std::string("obfuscation key in file ") + kKeyFile + " is not 32 hexadecimal digits";

class ObfuscationKeyScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(world_->Login());
  }

  std::string ClientLog() const { return ReadFile(world_->home() + "/.config/korvel/logs/client.log"); }
};

struct KeyCase {
  std::string name;
  std::function<void()> prepare;  // on the scenario's /etc, which holds a good key
  std::map<std::string, std::string> env;
  std::string cause;
};

std::vector<KeyCase> KeyCases() {
  auto write = [](std::string text) {
    return [text] { ASSERT_TRUE(WriteFile(kKeyFile, text, 0600)); };
  };
  return {
      // As after `KORVEL_OBFUSCATION_KEY=... sudo korvel up`, where sudo
      // dropped the variable: the message names the forms that work.
      {"no key", [] { std::filesystem::remove(kKeyFile); }, {},
       std::string("no obfuscation key: KORVEL_OBFUSCATION_KEY must reach the engine (sudo drops it when given "
                   "before sudo: use sudo KORVEL_OBFUSCATION_KEY=... korvel up, or korvel up without sudo) or "
                   "create ") +
           kKeyFile + ": no such file or directory"},
      {"31 digits", write("00112233445566778899aabbccddeef\n"), {}, kNotHex},
      {"34 digits", write("00112233445566778899aabbccddeeff00\n"), {}, kNotHex},
      {"base64", write("ABEiM0RVZneImaq7zN3u/w==\n"), {}, kNotHex},
      {"31 digits in the variable", [] {}, {{"KORVEL_OBFUSCATION_KEY", "00112233445566778899aabbccddeef"}},
       "obfuscation key in KORVEL_OBFUSCATION_KEY is not 32 hexadecimal digits"},
      {"a FIFO",
       [] {
         std::filesystem::remove(kKeyFile);
         ASSERT_EQ(::mkfifo(kKeyFile, 0600), 0);
       },
       {}, std::string("read ") + kKeyFile + ": not a regular file"},
  };
}

TEST_F(ObfuscationKeyScenario, UpEndsAtOnceWithTheKeysFaultInEveryMode) {
  const HostState before = world_->Host();
  for (const KeyCase& c : KeyCases()) {
    c.prepare();
    ASSERT_FALSE(HasFatalFailure()) << c.name;
    for (const bool attached : {false, true}) {
      SCOPED_TRACE(c.name + (attached ? ", attached" : ", detached"));
      std::filesystem::remove(world_->home() + "/.config/korvel/logs/client.log");
      std::vector<std::string> args = {"up"};
      if (attached) args.push_back("--attach");
      const Ending up = RunToEnd(args, {.env = c.env});
      ASSERT_TRUE(up.ended) << "up still runs after Ctrl+C\n" << up.out << up.err;
      EXPECT_FALSE(up.needed_interrupt) << up.out << up.err;
      EXPECT_EQ(up.code, 1) << up.out << up.err;
      if (attached) {
        EXPECT_THAT(up.err, HasSubstr(std::string("Error: ") + kUnavailable + c.cause + "\n")) << up.out;
      } else {
        EXPECT_THAT(up.err, HasSubstr(std::string("Connection error: ") + kUnavailable + c.cause + "\n")) << up.out;
        // Where the README sends a user whose up failed.
        auto logs = world_->Korvel({"logs"});
        EXPECT_THAT(logs.out, HasSubstr(kUnavailable + c.cause)) << logs.err;
      }
      // Neither the command nor a background child stays.
      EXPECT_TRUE(World::WaitUntil([&] { return world_->ProcessesWith(" up ").empty(); }, 10s))
          << ::testing::PrintToString(world_->CommandLines());
      EXPECT_TRUE(world_->WaitForEngineGone());
    }
  }
  // No tunnel start was even tried.
  auto connections = world_->control().Connections();
  ASSERT_TRUE(connections) << connections.error().What();
  EXPECT_TRUE(connections->empty()) << connections->dump();
  ExpectHostRestored(*world_, before);
}

// Readable by others the key is no secret any more, but the tunnel works:
// it comes up, and the engine's log (the background child's words) says
// once how to mend the file; once the file is root's alone, nothing is said.
TEST_F(ObfuscationKeyScenario, AKeyOthersMayReadIsUsedWithOneWarningInTheClientLog) {
  const std::string advice = std::string("chmod 600 ") + kKeyFile;
  for (const mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(kKeyFile, mode), 0);
    std::filesystem::remove(world_->home() + "/.config/korvel/logs/client.log");
    auto up = world_->RunKorvelWhile({"up", "--silent"}, [&] { ASSERT_TRUE(world_->AnswerRegistration()); });
    ASSERT_TRUE(up.status) << up.out << up.err;
    ASSERT_TRUE(world_->WaitForSiteConnected(world_->site()));
    const std::string log = ClientLog();
    size_t said = 0;
    for (size_t at = log.find(advice); at != std::string::npos; at = log.find(advice, at + 1)) ++said;
    EXPECT_EQ(said, mode == 0644 ? 1u : 0u) << log;
    EXPECT_EQ((up.out + up.err).find(advice), std::string::npos) << "the command itself never read the key";
    auto down = world_->Korvel({"down"});
    ASSERT_TRUE(down.status) << down.out << down.err;
    ASSERT_TRUE(world_->WaitForEngineGone());
  }
}

}  // namespace
}  // namespace korvel::e2e
