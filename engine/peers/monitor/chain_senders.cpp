#include "engine/peers/monitor/chain_senders.h"

#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "engine/internal/logger/logger.h"
#include "lib/wireguard/crypto.h"

namespace korvel::engine::peers::monitor {

namespace logger = internal::logger;

std::string GenerateChainId() {
  std::array<uint8_t, 8> bytes{};
  wireguard::crypto::RandomBytes(bytes);
  std::string id;
  id.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", b);
  return id;
}

void ChainSenders::File(const std::string& chainId, std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stops_[chainId] = std::move(stop);
}

std::map<std::string, std::function<void()>> ChainSenders::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(stops_, {});
}

void ChainSenders::Cancel(const std::string& chainId) {
  if (chainId.empty()) {
    for (auto& [id, stop] : TakeAll()) stop();
    logger::Info(fmt::runtime(texts_.cancelledAll));
    return;
  }
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    if (auto it = stops_.find(chainId); it != stops_.end()) {
      stop = std::move(it->second);
      stops_.erase(it);
    }
  }
  if (!stop) {
    logger::Warn(fmt::runtime(texts_.unknownChain), chainId);
    return;
  }
  stop();
  logger::Info(fmt::runtime(texts_.cancelledOne), chainId);
}

void ChainSenders::StopAll() {
  for (auto& [id, stop] : TakeAll()) stop();
}

bool ChainSenders::Contains(const std::string& chainId) const {
  std::lock_guard lock(mu_);
  return stops_.contains(chainId);
}

size_t ChainSenders::Size() const {
  std::lock_guard lock(mu_);
  return stops_.size();
}

}  // namespace korvel::engine::peers::monitor
