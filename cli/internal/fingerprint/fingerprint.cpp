/*
 * Identifies a Linux machine by a SHA-256 hash and collects facts and security settings about it,
 * from files below a configurable root and from short tool runs. The hash comes from a stored file
 * if that is valid, else from the machine id, CPU and DMI data, and failing that from a random
 * device id kept on disk. It is settled once for each Prober. In the gathered results a failed
 * probe shows as an empty string or false, not as an error.
 */
#include "cli/internal/fingerprint/fingerprint.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <openssl/sha.h>

#include "lib/fsutil/atomic_file.h"
#include "lib/proc/proc.h"
#include "lib/text/strings.h"

extern char** environ;

namespace korvel::cli::fingerprint {
namespace {

// Limits each tool run on its own, so gathering that starts several tools can take several times
// as long.
constexpr auto kToolTimeout = std::chrono::seconds(5);

// Writes the high half of each byte first, so the byte 0x3f becomes "3f" and n bytes give 2n
// digits.
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Hex(digest, sizeof digest);
}

// Matches the form Hex gives a SHA-256 digest: 32 bytes as 64 lowercase digits. Uppercase is
// refused, so PlatformFingerprint lowers the stored text before it asks.
bool IsValidFingerprint(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An unreadable file and a blank one both give an empty string, which callers treat as absent.
std::string ReadFileTrimmed(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  return data ? std::string(text::TrimSpace(*data)) : std::string();
}

// Keeps empty pieces: "a\n" split at the newline gives "a" and "", and empty input gives one empty
// piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto pos = s.find(sep);
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string field;
  while (in >> field) out.push_back(field);
  return out;
}

// As root the tools get nothing of ours: no secrets, no library or locale
// settings a user's shell left behind; the C locale keeps their output parseable.
std::vector<std::string> ToolEnvironment(const std::string& search_path) {
  if (::geteuid() == 0) return {"PATH=" + search_path, "LC_ALL=C"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Under sudo this names the user who called it rather than root. The passwd entry of the real uid
// comes next, and USER serves only when that lookup fails.
std::string CurrentUserName() {
  const char* sudo_user = std::getenv("SUDO_USER");
  if (sudo_user != nullptr && *sudo_user != '\0') return sudo_user;
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) return pw.pw_name;
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

std::string Hostname() {
  // The array starts zeroed and its last byte is held back from gethostname, so the name stays
  // terminated.
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// A null pointer gives an empty object rather than a JSON null, and the overload for posture
// checks does the same.
Map ToMap(const Fingerprint* f) {
  Map m = Map::object();
  if (f == nullptr) return m;
  m["username"] = f->Username;
  m["hostname"] = f->Hostname;
  m["platform"] = f->Platform;
  m["osVersion"] = f->OSVersion;
  m["kernelVersion"] = f->KernelVersion;
  m["arch"] = f->Architecture;
  m["deviceModel"] = f->DeviceModel;
  m["serialNumber"] = f->SerialNumber;
  m["platformFingerprint"] = f->PlatformFingerprint;
  return m;
}

Map ToMap(const PostureChecks* p) {
  Map m = Map::object();
  if (p == nullptr) return m;
  m["biometricsEnabled"] = p->BiometricsEnabled;
  m["diskEncrypted"] = p->DiskEncrypted;
  m["firewallEnabled"] = p->FirewallEnabled;
  m["autoUpdatesEnabled"] = p->AutoUpdatesEnabled;
  m["tpmAvailable"] = p->TpmAvailable;
  m["windowsDefenderEnabled"] = p->WindowsDefenderEnabled;
  m["macosSipEnabled"] = p->MacOSSIPEnabled;
  m["macosGatekeeperEnabled"] = p->MacOSGatekeeperEnabled;
  m["macosFirewallStealthMode"] = p->MacOSFirewallStealthMode;
  m["linuxAppArmorEnabled"] = p->LinuxAppArmorEnabled;
  m["linuxSELinuxEnabled"] = p->LinuxSELinuxEnabled;
  return m;
}

// Order, letter case and outer whitespace of the inputs make no difference, and blank ones drop
// out: {"Linux ", "", "amd64"} is hashed as "amd64|linux". Even with no input left the result has
// 64 valid digits, so a caller must check beforehand that it has something that identifies the
// machine.
std::string MachineFingerprint(std::vector<std::string> inputs) {
  std::vector<std::string> parts;
  for (auto& input : inputs) {
    std::string v = text::ToLowerAscii(text::TrimSpace(input));
    if (!v.empty()) parts.push_back(std::move(v));
  }
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "|" : "") + parts[i];
  return Sha256Hex(joined);
}

// Condenses cpuinfo to the listed keys. The file repeats its block for each processor, and the
// first non-empty value of a key wins. Lines "model : 85" and "cpu family : 6" give
// "family=6|model=85".
std::string CpuFingerprint(std::string_view cpuinfo) {
  // The output follows the order of this table, not that of the file. Reordering it or renaming a
  // short name changes the hash of a machine that has no stored fingerprint.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"vendor_id", "vendor"},     {"model name", "model_name"}, {"cpu family", "family"},
      {"model", "model"},          {"stepping", "stepping"},     {"cpu cores", "cores"},
      {"siblings", "siblings"},    {"cpu implementer", "implementer"}, {"cpu part", "part"},
      {"cpu revision", "revision"}};
  std::map<std::string, std::string> found;
  for (const auto& line : Split(cpuinfo, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = text::ToLowerAscii(text::TrimSpace(std::string_view(line).substr(0, colon)));
    std::string value = text::ToLowerAscii(text::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (value.empty()) continue;
    for (const auto& [name, shortname] : kKeys) {
      if (key == name && !found.contains(shortname)) found[shortname] = value;
    }
  }
  std::string out;
  for (const auto& [name, shortname] : kKeys) {
    auto it = found.find(shortname);
    if (it == found.end()) continue;
    if (!out.empty()) out += "|";
    out += std::string(shortname) + "=" + it->second;
  }
  return out;
}

Prober::Prober(Sources sources) : sources_(std::move(sources)) {}

// The root is put in front without a separator, so the argument must begin with a slash: root
// "/tmp/r" and "/etc/os-release" give "/tmp/r/etc/os-release".
std::string Prober::Path(std::string_view absolute) const {
  if (sources_.root.empty() || sources_.root == "/") return std::string(absolute);
  return sources_.root + std::string(absolute);
}

// A path set in the sources wins even for root, ahead of the system path and the environment.
std::string Prober::SearchPath() const {
  if (!sources_.search_path.empty()) return sources_.search_path;
  // Whatever PATH sudo or the user left, root runs only the system's tools.
  if (::geteuid() == 0) return std::string(proc::kTrustedSearchPath);
  const char* env = std::getenv("PATH");
  return env != nullptr ? env : "";
}

bool Prober::HasTool(const std::string& program) const { return proc::LookPath(program, SearchPath()).has_value(); }

// Output of a run that did not succeed is dropped, so callers see either the text of a successful
// run or nullopt. The lookup and the child's PATH as root use the same search path.
std::optional<std::string> Prober::RunTool(const std::string& program, const std::vector<std::string>& args) const {
  const std::string search_path = SearchPath();
  proc::Command cmd{.program = program, .args = args, .search_path = search_path,
                    .env = ToolEnvironment(search_path), .session = proc::Session::kNewProcessGroup};
  auto result = proc::Run(task::Context::Background(), cmd, {.combine_output = true, .timeout = kToolTimeout});
  if (!result.status) return std::nullopt;
  return result.out;
}

Result<std::map<std::string, std::string>> Prober::ParseOSRelease() const {
  auto data = fsutil::ReadFile(Path("/etc/os-release"));
  if (!data) return Fail(data.error());
  std::map<std::string, std::string> values;
  for (const auto& raw : Split(*data, '\n')) {
    // An overlong line ends the parsing, but the values read before it are kept.
    if (raw.size() > 64 * 1024) break;
    std::string line(text::TrimSpace(raw));
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // Strips double quotes from both ends, so "12 (x)" in quotes becomes 12 (x). A value of
    // nothing but quotes has no start and becomes empty.
    size_t start = value.find_first_not_of('"');
    size_t end = value.find_last_not_of('"');
    values[line.substr(0, eq)] = start == std::string::npos ? "" : value.substr(start, end - start + 1);
  }
  return values;
}

// A successful lsb_release settles the answer, even if its output is blank. Otherwise os-release
// counts only when both NAME and VERSION are non-empty, and the kernel name and release from uname
// come last.
std::string Prober::DetectOSVersion() const {
  if (HasTool("lsb_release")) {
    if (auto out = RunTool("lsb_release", {"-ds"})) {
      std::string v(text::TrimSpace(*out));
      size_t start = v.find_first_not_of('"');
      size_t end = v.find_last_not_of('"');
      return start == std::string::npos ? "" : v.substr(start, end - start + 1);
    }
  }
  if (auto release = ParseOSRelease()) {
    auto name = release->find("NAME");
    auto version = release->find("VERSION");
    if (name != release->end() && version != release->end() && !name->second.empty() && !version->second.empty()) {
      return name->second + " " + version->second;
    }
  }
  auto out = RunTool("uname", {"-sr"});
  return out ? std::string(text::TrimSpace(*out)) : "";
}

// An empty result means that no machine id was found, and EnsureFingerprint then turns to the
// device id. CPU and DMI data can be missing, as machines of one model may share them and they
// cannot replace the id.
std::string Prober::ComputeHwFingerprint() const {
  std::string machine_id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = ReadFileTrimmed(Path(path));
    // systemd writes "uninitialized" before the first boot has finished; hashing that word would
    // give different machines the same id.
    if (!id.empty() && id != "uninitialized") {
      machine_id = id;
      break;
    }
  }
  if (machine_id.empty()) return "";
  auto cpuinfo = fsutil::ReadFile(Path("/proc/cpuinfo"));
  return MachineFingerprint({"linux", "amd64", machine_id, cpuinfo ? CpuFingerprint(*cpuinfo) : "",
                             ReadFileTrimmed(Path("/sys/devices/virtual/dmi/id/product_name")),
                             ReadFileTrimmed(Path("/sys/devices/virtual/dmi/id/sys_vendor"))});
}

// A valid candidate is returned before any file is touched. Otherwise the result is the hash of
// "linux|" and a device id, which is read from disk or made and stored here.
std::string Prober::EnsureFingerprint(const std::string& candidate) const {
  if (IsValidFingerprint(candidate)) return candidate;
  // The system folder comes first for reading and for writing; the user's folder serves where
  // /etc/korvel has no id or cannot be written.
  std::vector<std::string> dirs = {Path("/etc/korvel")};
  std::string user_dir = sources_.user_config_dir;
  if (user_dir.empty()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && *xdg != '\0') {
      user_dir = xdg;
    } else if (home != nullptr && *home != '\0') {
      user_dir = std::string(home) + "/.config";
    }
  }
  if (!user_dir.empty()) dirs.push_back(user_dir + "/korvel");

  std::string device_id;
  for (const auto& dir : dirs) {
    device_id = ReadFileTrimmed(dir + "/device_id");
    if (!device_id.empty()) break;
  }
  if (device_id.empty()) {
    unsigned char bytes[16];
    // A short or failed read gives up with an empty result instead of making an id from partly
    // filled bytes.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
    std::string fresh = Hex(bytes, sizeof bytes);
    for (const auto& dir : dirs) {
      // The first folder that accepts the file ends the loop. If none does, device_id stays empty
      // and so does the result, since an id that was not stored would differ on the next run.
      if (!fsutil::MakeDirs(dir, 0755)) continue;
      if (!fsutil::WriteFileAtomic(dir + "/device_id", fresh, {.mode = 0600})) continue;
      device_id = fresh;
      break;
    }
  }
  if (device_id.empty()) return "";
  return Sha256Hex("linux|" + device_id);
}

// Must not call PlatformFingerprint, which runs this method inside its call_once: entering the
// same flag again would deadlock. It can write a device id to disk by way of EnsureFingerprint.
Fingerprint Prober::GatherFacts() const {
  Fingerprint f;
  f.Username = CurrentUserName();
  f.Hostname = Hostname();
  auto kernel = RunTool("uname", {"-r"});
  f.KernelVersion = kernel ? std::string(text::TrimSpace(*kernel)) : "";
  auto arch = RunTool("uname", {"-m"});
  f.Architecture = arch ? std::string(text::TrimSpace(*arch)) : "";
  f.DeviceModel = ReadFileTrimmed(Path("/sys/devices/virtual/dmi/id/product_name"));
  f.SerialNumber = ReadFileTrimmed(Path("/sys/devices/virtual/dmi/id/product_serial"));
  f.OSVersion = DetectOSVersion();
  f.PlatformFingerprint = EnsureFingerprint(ComputeHwFingerprint());
  f.Platform = "linux";
  return f;
}

// Replaces the freshly computed fingerprint with the stored or cached one, so the reported
// identity can outlast a hardware change. Without a valid stored file, the first call gathers the
// facts twice.
Fingerprint Prober::GatherFingerprintInfo() {
  Fingerprint f = GatherFacts();
  f.PlatformFingerprint = PlatformFingerprint();
  return f;
}

std::string Prober::PlatformFingerprint() {
  // Threads that arrive together wait for one computation and share its result. An empty result is
  // kept as well, so this Prober does not try again.
  std::call_once(platform_once_, [this] {
    std::string file = Path("/etc/korvel/platform_fingerprint");
    std::string stored = text::ToLowerAscii(ReadFileTrimmed(file));
    if (IsValidFingerprint(stored)) {
      platform_fingerprint_ = stored;
      return;
    }
    platform_fingerprint_ = GatherFacts().PlatformFingerprint;
    if (!IsValidFingerprint(platform_fingerprint_)) return;
    // A user who may not write in /etc simply computes it again next time.
    if (fsutil::MakeDirs(Path("/etc/korvel"), 0755)) {
      (void)fsutil::WriteFileAtomic(file, platform_fingerprint_, {.mode = 0644});
    }
  });
  return platform_fingerprint_;
}

// Fields that are not assigned here, such as those for Windows and macOS, keep the defaults of
// PostureChecks.
PostureChecks Prober::GatherPostureChecks() {
  PostureChecks p;
  if (auto out = RunTool("lsblk", {"-o", "NAME,TYPE"})) {
    for (const auto& line : Split(*out, '\n')) {
      auto fields = Fields(line);
      // One row of type crypt is enough, whichever disk it belongs to.
      if (fields.size() >= 2 && fields[1] == "crypt") {
        p.DiskEncrypted = true;
        break;
      }
    }
  }
  auto apparmor = fsutil::ReadFile(Path("/sys/module/apparmor/parameters/enabled"));
  // The kernel shows this parameter as Y or N with a newline, so finding a y means enabled; a
  // missing file gives false.
  p.LinuxAppArmorEnabled = apparmor && text::ToLowerAscii(*apparmor).find('y') != std::string::npos;
  auto selinux = RunTool("getenforce", {});
  p.LinuxSELinuxEnabled = selinux && text::ToLowerAscii(text::TrimSpace(*selinux)) == "enforcing";
  p.FirewallEnabled = IsFirewallEnabled();
  struct stat st;
  // Only the presence of the device node is tested, so no right to open it is needed.
  p.TpmAvailable = ::stat(Path("/dev/tpm0").c_str(), &st) == 0;
  return p;
}

// One positive answer is enough. A tool that is absent, fails or reports nothing active passes the
// question to the next.
bool Prober::IsFirewallEnabled() const {
  if (HasTool("ufw")) {
    auto out = RunTool("ufw", {"status"});
    // The search includes the label, so "status: inactive" does not match.
    if (out && text::ToLowerAscii(*out).find("status: active") != std::string::npos) return true;
  }
  if (HasTool("firewall-cmd")) {
    auto out = RunTool("firewall-cmd", {"--state"});
    if (out && text::TrimSpace(*out) == "running") return true;
  }
  if (HasTool("nft")) {
    auto out = RunTool("nft", {"list", "ruleset"});
    if (out && !text::TrimSpace(*out).empty()) return true;
  }
  if (HasTool("iptables")) {
    if (auto out = RunTool("iptables", {"-S"})) {
      for (const auto& line : Split(*out, '\n')) {
        // iptables -S prints chain policies as -P lines even without rules, so only an appended
        // rule counts.
        if (line.starts_with("-A")) return true;
      }
    }
  }
  return false;
}

// Built on the first call, which C++ makes safe between threads, and shared so that its callers
// use one cached fingerprint.
Prober& DefaultProber() {
  static Prober prober;
  return prober;
}

}  // namespace korvel::cli::fingerprint
