/*
 * Puts a replaceable TUN device behind one stable interface, so Read and Write carry on while the
 * device underneath is swapped. Each added device gets a pump that reads batches into queues_;
 * Read takes them or injected packets from there, filters them and packs the survivors. Write
 * filters in the caller's thread and goes straight to the current device. Rules are immutable
 * lists, replaced as a whole, so packets are matched without holding a lock. Close sets closed_
 * first, and the loops and waits check that flag.
 */
#include "engine/device/middle_device.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/internal/logger/logger.h"

namespace korvel::engine::device {
namespace {

namespace logger = internal::logger;

Error EndOfFile() { return Error("EOF", ErrorCode::kClosed); }

}  // namespace

// A null device is allowed: Read, Write, MTU and Name then wait until AddDevice supplies one or
// the middle device closes.
std::shared_ptr<MiddleDevice> MiddleDevice::NewMiddleDevice(std::unique_ptr<wireguard::TunDevice> device,
                                                            MiddleDeviceOptions options) {
  auto middle = std::make_shared<MiddleDevice>(options);
  if (device) middle->AddDevice(std::move(device));
  return middle;
}

MiddleDevice::MiddleDevice(MiddleDeviceOptions options)
    : options_(options),
      events_(options.event_queue),
      queues_(options.read_ahead_batches, options.inject_queue),
      rules_(std::make_shared<const RuleList>()) {}

MiddleDevice::~MiddleDevice() { (void)Close(); }

void MiddleDevice::AddDevice(std::unique_ptr<wireguard::TunDevice> device) {
  DevicePtr previous;
  {
    std::unique_lock lock(devices_mu_);
    // Checked under devices_mu_. Close sets the flag before taking that lock, so either the flag
    // is seen here or Close finds the new device in the list and closes it.
    if (IsClosed()) {
      lock.unlock();
      (void)device->Close();
      return;
    }
    if (!devices_.empty()) previous = devices_.back();
    auto wrapper = std::make_shared<CloseAwareDevice>(std::move(device), events_,
                                                      [this] { queues_.WakeAll(); });
    wrapper->StartPump([this](CloseAwareDevice& d) { Pump(d); });
    // The list holds at most one device, the newest.
    devices_.assign(1, wrapper);
    devices_cv_.notify_all();
  }
  // Closed only once its replacement is in place and the lock is released, so a caller whose
  // operation fails on the closed device finds the new one when it retries.
  if (previous) {
    logger::Debug("MiddleDevice: Closing previous device");
    if (auto closed = previous->Close(); !closed) {
      logger::Debug("MiddleDevice: Error closing previous device: {}", closed.error());
    }
  }
}

RuleHandle MiddleDevice::AddRule(const netstack::Address& destination, PacketHandler handler, Direction paths) {
  std::unique_lock lock(rules_mu_);
  // Changes go into a copy, since other threads may be walking the current list.
  auto next = std::make_shared<RuleList>(*rules_);
  const RuleHandle handle = next_handle_++;
  next->push_back(FilterRule{destination, std::move(handler), paths, handle});
  rules_ = std::move(next);
  return handle;
}

void MiddleDevice::RemoveRule(RuleHandle handle) {
  RemoveRulesWhere([handle](const FilterRule& rule) { return rule.Handle == handle; });
}

void MiddleDevice::RemoveRule(const netstack::Address& destination) {
  RemoveRulesWhere([&destination](const FilterRule& rule) { return rule.DestIP == destination; });
}

void MiddleDevice::RemoveRulesWhere(const std::function<bool(const FilterRule&)>& matches) {
  // Locals are destroyed in reverse order, so declaring old before lock releases the mutex first.
  // A handler's destructor may then use the rule methods without deadlock.
  std::shared_ptr<const RuleList> old;  // handlers are destroyed outside the lock
  std::unique_lock lock(rules_mu_);
  auto next = std::make_shared<RuleList>();
  for (const auto& rule : *rules_) {
    if (!matches(rule)) next->push_back(rule);
  }
  old = std::exchange(rules_, std::move(next));
}

std::vector<netstack::Address> MiddleDevice::RuleDestinations() const {
  std::vector<netstack::Address> out;
  for (const FilterRule& rule : *Rules()) out.push_back(rule.DestIP);
  return out;
}

// The returned snapshot stays valid however rules change. A handler removed meanwhile can
// therefore still be called by a walk that began earlier.
std::shared_ptr<const RuleList> MiddleDevice::Rules() const {
  std::shared_lock lock(rules_mu_);
  return rules_;
}

// The packet is dropped when the queue is full, so callers get no sign of loss beyond the debug
// log. A queued one comes out of Read and passes the outbound rules like any device packet.
void MiddleDevice::InjectOutbound(std::vector<uint8_t> packet) {
  if (IsClosed()) return;
  switch (queues_.TryInject(packet)) {
    case ReadQueues::Push::kQueued:
      return;
    case ReadQueues::Push::kFull:
      logger::Debug("MiddleDevice: InjectOutbound dropping packet, queue full");
      return;
    case ReadQueues::Push::kClosed:
      logger::Debug("MiddleDevice: InjectOutbound dropping packet, queue closed");
      return;
  }
}

// Returns null only when the middle device is closed. Close notifies while holding devices_mu_,
// after setting the flag, so a waiter cannot miss it between its check and its sleep.
MiddleDevice::DevicePtr MiddleDevice::CurrentOrWait() {
  std::unique_lock lock(devices_mu_);
  devices_cv_.wait(lock, [&] { return IsClosed() || !devices_.empty(); });
  if (IsClosed()) return nullptr;
  return devices_.back();
}

void MiddleDevice::Pump(CloseAwareDevice& device) {
  const size_t batch = std::max<size_t>(1, device.device().BatchSize());
  logger::Debug("MiddleDevice: pump started for device");
  auto stopped = [&] { return device.IsClosed() || IsClosed(); };
  std::vector<std::span<uint8_t>> spans;
  while (true) {
    if (stopped()) {
      logger::Debug("MiddleDevice: pump exiting, device is closed");
      return;
    }
    ReadBatch b;
    b.bufs = queues_.TakeBuffers(batch, kPumpBufferSize);
    b.sizes.assign(batch, 0);
    b.offset = kPumpOffset;
    spans.assign(b.bufs.begin(), b.bufs.end());
    auto read = device.device().Read(spans, b.sizes, kPumpOffset);
    // Whatever this read returned is discarded, so the error caused by closing a replaced device
    // does not reach Read.
    if (stopped()) {
      logger::Debug("MiddleDevice: pump exiting, device closed during read");
      return;
    }
    if (read) {
      b.n = *read;
    } else {
      b.err = read.error();
    }
    // Kept apart from b, which is handed to the queue before the error is needed again.
    std::optional<Error> failed = b.err;
    auto pushed = queues_.TryPushBatch(b);
    // With the queue full the pump waits instead of dropping packets, and gives up once the device
    // or the middle device is closed.
    if (pushed == ReadQueues::Push::kFull) {
      if (stopped()) return;
      pushed = queues_.PushBatch(b, stopped) ? ReadQueues::Push::kQueued : ReadQueues::Push::kClosed;
      if (pushed != ReadQueues::Push::kQueued && stopped()) return;
    }
    if (pushed == ReadQueues::Push::kClosed) {
      logger::Debug("MiddleDevice: pump stopped, read queue closed");
      return;
    }
    // The error has been queued by now, so Read can report it after the batches before it; the
    // pump then ends.
    if (failed) {
      logger::Debug("MiddleDevice: pump exiting due to read error: {}", *failed);
      return;
    }
  }
}

Result<size_t> MiddleDevice::Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                  size_t offset) {
  while (true) {
    if (IsClosed()) {
      logger::Debug("MiddleDevice: Read returning EOF, device closed");
      return Fail(EndOfFile());
    }
    // Without a device, injected packets wait as well, because the queue is read only after this
    // returns.
    DevicePtr current = CurrentOrWait();
    if (!current) return Fail(EndOfFile());
    auto item = queues_.Pop();
    if (!item) return Fail(EndOfFile());

    size_t count = 0;
    if (auto* injected = std::get_if<std::vector<uint8_t>>(&*item)) {
      // An injected packet that does not fit is dropped, and the call reports 0 packets, not an
      // error.
      if (buffers.empty() || offset + injected->size() > buffers[0].size()) return 0;
      std::memcpy(buffers[0].data() + offset, injected->data(), injected->size());
      sizes[0] = injected->size();
      count = 1;
    } else {
      auto& batch = std::get<ReadBatch>(*item);
      if (batch.err) {
        // The device was fetched before Pop, so one replaced during that wait shows as closed
        // here. Its error is swallowed and the loop turns to the successor after a short delay.
        if (current->IsClosed()) {
          std::this_thread::sleep_for(options_.retry_delay);
          continue;
        }
        logger::Debug("MiddleDevice: Read returning error from pump: {}", *batch.err);
        return Fail(*batch.err);
      }
      size_t n = std::min(batch.n, buffers.size());
      for (size_t i = 0; i < n; ++i) {
        size_t size = batch.sizes[i];
        // The target is slot count, not i, so a dropped packet leaves no gap.
        if (offset + size > buffers[count].size()) continue;  // does not fit: dropped
        std::memcpy(buffers[count].data() + offset, batch.bufs[i].data() + batch.offset, size);
        sizes[count] = size;
        ++count;
      }
      queues_.ReturnBuffers(std::move(batch.bufs));
    }
    return FilterRead(buffers, sizes, offset, count);
  }
}

