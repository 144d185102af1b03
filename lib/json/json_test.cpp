#include "lib/json/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvel::json {
namespace {

TEST(DumpTest, EscapesStringsAsGo) {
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
  EXPECT_EQ(Dump(OrderedJson("<&>"), {.escape_html = false}), R"("<&>")");
}

TEST(DumpTest, IndentsAsMarshalIndentInGivenOrder) {
  OrderedJson value = OrderedJson::object();
  value["z"] = OrderedJson::array();
  value["b"] = OrderedJson::object();
  value["c"] = OrderedJson::array({1, "x"});
  value["a"]["e"] = true;
  value["n"] = nullptr;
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

TEST(ParseTest, SyntaxErrorsAreGoTexts) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\u00ff' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto value = Parse(c.in);
    ASSERT_FALSE(value.has_value()) << c.in;
    EXPECT_EQ(value.error().What(), c.error) << c.in;
  }
}

TEST(ParseTest, ValuesKeepOrderAndNeverThrow) {
  auto value = Parse(" {\"b\": 1, \"a\": [2.5, true, null, \"x\"]} ");
  ASSERT_TRUE(value.has_value()) << value.error().What();
  EXPECT_EQ(Dump(*value), R"({"b":1,"a":[2.5,true,null,"x"]})");

  auto invalid_utf8 = Parse("\"a\xff\"");
  ASSERT_TRUE(invalid_utf8.has_value());
  EXPECT_EQ(invalid_utf8->get<std::string>(), "a\ufffd");

  // Well formed, but nlohmann refuses them: an error, not an exception.
  EXPECT_FALSE(Parse("\"\\ud800\"").has_value());
  EXPECT_FALSE(Parse("1e400").has_value());
}

TEST(OmitEmptyTest, LeavesOutWhatGoLeavesOut) {
  OrderedJson object = OrderedJson::object();
  PutOmitEmpty(object, "empty_text", std::string());
  PutOmitEmpty(object, "text", std::string("x"));
  PutOmitEmpty(object, "false", false);
  PutOmitEmpty(object, "zero", 0);
  PutOmitEmpty(object, "empty_list", std::vector<std::string>{});
  PutOmitEmpty(object, "unset", std::optional<bool>());
  PutOmitEmpty(object, "set_false", std::optional<bool>(false));
  EXPECT_EQ(Dump(object), R"({"text":"x","set_false":false})");
  EXPECT_EQ(KindName(OrderedJson::array()), "array");
  EXPECT_EQ(KindName(OrderedJson(3)), "number");
  EXPECT_EQ(KindName(OrderedJson(true)), "bool");
}

}  // namespace
}  // namespace korvel::json
