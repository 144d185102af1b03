// `korvel reset-dns` on a private host (mount and network namespaces, /etc
// overlaid, /run a tmpfs) with a stale override planted as a crashed engine
// leaves it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "cli/cmd/testing/health_engine.h"
#include "cli/cmd/testing/run_korvel.h"
#include "engine/dns/platform/configurator.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/paths/program_copy.h"
#include "tests/fixtures/sysdns/sandbox.h"

namespace korvel::cli::cmd::resetdns {
namespace {

using namespace std::chrono_literals;
using namespace engine::dns::platform;
using tests::sysdns::ReadFileOrEmpty;
using tests::sysdns::WriteFile;

// The resolver file as it was before the override; a successful reset must bring back exactly this
// text.
const std::string kHostFile = "nameserver 198.18.0.2\n";
// Starts with the platform code's own header constant, so the planted file stays in step with that
// constant if its text changes.
const std::string kGenerated = std::string(kResolvConfHeaderLine) +
                               "\n# Original file backed up to /etc/resolv.conf.korvel.backup\n\n"
                               "nameserver 100.90.128.1\n";

// Plants a stale override in the sandbox, runs the real program there, and compares the files and
// both output streams.
class ResetDNSTest : public tests::sysdns::SandboxTest {
 protected:
  // Three files make up the override: the backup of the host's file, the generated file in its
  // place, and the NetworkManager drop-in.
  void PlantStaleOverride() {
    ASSERT_TRUE(WriteFile(kResolvConfBackupPath, kHostFile));
    ASSERT_TRUE(WriteFile(kResolvConfPath, kGenerated));
    ASSERT_TRUE(WriteFile(kNetworkManagerDropInPath, "[global-dns-domain-*]\nservers=100.90.128.1\n"));
  }
  // Needs all three: the original text back, and both the backup and the drop-in gone.
  bool Restored() {
    return ReadFileOrEmpty(kResolvConfPath) == kHostFile && !std::filesystem::exists(kResolvConfBackupPath) &&
           !std::filesystem::exists(kNetworkManagerDropInPath);
  }

  // `korvel <args>`, as root or, with as_nobody, as the unprivileged user.
  proc::RunResult Korvel(std::vector<std::string> args, bool as_nobody = false) {
    proc::Command command{.program = cmd::testing::KorvelPath(),
                          .args = std::move(args),
                          .env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "KORVEL_DISABLE_UPDATE_CHECK=1"}};
    if (as_nobody) {
      // A copy that user can reach: the checkout may be closed to them.
      if (!korvel_for_others_) korvel_for_others_.emplace(command.program);
      // setpriv takes its own options first, then the program to run. Inserting at the front
      // leaves korvel's arguments after its path.
      command.args.insert(command.args.begin(),
                          {"--reuid=65534", "--regid=65534", "--clear-groups", korvel_for_others_->path()});
      command.program = "/usr/bin/setpriv";
    }
    return proc::Run(task::Context::Background(), command, {.timeout = 20s});
  }
  // Gives -1 when there is no exit status, which matches neither the 0 nor the 1 that the tests
  // expect.
  static int Code(const proc::RunResult& result) { return result.exit ? result.exit->code : -1; }

