/*
 * Checks how a blueprint is named, filled in from the environment and read. The first tests run
 * tables whose rows hold an input and the exact text or error message expected, so a reworded
 * message fails here. The interpolation tests change the environment of the whole process and
 * unset their variables at the end, while the reading test needs real paths: a folder, a device
 * and a temporary file.
 */
#include "cli/cmd/apply/blueprint.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/fsutil/regular_file.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::cmd::apply {
namespace {

// "a.b.yaml" loses only its last extension and gives "a.b". ".yaml" has nothing left after that
// step and gets the length error, while a blank option counts as no name for "-".
TEST(BlueprintName, FromTheOptionOrTheFileName) {
  struct Case {
    std::string path;
    std::string option;
    std::string name;  // "" when an error is expected
    // An empty string marks a row that must succeed; the loop branches on this field, not on name.
    std::string error;
  };
  // One character over the limit of 255; the row with 255 characters is the longest name accepted.
  const std::string long_name(256, 'n');
  const Case cases[] = {
      {"Prod.YAML", "", "Prod", ""},
      {"dir/site.yml", "", "site", ""},
      {"notes.txt", "", "notes.txt", ""},
      {"a.b.yaml", "", "a.b", ""},
      {"dir/", "", "dir", ""},
      {"x.yaml", " my name ", " my name ", ""},
      {"-", "piped", "piped", ""},
      {".yaml", "", "", "name must be between 1-255 characters"},
      {"x.yaml", long_name, "", "name must be between 1-255 characters"},
      {"x.yaml", std::string(255, 'n'), std::string(255, 'n'), ""},
      {"-", "", "", "name is required when using --file -"},
      {"-", "  ", "", "name is required when using --file -"},
  };
  for (const Case& c : cases) {
    auto name = BlueprintName(c.path, c.option);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a name.
      ASSERT_TRUE(name) << c.path << ": " << name.error().What();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name) << c.path;
      EXPECT_EQ(name.error().What(), c.error);
    }
  }
}

// KORVEL_TEST_VALUE holds a placeholder itself, so a second pass over inserted text would show up
// as "hq" in the output.
TEST(InterpolateBlueprint, EnvironmentPlaceholdersOnly) {
  ::setenv("KORVEL_TEST_SITE", "hq", 1);
  ::setenv("KORVEL_TEST_VALUE", "{{ env.KORVEL_TEST_SITE }}: \"quoted\"", 1);
  ::unsetenv("KORVEL_TEST_UNSET");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"region: {{ env.KORVEL_TEST_UNSET }}\n", "region: \n"},
      {"site: {{env.KORVEL_TEST_SITE}}\n", "site: hq\n"},
      {"site: {{\t env.KORVEL_TEST_SITE \n}}", "site: hq"},
      {"site: {{ ENV.KORVEL_TEST_SITE }}", "site: {{ ENV.KORVEL_TEST_SITE }}"},
      {"{{ other }} and {{}} and {{ env.KORVEL_TEST_SITE", "{{ other }} and {{}} and {{ env.KORVEL_TEST_SITE"},
      // Inserted text is not searched again and is not quoted.
      {"v: {{ env.KORVEL_TEST_VALUE }}", "v: {{ env.KORVEL_TEST_SITE }}: \"quoted\""},
      {"# {{ env.KORVEL_TEST_SITE }} in a comment", "# hq in a comment"},
      {"{{{ env.KORVEL_TEST_SITE}}}", "{{{ env.KORVEL_TEST_SITE}}}"},
      {"{{{{env.KORVEL_TEST_SITE}}", "{{{{env.KORVEL_TEST_SITE}}"},
      {"{{ env.KORVEL_TEST_SITE }}{{ env.KORVEL_TEST_SITE }}", "hqhq"},
      // The name is not trimmed again and must be a whole variable name.
      {"{{ env. KORVEL_TEST_SITE }}", ""},
      {"{{ env.KORVEL_TEST_SITE=x }}", ""},
  };
  // No row expects "(refused)", so an unexpected error fails as a plain mismatch.
  for (const Case& c : cases) EXPECT_EQ(InterpolateBlueprint(c.in).value_or("(refused)"), c.out) << c.in;
  ::unsetenv("KORVEL_TEST_SITE");
  ::unsetenv("KORVEL_TEST_VALUE");
}

// The cap holds for the text sent, filled in: a small file of placeholders
// would otherwise grow without bound.
TEST(InterpolateBlueprint, TheCapCountsTheFilledInText) {
  ::setenv("KORVEL_TEST_SITE", "hq", 1);
  struct Case {
    std::string in;
    std::size_t cap;
    std::string out;  // empty: refused
  };
  // The cap is inclusive: "s: hq" is 5 bytes, so 5 passes and 4 is refused. "hq: tail" is 8 bytes
  // against a cap of 7, and a placeholder left in place counts with its own 11 bytes.
  const Case cases[] = {
      {"s: {{ env.KORVEL_TEST_SITE }}", 5, "s: hq"},
      {"s: {{ env.KORVEL_TEST_SITE }}", 4, ""},
      {"{{env.KORVEL_TEST_SITE}}{{env.KORVEL_TEST_SITE}}", 4, "hqhq"},
      {"{{env.KORVEL_TEST_SITE}}{{env.KORVEL_TEST_SITE}}", 3, ""},
      {"{{env.KORVEL_TEST_SITE}}: tail", 7, ""},  // passed by the text after the last placeholder
      {"{{ other }}", 11, "{{ other }}"},
  };
  for (const Case& c : cases) {
    auto filled = InterpolateBlueprint(c.in, c.cap);
    if (c.out.empty()) {
      ASSERT_FALSE(filled) << c.in << " " << c.cap;
      EXPECT_EQ(filled.error().What(), "blueprint is larger than " + fsutil::SizeText(c.cap) +
                                           " with its placeholders filled in");
    } else {
      EXPECT_EQ(filled.value_or("(refused)"), c.out) << c.in << " " << c.cap;
    }
  }
  ::unsetenv("KORVEL_TEST_SITE");
}

TEST(ReadBlueprint, FileErrorsNameTheFile) {
  auto ctx = task::Context::Background();
  auto missing = ReadBlueprint(ctx, "/nonexistent/x.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "failed to read blueprint file: open /nonexistent/x.yaml: no such file or directory");
  auto folder = ReadBlueprint(ctx, "/tmp");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().What(), "failed to read blueprint file: read /tmp: is a directory");
  test_paths::TempDir dir("korvel-blueprint-");
  // Only empty standard input is refused; an empty file yields an empty blueprint.
  auto empty = ReadBlueprint(ctx, dir.Write("empty.yaml", ""));
  ASSERT_TRUE(empty) << "an empty file is accepted";
  EXPECT_EQ(*empty, "");
  // A device is no file: /dev/zero would never end.
  auto device = ReadBlueprint(ctx, "/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().What(), "failed to read blueprint file: read /dev/zero: not a regular file");
}

}  // namespace
}  // namespace korvel::cli::cmd::apply
