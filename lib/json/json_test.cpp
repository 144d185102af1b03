/*
 * Checks the encoder and the parser from outside, mostly through tables that pair an input with
 * the exact text or error expected. The dump tests build values directly, while the parse tests
 * start from text and look at the result either through Dump or by reading the stored value, which
 * matters where Dump would hide a difference. Two tests go beyond plain input and output: one
 * walks the deepest accepted value on a thread with a small stack, the other parses large texts
 * under live and cancelled contexts. The last one covers the helpers that leave out empty members
 * and name kinds.
 */
#include "lib/json/json.h"

#include <pthread.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lib/task/context.h"
#include "lib/text/utf8.h"

namespace korvel::json {
namespace {

TEST(DumpTest, EscapesStringsAsGo) {
  // The control character case passes an explicit length of 4, since its first byte is NUL and
  // would end a plain literal at once. The literal with \xe4\xb8 is split before "b" because a hex
  // escape would take that letter as another digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8" "b", R"("a\ufffd\ufffdb")"},  // each invalid byte alone
      {"\ufffd中文", "\"\ufffd中文\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\n\t\r\b\f\\/", R"("\n\t\r\b\f\\/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(OrderedJson(c.in)), c.out) << c.out;
  // With HTML escaping off the three characters pass through; the quotes around them are still
  // written.
  EXPECT_EQ(Dump(OrderedJson("<&>"), {.escape_html = false}), R"("<&>")");
}

TEST(DumpTest, IndentsAsMarshalIndentInGivenOrder) {
  OrderedJson value = OrderedJson::object();
  value["z"] = OrderedJson::array();
  value["b"] = OrderedJson::object();
  value["c"] = OrderedJson::array({1, "x"});
  // The first [] adds "a" as null and the second turns that null into an object, so no explicit
  // object() is needed.
  value["a"]["e"] = true;
  value["n"] = nullptr;
  // The keys z, b, c, a, n are in neither rising nor falling order, so any sorting would show. The
  // empty array and object stay on their key's line, while the filled ones put each member on its
  // own.
  EXPECT_EQ(DumpIndented(value),
            "{\n"
            "  \"z\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"e\": true\n"
            "  },\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(Dump(value), R"({"z":[],"b":{},"c":[1,"x"],"a":{"e":true},"n":null})");
}

TEST(DumpTest, NumbersAsGo) {
  // The pairs 1e20 and 1e21, and 0.000001 and 1e-7, sit on either side of the two switches between
  // plain and exponent form. The largest uint64 fails if it is ever handled as a signed number.
  struct Case {
    OrderedJson in;
    std::string out;
  } cases[] = {
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {0.1, "0.1"},
      {-3, "-3"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.in), c.out) << c.out;
}

TEST(ParseTest, SyntaxErrorsGivePositionAndNeverTheContent) {
  // The column is that of the offending character, or one past the last when the input ends early:
  // {"a": has five characters, so the error is at column 6. In the last case the object is level 1
  // and fills five columns, so the 128th bracket opens level 129 at column 5 + 128 = 133.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "line 1, column 1: expected a value, found the end of the input"},
      {"  \n", "line 2, column 1: expected a value, found the end of the input"},
      {"{\"a\":", "line 1, column 6: expected a value, found the end of the input"},
      {"{\"a\":1", "line 1, column 7: expected ',' or '}' after an object member, found the end of the input"},
      {"\"secret", "line 1, column 8: expected the rest of a string, found the end of the input"},
      {"{x", "line 1, column 2: expected a string key, found a letter"},
      {"{\"a\" 1}", "line 1, column 6: expected ':' after a key, found a digit"},
      {"{\"a\":1 \"b\"", "line 1, column 8: expected ',' or '}' after an object member, found '\"'"},
      {"{\"a\":1,}", "line 1, column 8: expected a string key, found '}'"},
      {"[1 2]", "line 1, column 4: expected ',' or ']' after an array element, found a digit"},
      {"[1,]", "line 1, column 4: expected a value, found ']'"},
      {"{}x", "line 1, column 3: expected the end of the input, found a letter"},
      {"01", "line 1, column 2: expected the end of the input, found a digit"},
      {"tru", "line 1, column 4: expected the literal true, found the end of the input"},
      {"nul!", "line 1, column 4: expected the literal null, found '!'"},
      {"fals", "line 1, column 5: expected the literal false, found the end of the input"},
      {"-", "line 1, column 2: expected a digit, found the end of the input"},
      {"1.", "line 1, column 3: expected a digit after the decimal point, found the end of the input"},
      {"1e+", "line 1, column 4: expected a digit in the exponent, found the end of the input"},
      {"\"a\x01\"", "line 1, column 3: expected a string character, found a control character"},
      {"\"\\x\"", "line 1, column 3: expected an escape code after '\\', found a letter"},
      {"\"\\u12g4\"", "line 1, column 6: expected a hexadecimal digit, found a letter"},
      {"'a'", "line 1, column 1: expected a value, found \"'\""},
      {"<html>", "line 1, column 1: expected a value, found '<'"},
      {"\xff", "line 1, column 1: expected a value, found a non-ASCII character"},
      // Columns count characters, not bytes.
      {"{\"名字\": x}", "line 1, column 8: expected a value, found a letter"},
      {"{\n  \"a\": 1,\n  \"b\" }", "line 3, column 7: expected ':' after a key, found '}'"},
      {std::string(129, '['), "line 1, column 129: expected at most 128 levels of nesting, found more"},
      {"{\"a\":" + std::string(128, '['), "line 1, column 133: expected at most 128 levels of nesting, found more"},
  };
  for (const auto& c : cases) {
    auto value = Parse(c.in);
    // Must stop the test when Parse succeeds, because the next line reads error(), which only a
    // failed result holds.
    ASSERT_FALSE(value.has_value()) << c.in;
    EXPECT_EQ(value.error().What(), c.error) << c.in;
  }
}

// Go refuses a number beyond a double only where a decoder reads it: the
// document parses, the number stays an infinity of its sign in its place.
// Copies, conversions, dumps and decoders walk a parsed value by recursion:
// at the deepest nesting accepted they must fit the stack of a thread under
// `ulimit -s 1024`, with room to spare for the caller's own frames.
TEST(ParseTest, TheDeepestAcceptedValueIsCopiedAndDumpedOnHalfAMebibyteOfStack) {
  const std::size_t depth = kMaxNestingDepth;
  std::string nested;
  // Levels alternate, objects at even i and arrays at odd i, so both kinds of recursion are on the
  // stack. For a depth of 128 that makes 64 of each.
  for (std::size_t i = 0; i < depth; ++i) nested += i % 2 == 0 ? R"({"networkSettings":)" : "[";
  nested += "1";
  // Closes from the inside out. The level closed is i - 1, so its parity picks the bracket that
  // matches the opener: i = 128 closes level 127, an array.
  for (std::size_t i = depth; i > 0; --i) nested += (i - 1) % 2 == 0 ? "}" : "]";

  // Declared outside the walk so that the results outlive the thread and can be compared after the
  // join.
  std::string dumped;
  std::string dumped_unordered;
  auto walk = [&] {
    auto parsed = Parse(nested);
    // A failed parse leaves both strings empty, which the comparisons at the end report, since
    // nested is not empty.
    if (!parsed) return;
    const OrderedJson copy = *parsed;
    const Json unordered(copy);
    dumped = Dump(copy);
    dumped_unordered = Dump(unordered);
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Half a mebibyte over 128 levels leaves about 4 KiB a level for each walk. More stack in a
  // recursive frame of the copy, the conversion or the dump uses up this margin.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a lambda converts to only without
  // captures. The capturing walk therefore travels as the void* argument.
  auto run = [](void* body) -> void* {
    (*static_cast<decltype(walk)*>(body))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &walk), 0);
  // The thread uses walk and the strings in this frame, so it has to end before they are read or
  // go out of scope.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(dumped, nested);
  // Each object here has a single key, so the unordered form cannot change the order and must give
  // the same text.
  EXPECT_EQ(dumped_unordered, nested);
}

TEST(ParseTest, NumbersBeyondADoubleAreKeptAsInfinities) {
  // Mixes overflowing numbers with ordinary neighbours at several depths, to show that each value
  // keeps its own place. The quoted "1e400" must stay a string, and the 24 digit integer, too
  // large for 64 bits, becomes a double.
  auto value = Parse(R"({"a": [1, 1e400, 2.5, {"k": -1e999, "s": "1e400"}], "b": 123456789012345678901234, "c": 7})");
  ASSERT_TRUE(value) << value.error().What();
  const OrderedJson& a = (*value)["a"];
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[2], 2.5);
  EXPECT_EQ(a[3]["k"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[3]["s"], "1e400");
  EXPECT_EQ((*value)["b"].get<double>(), 123456789012345678901234.0);
  EXPECT_EQ((*value)["c"], 7);
  // Both infinities are dumped as null. The member b is above 1e21, so it is written in exponent
  // form with the shortest digits that read back as the same double.
  EXPECT_EQ(Dump(*value), R"({"a":[1,null,2.5,{"k":null,"s":"1e400"}],"b":1.2345678901234569e+23,"c":7})");

  // A bare number at the top has no enclosing container, and this one is parsed into the unordered
  // type.
  auto top = Parse<Json>("-1e400");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->get<double>(), -std::numeric_limits<double>::infinity());
}

TEST(ParseTest, LoneSurrogatesBecomeReplacementCharacters) {
  // The inputs are raw literals, so the parser sees the backslash escapes themselves. The outputs
  // are ordinary literals, already holding the UTF-8 bytes.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"("SECRET\ud800")", "SECRET\ufffd"},         // high at the end of the string
      {R"("Bob \ud83d")", "Bob \ufffd"},             // an emoji cut in the middle
      {R"("\udc00x")", "\ufffdx"},                   // low alone
      {R"("\ud83dA")", "\ufffdA"},                   // high followed by a character
      {R"("\ud83d\u0041")", "\ufffdA"},              // high followed by an escape that is no low
      {R"("\ud83d\\udc00")", "\ufffd\\udc00"},       // an escaped backslash is no escape
      {R"("\ud83d\ud83d\ude00")", "\ufffd\U0001F600"},  // a second high that pairs
      {R"("\ude00\ud83d")", "\ufffd\ufffd"},         // low then high: no pair
      {R"("\ud83d\ude00")", "\U0001F600"},           // a valid pair still decodes
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ufffd\u00e9")", "\ufffd\u00e9"},
  };
  for (const auto& c : cases) {
    auto value = Parse(c.in);
    ASSERT_TRUE(value.has_value()) << c.in << ": " << value.error().What();
    // Compares the stored string instead of a dump, as Dump replaces invalid bytes itself and
    // could hide ones the parser had let through.
    EXPECT_EQ(value->get<std::string>(), c.out) << c.in;
  }
  // Keys too, and within a document.
  auto object = Parse(R"({"k\udbff": ["\udfff", 1]})");
  ASSERT_TRUE(object.has_value()) << object.error().What();
  EXPECT_EQ(Dump(*object), "{\"k\ufffd\":[\"\ufffd\",1]}");
}

