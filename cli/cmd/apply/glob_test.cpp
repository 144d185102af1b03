/*
 * Checks the pattern matcher on plain strings, then the folder search on a small tree built in the
 * temporary folder. A malformed pattern and a pattern that matches nothing are kept apart
 * throughout: the first is an error, the second a false or an empty list.
 */
#include "cli/cmd/apply/glob.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvel::cli::cmd::apply {
namespace {

TEST(MatchPattern, ShellRulesPerSegment) {
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", ".hidden", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"*x", "xxx", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"blueprint-*.yaml", "blueprint-1.yaml", true},
      {"blueprint-*.yaml", "blueprint-1.yml", false},
  };
  for (const Case& c : cases) {
    auto matched = MatchPattern(c.pattern, c.name);
    ASSERT_TRUE(matched) << c.pattern << ": " << matched.error().What();
    EXPECT_EQ(*matched, c.match) << c.pattern << " on " << c.name;
  }
}

TEST(MatchPattern, MalformedPatternsAreErrorsEvenWithoutAMatch) {
  // "[]a]" fails because a class needs an entry before its "]", and "[a-b-c]" because no entry may
  // start with "-". "x*[a" on "zzz" already fails at "x", yet the remaining chunks are still
  // checked.
  for (std::string pattern : {"[", "[^", "[^bc", "a[", "a/b[", "\\", "[]a]", "[-]", "[x-]", "[-x]", "[a-b-c]",
                              "*.yaml[", "x*[a"}) {
    for (std::string name : {"a", "x", "-", "zzz"}) {
      auto matched = MatchPattern(pattern, name);
      ASSERT_FALSE(matched) << pattern << " on " << name;
      EXPECT_EQ(matched.error().What(), "syntax error in pattern");
    }
  }
}

class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that go on at the same time out of each other's tree.
    root_ = std::filesystem::temp_directory_path() / ("korvel-glob-" + std::to_string(getpid()));
    for (const char* file : {"b.yaml", "a.yaml", "c.txt", "sub/x.yaml", "sub-2/x.yaml", "sub/y.yaml"}) {
      std::filesystem::create_directories((root_ / file).parent_path());
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the search.
      std::ofstream(root_ / file) << "x";
    }
    std::filesystem::create_directories(root_ / "dir.yaml");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string At(const std::string& rel) const { return (root_ / rel).string(); }

  std::filesystem::path root_;
};

TEST_F(GlobTest, SortedPerFolderFilesAndFoldersAlike) {
  struct Case {
    std::string pattern;
    std::vector<std::string> matches;
  };
  // Sorting whole paths would put "sub-2/x.yaml" first, since "-" comes before "/"; sorting folder
  // names puts "sub" first. The "./" row expects cleaned paths without the "./".
  const Case cases[] = {
      {"*.yaml", {"a.yaml", "b.yaml", "dir.yaml"}},
      {"?.*", {"a.yaml", "b.yaml", "c.txt"}},
      // The folders are matched first, each one's entries in order.
      {"sub*/*.yaml", {"sub/x.yaml", "sub/y.yaml", "sub-2/x.yaml"}},
      {"nothing*", {}},
      {"./[ab].yaml", {"a.yaml", "b.yaml"}},
  };
  for (const Case& c : cases) {
    auto matches = Glob(At(c.pattern));
    ASSERT_TRUE(matches) << c.pattern;
    std::vector<std::string> expected;
    for (const std::string& m : c.matches) expected.push_back(At(m));
    EXPECT_EQ(*matches, expected) << c.pattern;
  }
  // The pattern is checked as a whole before any folder is opened, so the unclosed "[" is reported
  // whatever the tree holds.
  auto bad = Glob(At("sub[/*.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "syntax error in pattern");
}

}  // namespace
}  // namespace korvel::cli::cmd::apply
