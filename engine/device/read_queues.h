// The two queues Read of the middle device takes from: batches the pump read
// ahead from the kernel device, and packets injected by the engine's services.
// One lock and one condition variable serve both, so Read can wait on either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::engine::device {

// One read of the kernel device: n packets, packet i at bufs[i][offset...].
struct ReadBatch {
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<size_t> sizes;
  size_t offset = 0;
  size_t n = 0;
  std::optional<Error> err;
};

class ReadQueues {
 public:
  enum class Push { kQueued, kFull, kClosed };
  using Item = std::variant<std::vector<uint8_t>, ReadBatch>;

  ReadQueues(size_t batch_capacity, size_t inject_capacity);

  Push TryInject(std::vector<uint8_t>& packet);
  // count buffers of size bytes for the pump's next read: those of a batch Read
  // has emptied when there are, else fresh ones. A queued batch keeps its own,
  // so no read overwrites packets waiting for Read.
  std::vector<std::vector<uint8_t>> TakeBuffers(size_t count, size_t size);
  // Hands the buffers of an emptied batch back for a later read.
  void ReturnBuffers(std::vector<std::vector<uint8_t>> buffers);
  Push TryPushBatch(ReadBatch& batch);
  // Waits for room until the queues close or stop() turns true (checked on every
  // wake-up); true when queued.
  bool PushBatch(ReadBatch& batch, const std::function<bool()>& stop);
  // The next item of either queue; when both hold one the choice is random.
  // nullopt once closed.
  std::optional<Item> Pop();
  // Wakes every waiter so it re-checks its stop condition.
  void WakeAll();
  void Close();

 private:
  const size_t batch_capacity_;
  const size_t inject_capacity_;
  std::mutex mu_;  // guards the members below; leaf lock
  std::condition_variable cv_;
  std::deque<ReadBatch> batches_;
  std::deque<std::vector<uint8_t>> injected_;
  std::vector<std::vector<std::vector<uint8_t>>> spare_;  // emptied batches' buffers
  bool closed_ = false;
  std::minstd_rand random_;
};

}  // namespace korvel::engine::device
