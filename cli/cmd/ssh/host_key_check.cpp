/*
 * Compares the server's host key with the user's known-hosts file and asks on the terminal about
 * an unknown one. CheckHostKey lets a recorded match through at once and refuses a mismatch
 * without a question. Otherwise it shows the fingerprint from GetServerKey, waits in ReadAnswer
 * for a line or the context's end, and records the key after a "yes".
 */
#include "cli/cmd/ssh/host_key_check.h"

#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/cmd/ssh/session_io.h"
#include "lib/term/terminal.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::ssh {
namespace {

struct ServerKey {
  std::string type;         // "ssh-ed25519"
  std::string fingerprint;  // "SHA256:..."
};

Result<ServerKey> GetServerKey(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return Failf("no host key from the server");
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return Failf("cannot hash the host key");
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  // Freed before text is checked, so both ways out release the hash.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return Failf("cannot hash the host key");
  ServerKey out{ssh_key_type_to_char(ssh_key_type(key)), text};
  ssh_string_free_char(text);
  return out;
}

// One line typed on the terminal, or the context's end.
Result<std::string> ReadAnswer(const task::Context& ctx) {
  auto cancel = CancelFd::Watch(ctx);
  if (!cancel) return Fail(cancel.error());
  std::string line;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancel->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(ErrnoError(errno), "read answer"));
    }
    // Checked before the input, so a cancelled context wins over an answer that arrived at the
    // same moment.
    if (fds[1].revents != 0) return Fail(ctx.ErrOrCancelled());
    char c;
    // One byte at a time: whatever was typed after the newline stays unread for the session, which
    // uses the same standard input.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error also end the line; with nothing typed that gives "", which the
    // caller refuses.
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

Status CheckHostKey(const task::Context& ctx, ssh_session session, const std::string& address) {
  enum ssh_known_hosts_e state = ssh_session_is_known_server(session);
  if (state == SSH_KNOWN_HOSTS_OK) return {};
  if (state == SSH_KNOWN_HOSTS_ERROR) return Failf("cannot check the host key: {}", ssh_get_error(session));
  auto key = GetServerKey(session);
  if (!key) return Fail(key.error());
  // OTHER means the host is recorded with a key of a different type only. It is refused like a
  // changed key, or a server could avoid the comparison by offering another type.
  if (state == SSH_KNOWN_HOSTS_CHANGED || state == SSH_KNOWN_HOSTS_OTHER) {
    return Failf(
        "the host key of {} differs from the one in your known_hosts file ({} {}): it may have been replaced, or "
        "someone may be intercepting the connection; refusing to connect",
        address, key->type, key->fingerprint);
  }
  // Not recorded yet (or no known_hosts file at all).
  if (!term::IsTerminal(STDIN_FILENO)) {
    return Failf(
        "the host key of {} is not in your known_hosts file ({} {}) and there is no terminal to confirm it; "
        "refusing to connect",
        address, key->type, key->fingerprint);
  }
  // The question goes to standard error, which leaves standard output to the session's own data.
  std::cerr << fmt::format(
                   "The authenticity of host '{}' can't be established.\n{} key fingerprint is {}.\n"
                   "Are you sure you want to continue connecting (yes/no)? ",
                   address, key->type, key->fingerprint)
            << std::flush;
  auto answer = ReadAnswer(ctx);
  if (!answer) return Fail(answer.error());
  // Only the whole word counts: "y", "YES" and an empty line are refusals.
  if (text::TrimSpace(*answer) != "yes") return Failf("host key verification failed");
  // A key that cannot be recorded ends the attempt even after a "yes".
  if (ssh_session_update_known_hosts(session) != SSH_OK) {
    return Failf("cannot record the host key: {}", ssh_get_error(session));
  }
  std::cerr << fmt::format("Warning: Permanently added '{}' ({}) to the list of known hosts.\n", address, key->type)
            << std::flush;
  return {};
}

}  // namespace korvel::cli::cmd::ssh
