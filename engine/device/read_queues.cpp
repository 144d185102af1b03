/*
 * Holds what waits for Read: batches the pump read ahead and injected packets, plus emptied
 * buffers for reuse. One mutex guards all of it, and one condition variable serves both Pop and
 * PushBatch, so wakeups go to all waiters. The pushes move their argument away only when it is
 * queued; otherwise the caller still has it.
 */
#include "engine/device/read_queues.h"

namespace korvel::engine::device {

ReadQueues::ReadQueues(size_t batch_capacity, size_t inject_capacity)
    : batch_capacity_(batch_capacity), inject_capacity_(inject_capacity), random_(std::random_device{}()) {}

ReadQueues::Push ReadQueues::TryInject(std::vector<uint8_t>& packet) {
  std::lock_guard lock(mu_);
  if (closed_) return Push::kClosed;
  if (injected_.size() >= inject_capacity_) return Push::kFull;
  injected_.push_back(std::move(packet));
  cv_.notify_all();
  return Push::kQueued;
}

namespace {

// Emptied batches kept for reuse: enough for the pump to run a little ahead of
// Read without allocating, few enough that a burst leaves little behind.
constexpr size_t kSpareBatches = 4;

}  // namespace

std::vector<std::vector<uint8_t>> ReadQueues::TakeBuffers(size_t count, size_t size) {
  {
    std::lock_guard lock(mu_);
    while (!spare_.empty()) {
      auto buffers = std::move(spare_.back());
      spare_.pop_back();
      // Spares of another shape are discarded on the way. Only the first buffer's size is checked,
      // so the buffers of a returned batch must all be equally long.
      if (buffers.size() == count && buffers.front().size() == size) return buffers;
    }
  }
  return std::vector<std::vector<uint8_t>>(count, std::vector<uint8_t>(size));
}

void ReadQueues::ReturnBuffers(std::vector<std::vector<uint8_t>> buffers) {
  // Keeps front() in TakeBuffers valid.
  if (buffers.empty()) return;
  std::lock_guard lock(mu_);
  if (closed_ || spare_.size() >= kSpareBatches) return;
  spare_.push_back(std::move(buffers));
}

ReadQueues::Push ReadQueues::TryPushBatch(ReadBatch& batch) {
  std::lock_guard lock(mu_);
  if (closed_) return Push::kClosed;
  if (batches_.size() >= batch_capacity_) return Push::kFull;
  batches_.push_back(std::move(batch));
  cv_.notify_all();
  return Push::kQueued;
}

bool ReadQueues::PushBatch(ReadBatch& batch, const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  // stop runs with mu_ held, so it must not call back into the queues. Whoever changes its answer
  // must then call WakeAll.
  cv_.wait(lock, [&] { return closed_ || batches_.size() < batch_capacity_ || stop(); });
  if (closed_ || batches_.size() >= batch_capacity_) return false;
  batches_.push_back(std::move(batch));
  cv_.notify_all();
  return true;
}

std::optional<ReadQueues::Item> ReadQueues::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !batches_.empty() || !injected_.empty(); });
  if (closed_) return std::nullopt;
  // When both kinds wait, a random bit chooses, so neither can keep starving the other.
  bool take_injected = !injected_.empty() && (batches_.empty() || (random_() & 1) != 0);
  if (take_injected) {
    Item item(std::move(injected_.front()));
    injected_.pop_front();
    return item;
  }
  Item item(std::move(batches_.front()));
  batches_.pop_front();
  // A pump may be waiting for the room just made.
  cv_.notify_all();
  return item;
}

void ReadQueues::WakeAll() {
  // Taking the lock keeps the wakeup from falling between a waiter's check of stop and its sleep.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void ReadQueues::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Queued items are dropped, not delivered.
  batches_.clear();
  injected_.clear();
  spare_.clear();
  cv_.notify_all();
}

}  // namespace korvel::engine::device
