/*
 * Runs scp(1) as a child process with the session's key and certificate and turns its end into an
 * exit status. RunExec finds the program, writes the key files, builds the argument list from
 * their paths, then spawns the child and waits. The files come before the arguments because the
 * paths are not known earlier.
 */
#include "cli/cmd/scp/scp_runner.h"

#include <unistd.h>

#include "cli/cmd/scp/operands.h"
#include "cli/cmd/ssh/key_files.h"

namespace korvel::cli::cmd::scp {

Result<std::string> FindExecSCPPath() {
  return ssh::FindExecutable({"KORVEL_SCP_BINARY", "scp", {"/usr/bin/scp", "/usr/local/bin/scp"},
                              "scp executable not found in PATH or in common locations"});
}

std::vector<std::string> BuildExecSCPArgs(const std::string& scp_path, const SCPInputs& in,
                                          const std::string& key_path, const std::string& cert_path) {
  const ssh::SessionInputs& s = in.session;
  std::vector<std::string> argv = {scp_path};
  if (!key_path.empty()) argv.insert(argv.end(), {"-i", key_path});
  if (!cert_path.empty()) argv.insert(argv.end(), {"-o", "CertificateFile=" + cert_path});
  // OpenSSH keeps the first value it gets for an option, so these stand before the user's options
  // and a later "-o PasswordAuthentication=yes" does not override them.
  argv.insert(argv.end(), {"-o", "PubkeyAuthentication=yes", "-o", "PreferredAuthentications=publickey", "-o",
                           "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no", "-o",
                           "KbdInteractiveAuthentication=no", "-o", "LogLevel=ERROR"});
  // A port of 0 means none was given; scp(1) then picks its default.
  if (s.port > 0) argv.insert(argv.end(), {"-P", std::to_string(s.port)});
  argv.insert(argv.end(), s.options.begin(), s.options.end());
  // Only operands are rewritten. Option values stay as typed, even one that looks like "db1:/x".
  Args rest = RewriteSCPOperands(s.rest, in.resource, s.username, s.host);
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

Result<int> RunExec(const SCPInputs& in) {
  auto scp_path = FindExecSCPPath();
  if (!scp_path) return Fail(scp_path.error());
  // files has to live until the wait is over, since scp(1) gets only paths and opens them after it
  // has started.
  auto files = ssh::SessionKeyFiles::Write(in.session.private_key, in.session.certificate);
  if (!files) return Fail(files.error());
  proc::Command command = ssh::ChildCommand(BuildExecSCPArgs(*scp_path, in, files->key_path(), files->cert_path()));
  // A terminal on standard input changes nothing: scp(1) talks to it itself.
  auto child = proc::Spawn(command, proc::StdioFds{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  if (!child) return 1;
  auto ended = child->Wait(std::chrono::milliseconds(-1));
  // Both the result and the optional inside it are checked before the double dereference below.
  if (!ended || !ended->has_value()) return 1;
  return ssh::StatusOf(**ended);
}

}  // namespace korvel::cli::cmd::scp
