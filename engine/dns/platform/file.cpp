// The last-resort back-end: /etc/resolv.conf rewritten by us, with a byte copy
// of the host's own file kept beside it until the restore.
//
// Every write replaces its file atomically (temporary file, fsync, rename), so
// a crash never leaves a half-written backup that a later clean-up would copy
// over a good resolv.conf.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/dns/platform/configurator.h"
#include "engine/dns/platform/log.h"
#include "lib/fsutil/atomic_file.h"

namespace korvel::engine::dns::platform {

namespace {

constexpr const char* kFileConfiguratorName = "file-resolv.conf";

std::string ResolvConfText(const std::vector<IPAddress>& servers) {
  std::string text = fmt::format("{}\n# Original file backed up to {}\n\n", kResolvConfHeaderLine, kResolvConfBackupPath);
  for (const auto& s : servers) text += fmt::format("nameserver {}\n", s.String());
  return text;
}

fsutil::AtomicWriteOptions WriteOptionsLike(const struct stat& st) {
  fsutil::AtomicWriteOptions options;
  options.mode = st.st_mode & 07777;
  // The replacement keeps the owner of the file it replaces.
  if (st.st_uid != geteuid()) options.owner_uid = st.st_uid;
  if (st.st_gid != getegid()) options.owner_gid = st.st_gid;
  options.follow_target_link = true;
  return options;
}

Result<struct stat> Stat(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return Fail(ErrnoError(errno));
  return st;
}

// Reads source whole and writes it onto destination (through a link there),
// with source's permission bits.
Status CopyFile(const char* source, const char* destination) {
  auto data = fsutil::ReadFile(source);
  if (!data) return Fail(Wrap(data.error(), "read source"));
  auto st = Stat(source);
  if (!st) return Fail(Wrap(st.error(), "stat source"));
  if (auto w = fsutil::WriteFileAtomic(destination, *data, WriteOptionsLike(*st)); !w) {
    return Fail(Wrap(w.error(), "write destination"));
  }
  return {};
}

bool BackupExists() {
  struct stat st {};
  return stat(kResolvConfBackupPath, &st) == 0;
}

// Puts the backup back and removes it. Only a resolv.conf that still carries
// our header is replaced: anything else was written by another program since
// (a DHCP client, the administrator), and is newer than the backup.
Status RestoreFromBackup(const char* copy_context, const char* remove_context) {
  auto current = fsutil::ReadFile(kResolvConfPath);
  bool missing = !current && current.error().Is(ErrorCode::kNotFound);
  // Unreadable for another reason: we cannot tell, so the backup stays.
  if (!current && !missing) return Fail(Wrap(current.error(), copy_context));
  if (missing || current->starts_with(kResolvConfHeaderLine)) {
    if (auto st = CopyFile(kResolvConfBackupPath, kResolvConfPath); !st) return Fail(Wrap(st.error(), copy_context));
  } else {
    LogInfo("{} was changed by another program since the DNS override; keeping it and dropping the backup {}",
            kResolvConfPath, kResolvConfBackupPath);
  }
  if (unlink(kResolvConfBackupPath) != 0 && errno != ENOENT) return Fail(Wrap(ErrnoError(errno), remove_context));
  return {};
}

class FileDNSConfigurator final : public DNSConfigurator {
 public:
  std::string Name() const override { return kFileConfiguratorName; }

  Status CleanupUncleanShutdown() override {
    if (!BackupExists()) return {};
    return RestoreFromBackup("restore from backup during cleanup", "remove backup file during cleanup");
  }

  Result<std::vector<IPAddress>> GetCurrentDNS() override {
    auto text = fsutil::ReadFile(kResolvConfPath);
    if (!text) return Fail(Wrap(text.error(), "read resolv.conf"));
    return ParseNameservers(*text);
  }

  Result<std::vector<IPAddress>> SetDNS(const std::vector<IPAddress>& servers) override {
    auto current = GetCurrentDNS();
    if (!current) return Fail(Wrap(current.error(), "get current DNS"));
    // An existing backup holds the file from before the first override.
    if (!BackupExists()) {
      if (auto st = BackupResolvConf(); !st) return Fail(Wrap(st.error(), "backup resolv.conf"));
    }
    original_state_ = DNSState{.OriginalServers = *current, .ConfiguratorName = kFileConfiguratorName};
    if (auto st = WriteResolvConf(servers); !st) return Fail(Wrap(st.error(), "write resolv.conf"));
    return current;
  }

  Status RestoreDNS() override {
    if (!BackupExists()) return Failf("no backup file exists");
    return RestoreFromBackup("restore from backup", "remove backup file");
  }

 private:
  static Status BackupResolvConf() {
    if (auto st = Stat(kResolvConfPath); !st) return Fail(Wrap(st.error(), "stat resolv.conf"));
    if (auto st = CopyFile(kResolvConfPath, kResolvConfBackupPath); !st) return Fail(Wrap(st.error(), "copy file"));
    return {};
  }

  static Status WriteResolvConf(const std::vector<IPAddress>& servers) {
    if (servers.empty()) return Failf("no DNS servers provided");
    auto st = Stat(kResolvConfPath);
    if (!st) return Fail(Wrap(st.error(), "stat resolv.conf"));
    if (auto w = fsutil::WriteFileAtomic(kResolvConfPath, ResolvConfText(servers), WriteOptionsLike(*st)); !w) {
      return Fail(Wrap(w.error(), "write resolv.conf"));
    }
    return {};
  }
};

}  // namespace

Result<std::unique_ptr<DNSConfigurator>> NewFileDNSConfigurator() {
  auto configurator = std::make_unique<FileDNSConfigurator>();
  if (auto st = configurator->CleanupUncleanShutdown(); !st) return Fail(Wrap(st.error(), "cleanup unclean shutdown"));
  return configurator;
}

std::unique_ptr<DNSConfigurator> NewFileDNSConfiguratorForRestore() { return std::make_unique<FileDNSConfigurator>(); }

Status CleanupStaleFileDNS() {
  // Unlike the back-end's own clean-up, only a backup known to be absent ends
  // it quietly; any other stat failure lets the copy report the real problem.
  struct stat st {};
  if (stat(kResolvConfBackupPath, &st) != 0 && errno == ENOENT) return {};
  return RestoreFromBackup("restore from backup during cleanup", "remove backup file during cleanup");
}

}  // namespace korvel::engine::dns::platform
