// The cross-platform configuration protocol: "key=value" lines that set and
// get the device, and its framing on a UAPI connection ("get=1", "set=1",
// answered with "errno=N" and a blank line).
//
// Error texts name the key and never the value: values include keys.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>

#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device_impl.h"

namespace korvel::wireguard {
namespace {

// The protocol reports failures as negative errno values.
constexpr int kIpcInvalid = -EINVAL;
// Of all failures, a busy port is the one told apart, so that a client can try another; IpcCode
// picks it.
constexpr int kIpcPortInUse = -EADDRINUSE;
constexpr int kIpcIo = -EIO;

Error InvalidValue(std::string_view key) { return Errorf("invalid value for {}", key); }

// The whole text must be one decimal number that fits T. std::from_chars skips no blanks and takes
// no plus sign, and stops at the first odd character, so the end check refuses "80x". For
// uint16_t, "65535" parses and "65536" is out of range.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseTrue(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Maps an IpcSet failure to a reply code by its text, so the prefix here must match the one IpcSet
// wraps around a failed OpenBindLocked. The system's reason may sit deeper in the chain, hence the
// walk through the causes. Failures other than listen_port, a failed fwmark included, give
// -EINVAL.
int IpcCode(const Error& error) {
  if (error.Message().starts_with("failed to set listen_port")) {
    for (const Error* e = &error; e; e = e->Cause()) {
      if (e->Message().find("address already in use") != std::string::npos) return kIpcPortInUse;
    }
    return kIpcIo;
  }
  return kIpcInvalid;
}

}  // namespace

// Lines take effect as they are read and nothing is rolled back: device settings made before a bad
// line stay. state_mu_ is held throughout, so sets and gets do not interleave. Device keys come
// first; each public_key line then opens a peer section, which lasts until the next public_key or
// the end.
Status Device::Impl::IpcSet(std::string_view config) {
  std::lock_guard state_lock(state_mu_);
  if (closed_) return Fail(MakeError("device closed", ErrorCode::kClosed));

  struct Section {
    std::shared_ptr<Peer> peer;  // null: no section, or one that changes nothing
    bool created = false;
    // The keepalive waits for the end of the section, because a peer created here is not started
    // before then.
    bool keepalive_turned_on = false;
  } section;
  bool in_peers = false;

  // Runs when a section is complete, so a new peer starts with its keys, endpoint and allowed IPs
  // in place. StartPeer comes before SendKeepalive. While the device is down nothing is started
  // here. Emptying the section also tells the failure guard that this peer is to be kept.
  const auto finish_section = [&] {
    if (section.peer && up_) {
      if (section.created) StartPeer(section.peer);
      if (section.keepalive_turned_on) SendKeepalive(section.peer);
    }
    section = Section();
  };

  // Takes peers_mu_ itself, so no caller may hold it. The lock is dropped before
  // FinishPeerRemoval.
  const auto remove_peer = [&](const std::shared_ptr<Peer>& peer) {
    {
      std::unique_lock lock(peers_mu_);
      RemovePeerLocked(peer);
    }
    FinishPeerRemoval(peer);
  };

  // A text rejected inside the section of a peer it created leaves no such
  // peer: half-made, it would hold allowed IPs without ever being started,
  // and later sets would find it present. Sections completed before stay.
  struct AbandonOnFailure {
    const std::function<void()> abandon;
    ~AbandonOnFailure() { abandon(); }
  } abandon_on_failure{[&] {
    // The guard is declared after state_lock and outside the loop, so on an early return it runs
    // with state_mu_ still held and the loop's own locks released, which remove_peer needs. A peer
    // that existed before this text is kept, with the changes made so far.
    if (section.peer && section.created) remove_peer(section.peer);
    section = Section();
  }};

  while (!config.empty()) {
    const size_t end = config.find('\n');
    std::string_view line = config.substr(0, end);
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    if (line.empty()) break;  // a blank line ends the operation
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return Failf("failed to parse line: missing '='");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);

    if (key == "public_key") {
      // The previous section is finished before the new key is parsed, so a bad public_key does
      // not undo it.
      finish_section();
      in_peers = true;
      auto bytes = KeyFromHex(value);
      if (!bytes) return Fail(InvalidValue(key));
      PublicKey public_key = *bytes;
      {
        // This lock ends before peers_mu_ is taken below. The private_key branch nests the two,
        // identity_mu_ first, and any code that holds both must keep that order.
        std::shared_lock lock(identity_mu_);
        // A peer with our own key would be ourselves: ignore its section.
        if (!identity_.private_key.IsZero() && identity_.public_key == public_key) continue;
      }
      std::unique_lock lock(peers_mu_);
      auto it = peers_.find(public_key);
      if (it != peers_.end()) {
        section.peer = it->second;
      } else {
        // The peer is created at once, since an update_only line can only come later; that line
        // then takes it back.
        section.peer = std::make_shared<Peer>(*this, public_key, next_sequence_++);
        section.created = true;
        peers_.emplace(public_key, section.peer);
      }
      continue;
    }

    // After the first public_key, device keys are no longer known: a late listen_port fails as an
    // invalid peer key.
    if (!in_peers) {
      if (key == "private_key") {
        auto bytes = KeyFromHex(value);
        if (!bytes) return Fail(InvalidValue(key));
        PrivateKey private_key(*bytes);
        // The PrivateKey wipes itself, but the parsed array is a separate copy.
        crypto::Wipe(*bytes);
        // Peers are gathered under the locks and dealt with after them: remove_peer wants
        // peers_mu_ exclusively and would deadlock against the shared lock held here.
        std::vector<std::shared_ptr<Peer>> expired;
        std::shared_ptr<Peer> self;
        {
          std::unique_lock identity_lock(identity_mu_);
          if (identity_.private_key == private_key) continue;  // same key: sessions stay
          identity_.private_key = private_key;
          // A zero key means no identity. The public key is zeroed with it, and the loop below
          // then looks for no peer equal to ourselves.
          identity_.public_key = private_key.IsZero() ? PublicKey{} : private_key.Public();
          cookie_checker_.SetPublicKey(identity_.public_key);
          std::shared_lock lock(peers_mu_);
          for (const auto& [peer_key, peer] : peers_) {
            if (!private_key.IsZero() && peer_key == identity_.public_key) {
              self = peer;
            } else {
              expired.push_back(peer);
            }
          }
        }
        // A peer whose key has just become our own is removed, in line with the public_key branch,
        // which ignores such a section.
        if (self) remove_peer(self);
        for (const auto& peer : expired) ExpireCurrentKeypairs(*peer);
      } else if (key == "listen_port") {
        auto port = ParseNumber<uint16_t>(value);
        if (!port) return Fail(InvalidValue(key));
        // While the device is down the port is only recorded, and IpcGet reports it from here.
        listen_port_ = *port;
        if (up_) {
          if (auto status = OpenBindLocked(); !status) {
            return Fail(Wrap(status.error(), "failed to set listen_port"));
          }
        }
      } else if (key == "fwmark") {
        // An empty value counts as 0, which ParseNumber alone would refuse. Only decimal is read:
        // "0x10" stops at the x and fails.
        auto mark = value.empty() ? std::optional<uint32_t>(0) : ParseNumber<uint32_t>(value);
        if (!mark) return Fail(InvalidValue(key));
        fwmark_ = *mark;
        if (up_) {
          if (auto status = bind_->SetMark(fwmark_); !status) return Fail(Wrap(status.error(), "failed to set fwmark"));
        }
      } else if (key == "replace_peers") {
        auto replace = ParseTrue(value);
        if (!replace) return Fail(InvalidValue(key));
        if (*replace) {
          // These copies keep the peers alive after the map is cleared, until FinishPeerRemoval
          // has run for each without peers_mu_.
          std::vector<std::shared_ptr<Peer>> removed;
          {
            std::unique_lock lock(peers_mu_);
            for (const auto& [peer_key, peer] : peers_) removed.push_back(peer);
            peers_.clear();
          }
          for (const auto& peer : removed) FinishPeerRemoval(peer);
        }
      } else {
        return Failf("invalid UAPI device key: {}", key);
      }
      continue;
    }

    // Peer keys. Without a live section (own key, removed, update-only for
    // an unknown key) the values are checked but change nothing.
    std::shared_ptr<Peer> peer = section.peer;
    if (key == "update_only") {
      auto update_only = ParseTrue(value);
      if (!update_only) return Fail(InvalidValue(key));
      if (*update_only && section.created) {
        // Lines before this one may have given the new peer allowed IPs:
        // they go with it, or they would route to a peer that is gone.
        const std::shared_ptr<Peer> created = section.peer;
        // Emptied first, so that neither the guard nor finish_section handles the peer again. The
        // rest of the section then runs without a peer.
        section = Section();
        remove_peer(created);
      }
    } else if (key == "remove") {
      auto remove = ParseTrue(value);
      if (!remove) return Fail(InvalidValue(key));
      if (*remove && peer) {
        Verbose("{} - UAPI: Removing", peer->name);
        // The local peer pointer keeps the object alive once the section has let go of it.
        section = Section();
        remove_peer(peer);
      }
    } else if (key == "preshared_key") {
      auto bytes = KeyFromHex(value);
      if (!bytes) return Fail(InvalidValue(key));
      if (peer) {
        std::lock_guard lock(peer->handshake_mu);
        peer->handshake.preshared_key = *bytes;
      }
      // Wiped whether or not there was a peer to receive the key.
      crypto::Wipe(*bytes);
    } else if (key == "endpoint") {
      auto endpoint = bind_->ParseEndpoint(value);
      if (!endpoint) return Fail(InvalidValue(key));
      if (peer) SetEndpoint(*peer, *endpoint);
    } else if (key == "persistent_keepalive_interval") {
      auto seconds = ParseNumber<uint16_t>(value);
      if (!seconds) return Fail(InvalidValue(key));
      if (peer) {
        std::lock_guard lock(timers_mu_);
        // Has to be read before the new interval is stored. Going from 0 to 25 seconds asks for a
        // keepalive at once; going from 25 to 30 does not.
        const bool was_off = peer->timers.PersistentKeepalive() == Clock::Duration::zero();
        peer->timers.SetPersistentKeepalive(std::chrono::seconds(*seconds));
        section.keepalive_turned_on = was_off && *seconds > 0;
      }
    } else if (key == "replace_allowed_ips") {
      auto replace = ParseTrue(value);
      if (!replace) return Fail(InvalidValue(key));
      if (*replace && peer) {
        std::unique_lock lock(allowed_ips_mu_);
        // Drops what the peer held up to this line; allowed_ip lines after it add to the emptied
        // set, so their order matters. The table is handed a bare pointer, which does not keep the
        // peer alive.
        allowed_ips_.RemoveByValue(peer.get());
      }
    } else if (key == "allowed_ip") {
      auto prefix = IpPrefix::Parse(value);
      if (!prefix) return Fail(InvalidValue(key));
      if (peer) {
        std::unique_lock lock(allowed_ips_mu_);
        allowed_ips_.Insert(*prefix, peer.get());
      }
    } else if (key == "protocol_version") {
      if (value != "1") return Fail(InvalidValue(key));
    } else {
      return Failf("invalid UAPI peer key: {}", key);
    }
  }
  // No public_key follows the last section, so it is finished here. The guard then finds an empty
  // section and does nothing.
  finish_section();
  return {};
}

