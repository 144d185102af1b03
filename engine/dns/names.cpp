#include "engine/dns/names.h"

#include <algorithm>
#include <vector>

namespace korvel::engine::dns {
namespace {

bool EndsInUnescapedDot(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  size_t backslashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// Glob match with one backtracking point: when a later "*" is met, no earlier one
// needs revisiting, because the later star can absorb anything the earlier one
// would have. Every step moves the name position forward or the retry position
// forward, so the loop runs at most |pattern| * |name| times.
bool Glob(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t star = std::string_view::npos, star_ni = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_ni = ni;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++star_ni;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string_view> SplitLabels(std::string_view text) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string NormalizeName(std::string_view name) {
  std::string out(name);
  if (!EndsInUnescapedDot(out)) out.push_back('.');
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

bool IsWildcardPattern(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

bool MatchWildcard(std::string_view pattern, std::string_view name) {
  if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.') {
    // The leading star takes the first character for certain, then acts as any
    // other star: the same as matching "*.rest" against the name after it.
    if (name.empty()) return false;
    return Glob(pattern, name.substr(1));
  }
  return Glob(pattern, name);
}

std::optional<netstack::Address> ReverseDNSToIP(std::string_view input) {
  std::string name = NormalizeName(input);
  constexpr std::string_view kV4Suffix = ".in-addr.arpa.";
  constexpr std::string_view kV6Suffix = ".ip6.arpa.";
  if (name.size() >= 14 && name.ends_with(kV4Suffix)) {
    auto labels = SplitLabels(std::string_view(name).substr(0, name.size() - kV4Suffix.size()));
    if (labels.size() != 4) return std::nullopt;
    std::string text;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      if (!text.empty()) text.push_back('.');
      text.append(*it);
    }
    auto address = netstack::Address::Parse(text);
    if (!address || !address->Is4()) return std::nullopt;
    return *address;
  }
  if (name.size() >= 10 && name.ends_with(kV6Suffix)) {
    auto labels = SplitLabels(std::string_view(name).substr(0, name.size() - kV6Suffix.size()));
    if (labels.size() != 32) return std::nullopt;
    std::string text;
    for (size_t i = 0; i < 32; ++i) {
      const auto& label = labels[31 - i];
      // One nibble per label; anything else would shift the groups.
      if (label.size() != 1 || !IsHexDigit(label[0])) return std::nullopt;
      if (i > 0 && i % 4 == 0) text.push_back(':');
      text.push_back(label[0]);
    }
    auto address = netstack::Address::Parse(text);
    if (!address || !address->Is6()) return std::nullopt;
    return *address;
  }
  return std::nullopt;
}

}  // namespace korvel::engine::dns
