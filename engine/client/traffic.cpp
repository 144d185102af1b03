// The tunnel's traffic counters for the local API's status: the sums over
// every WireGuard peer of the device's own counters.
#include <charconv>
#include <cstdint>

#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"
#include "lib/text/strings.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

// The whole text as a signed decimal number, else 0.
int64_t CountOrZero(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Sums saturate rather than wrap.
void Add(int64_t& total, int64_t value) {
  if (__builtin_add_overflow(total, value, &total)) total = value < 0 ? INT64_MIN : INT64_MAX;
}

}  // namespace

std::pair<int64_t, int64_t> SumTrafficCounters(std::string_view ipc_get) {
  constexpr std::string_view kReceived = "rx_bytes=";
  constexpr std::string_view kSent = "tx_bytes=";
  int64_t received = 0;
  int64_t sent = 0;
  while (!ipc_get.empty()) {
    size_t newline = ipc_get.find('\n');
    std::string_view line = text::TrimSpace(ipc_get.substr(0, newline));
    ipc_get = newline == std::string_view::npos ? std::string_view() : ipc_get.substr(newline + 1);
    if (line.starts_with(kReceived)) {
      Add(received, CountOrZero(line.substr(kReceived.size())));
    } else if (line.starts_with(kSent)) {
      Add(sent, CountOrZero(line.substr(kSent.size())));
    }
  }
  return {received, sent};
}

std::pair<int64_t, int64_t> Client::GetTrafficStats() {
  std::shared_ptr<wireguard::Device> device;
  {
    // A snapshot under the leaf lock: a status read never waits for a stop.
    std::lock_guard lock(run_.mu);
    device = run_.data_plane.device;
  }
  if (!device) {
    logger::Debug("[TRAFFIC_DEBUG] dev is nil");
    return {0, 0};
  }
  Result<std::string> config = device->IpcGet();
  if (!config) {
    logger::Debug("[TRAFFIC_DEBUG] IpcGet err: {}", config.error());
    return {0, 0};
  }
  return SumTrafficCounters(*config);
}

}  // namespace korvel::engine::client
