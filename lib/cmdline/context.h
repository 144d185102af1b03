// The context a command runs with: cancellation plus a typed value bag.
//
// Each package that hands a value to commands declares an empty key type of
// its own that names the value's type:
//
//   struct configKey { using Value = Config; };
//   ctx = ctx.WithValue<configKey>(std::make_shared<Config>(...));
//   std::shared_ptr<Config> config = ctx.Value<configKey>();  // nullptr when absent
//
// Keys are told apart by type, so no two packages' values can collide, and a
// value can only be read back as the type its key names. Values are shared:
// every copy of a context sees the same object, so a command that changes the
// configuration changes the one record of the process.
//
// A CommandContext is a small value; WithValue and WithTask return a new one and
// leave the original unchanged. Not synchronised: one command runs at a time.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

#include "lib/task/context.h"

namespace korvel::cmdline {

class CommandContext {
 public:
  // A background task context and no values.
  CommandContext();
  explicit CommandContext(task::Context task) : task_(std::move(task)) {}

  // Cancellation of the running command (the process's signal context).
  const task::Context& Task() const { return task_; }

  // The same values with another task context.
  CommandContext WithTask(task::Context task) const {
    CommandContext copy = *this;
    copy.task_ = std::move(task);
    return copy;
  }

  // A copy that also holds value under Key (replacing an earlier one).
  template <class Key>
  CommandContext WithValue(std::shared_ptr<typename Key::Value> value) const {
    CommandContext copy = *this;
    copy.values_[std::type_index(typeid(Key))] = std::shared_ptr<void>(std::move(value));
    return copy;
  }

  // The value stored under Key, or nullptr.
  template <class Key>
  std::shared_ptr<typename Key::Value> Value() const {
    auto it = values_.find(std::type_index(typeid(Key)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<typename Key::Value>(it->second);
  }

  template <class Key>
  bool Has() const {
    return values_.contains(std::type_index(typeid(Key)));
  }

 private:
  task::Context task_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

inline CommandContext::CommandContext() : task_(task::Context::Background()) {}

}  // namespace korvel::cmdline
