/*
 * Sends a single ICMP echo through the probe stack and measures the time to its reply. SendEcho
 * opens an endpoint and returns a handle that holds the Echo; when the endpoint becomes readable,
 * Drain looks for the matching reply and Answer passes the result to the callback, once at most.
 * PingFrom builds a blocking call on top, which waits for the result, a cancellation or the
 * deadline.
 */
#include "engine/peers/monitor/icmp_echo.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

namespace korvel::engine::peers::monitor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEchoData = "korvelping";
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint16_t kSequence = 1;

// One echo's endpoint and where its reply goes.
class Echo {
 public:
  Echo(netstack::ICMPEndpoint endpoint, EchoReply onReply)
      : endpoint_(std::move(endpoint)), ident_(endpoint_.LocalAddress().port), onReply_(std::move(onReply)) {
    endpoint_.SetReadDeadline(Clock::time_point{});  // reads take only what has arrived
  }

  Status Send(const std::weak_ptr<Echo>& self) {
    // Set before the write, so that a quick reply finds the hook in place. The weak pointer keeps
    // the echo from holding itself alive through its own endpoint.
    endpoint_.OnReadable([self] {
      if (auto echo = self.lock()) echo->Drain();
    });
    // Type, code, checksum and identifier are the stack's to fill in but the type.
    std::array<uint8_t, 8 + kEchoData.size()> request{};
    request[0] = kEchoRequest;
    // Both numbers go out high byte first: an identifier of 0x1234 becomes 0x12, 0x34.
    request[4] = static_cast<uint8_t>(ident_ >> 8);
    request[5] = static_cast<uint8_t>(ident_);
    request[6] = static_cast<uint8_t>(kSequence >> 8);
    request[7] = static_cast<uint8_t>(kSequence);
    std::copy(kEchoData.begin(), kEchoData.end(), request.begin() + 8);
    {
      std::lock_guard lock(mu_);
      // Taken before the write, since Drain may already run for the reply before Write returns.
      start_ = Clock::now();
    }
    if (auto written = endpoint_.Write(request); !written) {
      return Fail(Wrap(written.error(), "failed to write ICMP echo request"));
    }
    return {};
  }

 private:
  void Drain() {
    std::array<uint8_t, 1500> reply{};
    // Reads on past packets that are too short, of another type or for another echo, until the
    // match is found or nothing is left.
    while (true) {
      auto read = endpoint_.Read(reply);
      if (!read) {
        // Only a closed endpoint ends the echo with an error; after any other read error it waits
        // for the next readable signal.
        if (read.error().Is(ErrorCode::kClosed)) Answer(Fail(read.error()));
        return;
      }
      if (*read < 8 || reply[0] != kEchoReply) continue;
      const uint16_t id = static_cast<uint16_t>(reply[4] << 8 | reply[5]);
      const uint16_t seq = static_cast<uint16_t>(reply[6] << 8 | reply[7]);
      if (id != ident_ || seq != kSequence) continue;
      std::unique_lock lock(mu_);
      const Clock::time_point start = start_;
      // Answer locks mu_ itself, and the mutex is not recursive.
      lock.unlock();
      Answer(Clock::now() - start);
      return;
    }
  }

  void Answer(Result<std::chrono::nanoseconds> result) {
    EchoReply onReply;
    {
      std::lock_guard lock(mu_);
      // The callback is taken out under the lock and run outside it; a second answer finds null
      // and does nothing.
      onReply = std::exchange(onReply_, nullptr);
    }
    if (onReply) onReply(std::move(result));
  }

  const netstack::ICMPEndpoint endpoint_;
  const uint16_t ident_;
  std::mutex mu_;  // guards the fields below; leaf lock
  Clock::time_point start_;
  EchoReply onReply_;  // taken by the first answer
};

}  // namespace

Result<EchoHandle> SendEcho(const ProbeStack* stack, const std::string& destination, const std::string& local,
                            EchoReply onReply) {
  std::shared_ptr<netstack::Stack> s = stack ? stack->Stack() : nullptr;
  if (!s) return Failf("netstack not initialized");
  auto to = netstack::Address::Parse(destination);
  if (!to) return Fail(Wrap(to.error(), "invalid destination address"));
  auto from = netstack::Address::Parse(local);
  if (!from) return Fail(Wrap(from.error(), "invalid local address"));
  auto endpoint = s->DialICMPv4({kProbeNIC, *from, 0}, *to);
  if (!endpoint) return Fail(Wrap(endpoint.error(), "failed to create ICMP endpoint"));
  auto echo = std::make_shared<Echo>(std::move(*endpoint), std::move(onReply));
  if (Status sent = echo->Send(echo); !sent) return Fail(sent.error());
  return EchoHandle(std::move(echo));
}

Result<std::chrono::nanoseconds> PingFrom(const ProbeStack* stack, const task::Context& ctx,
                                          const std::string& destination, const std::string& local,
                                          std::chrono::nanoseconds timeout) {
  struct Outcome {
    std::mutex mu;  // guards result
    std::condition_variable cv;
    std::optional<Result<std::chrono::nanoseconds>> result;
  };
  // Shared with both callbacks, which may still run when this function has returned.
  auto outcome = std::make_shared<Outcome>();
  // Counted from before the send, so the setup uses up part of the timeout.
  const auto deadline = Clock::now() + timeout;
  Result<EchoHandle> echo = SendEcho(stack, destination, local, [outcome](Result<std::chrono::nanoseconds> result) {
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(result);
    outcome->cv.notify_all();
  });
  if (!echo) return Fail(echo.error());
  task::CancelRegistration woken = ctx.AfterCancel([outcome] {
    // Without this lock a cancellation could fall between the waiter's check of ctx.Done() and its
    // sleep, and the wake-up would be lost until the deadline.
    std::lock_guard lock(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait_until(lock, deadline, [&] { return outcome->result || ctx.Done(); });
  // A result that has arrived wins over a cancellation or a deadline reached at the same time.
  if (outcome->result) return *outcome->result;
  if (ctx.Done()) return Fail(ctx.ErrOrCancelled());
  return Failf("ping to {} timed out", destination);
}

}  // namespace korvel::engine::peers::monitor
