// The view of SharedBind that one WireGuard device gets.
#include <mutex>

#include "engine/internal/logger/logger.h"
#include "engine/internal/bind/session.h"
#include "engine/internal/bind/shared_bind.h"

namespace korvel::engine::internal::bind {

class SharedBind::DeviceBind final : public wireguard::Bind {
 public:
  explicit DeviceBind(std::shared_ptr<SharedBind> shared) : shared_(std::move(shared)) { shared_->AddRef(); }
  ~DeviceBind() override {
    (void)Close();
    Release();
  }

  Result<Opened> Open(uint16_t /*port: the shared socket's port is fixed*/) override {
    (void)Close();  // the device always closes first; a stray Open must not leave readers behind
    std::lock_guard lock(mu_);
    auto opened = shared_->Open();
    if (!opened) return Fail(opened.error());
    session_ = std::move(opened->second);
    return std::move(opened->first);
  }

  // Stops only this device's receive functions; the socket stays open.
  Status Close() override {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      session = std::move(session_);
    }
    if (session) shared_->StopSession(*session);
    return {};
  }

  void Release() override {
    if (released_.exchange(true)) return;
    // The only failure is a count below zero, which a holder that drops its
    // one reference once cannot cause; it is logged, not acted on.
    if (auto released = shared_->Release(); !released) {
      logger::Debug("Releasing the device's shared bind reference: {}", released.error());
    }
  }

  Status SetMark(uint32_t /*mark*/) override { return {}; }

  Status Send(std::span<const std::span<const uint8_t>> buffers, const wireguard::Endpoint& endpoint) override {
    return shared_->Send(buffers, endpoint);
  }

  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    return wireguard::Endpoint::Parse(text);
  }

  size_t BatchSize() const override { return kBatchSize; }

 private:
  const std::shared_ptr<SharedBind> shared_;
  std::mutex mu_;  // guards session_; leaf lock, never held while a session stops
  std::shared_ptr<Session> session_;
  std::atomic<bool> released_{false};
};

std::shared_ptr<wireguard::Bind> SharedBind::NewDeviceBind() {
  return std::make_shared<DeviceBind>(shared_from_this());
}

}  // namespace korvel::engine::internal::bind
