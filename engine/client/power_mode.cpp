// Power mode: "low" closes the control channel and slows the run's periodic
// work at once; "normal" undoes it after the wake-up delay, so a burst of
// wake-ups reconnects once. The mode belongs to the engine, not to a run.
//
// A switch and a wake-up hold power_.mu for their whole work, the wait of
// Disconnect for a running message handler included; no message handler
// takes power_.mu, so that wait always ends.
#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"
#include "lib/text/duration.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

constexpr std::string_view kLow = "low";
constexpr std::string_view kNormal = "normal";
constexpr std::chrono::milliseconds kLowPowerInterval = std::chrono::minutes(10);
constexpr int kNormalKeepaliveSeconds = 5;

}  // namespace

Status Client::SetPowerMode(const std::string& mode) {
  if (mode != kNormal && mode != kLow) {
    return Failf("invalid power mode: {} (must be 'normal' or 'low')", mode);
  }
  std::lock_guard lock(power_.mu);

  if (mode == power_.current) {
    // A pending wake-up cannot normally exist in normal mode; in low mode a
    // repeated "low" leaves the wake-up that a later "normal" asked for.
    if (mode == kNormal && power_.timer) std::exchange(power_.timer, std::nullopt)->cancel.Cancel();
    logger::Debug("Already in {} power mode", mode);
    return {};
  }

  if (mode == kLow) {
    if (power_.timer) {
      logger::Debug("Cancelling pending wake-up timer");
      std::exchange(power_.timer, std::nullopt)->cancel.Cancel();
    }
    logger::Info("Switching to low power mode");
    api_->SetConnectionStatus(false);
    std::shared_ptr<websocket::Client> channel;
    {
      std::lock_guard run_lock(run_.mu);
      channel = run_.channel;
    }
    if (channel) {
      logger::Info("Disconnecting websocket for low power mode");
      if (Status disconnected = channel->Disconnect(); !disconnected) {
        logger::Error("Error disconnecting websocket: {}", disconnected.error());
      }
    }
    if (auto manager = GetPeerManager()) {
      if (auto monitor = manager->GetPeerMonitor()) {
        monitor->SetPeerInterval(kLowPowerInterval, kLowPowerInterval);
        monitor->SetPeerHolepunchInterval(kLowPowerInterval, kLowPowerInterval);
        logger::Info("Set monitoring intervals to 10 minutes for low power mode");
      }
      (void)manager->UpdateAllPeersPersistentKeepalive(0);
    }
    if (auto hole_punch = HolePunchManager()) hole_punch->SetServerHolepunchInterval(kLowPowerInterval, kLowPowerInterval);
    power_.current = kLow;
    logger::Info("Switched to low power mode");
    return {};
  }

  if (power_.timer) {
    logger::Debug("Wake-up already pending, ignoring duplicate request");
    return {};
  }
  logger::Info("Wake-up requested, starting {} debounce timer", text::FormatDuration(wake_up_debounce_));
  const WakeUpTimer timer{.id = ++power_.next_timer_id, .cancel = ctx_.WithCancel()};
  power_.timer = timer;
  Go([this, timer] {
    if (task::SleepFor(timer.cancel, wake_up_debounce_)) WakeUp(timer.id);
  });
  return {};
}

void Client::WakeUp(uint64_t timer_id) {
  std::lock_guard lock(power_.mu);
  // Cancelled while its wait ended: a cancelled wake-up never runs.
  if (!power_.timer || power_.timer->id != timer_id) return;
  power_.timer.reset();
  if (power_.current == kNormal) {
    logger::Debug("Already in normal mode after debounce, skipping wake-up");
    return;
  }
  logger::Info("Debounce complete, switching to normal power mode");
  logger::Info("Reconnecting websocket for normal power mode");
  std::shared_ptr<websocket::Client> channel;
  {
    std::lock_guard run_lock(run_.mu);
    channel = run_.channel;
  }
  if (channel) {
    if (Status connected = channel->Connect(); !connected) {
      logger::Error("Failed to reconnect websocket: {}", connected.error());
      return;
    }
  }
  if (auto manager = GetPeerManager()) {
    if (auto monitor = manager->GetPeerMonitor()) {
      monitor->ResetPeerHolepunchInterval();
      monitor->ResetPeerInterval();
    }
    (void)manager->UpdateAllPeersPersistentKeepalive(kNormalKeepaliveSeconds);
  }
  if (auto hole_punch = HolePunchManager()) hole_punch->ResetServerHolepunchInterval();
  power_.current = kNormal;
  logger::Info("Switched to normal power mode");
}

std::string Client::PowerMode() const {
  std::lock_guard lock(power_.mu);
  return power_.current;
}

}  // namespace korvel::engine::client
