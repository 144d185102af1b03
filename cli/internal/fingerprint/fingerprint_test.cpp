/*
 * Exercises the Prober on a throwaway system: plain files under root_ stand for /etc, /sys and
 * /dev, and small shell scripts in bin_ stand for the tools it runs. SetUp gives each TEST_F a
 * fresh tree, File and Tool fill it, and Make builds a new Prober over it. Because a Prober keeps
 * its platform fingerprint, tests that change the system call Make again instead of reusing an old
 * one. The plain TEST cases cover the pure functions, which need no system at all.
 */
#include "cli/internal/fingerprint/fingerprint.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/fsutil/atomic_file.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::fingerprint {
namespace {

namespace fs = std::filesystem;

// A fake system: files under root_, tools in bin_.
class FakeSystem : public ::testing::Test {
 protected:
  // The default uname answers -r, -m and -sr; with another argument it prints nothing and still
  // exits 0.
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(bin_);
    Tool("uname", "case \"$1\" in -r) echo 6.1.0-test;; -m) echo x86_64;; -sr) echo 'Linux 6.1.0-test';; esac");
  }

  // The path must start with a slash, since it is appended to root_ as text. A second call with
  // the same path replaces the content.
  void File(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << content;
  }
  // Writing the same name again swaps the script's behaviour in mid-test. The stream is a
  // temporary, so the script is flushed and closed before anything tries to run it.
  void Tool(const std::string& name, const std::string& body) {
    std::string path = bin_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // Prober holds a once_flag and can be neither copied nor moved, so this must return the
  // temporary directly.
  Prober Make() { return Prober({.root = root_, .search_path = bin_, .user_config_dir = base_.Path("config")}); }

  // Must stay declared before root_ and bin_, whose initialisers call it.
  test_paths::TempDir base_{"korvel-fp-"};
  std::string root_ = base_.Path("root");
  std::string bin_ = base_.Path("bin");
};

// The fingerprint of the machine id ABC123 with linux and amd64, that is, of "abc123|amd64|linux".
constexpr const char* kAbc123 = "f7d114f953b986127a5a04c13809b0b3307bbfe10ae0386e4b9d61f50d90293f";
// The fingerprint expected when the device id file holds my-box.
constexpr const char* kMyBox = "a6b50cb49f1d6fe2f19196c16abcc41d363d9bf1da2d404d5368f3536f7a7c8c";

// The input of a single space must vanish like the empty one, or the two digests would differ.
TEST(FingerprintTest, MachineFingerprintSortsLowersAndDropsEmpty) {
  EXPECT_EQ(MachineFingerprint({"linux", "amd64", "ABC123", "", " "}), kAbc123);
  EXPECT_EQ(MachineFingerprint({"ABC123", "linux", "amd64"}), kAbc123);
}

TEST(FingerprintTest, CpuStringTakesTheFirstProcessorAndLowerCaseKeys) {
  std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\nCPU implementer\t: 0x41\nmodel\t: 85\n"
      "no colon here\n\nprocessor\t: 1\nvendor_id\t: Other\nstepping\t: 7\n";
  // The first value seen for a key wins, so the vendor Other is ignored, yet stepping=7 is still
  // taken from the second block because the first has none. The output order is fixed: model
  // precedes implementer although the input has them the other way round.
  EXPECT_EQ(CpuFingerprint(cpuinfo), "vendor=genuineintel|model_name=xeon|model=85|stepping=7|implementer=0x41");
}

// The sizes equal the number of fields in each struct, so a new field needs its key in ToMap and a
// new count here.
TEST(FingerprintTest, MapsHoldEveryKey) {
  PostureChecks none;
  Map posture = ToMap(&none);
  EXPECT_EQ(posture.size(), 11u);
  for (const auto& [key, value] : posture.items()) EXPECT_EQ(value, false) << key;
  Fingerprint f;
  EXPECT_EQ(ToMap(&f).size(), 9u);
  // The cast picks one of the two ToMap overloads; a bare nullptr would be ambiguous.
  EXPECT_TRUE(ToMap(static_cast<const Fingerprint*>(nullptr)).empty());
}

// The result is lower-cased for the caller only; the file keeps its upper-case text and line feed.
TEST_F(FakeSystem, StoredFingerprintIsAcceptedInUpperCaseAndNotRewritten) {
  std::string upper(64, 'A');
  File("/etc/korvel/platform_fingerprint", upper + "\n");
  Prober p = Make();
  EXPECT_EQ(p.PlatformFingerprint(), std::string(64, 'a'));
  EXPECT_EQ(fsutil::ReadFile(root_ + "/etc/korvel/platform_fingerprint").value(), upper + "\n");
}

// 63 digits are one too few, so the stored value is rejected. The machine id "uninitialized" is
// passed over too, which leaves the D-Bus id ABC123 to give kAbc123.
TEST_F(FakeSystem, InvalidStoredFingerprintIsReplacedByTheHardwareOne) {
  File("/etc/korvel/platform_fingerprint", std::string(63, 'a'));
  File("/etc/machine-id", "uninitialized\n");
  File("/var/lib/dbus/machine-id", "ABC123\n");
  Prober p = Make();
  EXPECT_EQ(p.PlatformFingerprint(), kAbc123);
  EXPECT_EQ(fsutil::ReadFile(root_ + "/etc/korvel/platform_fingerprint").value(), kAbc123);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/etc/korvel/platform_fingerprint").c_str(), &st), 0);
  // The mask removes the file type bits. Other users may read the stored fingerprint, but only its
  // owner may write it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(p.GatherFingerprintInfo().PlatformFingerprint, kAbc123);
}

TEST_F(FakeSystem, DeviceIdFallback) {
  File("/etc/korvel/device_id", "  my-box\n");
  EXPECT_EQ(Make().EnsureFingerprint(""), kMyBox);

  // This removes the stored id, so the invalid candidate below forces a new 32-character id to be
  // created and saved.
  fs::remove_all(root_ + "/etc");
  std::string made = Make().EnsureFingerprint("not-a-fingerprint");
  auto id = fsutil::ReadFile(root_ + "/etc/korvel/device_id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  // A new Prober shares no memory with the previous one, so an equal result shows that the id came
  // from the file.
  EXPECT_EQ(Make().EnsureFingerprint(""), made);
}

TEST_F(FakeSystem, NoWritableDeviceIdFolderGivesAnEmptyFingerprint) {
  // A file where the folders must go: neither candidate can be created.
  File("/etc", "");
  // A plain file in place of a folder stops root as well, which permission bits would not do.
  std::ofstream(base_.Path("config")) << "";
  Prober p = Make();
  EXPECT_EQ(p.PlatformFingerprint(), "");
  // A missing fingerprint must not take the other facts with it.
  Fingerprint f = p.GatherFingerprintInfo();
  EXPECT_EQ(f.KernelVersion, "6.1.0-test");
  EXPECT_EQ(f.Architecture, "x86_64");
  EXPECT_EQ(f.Platform, "linux");
}

// NAME and VERSION together give the text. With VERSION gone, the answer comes from uname -sr, and
// once lsb_release exists its output is preferred to that, without the quotes.
TEST_F(FakeSystem, OsVersionSources) {
  File("/etc/os-release", "# NAME=nope\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nJUNK\n");
  EXPECT_EQ(Make().GatherFingerprintInfo().OSVersion, "Debian GNU/Linux 12 (bookworm)");
  // The line JUNK has no equals sign and must not make the whole parse fail.
  auto parsed = Make().ParseOSRelease().value();
  EXPECT_FALSE(parsed.contains("# NAME"));

  File("/etc/os-release", "NAME=Debian\n");
  EXPECT_EQ(Make().GatherFingerprintInfo().OSVersion, "Linux 6.1.0-test");

  Tool("lsb_release", "echo '\"Debian GNU/Linux 12\"'");
  EXPECT_EQ(Make().GatherFingerprintInfo().OSVersion, "Debian GNU/Linux 12");
}

// With ufw inactive and firewall-cmd failing, the firewall result rests on iptables: the one DROP
// rule counts even though the INPUT policy is ACCEPT.
TEST_F(FakeSystem, PostureChecksPositiveAndNegative) {
  Tool("lsblk", "printf 'NAME TYPE\\nsda disk\\nluks crypt\\n'");
  Tool("getenforce", "echo Enforcing");
  Tool("ufw", "echo 'Status: inactive'");
  Tool("firewall-cmd", "exit 252");
  Tool("iptables", "printf -- '-P INPUT ACCEPT\\n-A INPUT -j DROP\\n'");
  File("/sys/module/apparmor/parameters/enabled", "Y\n");
  // An empty file is enough, as the presence of the device node is what counts.
  File("/dev/tpm0", "");
  PostureChecks p = Make().GatherPostureChecks();
  EXPECT_TRUE(p.DiskEncrypted);
  EXPECT_TRUE(p.LinuxSELinuxEnabled);
  EXPECT_TRUE(p.FirewallEnabled);
  EXPECT_TRUE(p.LinuxAppArmorEnabled);
  EXPECT_TRUE(p.TpmAvailable);

  // Each source is now turned to its negative form. ufw and firewall-cmd stay as they were, so
  // iptables alone flips the firewall result.
  Tool("lsblk", "printf 'NAME TYPE\\nsda disk\\n'");
  Tool("getenforce", "echo Permissive");
  Tool("iptables", "printf -- '-P INPUT ACCEPT\\n'");
  fs::remove(root_ + "/dev/tpm0");
  File("/sys/module/apparmor/parameters/enabled", "N\n");
  p = Make().GatherPostureChecks();
  EXPECT_FALSE(p.DiskEncrypted);
  EXPECT_FALSE(p.LinuxSELinuxEnabled);
  EXPECT_FALSE(p.FirewallEnabled);
  EXPECT_FALSE(p.LinuxAppArmorEnabled);
  EXPECT_FALSE(p.TpmAvailable);
}

TEST_F(FakeSystem, HungToolCountsAsFailed) {
  // The script would answer Enforcing after 30 seconds, so a false result within 15 means the
  // Prober stopped waiting. The absolute path is needed because root's tools get a PATH holding
  // only bin_.
  Tool("getenforce", "/bin/sleep 30; echo Enforcing");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Make().GatherPostureChecks().LinuxSELinuxEnabled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(FakeSystem, AsRootToolsGetTheTrustedPathAndNothingOfOurEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "the trusted search path and the minimal environment are root's";
  // uname -r prints its own environment on one line, so KernelVersion carries what the tool was
  // given.
  Tool("uname", "case \"$1\" in -r) /usr/bin/env | /usr/bin/sort | /usr/bin/tr '\\n' ' ';; esac");
  const char* path = std::getenv("PATH");
  // Copied, because the setenv of PATH below may invalidate the pointer from getenv.
  const std::string saved_path = path != nullptr ? path : "";
  setenv("KORVEL_OBFUSCATION_KEY", "00112233445566778899aabbccddeeff", 1);
  const std::string environment = Make().GatherFingerprintInfo().KernelVersion;
  // The trailing space marks the end of the variable, so a PATH with further folders after bin_
  // would fail.
  EXPECT_NE(environment.find("PATH=" + bin_ + " "), std::string::npos) << environment;
  EXPECT_NE(environment.find("LC_ALL=C "), std::string::npos) << environment;
  EXPECT_EQ(environment.find("KORVEL_OBFUSCATION_KEY"), std::string::npos) << environment;
  // This text also matches the end of XDG_CONFIG_HOME=, so neither variable may get through.
  EXPECT_EQ(environment.find("HOME="), std::string::npos) << environment;

  // A PATH that leads to a folder of the user's is not searched.
  const std::string marker = base_.Path("ran");
  // From here on, running this uname leaves a file behind. Its folder goes first in PATH, so a
  // lookup through $PATH would find it before the real one.
  Tool("uname", "echo x > " + marker);
  setenv("PATH", (bin_ + ":" + saved_path).c_str(), 1);
  Prober prober({.root = root_, .search_path = "", .user_config_dir = base_.Path("config")});
  (void)prober.GatherFingerprintInfo();
  (void)prober.GatherPostureChecks();
  // The environment belongs to the whole test process, so it is put back before the last check.
  setenv("PATH", saved_path.c_str(), 1);
  unsetenv("KORVEL_OBFUSCATION_KEY");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace korvel::cli::fingerprint