// Builds the whole answer in memory: device lines, then one block per peer that starts with its
// public_key. Zero port and mark are left out. The text holds the private and preshared keys, so
// the caller has to treat it as secret.
Result<std::string> Device::Impl::IpcGet() {
  std::lock_guard state_lock(state_mu_);
  std::string out;
  const auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  {
    std::shared_lock lock(identity_mu_);
    if (!identity_.private_key.IsZero()) {
      std::string hex = KeyToHex(identity_.private_key.Bytes());
      line("private_key", hex);
      // The hex text is one more copy of the private key.
      crypto::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(hex.data()), hex.size()));
    }
  }
  // While up, the port in use is reported rather than the one asked for.
  const uint16_t port = up_ ? bound_port_ : listen_port_;
  if (port != 0) line("listen_port", std::to_string(port));
  if (fwmark_ != 0) line("fwmark", std::to_string(fwmark_));
  for (const auto& peer : PeersSnapshot()) {
    line("public_key", KeyToHex(peer->public_key));
    {
      std::lock_guard lock(peer->handshake_mu);
      line("preshared_key", KeyToHex(peer->handshake.preshared_key));
    }
    line("protocol_version", "1");
    {
      std::lock_guard lock(peer->endpoint_mu);
      if (peer->endpoint.IsValid()) line("endpoint", peer->endpoint.ToString());
    }
    // Read once, so that both lines describe the same handshake: 1500000000 ns gives 1 second and
    // 500000000 nanoseconds.
    const int64_t handshake_ns = peer->last_handshake_ns;
    line("last_handshake_time_sec", std::to_string(handshake_ns / 1000000000));
    line("last_handshake_time_nsec", std::to_string(handshake_ns % 1000000000));
    line("tx_bytes", std::to_string(peer->tx_bytes.load()));
    line("rx_bytes", std::to_string(peer->rx_bytes.load()));
    Clock::Duration keepalive;
    {
      std::lock_guard lock(timers_mu_);
      keepalive = peer->timers.PersistentKeepalive();
    }
    line("persistent_keepalive_interval",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keepalive).count()));
    std::vector<IpPrefix> prefixes;
    {
      std::shared_lock lock(allowed_ips_mu_);
      // Copied out so that the text is built without holding allowed_ips_mu_.
      prefixes = allowed_ips_.EntriesFor(peer.get());
    }
    for (const auto& prefix : prefixes) line("allowed_ip", prefix.ToString());
  }
  return out;
}

