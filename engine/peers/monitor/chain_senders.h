// The periodic senders of one kind of request to the control server, filed by
// chain id until the server's answer (which carries the chain id) stops them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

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

  void File(const std::string& chainId, std::function<void()> stop);
  // Empty text stops every sender of the table.
  void Cancel(const std::string& chainId);
  // Stops every sender without a log line.
  void StopAll();
  bool Contains(const std::string& chainId) const;
  size_t Size() const;

 private:
  std::map<std::string, std::function<void()>> TakeAll();

  const ChainSenderTexts texts_;
  mutable std::mutex mu_;  // guards stops_; leaf lock, never held with the monitor's main lock
  std::map<std::string, std::function<void()>> stops_;
};

}  // namespace korvel::engine::peers::monitor
