/*
 * Runs JSON texts through the parser and the record decoders and checks the exact error text or
 * the decoded fields. Most tests go through DecodeOuter, which parses and then hands the root to
 * Object; the field lambdas write into a local Outer, and DecodeInner serves both the optional
 * member and the map values. Raw is called directly, since no field of Outer uses it.
 */
#include "lib/jsondecode/jsondecode.h"

#include <gtest/gtest.h>

namespace korvel::jsondecode {
namespace {

struct Inner {
  int64_t id = 0;
  std::vector<std::string> tags;
};

struct Outer {
  std::string name = "default";
  bool flag = false;
  uint16_t port = 0;
  std::optional<Inner> inner;
  std::map<std::string, Inner> byKey;
  // Starts with one element so the null test can see the list being emptied.
  std::vector<int64_t> ids = {9};
  double weight = 0;
};

// Has the (value, location, out) shape that Optional and Map call. Both pass a fresh Inner, so
// members absent from the JSON keep id 0 and no tags.
Status DecodeInner(const OrderedJson& value, const Location& at, Inner& out) {
  return Object(value, at,
                {
                    {"id", [&](auto& v, auto& loc) { return Int64(v, loc, out.id); }},
                    {"tags", [&](auto& v, auto& loc) { return List(v, loc, out.tags, StringItem); }},
                });
}

Result<Outer> DecodeOuter(std::string_view text) {
  auto document = json::Parse(text);
  if (!document) return Fail(document.error());
  Outer out;
  // The empty Location is the document root, so a root of the wrong kind gives a message without a
  // path. On an error, members already decoded are dropped with the local record.
  auto st = Object(*document, {},
                   {
                       {"name", [&](auto& v, auto& loc) { return String(v, loc, out.name); }},
                       {"flag", [&](auto& v, auto& loc) { return Bool(v, loc, out.flag); }},
                       {"port", [&](auto& v, auto& loc) { return Uint16(v, loc, out.port); }},
                       {"inner", [&](auto& v, auto& loc) { return Optional(v, loc, out.inner, DecodeInner); }},
                       {"byKey", [&](auto& v, auto& loc) { return Map(v, loc, out.byKey, DecodeInner); }},
                       {"ids", [&](auto& v, auto& loc) { return List(v, loc, out.ids, Int64Item); }},
                       {"weight", [&](auto& v, auto& loc) { return Float64(v, loc, out.weight); }},
                   });
  if (!st) return Fail(st.error());
  return out;
}

TEST(JsonDecodeTest, WrongKindsNameThePathAsWrittenAndNeverTheValue) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // The path grows one step per decoder: for {"inner": {"tags": ["a", 1]}} Object adds inner, then
  // tags, and List adds [1]. The integer rows set range against form: 18446744073709551615 and
  // 1e19 are too big for int64_t, while 1e3 and -9.2e18 would fit and are refused for their
  // exponent. In the last row the null at index 2 passes as an unchanged 0, so the error falls on
  // index 3.
  const Case cases[] = {
      {R"("text")", "expected an object, found a string"},
      {R"({"name": 5})", "name: expected a string, found a number"},
      {R"({"NAME": 5})", "NAME: expected a string, found a number"},  // the key as written, not the field's
      {R"({"flag": "secret"})", "flag: expected true or false, found a string"},
      {R"({"port": 70000})", "port: expected an integer from 0 to 65535, found a number out of range"},
      {R"({"port": -1})", "port: expected an integer from 0 to 65535, found a number out of range"},
      {R"({"port": 8.5})", "port: expected an integer from 0 to 65535, found a number with a fraction or an exponent"},
      {R"({"inner": []})", "inner: expected an object, found an array"},
      {R"({"inner": {"id": 1.5}})", "inner.id: expected an integer, found a number with a fraction or an exponent"},
      {R"({"inner": {"id": 18446744073709551615}})", "inner.id: expected an integer, found a number out of range"},
      // Beyond 64 bits nlohmann keeps a double: still out of range, not a fraction.
      {R"({"inner": {"id": 123456789012345678901234}})", "inner.id: expected an integer, found a number out of range"},
      {R"({"inner": {"id": -9223372036854775809}})", "inner.id: expected an integer, found a number out of range"},
      {R"({"inner": {"id": 1e19}})", "inner.id: expected an integer, found a number out of range"},
      {R"({"inner": {"id": 1e400}})", "inner.id: expected an integer, found a number out of range"},
      {R"({"inner": {"id": 1e3}})", "inner.id: expected an integer, found a number with a fraction or an exponent"},
      {R"({"inner": {"id": -9.2e18}})", "inner.id: expected an integer, found a number with a fraction or an exponent"},
      {R"({"port": 1e30})", "port: expected an integer from 0 to 65535, found a number out of range"},
      {R"({"weight": -1e400})", "weight: expected a number within the range of a double, found a number out of range"},
      {R"({"inner": {"tags": ["a", 1]}})", "inner.tags[1]: expected a string, found a number"},
      {R"({"inner": {"tags": "a"}})", "inner.tags: expected an array, found a string"},
      {R"({"byKey": {"k": true}})", "byKey.k: expected an object, found a boolean"},
      {R"({"byKey": {"7": {"id": "1"}}})", "byKey.7.id: expected an integer, found a string"},
      {R"({"byKey": {"a.b c": {"id": null, "tags": {}}}})", R"(byKey["a.b c"].tags: expected an array, found an object)"},
      {R"({"byKey": {"\u001b[2J": 1}})", R"(byKey["\x1b[2J"]: expected an object, found a number)"},
      {R"({"ids": {}})", "ids: expected an array, found an object"},
      {R"({"ids": [1, 2, null, "3"]})", "ids[3]: expected an integer, found a string"},
  };
  // ASSERT ends the test at the first input that decodes, because error() below needs a failed
  // Result; a differing text is recorded and the next rows still run.
  for (const Case& c : cases) {
    auto out = DecodeOuter(c.input);
    ASSERT_FALSE(out) << c.input;
    EXPECT_EQ(out.error().What(), c.error) << c.input;
  }
}

// A member the program does not read never fails the document.
TEST(JsonDecodeTest, IgnoredMembersBeyondAnyRangeDoNotFailTheDocument) {
  // The weight row with -1e400 above fails because a field reads it. Here such numbers sit under
  // keys that no field matches.
  auto out = DecodeOuter(R"({"unknown": 1e400, "big": [123456789012345678901234, -1e999], "name": "n", "weight": 2.5})");
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->name, "n");
  EXPECT_EQ(out->weight, 2.5);
}

TEST(JsonDecodeTest, NullKeepsValuesAndEmptiesContainers) {
  auto out = DecodeOuter(R"({"name": null, "flag": null, "inner": null, "ids": null, "byKey": null})");
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->name, "default");
  EXPECT_FALSE(out->inner);
  EXPECT_TRUE(out->ids.empty());
  EXPECT_TRUE(DecodeOuter("null"));
}

TEST(JsonDecodeTest, KeysMatchExactlyFirstThenInAnyCase) {
  // ID inside byKey shows that folding also applies in nested records, while the map key is looked
  // up as written.
  auto out = DecodeOuter(R"({"NAME": "folded", "Flag": true, "unknown": [1, 2], "byKey": {"a": {"ID": 3}}})");
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->name, "folded");
  EXPECT_TRUE(out->flag);
  EXPECT_EQ(out->byKey.at("a").id, 3);

  // Both members reach the same field in document order. An exact match decides which field a key
  // belongs to, not which member wins.
  auto both = DecodeOuter(R"({"name": "exact", "Name": "folded"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->name, "folded");  // later members win, as in Go
}

TEST(JsonDecodeTest, RawKeepsAnyValue) {
  auto document = json::Parse(R"({"a": [1, {"b": "c"}], "n": null})");
  ASSERT_TRUE(document);
  std::optional<OrderedJson> kept;
  ASSERT_TRUE(Raw((*document)["a"], {}, kept));
  EXPECT_EQ(json::Dump(*kept), R"([1,{"b":"c"}])");
  // kept still holds the array here, so the check shows null clearing an earlier value.
  ASSERT_TRUE(Raw((*document)["n"], {}, kept));
  EXPECT_FALSE(kept);
}

}  // namespace
}  // namespace korvel::jsondecode
