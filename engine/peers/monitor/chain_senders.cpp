#include "engine/peers/monitor/chain_senders.h"

#include <array>
#include <iterator>
#include <utility>
#include <vector>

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

void ChainSenders::File(const std::string& chainId, int64_t siteId, const std::string& type,
                        std::function<void()> stop) {
  std::vector<std::function<void()>> replaced;
  {
    std::lock_guard lock(mu_);
    // One sender per site and type: one under another chain gives way.
    for (auto it = stops_.begin(); it != stops_.end();) {
      if (it->first != chainId && it->second.siteId == siteId && it->second.type == type) {
        replaced.push_back(std::move(it->second.stop));
        it = stops_.erase(it);
      } else {
        ++it;
      }
    }
    Entry& entry = stops_[chainId];
    replaced.push_back(std::exchange(entry.stop, std::move(stop)));
    entry.siteId = siteId;
    entry.type = type;
  }
  for (auto& earlier : replaced) {
    if (earlier) earlier();
  }
}

std::optional<std::string> ChainSenders::ChainOf(int64_t siteId, const std::string& type) const {
  std::lock_guard lock(mu_);
  for (const auto& [chainId, entry] : stops_) {
    if (entry.siteId == siteId && entry.type == type) return chainId;
  }
  return std::nullopt;
}

std::map<std::string, ChainSenders::Entry> ChainSenders::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(stops_, {});
}

void ChainSenders::Cancel(const std::string& chainId) {
  if (chainId.empty()) {
    for (auto& [id, entry] : TakeAll()) entry.stop();
    logger::Info(fmt::runtime(texts_.cancelledAll));
    return;
  }
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    if (auto it = stops_.find(chainId); it != stops_.end()) {
      stop = std::move(it->second.stop);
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

void ChainSenders::Stop(const std::string& chainId) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    auto it = stops_.find(chainId);
    if (it == stops_.end()) return;
    stop = std::move(it->second.stop);
    stops_.erase(it);
  }
  if (stop) stop();
}

void ChainSenders::StopSite(int64_t siteId) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    for (auto it = stops_.begin(); it != stops_.end();) {
      if (it->second.siteId != siteId) {
        ++it;
        continue;
      }
      stops.push_back(std::move(it->second.stop));
      it = stops_.erase(it);
    }
  }
  for (auto& stop : stops) stop();
}

void ChainSenders::StopAll() {
  for (auto& [id, entry] : TakeAll()) entry.stop();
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
