#include "cli/internal/logger/logger.h"
#include "cli/internal/logger/string_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace korvel::cli::logger {
namespace {

struct Fixture {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  Logger logger{out, err};
};

TEST(SanitizeTest, RedactsSecrets) {
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nx+y/z==\n-----END RSA PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"bearer of 12", "Authorization: Bearer abcdefghijkl", "Authorization: Bearer [REDACTED TOKEN]"},
      {"bearer of 11 stays", "bearer abcdefghijk", "bearer abcdefghijk"},
      {"bearer in capitals keeps its blank", "BEARER\tabc.def-ghi_jkl!", "BEARER\t[REDACTED TOKEN]!"},
      {"password of 8", "password=abcdefgh", "password=[REDACTED]"},
      {"password of 7 stays", "password=abcdefg", "password=abcdefg"},
      {"quoted JSON member", R"({"sessionToken": "abcdefgh12"})", R"({"sessionToken": "[REDACTED]"})"},
      {"single quotes and blanks", "secret : 'abcdefghij'", "secret : '[REDACTED]'"},
      {"apiKey any case", "APIKEY=abcdefgh", "APIKEY=[REDACTED]"},
      {"end of a longer word", "userToken=abcdefgh", "userToken=[REDACTED]"},
      {"slash ends the run", "apiKey=abcdefgh/rest", "apiKey=[REDACTED]/rest"},
      {"short part before a slash stays", "token=abc/defghijkl", "token=abc/defghijkl"},
      {"no separator stays", "password abcdefghij", "password abcdefghij"},
      {"key block in a longer text", "before " + pem + " after", "before [REDACTED PRIVATE KEY] after"},
      {"two key blocks", pem + "\n" + pem, "[REDACTED PRIVATE KEY]\n[REDACTED PRIVATE KEY]"},
      {"PKCS#8 label", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----",
       "[REDACTED PRIVATE KEY]"},
      {"public key stays", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"},
      {"invalid byte ends a run, then shows escaped", "password=abcdefgh\xff tail", R"(password=[REDACTED]\xff tail)"},
      {"control characters from a server show escaped", "site \x1b[2J\x1b]0;x\a down\n\tdetail\r",
       "site \\x1b[2J\\x1b]0;x\\x07 down\n\tdetail\\x0d"},
      {"invalid byte inside a key block", "-----BEGIN PRIVATE KEY-----\n\xff\xfe\n-----END PRIVATE KEY-----",
       "[REDACTED PRIVATE KEY]"},
      {"long s folds to s", "pa\xC5\xBF\xC5\xBFword=abcdefgh", "pa\xC5\xBF\xC5\xBFword=[REDACTED]"},
      {"Kelvin sign folds to k", "to\xE2\x84\xAA" "en=abcdefgh", "to\xE2\x84\xAA" "en=[REDACTED]"},
      {"lower-case marker stays", "-----BEGIN private KEY-----\nA\n-----END private KEY-----",
       "-----BEGIN private KEY-----\nA\n-----END private KEY-----"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.name;
}

TEST(SanitizeTest, LongInputNeitherCrashesNorEscapes) {
  const std::string long_value(1 << 20, 'a');
  EXPECT_EQ(Sanitize("password=" + long_value + " end"), "password=[REDACTED] end");
  const std::string unterminated = "-----BEGIN EC PRIVATE KEY-----\n" + long_value;
  EXPECT_EQ(Sanitize(unterminated), unterminated);
}

TEST(LoggerTest, StreamsAndLineFeeds) {
  Fixture f;
  f.logger.Info("100% done");
  f.logger.Success("ok {}", 7);
  f.logger.Info("{braces} stay");
  f.logger.Info(std::string("runtime {} text"));
  f.logger.Info("ends with line feed\n");
  f.logger.Info("");
  f.logger.Warning("careful");
  f.logger.Error("failed: {}", "password=abcdefghij");
  EXPECT_EQ(f.out->text(), "100% done\nok 7\n{braces} stay\nruntime {} text\nends with line feed\n\n");
  EXPECT_EQ(f.err->text(), "careful\nfailed: password=[REDACTED]\n");
}

TEST(LoggerTest, DebugOnlyAtExactlyDebug) {
  for (const char* level : {"info", "", "DEBUG", "trace"}) {
    Fixture f;
    f.logger.SetLevel(level);
    f.logger.Debug("hidden {}", 1);
    f.logger.Debug("hidden");
    EXPECT_EQ(f.err->text(), "") << level;
    EXPECT_EQ(f.out->text(), "") << level;
  }
  Fixture f;
  f.logger.SetLevel("debug");
  EXPECT_EQ(f.logger.Level(), "debug");
  f.logger.Debug("token={}", "abcdefghij");
  EXPECT_EQ(f.err->text(), "\u2699 token=[REDACTED]\n");
  EXPECT_EQ(f.out->text(), "");
}

TEST(LoggerTest, DebugMarkColourFollowsStandardError) {
  struct Case {
    bool out_color, err_color;
    std::string line;
  } cases[] = {
      {true, false, "\u2699 x\n"},
      {false, true, "\x1b[38;5;248m\u2699\x1b[0m x\n"},
      {true, true, "\x1b[38;5;248m\u2699\x1b[0m x\n"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<StringWriter>(c.out_color);
    auto err = std::make_shared<StringWriter>(c.err_color);
    Logger logger(out, err);
    logger.SetLevel("debug");
    logger.Debug("x");
    EXPECT_EQ(err->text(), c.line) << c.out_color << c.err_color;
  }
}

TEST(LoggerTest, SetOutputRedirectsGivenStreamsInOrder) {
  Fixture f;
  auto file = std::make_shared<StringWriter>();
  f.logger.SetOutput(file, file);
  f.logger.Info("one");
  f.logger.Error("two");
  f.logger.Success("three");
  EXPECT_EQ(file->text(), "one\ntwo\nthree\n");

  auto err_only = std::make_shared<StringWriter>();
  f.logger.SetOutput(nullptr, err_only);
  f.logger.Info("four");
  f.logger.Warning("five");
  EXPECT_EQ(file->text(), "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(err_only->text(), "five\n");
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  Fixture f;
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) f.logger.Info("thread {} line {} {}", t, i, std::string(50, 'x'));
      });
    }
  }
  std::string_view text = f.out->text();
  int lines = 0;
  for (std::size_t pos = 0; pos < text.size(); ++lines) {
    std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string_view::npos);
    std::string_view line = text.substr(pos, end - pos);
    EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(std::string(50, 'x'))) << line;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(ConsoleHandlerTest, RecordsByLevelWithRedactedAttributes) {
  Fixture f;
  const ConsoleHandler& handler = f.logger.Handler();
  EXPECT_FALSE(handler.Enabled(RecordLevel::kDebug));
  EXPECT_TRUE(handler.Enabled(RecordLevel::kInfo));
  handler.Handle({RecordLevel::kInfo, "login", {{"user", "ann"}, {"password", "abcdefghij"}}});
  handler.Handle({RecordLevel::kDebug, "hidden", {}});
  handler.Handle({RecordLevel::kWarning, "slow", {{"ms", "900"}}});
  handler.Handle({RecordLevel::kError, "broken\n", {}});
  EXPECT_EQ(f.out->text(), "login user=ann password=[REDACTED]\n");
  EXPECT_EQ(f.err->text(), "slow ms=900\nbroken\n");

  f.logger.SetLevel("debug");
  EXPECT_TRUE(handler.Enabled(RecordLevel::kDebug));
  handler.Handle({RecordLevel::kDebug, "shown", {{"k", "v"}}});
  EXPECT_EQ(f.err->text(), "slow ms=900\nbroken\n\u2699 shown k=v\n");
}

