// The bytes the process has in use on the heap, for tests that hold a
// structure's memory to a bound. Only meaningful while no other thread
// allocates.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvel::engine::internal::logger::testing {

inline int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(::mallinfo2().uordblks);
#endif
}

}  // namespace korvel::engine::internal::logger::testing
