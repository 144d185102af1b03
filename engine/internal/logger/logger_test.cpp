/*
 * Checks the logger from the formatted message to the written line and the ring entry. Most tests
 * build a Logger with a ring of their own and a writer that collects lines, log a few messages,
 * then compare both places. The handler tests pass a Record straight to the handlers or check
 * level names alone. The last test works on the process-wide logger, which is fixed by the first
 * Init call, so nothing run earlier in the same process may log through the package functions.
 */
#include "engine/internal/logger/logger.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/logger/heap_test_support.h"
#include "engine/internal/logger/json_handler.h"
#include "engine/internal/logger/text_handler.h"
#include "lib/json/json.h"

namespace korvel::engine::internal::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Collects what a logger writes.
struct Capture {
  std::vector<std::string> lines;
  Writer writer() {
    // The writer keeps a pointer to this Capture, so the Capture must stay in place for as long as
    // a logger may write to it.
    return [this](std::string_view line) -> Status {
      lines.emplace_back(line);
      return {};
    };
  }
};

// The written line carries the level name, the local pieces of date and time, and a newline; the
// ring entry holds the bare message and the level in lower case.
TEST(Logger, TextLineFormatAndRingEntry) {
  LogRingBuffer ring(10);
  Capture out;
  Logger log(false, out.writer(), ring);
  log.Info("Starting HTTP server on socket {}", "/tmp/x.sock");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_THAT(out.lines[0],
              MatchesRegex(R"(INFO: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                           R"(Starting HTTP server on socket /tmp/x\.sock)"
                           "\n"));
  std::vector<LogEntry> entries = ring.GetRecent(0, "");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, "info");
  EXPECT_EQ(entries[0].Message, "Starting HTTP server on socket /tmp/x.sock");
}

// A site's name from the server written into a line: its C1 and bidi
// controls are escaped in the line and in the ring, the engine's own line
// breaks kept.
TEST(Logger, TextLinesEscapeControlsOfTheValues) {
  LogRingBuffer ring(10);
  Capture out;
  Logger log(false, out.writer(), ring);
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // "31" would be read as part of it. The bytes c2 9b are U+009B in UTF-8.
  log.Info("Configured site {}:\n{}", "evil\u202e\xc2\x9b" "31mname\x1b[0m", "next");
  ASSERT_EQ(out.lines.size(), 1u);
  // In the raw string the escapes are plain backslash text, which is what the line must contain in
  // place of the control characters.
  EXPECT_THAT(out.lines[0], ::testing::EndsWith(R"(Configured site evil\u202e\u009b31mname\x1b[0m:)"
                                                "\nnext\n"));
  ASSERT_EQ(ring.GetRecent(0, "").size(), 1u);
  EXPECT_EQ(ring.GetRecent(0, "")[0].Message, R"(Configured site evil\u202e\u009b31mname\x1b[0m:)"
                                              "\nnext");
}

TEST(Logger, EachLevelHasItsNameAndTheThresholdFilters) {
  LogRingBuffer ring(10);
  Capture out;
  Logger log(false, out.writer(), ring);
  log.Debug("d");
  log.Warn("w");
  log.Error("e {}", 1);
  // The threshold is now 8. A warning has 4 and is dropped, while an error has exactly 8 and
  // passes, since the test is "at least".
  log.SetLevel(LogLevel::kError);
  log.Warn("hidden {}", 2);
  log.Info("hidden");
  log.Error("shown");
  log.SetLevel(static_cast<LogLevel>(42));  // unknown levels count as INFO
  // 42 was stored as INFO, which is 0, so this record at -4 is dropped and the next one at 0
  // passes.
  log.Debug("hidden");
  log.Info("info again");

  std::vector<std::string> levels;
  for (const LogEntry& entry : ring.GetRecent(0, "")) levels.push_back(entry.Level + ":" + entry.Message);
  // Five of the eight calls get through, in the order they were made.
  EXPECT_THAT(levels, ElementsAre("debug:d", "warn:w", "error:e 1", "error:shown", "info:info again"));
  ASSERT_EQ(out.lines.size(), 5u);
  EXPECT_THAT(out.lines[0], MatchesRegex("DEBUG: .* d\n"));
  EXPECT_THAT(out.lines[1], MatchesRegex("WARN: .* w\n"));
  EXPECT_THAT(out.lines[2], MatchesRegex("ERROR: .* e 1\n"));
}

