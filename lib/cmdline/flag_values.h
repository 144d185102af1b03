// The value types behind flags: each writes into a bound variable or, without
// one, into storage of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cmdline/flag.h"

namespace korvel::cmdline {

template <class T>
class BoundValue : public FlagValue {
 public:
  explicit BoundValue(T* target) : target_(target != nullptr ? target : &owned_) {}
  BoundValue(const BoundValue&) = delete;
  BoundValue& operator=(const BoundValue&) = delete;
  void Assign(T value) { *target_ = std::move(value); }
  const T& Get() const { return *target_; }

 protected:
  T* target_;

 private:
  T owned_{};
};

class BoolValue : public BoundValue<bool> {
 public:
  using BoundValue::BoundValue;
  Status Set(std::string_view text) override;
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string_view TypeName() const override { return ""; }
  bool IsBool() const override { return true; }
};

class StringValue : public BoundValue<std::string> {
 public:
  using BoundValue::BoundValue;
  Status Set(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }
  std::string String() const override { return *target_; }
  std::string_view TypeName() const override { return "string"; }
};

class IntValue : public BoundValue<int> {
 public:
  using BoundValue::BoundValue;
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*target_); }
  std::string_view TypeName() const override { return "int"; }
};

class DurationValue : public BoundValue<std::chrono::nanoseconds> {
 public:
  using BoundValue::BoundValue;
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string_view TypeName() const override { return "duration"; }
};

// A list flag. The first occurrence on the command line replaces the default,
// later ones append.
class StringListValue : public BoundValue<std::vector<std::string>> {
 public:
  enum Mode { kSplitCommas, kWhole };
  StringListValue(std::vector<std::string>* target, Mode mode) : BoundValue(target), mode_(mode) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string_view TypeName() const override { return mode_ == kSplitCommas ? "strings" : "stringArray"; }

 private:
  Mode mode_;
  bool set_ = false;
};

// Splits one line of comma-separated values; a field may be double-quoted,
// with "" standing for a quote inside it. Errors name the bad quote.
Result<std::vector<std::string>> SplitCsvLine(std::string_view text);

}  // namespace korvel::cmdline
