/*
 * Answers DNS queries over UDP with canned replies, using two threads joined by a queue. One
 * empties the socket in batches, notes the askers' ports and queues the bytes; the other takes
 * them in order, looks up the answer for the name and type, and sends it, stays silent or starts
 * flooding threads. Answers and asker ports share mu_, the queue has queue_mu_, and the stop flags
 * and counters are atomic. The threads start only once the socket is bound, and shutdown must join
 * them before the descriptor is closed.
 */
#include "engine/internal/util/dns_responder_test_support.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "lib/fsutil/unique_fd.h"
#include "lib/netstack/checksum.h"
#include "lib/netstack/packet.h"

namespace korvel::engine::internal::util::testing {
namespace {

// Room for every query a test sends in a burst, its resends included, while
// the receiving thread waits for a core: without root the kernel caps it
// lower, and the thread alone keeps up.
constexpr int kReceiveBuffer = 16 << 20;
// Datagrams taken off the socket in one call.
constexpr unsigned kBatch = 64;
constexpr size_t kLargestQuery = 4096;

}  // namespace

DNSResponder::DNSResponder(const std::string& ip, uint16_t port) : ip_(ip) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  // A failed socket() leaves -1, which fails here too. Neither thread starts on this path, so the
  // destructor finds nothing to join and ok() stays false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  receiver_ = std::thread([this] { Receive(); });
  thread_ = std::thread([this] { Serve(); });
}

DNSResponder::~DNSResponder() {
  {
    // Under the lock: the answering thread sees it or is already waiting.
    std::lock_guard lock(queue_mu_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  if (receiver_.joinable()) receiver_.join();
  if (thread_.joinable()) thread_.join();
  // Started by the responder's thread, joined once it is gone.
  stop_flooding_ = true;
  for (std::thread& flooder : flooders_) flooder.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string DNSResponder::address() const { return ip_ + ":" + std::to_string(port_); }

void DNSResponder::Set(const std::string& name, ldns_rr_type type, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[{name, static_cast<int>(type)}] = std::move(answer);
}

void DNSResponder::SetDefault(Answer answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
}

uint32_t DNSResponder::dropped() const {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return 0;
  return info[SK_MEMINFO_DROPS];
}

std::set<uint16_t> DNSResponder::askers() const {
  std::lock_guard lock(mu_);
  return askers_;
}

// The flag is never cleared, so a flood started later ends at its first check. This waits on the
// counter only; joining the threads is left to the destructor.
void DNSResponder::StopFlooding() {
  stop_flooding_ = true;
  while (flooders_running_.load() > 0) std::this_thread::yield();
}

bool DNSResponder::SendPortUnreachable(uint16_t asker_port) const {
  fsutil::UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  Result<netstack::Address> here = netstack::Address::Parse(ip_);
  if (!raw.valid() || !here) return false;
  // The datagram refused: its IP header and the first 8 bytes after it.
  const auto udp = netstack::EncodeUDPHeader(*here, asker_port, *here, port_, {});
  Result<std::vector<std::vector<uint8_t>>> quoted =
      netstack::EncodeIPPackets(*here, *here, netstack::kProtocolUDP, 1, udp, {}, 1500);
  if (!quoted || quoted->size() != 1) return false;
  std::vector<uint8_t> message = {3, 3, 0, 0, 0, 0, 0, 0};  // destination unreachable: port
  message.insert(message.end(), quoted->front().begin(), quoted->front().end());
  // The checksum field, bytes 2 and 3, must still be zero while the sum is taken over the whole
  // message.
  netstack::WriteBE16(message, 2, netstack::Checksum(message));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, ip_.c_str(), &to.sin_addr);
  return ::sendto(raw.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(message.size());
}

// Works on its own copies, since the Query they came from is gone while the thread still runs.
void DNSResponder::Flood(std::vector<uint8_t> datagram, sockaddr_storage asker, socklen_t length) {
  while (!stop_flooding_ && !stop_) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&asker), length);
  }
  --flooders_running_;
}

