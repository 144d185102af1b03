/*
 * Runs an interactive shell over SSH inside this process, on libssh. RunNative works out the
 * address and the signer, connects a TCP socket itself and hands it to the library's session; then
 * come the host key check, the public key login, the channel, the pty and the shell. RunShell
 * carries bytes both ways until the remote side ends. Cancellation reaches blocking library calls
 * by shutting down the socket, and the poll loops through a descriptor of their own.
 */
#include "cli/cmd/ssh/native_runner.h"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cli/cmd/ssh/host_key_check.h"
#include "cli/cmd/ssh/session_io.h"
#include "cli/cmd/ssh/signal_pipe.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/term/terminal.h"

namespace korvel::cli::cmd::ssh {
namespace {

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
// ssh_free also frees the channels its session still has, so a Channel has to be destroyed before
// its Session. RunNative gets this by declaring the channel later.
struct ChannelFree {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

struct HostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort, which the address rules are written in.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  // "[::1]:22" gives host "::1" and port "22"; the brackets are dropped and JoinHostPort puts them
  // back. A closing bracket must be followed by a colon.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
  }
  // Without brackets exactly one colon is accepted: "box:2222" splits, while "box" and "::1" give
  // nullopt and so count as hosts without a port. An empty host or port is not refused here.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host such as "::1" needs the brackets, since "::1:22" could not be split again.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// The first non-empty one of the given name, USER and USERNAME, else "root".
std::string LoginName(const std::string& given) {
  if (!given.empty()) return given;
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "root";
}

// The client settings: the signer (the certificate on top of the private
// key) and the login name.
struct ClientConfig {
  std::string user;
  Key signer;
};

// Tells certificates from plain public keys, which the Base64 import accepts as well.
bool IsCertificateType(enum ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

Result<ClientConfig> NativeSSHClientConfig(const SessionInputs& in) {
  if (in.private_key.empty()) return Failf("private key required (JIT flow)");
  ssh_key raw_key = nullptr;
  // No passphrase and no callback to ask for one are passed, so an encrypted key fails here too.
  if (ssh_pki_import_privkey_base64(in.private_key.c_str(), nullptr, nullptr, nullptr, &raw_key) != SSH_OK) {
    Error cause("not an OpenSSH private key");
    if (LooksLikeCertificate(in.private_key)) {
      return Failf("parse private key: {} (hint: key material looks like a certificate)", cause.What());
    }
    return Fail(Wrap(cause, "parse private key"));
  }
  // config owns the key from here on, and the error returns below free it.
  ClientConfig config{LoginName(in.username), Key(raw_key)};
  if (!in.certificate.empty()) {
    // An authorized-keys line: key type, Base64 blob, optional comment.
    std::string_view line = in.certificate;
    size_t blank = line.find(' ');
    std::string type(line.substr(0, blank));
    std::string blob = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
    blob = blob.substr(0, blob.find_first_of(" \t\r\n"));
    ssh_key raw_cert = nullptr;
    enum ssh_keytypes_e key_type = ssh_key_type_from_name(type.c_str());
    if (blob.empty() || key_type == SSH_KEYTYPE_UNKNOWN ||
        ssh_pki_import_pubkey_base64(blob.c_str(), key_type, &raw_cert) != SSH_OK) {
      return Failf("parse certificate: ssh: no key found");
    }
    Key cert(raw_cert);
    if (!IsCertificateType(ssh_key_type(cert.get()))) return Failf("certificate is not an SSH certificate");
    // Afterwards the one signer holds both parts, and the login presents the certificate while
    // signing with the private key.
    if (ssh_pki_copy_cert_to_privkey(cert.get(), config.signer.get()) != SSH_OK) {
      return Failf("create cert signer: the certificate does not belong to the private key");
    }
  }
  return config;
}

// A TCP connection that the context can interrupt (the SSH library's own
// connect cannot be).
Result<fsutil::UniqueFd> DialTCP(const task::Context& ctx, const HostPort& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0) {
    return Failf("dial tcp {}: lookup {}: {}", JoinHostPort(address.host, address.port), address.host,
                 gai_strerror(rc));
  }
  // Only frees the chain on every way out; the loop walks it through found.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  auto cancel = CancelFd::Watch(ctx);
  if (!cancel) return Fail(cancel.error());
  // Replaced by each failed address, so the message gives the reason of the last one tried: after
  // "network unreachable" on IPv6 and "connection refused" on IPv4 it is the latter.
  Error last("no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fsutil::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = ErrnoError(errno);
      continue;
    }
    // On a non-blocking socket EINPROGRESS is the normal start of a connection. One that is made
    // at once takes the same path, as poll reports it writable.
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = ErrnoError(errno);
      continue;
    }
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {cancel->fd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[1].revents != 0) return Fail(ctx.ErrOrCancelled());
    // Being writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = ErrnoError(err);
      continue;
    }
    // Non-blocking mode was needed only to wait for the context as well; the session gets an
    // ordinary blocking socket.
    int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return Fail(Wrapf(last, "dial tcp {}", JoinHostPort(address.host, address.port)));
}

