/*
 * Keeps the stop functions of running senders in two maps under one mutex: stops_ leads from chain
 * id to entry, chains_ from (site, type) back to the chain id. A removal takes the stop function
 * out under the lock and the caller runs it after unlocking, so a stop function that calls back
 * into the table does not deadlock.
 */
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

// The caller holds mu_, and must run the returned function only after releasing it. The iterator
// is invalid afterwards.
std::function<void()> ChainSenders::EraseLocked(std::map<std::string, Entry>::iterator it) {
  // The index entry goes only if it still names this chain, so the index of another chain is left
  // alone.
  if (auto indexed = chains_.find(std::pair{it->second.siteId, it->second.type});
      indexed != chains_.end() && indexed->second == it->first) {
    chains_.erase(indexed);
  }
  std::function<void()> stop = std::move(it->second.stop);
  stops_.erase(it);
  return stop;
}

bool ChainSenders::File(const std::string& chainId, int64_t siteId, const std::string& type,
                        std::function<void()> stop) {
  if (!stop) return false;
  // Up to two senders can give way. With "a" filed for site 7 and "b" for site 8 under one type,
  // filing "b" for site 7 stops both.
  std::vector<std::function<void()>> replaced;
  {
    std::lock_guard lock(mu_);
    // One sender per site and type: one under another chain gives way.
    if (auto other = chains_.find(std::pair{siteId, type}); other != chains_.end() && other->second != chainId) {
      if (auto it = stops_.find(other->second); it != stops_.end()) replaced.push_back(EraseLocked(it));
    }
    if (auto same = stops_.find(chainId); same != stops_.end()) replaced.push_back(EraseLocked(same));
    // emplace would keep an existing entry, so the erase of the same chain id has to come first.
    stops_.emplace(chainId, Entry{.siteId = siteId, .type = type, .stop = std::move(stop)});
    chains_.insert_or_assign(std::pair{siteId, type}, chainId);
  }
  for (auto& earlier : replaced) {
    if (earlier) earlier();
  }
  return true;
}

std::optional<std::string> ChainSenders::ChainOf(int64_t siteId, const std::string& type) const {
  std::lock_guard lock(mu_);
  if (auto it = chains_.find(std::pair{siteId, type}); it != chains_.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, ChainSenders::Entry> ChainSenders::TakeAll() {
  std::lock_guard lock(mu_);
  chains_.clear();
  return std::exchange(stops_, {});
}

void ChainSenders::Cancel(const std::string& chainId) {
  if (chainId.empty()) {
    // The lock is already released here, and the returned map lives until the loop ends.
    for (auto& [id, entry] : TakeAll()) entry.stop();
    logger::Info(fmt::runtime(texts_.cancelledAll));
    return;
  }
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    if (auto it = stops_.find(chainId); it != stops_.end()) stop = EraseLocked(it);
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
    stop = EraseLocked(it);
  }
  if (stop) stop();
}

void ChainSenders::StopSite(int64_t siteId) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    // Keys sort by site and then type, and the empty text sorts before any other, so this finds
    // the site's first entry.
    for (auto it = chains_.lower_bound(std::pair{siteId, std::string()});
         it != chains_.end() && it->first.first == siteId;) {
      // The iterator moves on before EraseLocked, which erases the very chains_ entry it pointed
      // at.
      auto entry = stops_.find((it++)->second);
      if (entry != stops_.end()) stops.push_back(EraseLocked(entry));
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
