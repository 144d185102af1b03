#include "engine/internal/util/dns_responder_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace korvel::engine::internal::util::testing {

DNSResponder::DNSResponder(const std::string& ip, uint16_t port) : ip_(ip) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

DNSResponder::~DNSResponder() {
  stop_ = true;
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

void DNSResponder::StopFlooding() {
  stop_flooding_ = true;
  while (flooders_running_.load() > 0) std::this_thread::yield();
}

void DNSResponder::Flood(std::vector<uint8_t> datagram, sockaddr_storage asker, socklen_t length) {
  while (!stop_flooding_ && !stop_) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&asker), length);
  }
  --flooders_running_;
}

void DNSResponder::Serve() {
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    uint8_t buffer[4096];
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n <= 0) continue;
    ++queries_;
    ldns_pkt* query = nullptr;
    if (ldns_wire2pkt(&query, buffer, static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
    ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    std::string name = owner;
    std::free(owner);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Answer answer;
    {
      std::lock_guard lock(mu_);
      auto found = answers_.find({name, static_cast<int>(ldns_rr_get_type(question))});
      answer = found != answers_.end() ? found->second : default_;
    }
    if (answer.silent) {
      ldns_pkt_free(query);
      continue;
    }
    if (answer.flood) {
      // The query back as a reply of another id: it parses, and answers nothing.
      std::vector<uint8_t> datagram(buffer, buffer + n);
      datagram[0] ^= 0x80;
      datagram[2] |= 0x80;
      constexpr int kFlooders = 4;
      flooders_running_ += kFlooders;
      for (int i = 0; i < kFlooders; ++i) flooders_.emplace_back(&DNSResponder::Flood, this, datagram, peer, peer_length);
      ldns_pkt_free(query);
      continue;
    }
    if (answer.before_reply) answer.before_reply();
    ldns_pkt* reply = ldns_pkt_new();
    ldns_pkt_set_id(reply, ldns_pkt_id(query));
    ldns_pkt_set_qr(reply, true);
    ldns_pkt_set_rd(reply, true);
    ldns_pkt_set_ra(reply, true);
    ldns_pkt_set_rcode(reply, static_cast<uint8_t>(answer.rcode));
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
      ::sendto(fd_, wire, size, 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
      std::free(wire);
    }
    ldns_pkt_free(reply);
    ldns_pkt_free(query);
  }
}

}  // namespace korvel::engine::internal::util::testing