std::string LibError(ssh_session session) { return ssh_get_error(session); }

// The packets the library has taken in so far, whichever call read them.
class PacketsTakenIn {
 public:
  // The library keeps the address of counter_ and writes to it. The object therefore cannot be
  // copied, and its destructor must take the address back while the session still exists.
  explicit PacketsTakenIn(ssh_session session) : session_(session) { ssh_set_counters(session_, nullptr, &counter_); }
  ~PacketsTakenIn() { ssh_set_counters(session_, nullptr, nullptr); }
  PacketsTakenIn(const PacketsTakenIn&) = delete;
  PacketsTakenIn& operator=(const PacketsTakenIn&) = delete;
  uint64_t count() const { return counter_.in_packets; }

 private:
  ssh_session session_;
  ssh_counter_struct counter_{};
};

// Moves bytes between our streams and the channel until the remote side ends
// or the connection is lost; true when the shell ended with status 0.
bool RunShell(ssh_session session, ssh_channel channel, const CancelFd& cancel, const SignalPipe* winch) {
  int socket_fd = ssh_get_fd(session);
  PacketsTakenIn packets(session);
  bool input_open = true;
  char buf[16 * 1024];
  for (;;) {
    // A read of one stream takes in whatever the socket holds, the other
    // stream's data and the channel's end too, even when it finds none of
    // its own: the streams are read until a pass in which no packet came
    // in, or that data would wait in the library while the loop sleeps on a
    // socket with nothing more to come (the channel's close came with it).
    for (uint64_t before = packets.count() + 1; before != packets.count();) {
      before = packets.count();
      for (int stream : {0, 1}) {
        int n;
        while ((n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, stream)) > 0) {
          WriteAll(stream == 0 ? STDOUT_FILENO : STDERR_FILENO, std::string_view(buf, static_cast<size_t>(n)));
        }
        // Just a real error gives up here. The end of a stream also stops the inner loop, but is
        // acted on after both streams were read.
        if (n == SSH_ERROR) return false;
      }
    }
    // Tested after the reads, so output that came together with the end is written first.
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) break;
    // poll ignores negative descriptors, so a closed input or a missing winch keeps its slot and
    // the indexes below stay fixed. The socket's result is not looked at: waking up is enough,
    // because the next turn reads the channel.
    pollfd fds[4] = {{socket_fd, POLLIN, 0},
                     {input_open ? STDIN_FILENO : -1, POLLIN, 0},
                     {winch != nullptr ? winch->fd() : -1, POLLIN, 0},
                     {cancel.fd(), POLLIN, 0}};
    if (poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[3].revents != 0) return false;
    if (fds[2].revents != 0) {
      // Emptied before the size is read, so a change that comes later wakes the loop again.
      winch->Drain();
      term::Size size = term::GetSize(STDIN_FILENO);
      ssh_channel_change_pty_size(channel, size.columns, size.rows);
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        if (ssh_channel_write(channel, buf, static_cast<uint32_t>(n)) == SSH_ERROR) return false;
      } else if (n == 0 || errno != EINTR) {
        // The end of input closes only our direction, and the remote side can still send output.
        // Standard input leaves the poll set, as at its end it would wake the loop without pause.
        input_open = false;
        ssh_channel_send_eof(channel);
      }
    }
  }
  // The library reports -1 when the remote side sent no status, which counts as failure.
  return ssh_channel_get_exit_status(channel) == 0;
}

}  // namespace

// A positive port replaces one in the host: "box:2222" with 2200 gives "box:2200". Without it
// "box:2222" stays as it is, "box" becomes "box:22" and "::1" becomes "[::1]:22".
Result<std::string> NativeSSHAddress(const std::string& host, int port) {
  if (host.empty()) return Failf("hostname is empty");
  auto split = SplitHostPort(host);
  if (port <= 0) {
    if (split) return host;
    return JoinHostPort(host, "22");
  }
  return JoinHostPort(split ? split->host : host, std::to_string(port));
}

