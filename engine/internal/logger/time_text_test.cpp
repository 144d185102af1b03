/*
 * Checks that FormatLocal follows the TZ variable and drops fractions of a second, by formatting
 * one fixed second under three zones, each set by a guard that puts the former zone back when its
 * block ends.
 */
#include "engine/internal/logger/time_text.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace korvel::engine::internal::logger {
namespace {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer from getenv.
    if (old != nullptr) old_ = old;
    // An unset TZ and an empty one mean different zones, so the two are told apart.
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

SystemTime At(int64_t seconds, int64_t nanos) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                     std::chrono::nanoseconds(nanos)));
}

TEST(TimeText, LocalPatternsFollowTheZone) {
  constexpr int64_t k20250301 = 1740837909;  // 2025-03-01T14:05:09Z
  {
    ZoneGuard utc("UTC");
    EXPECT_EQ(FormatLocal(At(k20250301, 999999999), "%Y/%m/%d %H:%M:%S"), "2025/03/01 14:05:09");
  }
  {
    ZoneGuard east("XYZ-05:30");  // POSIX sign: five and a half hours east of UTC
    EXPECT_EQ(FormatLocal(At(k20250301, 999999999), "%Y/%m/%d %H:%M:%S"), "2025/03/01 19:35:09");
  }
  {
    ZoneGuard west("XYZ+03");
    EXPECT_EQ(FormatLocal(At(k20250301, 0), "%Y-%m-%d %H:%M:%S"), "2025-03-01 11:05:09");
  }
}

}  // namespace
}  // namespace korvel::engine::internal::logger