  cmd::testing::TempHome home_;
  // Made at the first unprivileged run and kept for later ones in the same test.
  std::optional<test_paths::ProgramCopy> korvel_for_others_;
};

TEST_F(ResetDNSTest, CleansAPlantedStaleOverride) {
  PlantStaleOverride();
  auto result = Korvel({"reset-dns"});
  EXPECT_EQ(Code(result), 0) << result.out << result.err;
  // The DNS code's own log lines come first on standard output.
  EXPECT_TRUE(result.out.ends_with("\nDNS configuration reset\n")) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(Restored()) << ReadFileOrEmpty(kResolvConfPath);

  // Nothing left to undo: a second run still succeeds.
  auto again = Korvel({"reset-dns"});
  EXPECT_EQ(Code(again), 0) << again.err;
  // The second run finds no backup, and must leave the restored file as it is.
  EXPECT_EQ(ReadFileOrEmpty(kResolvConfPath), kHostFile);
}

TEST_F(ResetDNSTest, RefusesWhileAnEngineAnswersUnlessForced) {
  PlantStaleOverride();
  // Listens on the socket path where the command looks for a running engine.
  auto engine = cmd::testing::HealthEngine::Start("/var/run/korvel.sock");
  ASSERT_TRUE(engine) << engine.error().What();

  auto refused = Korvel({"reset-dns"});
  EXPECT_EQ(Code(refused), 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: a client is currently running; stop it first with 'korvel down' or rerun with --force\n");
  // A refusal has to come before any file is touched.
  EXPECT_EQ(ReadFileOrEmpty(kResolvConfPath), kGenerated) << "nothing changed";

  // The engine is still answering here, so this run succeeds only because of the flag, and says so
  // on standard error.
  auto forced = Korvel({"reset-dns", "--force"});
  EXPECT_EQ(Code(forced), 0) << forced.err;
  EXPECT_EQ(forced.err, "Client appears to still be running; attempting reset anyway because --force was passed\n");
  EXPECT_TRUE(forced.out.ends_with("\nDNS configuration reset\n")) << forced.out;
  EXPECT_TRUE(Restored());

  // A crashed engine's socket file alone is no running engine.
  engine->Kill();
  // The forced run already restored the files, so there must be a new override to clear.
  PlantStaleOverride();
  auto stale = Korvel({"reset-dns"});
  EXPECT_EQ(Code(stale), 0) << stale.err;
  EXPECT_TRUE(Restored());
}

TEST_F(ResetDNSTest, UnprivilegedUserIsWarnedAndToldWhyItFailed) {
  PlantStaleOverride();
  // The home folder was made by root; the unprivileged user needs to own it to use it as HOME.
  ASSERT_EQ(chown(home_.path().c_str(), 65534, 65534), 0);
  auto result = Korvel({"reset-dns"}, /*as_nobody=*/true);
  EXPECT_EQ(Code(result), 1) << result.out << result.err;
  const std::string warning = "DNS reset typically requires root privileges; rerun with sudo if it fails\n";
  // "DNS reset failed: " is 18 characters long, the offset used below to cut out the reason, which
  // runs up to the end of that line.
  ASSERT_TRUE(result.err.starts_with(warning + "DNS reset failed: ")) << result.err;
  // The reason as the console line, then as the returned error.
  const std::string reason = result.err.substr(warning.size() + 18, result.err.find('\n', warning.size()) -
                                                                        warning.size() - 18);
  EXPECT_NE(reason.find("permission denied"), std::string::npos) << reason;
  EXPECT_EQ(result.err, warning + "DNS reset failed: " + reason + "\nError: " + reason + "\n");
  EXPECT_EQ(result.out.find("DNS configuration reset"), std::string::npos);
  // With the backup still there, a later run with enough rights can restore the host's file.
  EXPECT_EQ(ReadFileOrEmpty(kResolvConfBackupPath), kHostFile) << "the backup survives a failed reset";
}

TEST_F(ResetDNSTest, RefusesAnInterfaceNameThatCouldReachOtherFiles) {
  PlantStaleOverride();
  // A wildcard, a path out of the folder, something that looks like an option, and a name of 20
  // characters, where Linux allows 15. Joining the name with "=" makes "-rf" the flag's value
  // instead of further flags.
  for (const char* name : {"*", "../x", "-rf", "a-name-much-too-long"}) {
    auto result = Korvel({"reset-dns", std::string("--interface=") + name});
    EXPECT_EQ(Code(result), 1) << name;
    EXPECT_TRUE(result.err.starts_with("Error: invalid interface name \"")) << result.err;
  }
  // Checked once after the loop: none of the four refused runs may have changed the file.
  EXPECT_EQ(ReadFileOrEmpty(kResolvConfPath), kGenerated);
}

}  // namespace
}  // namespace korvel::cli::cmd::resetdns
