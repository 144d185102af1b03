// Shared libraries opened on first use instead of by the dynamic loader at
// start, so a command that never needs a library does not pay for mapping and
// relocating it and everything it pulls in.
//
// A library with a few functions gets one file of forwarding functions with
// the library's own names and signatures (curl.cpp, archive.cpp, libssh.cpp):
// callers include the library's header and call it as usual, and the program
// links this package instead of the library. A forwarder resolves its symbol
// in the opened library on its first call. Larger libraries get generated
// stubs instead (trampoline.inc).
#pragma once

#include <mutex>
#include <string>

#include "lib/errors/errors.h"

namespace korvel::dynload {

// A library opened at most once and never closed: code of it may still run
// at exit (handlers it registered).
class LazyLibrary {
 public:
  // soname: the file name the loader searches for ("libcurl.so.4").
  // before_open, when given, runs once before the library is opened
  // (InitOpenSSL for the libraries that bring OpenSSL).
  explicit LazyLibrary(const char* soname, void (*before_open)() = nullptr)
      : soname_(soname), before_open_(before_open) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library once; thread-safe. A failure is kept and returned again.
  // Error: "failed to load <soname>: <dlerror text>".
  Status Load();

  // The address of a function of the library, opening it first. A library or
  // symbol that is missing ends the program with status 127 and the reason on
  // standard error, as the dynamic loader does for a missing needed library:
  // the forwarder has no way to report it to its caller.
  void* Symbol(const char* name);

 private:
  const char* const soname_;
  void (*const before_open_)();
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

// Casts a resolved address to the function type of the declaration fn names.
template <class Fn>
Fn* As(void* address) {
  return reinterpret_cast<Fn*>(address);
}

}  // namespace korvel::dynload

// The real function behind the forwarder of the same name: resolved on the
// first call and kept.
#define KORVEL_LAZY_REAL(library, name) \
  static auto* const real = ::korvel::dynload::As<decltype(name)>((library).Symbol(#name))