TEST(ParseTest, ValuesKeepOrderAndNeverThrow) {
  auto value = Parse(" {\"b\": 1, \"a\": [2.5, true, null, \"x\"]} ");
  ASSERT_TRUE(value.has_value()) << value.error().What();
  EXPECT_EQ(Dump(*value), R"({"b":1,"a":[2.5,true,null,"x"]})");

  auto invalid_utf8 = Parse("\"a\xff\"");
  ASSERT_TRUE(invalid_utf8.has_value());
  EXPECT_EQ(invalid_utf8->get<std::string>(), "a\ufffd");

  // Too small a number is rounded to zero, unlike one too large, which becomes an infinity.
  auto tiny = Parse("1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->get<double>(), 0.0);
  // One more than the largest uint64, hence the first integer that has to be held as a double.
  auto big_integer = Parse("18446744073709551616");
  ASSERT_TRUE(big_integer.has_value());
  EXPECT_TRUE(big_integer->is_number_float());
}

// A context that is done ends the parse with its cause within the first
// 64 KiB; one that is not gives what Parse gives, numbers beyond a double
// and repeated keys included.
TEST(ParseTest, ADoneContextEndsTheParse) {
  // The prefix holds the special cases: two numbers out of range and the key "a" given twice. The
  // loop adds 100,000 elements of 9 bytes, about 900,000 bytes, so the text passes both the 64 Ki
  // byte and the 64 Ki value interval at which the context is asked.
  std::string wide = R"({"a":1e400,"b":[-1e999,"x"],"a":2,"list":[)";
  for (int i = 0; i < 100'000; ++i) wide += "\"member\",";
  // The final 0 follows the last comma of the loop, which would otherwise be a syntax error.
  wide += "0]}";

  const task::Context live = task::Context::Background().WithCancel();
  auto parsed = Parse(wide, live);
  auto expected = Parse(wide);
  ASSERT_TRUE(parsed) << parsed.error().What();
  ASSERT_TRUE(expected);
  EXPECT_EQ(Dump(*parsed), Dump(*expected));
  // The dumps alone would also agree if the parser had stored null, since an infinity is written
  // as null. Reading the double tells the two apart.
  EXPECT_EQ((*parsed)["b"][0].get<double>(), -std::numeric_limits<double>::infinity());

  // Invalid bytes are replaced in pieces of 64 KiB: as a whole, characters
  // and invalid sequences across the cuts included.
  std::string raw;
  // Every seventh round adds a cut character, a letter and a stray byte, 4 bytes in all, the
  // others a whole 3 byte character. That gives 94,286 bytes, more than one piece of 64 KiB, and
  // the second copy in the array meets the cuts at other offsets.
  for (int i = 0; i < 30'000; ++i) raw += i % 7 == 0 ? "\xe4\xb8" "a\xff" : "中";
  auto texts = Parse("[\"" + raw + "\",\"" + raw + "\"]", live);
  ASSERT_TRUE(texts) << texts.error().What();
  EXPECT_EQ((*texts)[1].get<std::string>(), text::ToValidUtf8(raw));

  const task::Context interrupted = task::Context::Background().WithCancel();
  // Cancelled before the parse starts, and on the same text that parsed above, so the context is
  // the only possible reason for the failure.
  interrupted.Cancel(Error("received signal INT", ErrorCode::kCancelled));
  auto stopped = Parse(wide, interrupted);
  ASSERT_FALSE(stopped);
  // The message is the cause given to Cancel, with no position or syntax wording around it.
  EXPECT_EQ(stopped.error().What(), "received signal INT");
  EXPECT_TRUE(stopped.error().Is(ErrorCode::kCancelled));
}

TEST(OmitEmptyTest, LeavesOutWhatGoLeavesOut) {
  OrderedJson object = OrderedJson::object();
  PutOmitEmpty(object, "empty_text", std::string());
  PutOmitEmpty(object, "text", std::string("x"));
  PutOmitEmpty(object, "false", false);
  PutOmitEmpty(object, "zero", 0);
  PutOmitEmpty(object, "empty_list", std::vector<std::string>{});
  PutOmitEmpty(object, "unset", std::optional<bool>());
  // A plain false is dropped, but an optional holding false is written, because the overload for
  // optionals asks only whether a value is present.
  PutOmitEmpty(object, "set_false", std::optional<bool>(false));
  EXPECT_EQ(Dump(object), R"({"text":"x","set_false":false})");
  EXPECT_EQ(KindName(OrderedJson::array()), "an array");
  EXPECT_EQ(KindName(OrderedJson(3)), "a number");
  EXPECT_EQ(KindName(OrderedJson(true)), "a boolean");
}

}  // namespace
}  // namespace korvel::json