size_t MiddleDevice::FilterRead(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                size_t offset, size_t count) const {
  // One snapshot serves the whole batch; rule changes made by a handler apply from the next call.
  auto rules = Rules();
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    std::span<uint8_t> packet = buffers[i].subspan(offset, sizes[i]);
    if (IsLeakedMagicPacket(packet) || ConsumedByRules(*rules, Direction::kOutbound, packet)) continue;
    // The caller's buffer list is read-only, so survivors move down by copy.
    if (kept != i) {
      std::memcpy(buffers[kept].data() + offset, packet.data(), packet.size());
      sizes[kept] = sizes[i];
    }
    ++kept;
  }
  return kept;
}

Result<size_t> MiddleDevice::Write(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  auto rules = Rules();
  std::vector<std::span<uint8_t>> passed;
  bool dropped = false;
  for (size_t i = 0; i < buffers.size(); ++i) {
    // A buffer no longer than offset holds no packet and counts as dropped.
    auto packet = buffers[i].size() > offset ? buffers[i].subspan(offset) : std::span<uint8_t>();
    bool drop = packet.empty() || IsLeakedMagicPacket(packet) || ConsumedByRules(*rules, Direction::kInbound, packet);
    if (drop && !dropped) {
      // Built only once something is dropped; until then the caller's list passes.
      passed.assign(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(i));
      dropped = true;
    } else if (!drop && dropped) {
      passed.push_back(buffers[i]);
    }
  }
  std::span<const std::span<uint8_t>> list = dropped ? std::span<const std::span<uint8_t>>(passed) : buffers;
  // With everything dropped the device is not called, and the whole batch is reported as written.
  if (list.empty()) return buffers.size();
  // A retry after a device change writes the same survivors again: the rules
  // already ran, and a consuming handler must not see a packet twice. The
  // kernel device left them as it got them (its joined frames carry headers
  // of their own).
  auto written = WriteThrough(list, offset);
  if (!written) return written;
  // Dropped packets count as written: of 5 buffers with 2 dropped, a device result of 3 becomes 5.
  return *written + (buffers.size() - list.size());
}

