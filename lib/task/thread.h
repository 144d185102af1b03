// Starting threads without ending the process. A thread that cannot start
// (clone fails with EAGAIN once the process or its user is at the thread
// limit) makes std::thread throw std::system_error, and an exception that
// leaves a thread's function calls std::terminate. Every long-lived thread
// starts through StartThread, and every thread body of ours runs guarded, so
// a failure ends that task with a report and never the process.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "lib/errors/errors.h"

namespace korvel::task {

// Where the reports of failed thread bodies go; the program sets it once (the
// engine's logger does). Until then reports are dropped. Called on the thread
// that failed, with no lock of this library held.
void SetThreadErrorReporter(std::function<void(std::string_view report)> reporter);

// Runs body; an exception that leaves it is reported as "<name>: <what>" and
// swallowed. False when body threw.
bool RunGuarded(std::string_view name, const std::function<void()>& body) noexcept;

// Starts body, guarded, on a new thread. Error "failed to start thread
// <name>: <what>" when the system refuses the thread; body is then never run.
Result<std::jthread> StartThread(std::string_view name, std::function<void()> body);

// Runs aside on a thread of its own and here on this one, and returns when
// both have returned. Should the system refuse the thread, aside runs here
// first: the two take longer, but both run.
void RunSideBySide(std::string_view name, const std::function<void()>& aside, const std::function<void()>& here);

}  // namespace korvel::task
