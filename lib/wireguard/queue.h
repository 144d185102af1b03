// Queues of the packet path: a bounded, closable multi-producer
// multi-consumer queue, and a per-peer queue that keeps batches in order while
// the crypto workers finish them in any order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel::wireguard {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false (item dropped) when closed.
  // The waiters are woken after the lock is let go, so they do not wake
  // only to block on it.
  bool Push(T item) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }
  // False (item left with the caller) when full or closed.
  bool TryPush(T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }
  // Waits for an item; nullopt once closed and drained.
  std::optional<T> Pop() {
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return item;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_, closed_; leaf lock
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A bounded queue whose items finish in any order but are handed on in the
// order they were pushed: whoever finishes the item at the head runs the
// ordered stage for it and for every finished item behind it. One thread at a
// time runs the stage, so it sees the items in push order, and no thread of
// its own has to be woken for each item.
template <class T>
class OrderedQueue {
 public:
  using Item = std::shared_ptr<T>;

  explicit OrderedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false (item not queued) once closed.
  bool Push(Item item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || entries_.size() < capacity_; });
    if (closed_) return false;
    entries_.push_back({std::move(item), false});
    return true;
  }
  // Whether a Push would not wait. Only meaningful while the caller keeps
  // other pushers out.
  bool HasRoom() const {
    std::lock_guard lock(mu_);
    return !closed_ && entries_.size() < capacity_;
  }

  // Marks item, which was pushed, finished. Unless another thread runs the
  // stage, then runs stage(T&) on the finished items at the head, in push
  // order, until the head is unfinished. Once closed, finished items go to
  // discard(T&) instead, in any order. Both run without the queue's lock.
  template <class Stage, class Discard>
  void Finish(const Item& item, Stage&& stage, Discard&& discard) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.item == item; });
    if (it == entries_.end()) return;
    it->finished = true;
    if (closed_) {
      Item done = std::move(it->item);
      entries_.erase(it);
      lock.unlock();
      discard(*done);
      return;
    }
    if (busy_) return;
    busy_ = true;
    while (!entries_.empty() && entries_.front().finished) {
      Item next = std::move(entries_.front().item);
      entries_.pop_front();
      not_full_.notify_one();
      const bool closed = closed_;
      lock.unlock();
      if (closed) {
        discard(*next);
      } else {
        stage(*next);
      }
      next.reset();
      lock.lock();
    }
    busy_ = false;
    idle_.notify_all();
  }

  // Fails waiting and later pushes; from now on finished items are discarded.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
  }
  // Waits until no thread runs the stage. After Close none starts it again.
  // Must not be called from the stage.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !busy_; });
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Item item;
    bool finished = false;
  };
  const size_t capacity_;
  mutable std::mutex mu_;  // guards entries_, closed_, busy_; leaf lock
  std::condition_variable not_full_;
  std::condition_variable idle_;
  std::deque<Entry> entries_;
  bool closed_ = false;
  bool busy_ = false;  // a thread runs the stage
};

}  // namespace korvel::wireguard