void DNSResponder::Receive() {
  std::vector<uint8_t> buffers(kBatch * kLargestQuery);
  sockaddr_storage peers[kBatch];
  iovec iov[kBatch];
  mmsghdr messages[kBatch];
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    // Nothing wakes the poll at shutdown, so the 20 ms timeout bounds how late stop_ is noticed.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    while (!stop_) {
      // Rebuilt each round, because recvmmsg overwrites the name length and msg_len. Message i
      // owns the 4096 bytes at i * 4096, so message 2 starts at 8192; a longer datagram is cut to
      // fit.
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {buffers.data() + i * kLargestQuery, kLargestQuery};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &peers[i];
        messages[i].msg_hdr.msg_namelen = sizeof peers[i];
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      std::deque<Query> taken;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < got; ++i) {
          const auto* peer = reinterpret_cast<const sockaddr_in*>(&peers[i]);
          askers_.insert(ntohs(peer->sin_port));
          const uint8_t* data = buffers.data() + static_cast<size_t>(i) * kLargestQuery;
          taken.push_back({std::vector<uint8_t>(data, data + messages[i].msg_len), peers[i],
                           messages[i].msg_hdr.msg_namelen});
        }
      }
      // Counted, like the asker's port, before the queue gets them, so whoever sees a reply also
      // finds its query in both.
      queries_ += got;
      {
        std::lock_guard lock(queue_mu_);
        for (Query& query : taken) queue_.push_back(std::move(query));
      }
      queue_cv_.notify_one();
    }
  }
}

void DNSResponder::Serve() {
  for (;;) {
    Query query;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      query = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with queue_mu_ released, so the receiving thread can go on queueing while a reply is
    // held up.
    Reply(query);
  }
}

void DNSResponder::Reply(const Query& received) {
  ldns_pkt* query = nullptr;
  if (ldns_wire2pkt(&query, received.bytes.data(), received.bytes.size()) != LDNS_STATUS_OK) return;
  ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
  char* owner = ldns_rdf2str(ldns_rr_owner(question));
  std::string name = owner;
  std::free(owner);
  // DNS names compare without case. Lowering matches the keys given to Set, so Host.TEST. finds
  // host.test. while the reply repeats the query's own spelling.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::pair<std::string, int> key{name, static_cast<int>(ldns_rr_get_type(question))};
  Answer answer;
  {
    // Copied out so that mu_ is free during before_reply, which may then call Set or SetDefault
    // without deadlock.
    std::lock_guard lock(mu_);
    auto found = answers_.find(key);
    answer = found != answers_.end() ? found->second : default_;
  }
  // With lost = 2 the counts 1 and 2 are dropped and 3 is answered. A silent answer skips the
  // count, and Set does not reset it.
  if (answer.silent || ++asked_[key] <= answer.lost) {
    ldns_pkt_free(query);
    return;
  }
  auto peer = reinterpret_cast<const sockaddr*>(&received.peer);
  if (answer.flood) {
    // The query back as a reply of another id: it parses, and answers nothing.
    std::vector<uint8_t> datagram = received.bytes;
    // Flipping the top bit changes the id, 0x1234 to 0x9234; the next line sets the QR bit that
    // marks a response.
    datagram[0] ^= 0x80;
    datagram[2] |= 0x80;
    constexpr int kFlooders = 4;
    // Raised before the threads start, so StopFlooding cannot see zero while they are still coming
    // up.
    flooders_running_ += kFlooders;
    for (int i = 0; i < kFlooders; ++i) {
      flooders_.emplace_back(&DNSResponder::Flood, this, datagram, received.peer, received.length);
    }
    ldns_pkt_free(query);
    return;
  }
  if (answer.before_reply) answer.before_reply();
  ldns_pkt* reply = ldns_pkt_new();
  ldns_pkt_set_id(reply, ldns_pkt_id(query));
  ldns_pkt_set_qr(reply, true);
  ldns_pkt_set_rd(reply, true);
  ldns_pkt_set_ra(reply, true);
  ldns_pkt_set_rcode(reply, static_cast<uint8_t>(answer.rcode));
  // Cloned because each packet frees its own records; sharing one would free it twice.
  ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  for (const std::string& line : answer.records) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr);
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, reply, &size) == LDNS_STATUS_OK) {
    ::sendto(fd_, wire, size, 0, peer, received.length);
    std::free(wire);
  }
  ldns_pkt_free(reply);
  ldns_pkt_free(query);
}

}  // namespace korvel::engine::internal::util::testing
