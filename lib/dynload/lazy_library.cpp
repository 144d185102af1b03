#include "lib/dynload/lazy_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace korvel::dynload {
namespace {

[[noreturn]] void DieMissing(const std::string& what) {
  const std::string line = "korvel: " + what + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(127);
}

}  // namespace

Status LazyLibrary::Load() {
  std::call_once(once_, [this] {
    if (before_open_ != nullptr) before_open_();
    // RTLD_LOCAL keeps the library's symbols out of the global scope, where
    // they could bind the references of a library loaded after it.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* text = ::dlerror();
      error_ = text != nullptr ? text : "unknown error";
    }
  });
  if (handle_ == nullptr) return Failf("failed to load {}: {}", soname_, error_);
  return {};
}

void* LazyLibrary::Symbol(const char* name) {
  if (auto status = Load(); !status) DieMissing(status.error().What());
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) DieMissing(std::string("symbol ") + name + " not found in " + soname_);
  return address;
}

}  // namespace korvel::dynload
