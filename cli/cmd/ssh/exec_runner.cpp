/*
 * Runs the system's ssh as a child process and reports how it ended. RunExec finds the program,
 * has the key and certificate written to temporary files, builds the argument vector and starts
 * the child, on a pseudo-terminal when standard input is a terminal. The owner of the key files is
 * a local of RunExec, so they outlive the child and go when the function returns.
 */
#include "cli/cmd/ssh/exec_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/cmd/ssh/key_files.h"
#include "cli/cmd/ssh/pty_session.h"
#include "lib/term/terminal.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

extern char** environ;

namespace korvel::cli::cmd::ssh {

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  // Folders usually have execute bits too, hence their exclusion. One bit is enough, whoever it is
  // for, so starting the file can still be refused.
  return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<std::string> FindExecutable(const ExecutableSearch& search) {
  const char* value = std::getenv(search.env_var);
  std::string configured = value != nullptr ? std::string(text::TrimSpace(value)) : "";
  // The value is taken as a path: a bare "ssh" means a file in the current folder, not a PATH
  // lookup. A bad value fails instead of falling through, which would run another program than the
  // one named.
  if (!configured.empty()) {
    if (IsExecutable(configured)) return configured;
    return Failf("{}={}: not an executable file", search.env_var, text::Quote(configured));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  // With PATH "/opt/bin::/bin" and program "ssh" the candidates are "/opt/bin/ssh", "./ssh" and
  // "/bin/ssh". An unset PATH leaves only the fallbacks.
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? "" : path.substr(colon + 1);
    // An empty entry is the current folder, as for any PATH search.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + search.program;
    if (IsExecutable(candidate)) return candidate;
  }
  for (const auto& fallback : search.fallbacks) {
    if (IsExecutable(fallback)) return fallback;
  }
  return Failf("{}", search.not_found);
}

Result<std::string> FindExecSSHPath() {
  return FindExecutable({"KORVEL_SSH_BINARY", "ssh", {"/usr/bin/ssh", "/usr/local/bin/ssh"},
                         "ssh executable not found in PATH or in common locations"});
}

std::vector<std::string> BuildExecSSHArgs(const std::string& ssh_path, const SessionInputs& in,
                                          const std::string& key_path, const std::string& cert_path) {
  std::vector<std::string> argv = {ssh_path};
  if (!in.username.empty()) argv.insert(argv.end(), {"-l", in.username});
  if (!key_path.empty()) argv.insert(argv.end(), {"-i", key_path});
  if (!cert_path.empty()) argv.insert(argv.end(), {"-o", "CertificateFile=" + cert_path});
  // For an -o setting given twice ssh keeps the first value, so these win over the same settings
  // in in.options.
  argv.insert(argv.end(), {"-o", "PubkeyAuthentication=yes", "-o",
                           "PreferredAuthentications=publickey,keyboard-interactive,password", "-o",
                           "IdentitiesOnly=yes", "-o", "PasswordAuthentication=yes", "-o",
                           "KbdInteractiveAuthentication=yes", "-o", "LogLevel=ERROR"});
  if (in.port > 0) argv.insert(argv.end(), {"-p", std::to_string(in.port)});
  // Options must precede the host, because ssh takes what follows it as the remote command; that
  // is where rest goes.
  argv.insert(argv.end(), in.options.begin(), in.options.end());
  argv.push_back(in.host);
  argv.insert(argv.end(), in.rest.begin(), in.rest.end());
  return argv;
}

// A signal's -1 is 255 modulo 256 for a parent process.
int StatusOf(const proc::ExitStatus& status) { return status.signal != 0 ? -1 : status.code; }

proc::Command ChildCommand(const std::vector<std::string>& argv) {
  proc::Command command{.program = argv[0], .args = std::vector<std::string>(argv.begin() + 1, argv.end())};
  for (char** e = environ; *e != nullptr; ++e) command.env.emplace_back(*e);
  return command;
}

Result<int> RunExec(const task::Context& ctx, const SessionInputs& in) {
  // Looked up before the key is written, so a missing ssh puts no private key on disk.
  auto ssh_path = FindExecSSHPath();
  if (!ssh_path) return Fail(ssh_path.error());
  auto files = SessionKeyFiles::Write(in.private_key, in.certificate);
  if (!files) return Fail(files.error());
  proc::Command command = ChildCommand(BuildExecSSHArgs(*ssh_path, in, files->key_path(), files->cert_path()));

  if (term::IsTerminal(STDIN_FILENO)) {
    auto ended = RunOnPseudoTerminal(ctx, std::move(command));
    if (!ended) return Fail(ended.error());
    return StatusOf(*ended);
  }
  // The child shares our streams and our terminal's signals; nothing is
  // forwarded.
  auto child = proc::Spawn(command, proc::StdioFds{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  if (!child) return 1;
  auto ended = child->Wait(std::chrono::milliseconds(-1));
  if (!ended || !ended->has_value()) return 1;
  return StatusOf(**ended);
}

}  // namespace korvel::cli::cmd::ssh
