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
// A binder of its own library: LazyLibrary's arguments follow the id.
#define KORVEL_LIBRARY_BINDER(id, ...)                        \
  KORVEL_BINDER(id) {                                         \
    static korvel::dynload::LazyLibrary library(__VA_ARGS__); \
    return korvel::dynload::Bind(library, record);            \
  }

// libcrypto is the library InitOpenSSL opens: initialised before any stub binds.
KORVEL_BINDER(crypto) {
  korvel::dynload::InitOpenSSL();
  return korvel::dynload::Bind(korvel::dynload::Crypto(), record);
}
KORVEL_LIBRARY_BINDER(ssl, "libssl.so.3", korvel::dynload::InitOpenSSL)
KORVEL_LIBRARY_BINDER(ldns, "libldns.so.3", korvel::dynload::InitOpenSSL)
KORVEL_LIBRARY_BINDER(sdbus, "libsdbus-c++.so.1")
KORVEL_LIBRARY_BINDER(re2, "libre2.so.9")
KORVEL_LIBRARY_BINDER(sodium, "libsodium.so.23")
KORVEL_LIBRARY_BINDER(zlib, "libz.so.1")