TEST(Logger, MessageWithoutArgumentsIsWrittenUnchanged) {
  LogRingBuffer ring(10);
  Capture out;
  Logger log(false, out.writer(), ring);
  // The percent signs are ordinary text to fmt, so printf-style sequences come out as they went
  // in.
  log.Info("100% done, %s %d stay");
  log.Info("{}% of {}", 50, "x");
  std::vector<LogEntry> entries = ring.GetRecent(0, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "100% done, %s %d stay");
  EXPECT_EQ(entries[1].Message, "50% of x");
}

TEST(Logger, RuntimeFormatErrorKeepsTheLine) {
  LogRingBuffer ring(10);
  Capture out;
  Logger log(false, out.writer(), ring);
  int n = 3;
  // Log is called directly because Info checks its format at compile time and would reject this
  // one. The argument is a named variable since make_format_args refers to it instead of owning a
  // copy.
  log.Log(LogLevel::kInfo, "broken {", fmt::make_format_args(n));
  ASSERT_EQ(ring.GetRecent(0, "").size(), 1u);
  // Only the start is compared, because the rest carries fmt's own error text.
  EXPECT_THAT(ring.GetRecent(0, "")[0].Message, ::testing::StartsWith("broken {"));
}

// A value of the server's choosing, however long, leaves at most
// kMaxMessageBytes of it in the line and in the ring, cut where a character
// ends and marked with what was left out; a full ring of such lines stays
// within its slots times that.
TEST(Logger, LongValuesAreCutAndTheRingStaysBounded) {
  constexpr int kSlots = 100;
  // In the first case the value has 8192 - 32 = 8160 bytes, and with the 33 bytes of text before
  // it the message has 8193, one past the limit.
  struct Case {
    const char* name;
    std::string value;
    size_t kept;  // of the formatted message "Cancelled relay sender for chain " + value
  } cases[] = {
      {"one byte over", std::string(kMaxMessageBytes - 32, 'a'), kMaxMessageBytes},
      {"a 1 MiB chain id", std::string(1 << 20, 'b'), kMaxMessageBytes},
      // 33 bytes of text, then two-byte characters: the limit falls inside one.
      {"no split character", [] {
         // The loop ends at 8192 bytes. After the 33 bytes of text, 8159 remain below the limit,
         // an odd number, so the last whole character ends at 8191.
         std::string text;
         while (text.size() < kMaxMessageBytes) text += "\xc3\xa9";
         return text;
       }(), kMaxMessageBytes - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRingBuffer ring(kSlots);
    Capture out;
    Logger log(false, out.writer(), ring);
    log.Info("Cancelled relay sender for chain {}", c.value);
    const std::string full = "Cancelled relay sender for chain " + c.value;
    const std::vector<LogEntry> entries = ring.GetRecent(0, "");
    ASSERT_EQ(entries.size(), 1u);
    const std::string& message = entries[0].Message;
    // The marker counts what was left out of the full message. In the last case that is 33 + 8192
    // - 8191 = 34 bytes.
    const std::string marker = fmt::format(" [... {} bytes cut]", full.size() - c.kept);
    // Sizes first, and the texts without printing them: they run to kilobytes.
    ASSERT_EQ(message.size(), c.kept + marker.size());
    EXPECT_TRUE(message == full.substr(0, c.kept) + marker);
    ASSERT_EQ(out.lines.size(), 1u);
    // The line starts with the level and the time, so only its end can be compared.
    EXPECT_TRUE(out.lines[0].ends_with(message + "\n"));
  }

  LogRingBuffer ring(kSlots);
  size_t written = 0;
  Logger log(
      false,
      [&](std::string_view line) -> Status {
        // Only the greatest length is kept, because storing the lines would add to the heap use
        // measured below.
        written = std::max(written, line.size());
        return {};
      },
      ring);
  const std::string chain(1 << 20, 'c');
  // Measured after the ring, the logger and the 1 MiB value exist, so the difference shows what
  // the logging itself leaves behind.
  const int64_t before = testing::HeapInUse();
  for (int i = 0; i < kSlots; ++i) log.Info("Cancelled relay sender for chain {}", chain);
  // The bound is 100 * 8256 = 825600 bytes, less than one whole value of 1048576, so even a single
  // uncut message left in the ring would break it.
  constexpr int64_t kBound = kSlots * static_cast<int64_t>(kMaxMessageBytes + 64);
  EXPECT_LT(testing::HeapInUse() - before, kBound);
  // The 64 spare bytes cover the rest of the line: 26 for level and time, 24 for the marker and 1
  // for the newline, 51 in all.
  EXPECT_LT(written, kMaxMessageBytes + 64);
}

TEST(Logger, FailedWriteStillReachesTheRing) {
  LogRingBuffer ring(10);
  // The writer always fails. Log drops that error, so the ring entry is the only trace left of the
  // message.
  Logger log(false, [](std::string_view) -> Status { return Fail(Errorf("disk full")); }, ring);
  log.Warn("kept");
  ASSERT_EQ(ring.GetRecent(0, "").size(), 1u);
}

TEST(Logger, SetOutputSwapsTheDestinationOnly) {
  LogRingBuffer ring(10);
  Capture first, second;
  Logger log(false, first.writer(), ring);
  log.SetLevel(LogLevel::kWarn);
  // The new handler gets the same shared threshold, so WARN, set before the swap, still hides the
  // Info line below.
  log.SetOutput(second.writer());
  log.Info("hidden");
  log.Warn("to second");
  EXPECT_THAT(first.lines, IsEmpty());
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_THAT(second.lines[0], MatchesRegex("WARN: .* to second\n"));
}

TEST(Logger, JSONLinesHaveTimeLevelMsgAndSkipTheRing) {
  LogRingBuffer ring(10);
  Capture out;
  Logger log(true, out.writer(), ring);
  log.Info("hello \"{}\"", "world");
  // The byte ff can never occur in valid UTF-8. The line must still parse as JSON, with U+FFFD,
  // the bytes ef bf bd, in its place.
  log.Error("bad byte \xff");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0].back(), '\n');
  auto line = json::OrderedJson::parse(out.lines[0]);
  std::vector<std::string> keys;
  for (auto& [key, value] : line.items()) keys.push_back(key);
  // The order of the keys counts here, so the line is parsed into the ordered type.
  EXPECT_THAT(keys, ElementsAre("time", "level", "msg"));
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["msg"], "hello \"world\"");
  // The fraction of a second is optional and must not end in a zero, as trailing zeros are
  // trimmed.
  EXPECT_THAT(line["time"].get<std::string>(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2}))"));
  EXPECT_EQ(nlohmann::json::parse(out.lines[1])["msg"], "bad byte \xef\xbf\xbd");
  EXPECT_TRUE(ring.GetRecent(0, "").empty());
}