Result<size_t> MiddleDevice::WriteThrough(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  while (!IsClosed()) {
    DevicePtr current = CurrentOrWait();
    if (!current) break;
    auto written = current->device().Write(buffers, offset);
    if (written) return written;
    // Only a failure of a closed device is retried, on its successor; an error from an open device
    // goes to the caller.
    if (!current->IsClosed()) return written;
    std::this_thread::sleep_for(options_.retry_delay);
  }
  return Fail(EndOfFile());
}

// Skips the rules and the magic packet test, unlike Write.
Result<size_t> MiddleDevice::WriteToTun(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  return WriteThrough(buffers, offset);
}

Result<int> MiddleDevice::MTU() {
  while (true) {
    DevicePtr current = CurrentOrWait();
    if (!current) return Fail(EndOfFile());
    auto mtu = current->device().MTU();
    // A value, or an error from a device that is still open, is final. Name follows the same
    // pattern.
    if (mtu || !current->IsClosed()) return mtu;
    std::this_thread::sleep_for(options_.retry_delay);
  }
}

Result<std::string> MiddleDevice::Name() {
  while (true) {
    DevicePtr current = CurrentOrWait();
    if (!current) return Fail(EndOfFile());
    auto name = current->device().Name();
    if (name || !current->IsClosed()) return name;
    std::this_thread::sleep_for(options_.retry_delay);
  }
}

// Never waits, unlike MTU and Name: without a device the answer is 1.
size_t MiddleDevice::BatchSize() const {
  std::lock_guard lock(devices_mu_);
  if (devices_.empty()) return 1;
  return std::max<size_t>(1, devices_.back()->device().BatchSize());
}

Status MiddleDevice::Close() {
  // Only the first caller does the work, so the destructor can call this again after an explicit
  // Close.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  std::vector<DevicePtr> devices;
  {
    std::lock_guard lock(devices_mu_);
    // Taken out of the list so that the devices are closed without holding devices_mu_.
    devices.swap(devices_);
    devices_cv_.notify_all();
  }
  logger::Debug("MiddleDevice: Closing {} devices", devices.size());
  Status result;
  for (auto& d : devices) {
    if (auto closed = d->Close(); !closed) {
      logger::Debug("MiddleDevice: Error closing device: {}", closed.error());
      // A failure does not stop the shutdown; the last one is returned.
      result = closed;
    }
  }
  queues_.Close();
  events_.Close();
  return result;
}

}  // namespace korvel::engine::device
