// The binders behind the stubs of trampoline.inc, one per library, named
// korvel_trampoline_bind_<id> after the id its stubs were generated with
// (CMakeLists.txt); and OpenSSL's first opening.
#include <openssl/crypto.h>

#include <atomic>

#include "lib/dynload/lazy_library.h"
#include "lib/dynload/libraries.h"

namespace korvel::dynload {
namespace {

LazyLibrary& Crypto() {
  static LazyLibrary library("libcrypto.so.3");
  return library;
}

// A stub's record is its slot, then the function's name.
void* Bind(LazyLibrary& library, void** record) {
  void* address = library.Symbol(reinterpret_cast<const char*>(record + 1));
  // Threads that race here store the same address.
  std::atomic_ref<void*>(*record).store(address, std::memory_order_release);
  return address;
}

}  // namespace

void InitOpenSSL() {
  static const bool initialised [[maybe_unused]] =
      As<decltype(OPENSSL_init_crypto)>(Crypto().Symbol("OPENSSL_init_crypto"))(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace korvel::dynload

// Hidden: the program exports none of this to the libraries it loads.
#define KORVEL_BINDER(id) extern "C" __attribute__((visibility("hidden"))) void* korvel_trampoline_bind_##id(void** record)

using korvel::dynload::Bind;
using korvel::dynload::InitOpenSSL;
using korvel::dynload::LazyLibrary;

KORVEL_BINDER(crypto) {
  InitOpenSSL();
  return Bind(korvel::dynload::Crypto(), record);
}

KORVEL_BINDER(ssl) {
  static LazyLibrary library("libssl.so.3", InitOpenSSL);
  return Bind(library, record);
}

KORVEL_BINDER(ldns) {
  static LazyLibrary library("libldns.so.3", InitOpenSSL);
  return Bind(library, record);
}

KORVEL_BINDER(sdbus) {
  static LazyLibrary library("libsdbus-c++.so.1");
  return Bind(library, record);
}

KORVEL_BINDER(re2) {
  static LazyLibrary library("libre2.so.9");
  return Bind(library, record);
}

KORVEL_BINDER(sodium) {
  static LazyLibrary library("libsodium.so.23");
  return Bind(library, record);
}

KORVEL_BINDER(zlib) {
  static LazyLibrary library("libz.so.1");
  return Bind(library, record);
}