TEST(Logger, FormatComesFromTheEnvironment) {
  struct Case {
    const char* variable;
    const char* value;
    bool json;
  };
  // "Json" shows that case is ignored, "jsonl" that the whole value must match, and the last row
  // that a variable outside the three names has no effect.
  const Case cases[] = {
      {"LOG_FORMAT", "Json", true},          {"CLIENT_LOG_FORMAT", "JSON", true},
      {"KORVEL_LOG_FORMAT", "json", true},   {"LOG_FORMAT", "text", false},
      {"LOG_FORMAT", "jsonl", false},        {"OTHER_LOG_FORMAT", "json", false},
  };
  for (const Case& c : cases) {
    // All four are cleared first, so a setting inherited from the shell cannot decide a case.
    for (const char* name : {"LOG_FORMAT", "CLIENT_LOG_FORMAT", "KORVEL_LOG_FORMAT", "OTHER_LOG_FORMAT"}) {
      unsetenv(name);
    }
    setenv(c.variable, c.value, 1);
    EXPECT_EQ(NewLogger()->is_json(), c.json) << c.variable << "=" << c.value;
    unsetenv(c.variable);
  }
}

TEST(Handlers, SecretAttributesAreRedactedInBothFormats) {
  auto level = std::make_shared<std::atomic<int64_t>>(kRecordDebug);
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = kRecordWarn;
  record.message = "dial";
  // The keys mix case and underscores to show that matching ignores case and finds the word
  // anywhere in the key. "endpoint" holds none of the words and keeps its value.
  record.attrs = {{"userToken", "t0p"},   {"client_secret", "s3"}, {"PassWord", "p"}, {"passwd", "p"},
                  {"privateKey", "k"},    {"certKey", "c"},        {"AuthToken", "a"}, {"endpoint", "e:1"}};

  LogRingBuffer ring(4);
  Capture text_out;
  TextHandler text(text_out.writer(), level, ring);
  ASSERT_TRUE(text.Handle(record).has_value());
  const std::string expected =
      "dial userToken=***REDACTED*** client_secret=***REDACTED*** PassWord=***REDACTED*** "
      "passwd=***REDACTED*** privateKey=***REDACTED*** certKey=***REDACTED*** AuthToken=***REDACTED*** "
      "endpoint=e:1";
  EXPECT_THAT(text_out.lines.at(0), MatchesRegex("WARN: .* " + std::string("dial userToken=.*endpoint=e:1\n")));
  // The time differs from run to run, so the tail is compared: it starts at the line's size less
  // the expected text and one byte for the newline.
  EXPECT_EQ(text_out.lines.at(0).substr(text_out.lines[0].size() - expected.size() - 1), expected + "\n");
  EXPECT_EQ(ring.GetRecent(0, "").at(0).Message, expected);

  Capture json_out;
  JSONHandler json(json_out.writer(), level);
  ASSERT_TRUE(json.Handle(record).has_value());
  auto line = json::OrderedJson::parse(json_out.lines.at(0));
  EXPECT_EQ(line["userToken"], "***REDACTED***");
  EXPECT_EQ(line["AuthToken"], "***REDACTED***");
  EXPECT_EQ(line["endpoint"], "e:1");
  // Searching the raw line shows that the value appears nowhere in it, not only that its field was
  // replaced.
  EXPECT_EQ(json_out.lines[0].find("t0p"), std::string::npos);
}

