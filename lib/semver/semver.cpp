/*
 * Turns version text into a Version and orders two of them. Parse peels the text from the back,
 * first the build part, then the pre-release, then the numbers, and checks each piece after
 * splitting it. Compare goes the other way, from major down to the pre-release identifiers, and
 * relies on Parse having refused leading zeros there.
 */
#include "lib/semver/semver.h"

#include <charconv>

namespace korvel::semver {
namespace {

// Empty input is not a number, which is how Parse refuses "1..2" and "v".
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, so "a..b" gives three and an empty string gives one. The views point into
// the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// Digits are compared as text, so no length can overflow: "2" is below "11" because it is shorter.
// A numeric identifier ranks below one with letters.
int CompareIdentifiers(const std::string& a, const std::string& b) {
  bool an = IsDigits(a);
  bool bn = IsDigits(b);
  if (an && bn) {
    // Numeric without leading zeros: the longer is larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<Version> Parse(std::string_view text) {
  auto invalid = [&] { return Failf("invalid semantic version {:?}", std::string(text)); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  // Build goes first because it may contain a dash: in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (auto id : Split(build, '.')) {
      if (!IsIdentifier(id)) return invalid();
    }
    v.build = build;
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(s.substr(dash + 1), '.')) {
      if (!IsIdentifier(id)) return invalid();
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') return invalid();
      v.prerelease.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto numbers = Split(s, '.');
  if (numbers.size() > 3) return invalid();
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (!IsDigits(numbers[i])) return invalid();
    // from_chars reports a number too large for uint64_t as an error, so it is refused and does
    // not wrap.
    auto [end, ec] = std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), *fields[i]);
    if (ec != std::errc() || end != numbers[i].data() + numbers[i].size()) return invalid();
  }
  return v;
}

int Compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  // With all shared identifiers equal, the longer list wins: "alpha" is below "alpha.1".
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace korvel::semver
