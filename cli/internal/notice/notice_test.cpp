#include "cli/internal/notice/notice.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::notice {
namespace {

namespace fs = std::filesystem;

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "SUDO_USER", "SUDO_UID", "SUDO_GID"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    file_ = home_.Path(".config/korvel/notices.json");
  }
  void TearDown() override {
    for (const char* name : {"HOME", "SUDO_USER", "SUDO_UID", "SUDO_GID"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void WriteState(const std::string& content) {
    fs::create_directories(fs::path(file_).parent_path());
    std::ofstream(file_, std::ios::binary) << content;
  }
  std::string ReadState() {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Status Show(const std::vector<Notice>& registry, std::string* printed, std::string_view version = "1.5.2") {
    std::ostringstream out;
    Status st = ShowPending(&config_, registry, version, out, term::ColorMode::kNone);
    *printed = out.str();
    return st;
  }

  config::Config config_;
  test_paths::TempDir home_{"korvel-notice-"};
  std::string file_;
  std::map<std::string, std::string> saved_;
};

Notice Plain(const std::string& id, std::string min = "", std::string max = "") {
  return {id, std::move(min), std::move(max), nullptr,
          [id](const config::Config&) { return std::vector<std::string>{"Title " + id, "body line"}; }};
}

TEST_F(NoticeTest, TheRegisteredNoticeIsNeverShownAndNothingIsWritten) {
  std::ostringstream out;
  ASSERT_TRUE(ShowPending(&config_, Registry(), "1.5.2", out, term::ColorMode::kNone));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(file_));

  WriteState(R"({"shown": {"other": true}})");
  ASSERT_TRUE(ShowPending(&config_));
  EXPECT_EQ(ReadState(), R"({"shown": {"other": true}})");
  EXPECT_TRUE(ShowPending(nullptr));
}

TEST_F(NoticeTest, UnreadableStateIsAnError) {
  WriteState("");
  std::string printed;
  auto st = Show({Plain("n1")}, &printed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "parse notices state: line 1, column 1: expected a value, found the end of the input");
  WriteState(R"({"shown": {"n1": "yes"}})");
  EXPECT_EQ(Show({Plain("n1")}, &printed).error().What(),
            "parse notices state: shown.n1: expected true or false, found a string");
  EXPECT_EQ(printed, "");
}

TEST_F(NoticeTest, APendingNoticeIsShownOnceAndRecorded) {
  std::string printed;
  ASSERT_TRUE(Show({Plain("n1")}, &printed));
  EXPECT_EQ(printed,
            "\n"
            "\n"
            "╭─────────────╮\n"
            "│             │\n"
            "│  Title n1   │\n"
            "│             │\n"
            "│  body line  │\n"
            "│             │\n"
            "╰─────────────╯\n"
            "\n"
            "\n");
  EXPECT_EQ(ReadState(), "{\n  \"shown\": {\n    \"n1\": true\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(Show({Plain("n1"), Plain("n2")}, &printed));
  EXPECT_EQ(printed.find("n1"), std::string::npos);
  EXPECT_NE(printed.find("Title n2"), std::string::npos);
  EXPECT_EQ(ReadState(), "{\n  \"shown\": {\n    \"n1\": true,\n    \"n2\": true\n  }\n}");
}

TEST_F(NoticeTest, VersionBoundsAndConditions) {
  struct Case {
    std::string min;
    std::string max;
    bool shown;
  };
  const Case cases[] = {
      {"1.5.2", "1.5.2", true}, {"1.0.0", "", true},    {"", "2.0.0", true},  {"1.5.3", "", false},
      {"", "1.5.1", false},     {"0.11.0", "0.11.0", false}, {"not-a-version", "", false}, {"", "x.y", false},
      {"v1.5.0", "v1.6.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoticeMatchesVersion(Plain("n", c.min, c.max), "1.5.2"), c.shown) << c.min << " " << c.max;
  }

  Notice conditional = Plain("c1");
  conditional.condition = [](const config::Config& config) { return config.disable_update_check; };
  std::string printed;
  ASSERT_TRUE(Show({conditional}, &printed));
  EXPECT_EQ(printed, "");
  config_.disable_update_check = true;
  ASSERT_TRUE(Show({conditional}, &printed));
  EXPECT_NE(printed.find("Title c1"), std::string::npos);
}

TEST_F(NoticeTest, BannerColours) {
  const std::string banner = Banner({"Title", "a", "b"}, term::ColorMode::k256);
  EXPECT_NE(banner.find("\x1b[1;38;5;220mTitle"), std::string::npos) << banner;
  EXPECT_NE(banner.find("\x1b[38;5;252ma"), std::string::npos) << banner;
  EXPECT_NE(banner.find("\x1b[36m╭"), std::string::npos) << banner;
  EXPECT_EQ(Banner({}, term::ColorMode::k256), "");
  // A title alone: padding, the title, padding.
  EXPECT_EQ(Banner({"Only"}, term::ColorMode::kNone),
            "\n\n╭────────╮\n│        │\n│  Only  │\n│        │\n╰────────╯\n\n\n");
  // Control characters show escaped, and the frame fits what is shown.
  EXPECT_EQ(Banner({"中\x1b[2J"}, term::ColorMode::kNone),
            "\n\n╭─────────────╮\n│             │\n│  中\\x1b[2J  │\n│             │\n╰─────────────╯\n\n\n");
}

}  // namespace
}  // namespace korvel::cli::notice
