/*
 * Runs thread bodies behind a catch-all, so that an exception becomes one line for a process-wide
 * reporter. StartThread wraps its body in RunGuarded and turns a refused thread into an error;
 * RunSideBySide builds on both and falls back to the calling thread.
 */
#include "lib/task/thread.h"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace korvel::task {
namespace {

struct Reporter {
  std::mutex mu;  // leaf lock; released before the reporter runs
  std::function<void(std::string_view)> report;
};

Reporter& TheReporter() {
  static Reporter reporter;
  return reporter;
}

void Report(std::string_view line) noexcept {
  try {
    std::function<void(std::string_view)> report;
    {
      std::lock_guard lock(TheReporter().mu);
      // A copy is taken so that the call below needs no lock; a reporter may then itself call
      // SetThreadErrorReporter without a deadlock.
      report = TheReporter().report;
    }
    if (report) report(line);
  } catch (...) {
    // A reporter that fails has nowhere left to report to.
  }
}

}  // namespace

void SetThreadErrorReporter(std::function<void(std::string_view report)> reporter) {
  std::lock_guard lock(TheReporter().mu);
  TheReporter().report = std::move(reporter);
}

bool RunGuarded(std::string_view name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    Report(fmt::format("{}: {}", name, e.what()));
  } catch (...) {
    Report(fmt::format("{}: unknown exception", name));
  }
  return false;
}

Result<std::jthread> StartThread(std::string_view name, std::function<void()> body) {
  try {
    // The name is copied because the caller's view may be gone before the new thread reads it.
    return std::jthread([name = std::string(name), body = std::move(body)] { RunGuarded(name, body); });
  } catch (const std::system_error& e) {
    return Failf("failed to start thread {}: {}", name, e.what());
  }
}

void RunSideBySide(std::string_view name, const std::function<void()>& aside, const std::function<void()>& here) {
  // StartThread receives a copy of aside, so the original can still run below when no thread
  // starts.
  Result<std::jthread> thread = StartThread(name, aside);
  if (!thread) {
    Report(thread.error().What());
    RunGuarded(name, aside);
  }
  RunGuarded(name, here);
}  // the thread joins here

}  // namespace korvel::task
