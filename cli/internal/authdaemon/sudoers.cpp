/*
 * Builds a user's sudo rules as text and installs them as one file per user. ApplySudoRights picks
 * the rules by mode; the text then goes through WriteSudoersFile, which writes a temporary file,
 * has visudo check it and renames it over the final name. Until that rename the earlier rules stay
 * in force, so when any step fails ApplySudoRights removes them itself. The file name comes from
 * the user name alone, which is how later calls replace or remove the same file.
 */
#include "cli/internal/authdaemon/sudoers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/internal/authdaemon/system_programs.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::authdaemon {

namespace {

// Shared by installing and removing, so both reach the same file: "first.last" gives
// dir/90-korvel-first_last.
std::string RulesPath(const std::string& dir, std::string_view user) { return dir + "/" + SudoersFileName(user); }

// A new file in dir whose name holds a dot, so that sudo ignores it until
// the rename; 0440 and synced before anyone reads it.
Result<std::string> WriteTempRules(const std::string& dir, std::string_view user, std::string_view content) {
  // The file sits in the same folder as its target, because rename cannot cross file systems.
  // mkostemp replaces the six X in this string, so name holds the real path afterwards.
  std::string name = dir + "/." + SudoersFileName(user) + ".XXXXXX";
  fsutil::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno));
  Status written = fsutil::WriteAll(fd.get(), content);
  // mkostemp creates the file with mode 0600; the descriptor is already open, so dropping the
  // write permission does not disturb it.
  if (written && ::fchmod(fd.get(), 0440) != 0) written = Fail(ErrnoError(errno));
  // The content reaches the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (written && ::fsync(fd.get()) != 0) written = Fail(ErrnoError(errno));
  if (written && fd.Close() != 0) written = Fail(ErrnoError(errno));
  if (!written) {
    ::unlink(name.c_str());
    return Fail(written.error());
  }
  return name;
}

// Makes a rename or removal in the folder survive a crash. It is best effort: by then the change
// is already in effect, so a failure is not reported.
void SyncFolder(const std::string& dir) {
  fsutil::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::string SudoersFileName(std::string_view user) {
  std::string name = fmt::format("90-korvel-{}", user);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// Checks single characters first, then whole words. An empty command fails at once, since it does
// not start with a slash.
Status ValidateSudoCommand(std::string_view command) {
  if (!command.starts_with('/')) return Failf("sudo command {} is not an absolute path", text::Quote(command));
  for (char c : command) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; as unsigned it is 195 and is let through.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return Failf("sudo command {} holds a control character", text::Quote(command));
    if (c == ',' || c == ':' || c == '=' || c == '\\') {
      return Failf("sudo command {} holds {}", text::Quote(command), text::Quote(std::string(1, c)));
    }
  }
  // Walks the words between blanks and compares each as a whole: "/bin/ls ALL" is refused for its
  // second word, while "/bin/ALLOW" passes.
  std::string_view rest = command;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // For the last word this is npos, which substr takes as "to the end" and the removal below has
    // to turn into the remaining size.
    size_t end = rest.find_first_of(" \t");
    if (rest.substr(0, end) == "ALL") return Failf("sudo command {} holds ALL", text::Quote(command));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return {};
}

std::string FullRightsRules(std::string_view user) {
  return fmt::format("# Created by Korvel auth-daemon\n{} ALL=(ALL) NOPASSWD:ALL\n", user);
}

// Writes one rule line per command and skips blank entries. The text goes in as given apart from
// trimming, so each command must have passed ValidateSudoCommand beforehand; it is not called
// here.
Result<std::string> RestrictedRules(std::string_view user, const std::vector<std::string>& commands) {
  std::string rules = "# Created by Korvel auth-daemon (restricted commands)\n";
  bool any = false;
  for (const auto& command : commands) {
    std::string_view trimmed = text::TrimSpace(command);
    if (trimmed.empty()) continue;
    rules += fmt::format("{} ALL=(ALL) NOPASSWD: {}\n", user, trimmed);
    any = true;
  }
  // An error and not a file with just the heading, so that the caller takes its failure path and
  // removes the earlier rules.
  if (!any) return Failf("no valid sudo commands");
  return rules;
}

Status WriteSudoersFile(const task::Context& ctx, const std::string& dir, std::string_view user,
                        std::string_view content) {
  auto temp = WriteTempRules(dir, user, content);
  if (!temp) return Fail(Wrap(temp.error(), "write temp sudoers file"));
  // The check runs on the temporary name, so rules that visudo refuses are deleted without having
  // been in force.
  ProgramResult check = RunSystemProgram(ctx, "visudo", {"-c", "-f", *temp});
  if (!check.status) {
    ::unlink(temp->c_str());
    return Failf("visudo validation failed: {} (output: {})", check.status.error(), check.output);
  }
  // The rename replaces any earlier file in one step: sudo sees either the old rules or the new
  // ones, never a mixture or a gap.
  if (::rename(temp->c_str(), RulesPath(dir, user).c_str()) != 0) {
    // Taken before the unlink, which may change errno.
    Error error = ErrnoError(errno);
    ::unlink(temp->c_str());
    return Fail(Wrap(error, "move sudoers file"));
  }
  SyncFolder(dir);
  return {};
}

Status ConfigurePasswordlessSudo(const task::Context& ctx, const std::string& dir, std::string_view user) {
  if (auto written = WriteSudoersFile(ctx, dir, user, FullRightsRules(user)); !written) return written;
  logger::Info("auth-daemon: configured passwordless sudo for {}", user);
  return {};
}

Status ConfigureSudoCommands(const task::Context& ctx, const std::string& dir, std::string_view user,
                             const std::vector<std::string>& commands) {
  auto rules = RestrictedRules(user, commands);
  if (!rules) return Fail(rules.error());
  if (auto written = WriteSudoersFile(ctx, dir, user, *rules); !written) return written;
  logger::Info("auth-daemon: configured restricted sudo for {} ({} commands)", user, commands.size());
  return {};
}

// Rules that are already absent count as success, with no warning and no log line, so this can be
// called for users who never had any.
void RemoveSudoers(const std::string& dir, std::string_view user, Problems& problems) {
  if (::unlink(RulesPath(dir, user).c_str()) != 0) {
    if (errno != ENOENT) problems.Warn("auth-daemon: remove sudoers for {}: {}", user, ErrnoError(errno));
    return;
  }
  SyncFolder(dir);
  logger::Info("auth-daemon: removed sudoers for {}", user);
}

// A mode of "commands" with an empty list goes straight to removal. A list of blanks such as {" "}
// is not empty: it fails in RestrictedRules, adds a warning and then ends in removal as well.
void ApplySudoRights(const task::Context& ctx, const std::string& dir, std::string_view user,
                     std::string_view sudo_mode, const std::vector<std::string>& commands, Problems& problems) {
  // Rules that cannot be installed never leave the earlier ones in force: a
  // downgrade from "full" that fails must not keep NOPASSWD: ALL.
  if (sudo_mode == "full") {
    if (auto done = ConfigurePasswordlessSudo(ctx, dir, user); !done) {
      problems.Warn("auth-daemon: configure passwordless sudo for {}: {}", user, done.error());
      RemoveSudoers(dir, user, problems);
    }
  } else if (sudo_mode == "commands" && !commands.empty()) {
    if (auto done = ConfigureSudoCommands(ctx, dir, user, commands); !done) {
      problems.Warn("auth-daemon: configure sudo commands for {}: {}", user, done.error());
      RemoveSudoers(dir, user, problems);
    }
  } else {
    RemoveSudoers(dir, user, problems);
  }
}

}  // namespace korvel::cli::authdaemon