// Searches the whole text for the markers without parsing it. NativeSSHClientConfig uses the
// answer only to word an error after the import has failed.
bool LooksLikeCertificate(std::string_view key) {
  for (std::string_view marker : {"-cert-v01@openssh.com", "-cert@openssh.com", "ssh-rsa-cert", "ssh-ed25519-cert",
                                  "ecdsa-sha2-nistp256-cert"}) {
    if (key.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

Result<int> RunNative(const task::Context& ctx, const SessionInputs& in) {
  auto address = NativeSSHAddress(in.host, in.port);
  if (!address) return Fail(address.error());
  auto config = NativeSSHClientConfig(in);
  if (!config) return Fail(config.error());
  HostPort host_port = *SplitHostPort(*address);

  auto tcp = DialTCP(ctx, host_port);
  if (!tcp) return Fail(Wrap(tcp.error(), "ssh dial"));
  Session session(ssh_new());
  if (!session) return Failf("ssh dial: cannot create an SSH session");
  unsigned int port = static_cast<unsigned int>(std::stoul(host_port.port));
  bool no = false;
  // Keeps the user's and the system's OpenSSH configuration files from changing the settings made
  // here.
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  // The socket is already connected, but the library looks up known hosts by this name and port.
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, host_port.host.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_USER, config->user.c_str());
  int raw_fd = tcp->Release();  // the session closes it from here on
  ssh_options_set(session.get(), SSH_OPTIONS_FD, &raw_fd);
  // The library blocks in its own reads; ending the connection under it is
  // how the context interrupts them.
  auto interrupt = ctx.AfterCancel([raw_fd] { shutdown(raw_fd, SHUT_RDWR); });

  if (ssh_connect(session.get()) != SSH_OK) return Failf("ssh dial: {}", LibError(session.get()));
  // Named as known_hosts and OpenSSH's messages name it.
  std::string shown = port == 22 ? host_port.host : "[" + host_port.host + "]:" + host_port.port;
  if (auto known = CheckHostKey(ctx, session.get(), shown); !known) return Fail(Wrap(known.error(), "ssh dial"));
  // With a null user name the library takes the one set as SSH_OPTIONS_USER.
  if (ssh_userauth_publickey(session.get(), nullptr, config->signer.get()) != SSH_AUTH_SUCCESS) {
    return Failf("ssh dial: ssh: unable to authenticate with the certificate: {}", LibError(session.get()));
  }

  Channel channel(ssh_channel_new(session.get()));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    return Failf("ssh session: {}", LibError(session.get()));
  }
  std::optional<term::RawMode> raw;
  term::Size size;
  bool on_terminal = term::IsTerminal(STDIN_FILENO);
  // Raw mode hands keys such as Ctrl-C to the remote shell as bytes. Input that is no terminal is
  // left as it is, and the pty request then uses the default size.
  if (on_terminal) {
    auto enabled = EnableSessionRawMode(STDIN_FILENO);
    if (!enabled) return Fail(enabled.error());
    raw.emplace(std::move(*enabled));
    size = term::GetSize(STDIN_FILENO);
  }
  if (ssh_channel_request_pty_size(channel.get(), "xterm-256color", size.columns, size.rows) != SSH_OK) {
    return Failf("request pty: {}", LibError(session.get()));
  }
  std::optional<SignalPipe> winch;
  if (on_terminal) {
    // Watched from before the shell starts, so a resize during its start is not lost. If this
    // fails the session still runs, without following later changes of size.
    auto opened = SignalPipe::Open(SIGWINCH);
    if (opened) winch.emplace(std::move(*opened));
  }
  if (ssh_channel_request_shell(channel.get()) != SSH_OK) return Failf("shell: {}", LibError(session.get()));
  // The first size the remote side sees is the current one, even if it
  // changed since the request.
  if (winch) {
    size = term::GetSize(STDIN_FILENO);
    ssh_channel_change_pty_size(channel.get(), size.columns, size.rows);
  }
  auto cancel = CancelFd::Watch(ctx);
  // The shell is already running, so this is reported as a status, not as an error.
  if (!cancel) return 1;
  bool ok = RunShell(session.get(), channel.get(), *cancel, winch ? &*winch : nullptr);
  // Dropped while the session still holds the descriptor. Once that is closed, its number may
  // belong to another file, which a late shutdown must not reach.
  interrupt.Reset();
  // The remote status is reduced to two values: a shell that ends with 3 gives 1, as do a lost
  // connection and a cancelled context.
  return ok ? 0 : 1;
}

}  // namespace korvel::cli::cmd::ssh