TEST(Handlers, FatalRecordLevelsPrintAsFatal) {
  EXPECT_EQ(RecordLevelName(kRecordFatal), "FATAL");
  // 20 lies above 12, the highest named level, and there is no upper limit to FATAL.
  EXPECT_EQ(RecordLevelName(20), "FATAL");
  EXPECT_EQ(RecordLevelName(kRecordError), "ERROR");
  EXPECT_EQ(RecordLevelName(kRecordDebug), "DEBUG");
}

TEST(Logger, WireGuardAdapterDropsKeepaliveSendsAndPrefixes) {
  LogRingBuffer ring(10);
  Capture out;
  Logger log(false, out.writer(), ring);
  WireGuardLogger wg = log.GetWireGuardLogger("wireguard: ");
  // The filter looks at the first argument, the format, and drops this line. The next one says
  // "Receiving" and is kept.
  wg.Verbosef("{} - Sending keepalive packet", "peer(abc) - Sending keepalive packet");
  wg.Verbosef("{} - Receiving keepalive packet", "peer(abc) - Receiving keepalive packet");
  // The braces must survive, as the finished line is not formatted a second time.
  wg.Errorf("handshake failed: {}", "handshake failed: 5 {braces stay}");
  std::vector<std::string> seen;
  for (const LogEntry& entry : ring.GetRecent(0, "")) seen.push_back(entry.Level + ":" + entry.Message);
  EXPECT_THAT(seen, ElementsAre("debug:wireguard: peer(abc) - Receiving keepalive packet",
                                "error:wireguard: handshake failed: 5 {braces stay}"));
}

TEST(Logger, FatalWritesAtAnyThresholdAndExitsWithOne) {
  // EXPECT_EXIT runs this in a child process, so the exit does not end the test program, and what
  // the logger pushes to the process ring stays in the child.
  auto fatal = [] {
    // Lines go to descriptor 2 because EXPECT_EXIT matches its pattern against the child's
    // standard error.
    Logger log(false, [](std::string_view line) -> Status {
      (void)!::write(2, line.data(), line.size());
      return {};
    });
    log.SetLevel(LogLevel::kFatal);
    // An error has 8 and the threshold is 12, so this is dropped. If it were written, the pattern,
    // anchored at both ends, would not match.
    log.Error("not shown");
    log.Fatal("permission check failed: {}", "no tun");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "^FATAL: [0-9/: ]+ permission check failed: no tun\n$");
}

TEST(ProcessLogger, FirstInitWinsAndPackageFunctionsUseTheProcessRing) {
  Capture out;
  Logger& first = Init(std::make_unique<Logger>(false, out.writer()));
  // The logger passed here is ignored, so lines keep going to the first one's writer and stay in
  // text form.
  Logger& again = Init(std::make_unique<Logger>(true));
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(&GetLogger(), &first);
  // The process ring is shared by everything in the program, so it is emptied for the exact count
  // below and again at the end.
  ClearLogs();
  Info("via package {}", 1);
  Debug("debug too");
  std::vector<LogEntry> entries = GetRecentLogs(0, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "via package 1");
  // Both lines reach the first logger's writer, the debug one too, since a new logger starts at
  // the DEBUG threshold.
  EXPECT_EQ(out.lines.size(), 2u);
  ClearLogs();
}

}  // namespace
}  // namespace korvel::engine::internal::logger
