/*
 * Checks name normalisation, wildcard matching and reverse-name parsing against tables of cases,
 * each failure printing the input that caused it. The matcher gets two further tests: its answers
 * are compared with a slow recursive reference on random short strings, and it is timed on a long
 * input that forces much backtracking.
 */
#include "engine/dns/names.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace korvel::engine::dns {
namespace {

// In C++ source "a\\." is three characters: a, a backslash and a dot. One backslash before the dot
// is an odd count, so a dot is appended; two are even, so the name stays as it is.
TEST(NamesTest, NormaliseMakesFullyQualifiedLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Host.Corp.Example", "host.corp.example."},
      {"host.corp.example.", "host.corp.example."},
      {"", "."},
      {"a\\.", "a\\.."},     // the dot is escaped: not the root label
      {"a\\\\.", "a\\\\."},  // the backslash is escaped: the dot ends the name
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeName(c.in), c.out) << c.in;
}

// The rows around a leading "*." pin its special rule: "*." fails on an empty name while a bare
// "*" matches it. In "a.*.c." the star is not leading, so it is an ordinary one. "host?.corp."
// fails on "host12.corp." because "?" takes the 1 and the dot then meets the 2.
TEST(NamesTest, WildcardSemantics) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.corp.example.", "a.corp.example.", true},
      {"*.corp.example.", "a.b.corp.example.", true},
      {"*.corp.example.", "corp.example.", false},
      {"*.corp.example.", "x.corp.example.", true},
      {"host?.corp.", "host1.corp.", true},
      {"host?.corp.", "host.corp.", false},
      {"host?.corp.", "host12.corp.", false},
      {"a?c.", "a.c.", true},  // "?" takes a dot too
      {"a*b.corp.", "ab.corp.", true},
      {"a*b.corp.", "axxb.corp.", true},
      {"a*b.corp.", "axxc.corp.", false},
      {"*", "anything.at.all.", true},
      {"*", "", true},
      {"*.", "", false},
      {"x*", "x", true},
      {"*x", "", false},
      {"", "", true},
      {"", "a.", false},
      {"a.*.c.", "a.b.b.c.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// The matching rules written out literally, as a recursive search. Exponential,
// so only for short inputs.
bool Literal(std::string_view p, std::string_view n, size_t pi, size_t ni) {
  // A used-up pattern matches just when the name is used up as well.
  if (pi == p.size()) return ni == n.size();
  if (p[pi] == '?') return ni < n.size() && Literal(p, n, pi + 1, ni + 1);
  if (p[pi] != '*') return ni < n.size() && p[pi] == n[ni] && Literal(p, n, pi + 1, ni + 1);
  if (pi == 0 && p.size() > 1 && p[1] == '.') {
    // Starting at ni + 1 makes the leading star take at least one character; with an empty name
    // the loop does not run and the result is false.
    for (size_t i = ni + 1; i <= n.size(); ++i) {
      if (Literal(p, n, 1, i)) return true;
    }
    return false;
  }
  // Any other star either matches nothing more, or takes one character and stays in place.
  if (Literal(p, n, pi + 1, ni)) return true;
  return ni < n.size() && Literal(p, n, pi, ni + 1);
}

TEST(NamesTest, WildcardAgreesWithTheLiteralRulesOnRandomInput) {
  // The fixed seed gives the same inputs on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  const std::string alphabet = "ab.*?";
  auto random_text = [&](size_t max, bool pattern) {
    std::string s(rng() % (max + 1), 'a');
    // Names draw from the first three letters of the alphabet, so they never hold "*" or "?";
    // patterns draw from all five. Lengths start at 0, which brings in empty strings.
    for (auto& c : s) c = alphabet[rng() % (pattern ? 5 : 3)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string p = random_text(7, true), n = random_text(9, false);
    ASSERT_EQ(MatchWildcard(p, n), Literal(p, n, 0, 0)) << "pattern '" << p << "' name '" << n << "'";
  }
}

TEST(NamesTest, WildcardStaysFastOnAdversarialInput) {
  // Many stars against a long name that almost matches: exponential for a naive
  // backtracker, quadratic at worst here.
  std::string pattern;
  // The pattern ends up 401 characters long, so the bound of pattern times name is about eight
  // million steps. The final "b" occurs nowhere in the name, so the match has to fail.
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  std::string name(20000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchWildcard(pattern, name));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The rejected rows cover wrong label counts, octets out of range and labels that are not one hex
// digit. ".in-addr.arpa." leaves an empty prefix, which splits into one empty label rather than
// four.
TEST(NamesTest, ReverseNames) {
  struct Case {
    const char* name;
    const char* address;  // nullptr: none
  } cases[] = {
      {"5.0.0.10.in-addr.arpa", "10.0.0.5"},
      {"5.0.0.10.IN-ADDR.ARPA.", "10.0.0.5"},
      {"1.5.0.0.10.in-addr.arpa.", nullptr},
      {"0.0.10.in-addr.arpa.", nullptr},
      {"256.0.0.10.in-addr.arpa.", nullptr},
      {"x.0.0.10.in-addr.arpa.", nullptr},
      {".in-addr.arpa.", nullptr},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.", "fd00::1"},
      {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.", "fd00::"},
      // 31 labels
      {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.", nullptr},
      // a label of two digits among 32
      {"10.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.", nullptr},
      {"g.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.", nullptr},
      {"host.corp.example.", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ReverseDNSToIP(c.name);
    if (c.address == nullptr) {
      // The streamed text is evaluated just when the expectation fails, that is when got holds an
      // address, so the dereference is valid.
      EXPECT_FALSE(got) << c.name << " gave " << got->ToString();
    } else {
      // An ASSERT, since the next line dereferences got.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->ToString(), c.address);
    }
  }
}

}  // namespace
}  // namespace korvel::engine::dns
