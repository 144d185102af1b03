// The periodic senders of one kind of request to the control server, filed by
// chain id until the server's answer (which carries the chain id) stops them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvel::engine::peers::monitor {

// 8 random bytes as 16 lower-case hex characters.
std::string GenerateChainId();

// The log lines of a table; each takes its chain id where it has a {}.
struct ChainSenderTexts {
  const char* cancelledAll;  // "Cancelled all relay senders"
  const char* cancelledOne;  // "Cancelled relay sender for chain {}"
  const char* unknownChain;  // "CancelRelaySend: no active sender for chain {}"
};

// Thread-safe; the stop functions run after the table's lock is released.
class ChainSenders {
 public:
  explicit ChainSenders(ChainSenderTexts texts) : texts_(texts) {}
  ChainSenders(const ChainSenders&) = delete;
  ChainSenders& operator=(const ChainSenders&) = delete;

  // Files the stop function of a sender of `type` for the site under the
  // chain id; a sender filed under that id before is stopped, and so is one of
  // the same type for the site under another chain: one sender per (site, type).
  // An empty stop is a sender the control channel refused: nothing is filed
  // and nothing stopped, so the site's running request goes on. Whether it
  // was filed.
  bool File(const std::string& chainId, int64_t siteId, const std::string& type, std::function<void()> stop);
  // The chain of a filed sender of that type for the site, if any.
  std::optional<std::string> ChainOf(int64_t siteId, const std::string& type) const;
  // Empty text stops every sender of the table.
  void Cancel(const std::string& chainId);
  // Stops the sender filed under the chain id, if any, without a log line.
  void Stop(const std::string& chainId);
  // Stops every sender of the site, without a log line.
  void StopSite(int64_t siteId);
  // Stops every sender without a log line.
  void StopAll();
  bool Contains(const std::string& chainId) const;
  size_t Size() const;

 private:
  struct Entry {
    int64_t siteId = 0;
    std::string type;
    std::function<void()> stop;
  };
  std::map<std::string, Entry> TakeAll();
  // Removes the chain's entry and its index; its stop function.
  std::function<void()> EraseLocked(std::map<std::string, Entry>::iterator it);

  const ChainSenderTexts texts_;
  mutable std::mutex mu_;  // guards stops_ and chains_; leaf lock, never held with the monitor's main lock
  std::map<std::string, Entry> stops_;
  // The chain of each (site, type) in stops_.
  std::map<std::pair<int64_t, std::string>, std::string, std::less<>> chains_;
};

}  // namespace korvel::engine::peers::monitor