// A server's reply body can be megabytes; each line keeps kMaxMessageBytes,
// measured on what is written (after redaction and escaping).
TEST(LoggerTest, LongMessagesAreCutAfterRedaction) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + std::string(200, 'K') + "\n-----END PRIVATE KEY-----";
  const std::string filler(kMaxMessageBytes - 100, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"at the budget stays", std::string(kMaxMessageBytes, 'a'), std::string(kMaxMessageBytes, 'a') + "\n"},
      {"over the budget", std::string(kMaxMessageBytes + 5, 'a') + "\n",
       std::string(kMaxMessageBytes, 'a') + " [... 6 bytes cut]\n"},
      // Cut first, the key's end marker would be gone and its start kept.
      {"a key block across the cut", filler + pem + std::string(kMaxMessageBytes, 'b'),
       filler + "[REDACTED PRIVATE KEY]" + std::string(78, 'b') + " [... " + std::to_string(kMaxMessageBytes - 78) +
           " bytes cut]\n"},
      {"escapes count as written", std::string(kMaxMessageBytes, '\x1b'),
       [] {
         std::string escaped;
         for (std::size_t i = 0; i < kMaxMessageBytes / 4; ++i) escaped += "\\x1b";
         return escaped + " [... " + std::to_string(3 * kMaxMessageBytes) + " bytes cut]\n";
       }()},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.logger.Error(c.in);
    EXPECT_EQ(f.err->text(), c.out) << c.name;
  }

  Fixture f;
  f.logger.SetLevel("debug");
  const std::string body(1 << 20, 'x');
  f.logger.Info("{}", body);
  f.logger.Debug("{}", body);
  f.logger.Handler().Handle({RecordLevel::kWarning, "reply", {{"body", body}}});
  const std::string tail = " [... " + std::to_string(body.size() - kMaxMessageBytes) + " bytes cut]\n";
  EXPECT_EQ(f.out->text(), std::string(kMaxMessageBytes, 'x') + tail);
  const std::string record_tail = " [... " + std::to_string(body.size() + 11 - kMaxMessageBytes) + " bytes cut]\n";
  EXPECT_EQ(f.err->text(), "\u2699 " + std::string(kMaxMessageBytes, 'x') + tail + "reply body=" +
                               std::string(kMaxMessageBytes - 11, 'x') + record_tail);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FdWriterTest, ColourOnlyOnATerminalWithoutNoColor) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);

  {
    ScopedEnv no_color("NO_COLOR", nullptr);
    ScopedEnv term("TERM", "xterm-256color");
    EXPECT_TRUE(NewFdWriter(terminal)->SupportsColor());
    EXPECT_FALSE(NewFdWriter(pipe_fds[1])->SupportsColor());
  }
  {
    ScopedEnv no_color("NO_COLOR", "1");
    EXPECT_FALSE(NewFdWriter(terminal)->SupportsColor());
  }
  {
    ScopedEnv no_color("NO_COLOR", "");
    ScopedEnv term("TERM", "dumb");
    EXPECT_FALSE(NewFdWriter(terminal)->SupportsColor());
  }

  NewFdWriter(pipe_fds[1], /*owned=*/true)->Write("line\n");  // closes the write end
  char buf[16] = {};
  EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "line\n");
  EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), 0);  // closed by the owning writer
  ::close(pipe_fds[0]);
  ::close(terminal);
  ::close(master);
}

TEST(GetLoggerTest, OneInstanceAndInitKeepsLevelOnEmpty) {
  Logger& a = InitLogger("debug");
  Logger& b = InitLogger("");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.Level(), "debug");
  InitLogger("info");
  EXPECT_EQ(GetLogger().Level(), "info");
}

}  // namespace
}  // namespace korvel::cli::logger