namespace {

// Reads lines from a UAPI connection; a read blocks until data arrives, the
// client hangs up or the device closes (its eventfd).
class LineReader {
 public:
  // Both descriptors are borrowed and must outlive the reader.
  LineReader(int fd, int wake) : fd_(fd), wake_(wake) {}

  // nullopt at end of input.
  std::optional<std::string> ReadLine() {
    for (;;) {
      // One read may bring several lines, and the rest waits in buffer_. "get=1\n\n" arriving at
      // once yields "get=1" and then an empty line without another read.
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      // Configuration texts are small; a client that never ends its line is cut off.
      if (buffer_.size() > 1 << 20) return std::nullopt;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      // Checked before the data, so closing wins over pending input. The eventfd is not read and
      // stays signalled for other connections polling it.
      if (fds[1].revents & POLLIN) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A hang-up or socket error shows up here, since poll's other flags are not examined. An
      // unfinished last line is dropped.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  int wake_;
  std::string buffer_;
};

// send may take only part of the data, so it is repeated for the rest. MSG_NOSIGNAL makes a
// vanished client an error here instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Serves operations one after another until the client leaves, breaks the framing or the device
// closes. The connection is owned here and closes on return.
void Device::Impl::IpcHandle(fsutil::UniqueFd connection) {
  LineReader reader(connection.get(), close_wake_.get());
  while (auto operation = reader.ReadLine()) {
    if (*operation == "get=1") {
      if (auto blank = reader.ReadLine(); !blank || !blank->empty()) break;
      auto text = IpcGet();
      std::string reply = text ? *text + "errno=0\n\n" : fmt::format("errno={}\n\n", kIpcIo);
      const bool written = WriteAll(connection.get(), reply);
      // Done before the write result is looked at, so a failed write does not skip it.
      crypto::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(reply.data()), reply.size()));
      if (!written) break;
    } else if (*operation == "set=1") {
      std::string config;
      bool complete = false;
      while (auto line = reader.ReadLine()) {
        if (line->empty()) {
          complete = true;
          break;
        }
        config.append(*line).append("\n");
      }
      // Without the closing blank line nothing is applied: a client lost halfway must not leave
      // half a configuration.
      if (!complete) break;
      auto status = IpcSet(config);
      crypto::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(config.data()), config.size()));
      int code = 0;
      if (!status) {
        LogError("IPC set failed: {}", status.error());
        code = IpcCode(status.error());
      }
      // A refused set is answered and the connection goes on; only an unknown operation, below,
      // ends it after the reply.
      if (!WriteAll(connection.get(), fmt::format("errno={}\n\n", code))) break;
    } else {
      WriteAll(connection.get(), fmt::format("errno={}\n\n", kIpcInvalid));
      break;
    }
  }
}

}  // namespace korvel::wireguard
