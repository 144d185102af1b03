#include "lib/json/indexed_map.h"

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/task/context.h"

namespace korvel::json {
namespace {

// nlohmann's ordered_json, whose behaviour OrderedJson keeps.
using Reference = nlohmann::ordered_json;

std::string Keys(const auto& object) {
  std::string keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys += it.key() + ",";
  return keys;
}

// The same random edits on both, from a few dozen keys so that repeats,
// misses and objects on both sides of the index's threshold all occur.
TEST(IndexedMapTest, EditsAndLookupsMatchOrderedJson) {
  std::mt19937 random(20261217);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 200; ++round) {
    OrderedJson object = OrderedJson::object();
    Reference reference = Reference::object();
    const int key_space = 1 + pick(80);
    const int steps = pick(300);
    for (int step = 0; step < steps; ++step) {
      const std::string key = "k" + std::to_string(pick(key_space));
      const int value = pick(1000);
      switch (pick(7)) {
        case 0:
          object[key] = value;
          reference[key] = value;
          break;
        case 1: {
          auto a = object.emplace(key, value);
          auto b = reference.emplace(key, value);
          ASSERT_EQ(a.second, b.second) << key;
          ASSERT_EQ(a.first.key(), b.first.key());
          ASSERT_EQ(*a.first, *b.first);
          break;
        }
        case 2:
          ASSERT_EQ(object.erase(key), reference.erase(key)) << key;
          break;
        case 3:
          if (!object.empty()) {
            const auto at = pick(static_cast<int>(object.size()));
            object.erase(std::next(object.begin(), at));
            reference.erase(std::next(reference.begin(), at));
          }
          break;
        case 4: {
          object.update(OrderedJson{{key, value}, {"u" + key, value}});
          reference.update(Reference{{key, value}, {"u" + key, value}});
          break;
        }
        default: {
          const std::string_view view = key;
          ASSERT_EQ(object.contains(view), reference.contains(view)) << key;
          ASSERT_EQ(object.count(key), reference.count(key)) << key;
          const auto found = object.find(key);
          const auto expected = reference.find(key);
          ASSERT_EQ(found == object.end(), expected == reference.end()) << key;
          if (found != object.end()) {
            ASSERT_EQ(*found, *expected) << key;
            ASSERT_EQ(object.at(key.c_str()), reference.at(key.c_str()));
          }
        }
      }
      ASSERT_EQ(Keys(object), Keys(reference)) << "round " << round << " step " << step;
    }
    ASSERT_EQ(object.dump(), reference.dump());
    const OrderedJson copy = object;
    ASSERT_EQ(copy, object);
    for (auto it = reference.begin(); it != reference.end(); ++it) ASSERT_EQ(copy.at(it.key()), it.value());
  }
}

// A repeated key keeps its first place and takes its last value, nested
// objects included; converting to and from the unordered form keeps members.
TEST(IndexedMapTest, ParsedDuplicatesMatchOrderedJson) {
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    std::string text = "{";
    const int members = static_cast<int>(random() % 60);
    for (int i = 0; i < members; ++i) {
      if (i > 0) text += ",";
      text += "\"k" + std::to_string(random() % 25) + "\":";
      text += random() % 4 == 0 ? R"({"a":1,"b":2,"a":3})" : std::to_string(i);
    }
    text += "}";
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed) << parsed.error().What();
    EXPECT_EQ(Dump(*parsed), Reference::parse(text).dump()) << text;
    EXPECT_EQ(OrderedJson(Json(*parsed)).dump(), Json::parse(text).dump());
  }
}

std::string WideObject(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// 200 000 members, parsed, each looked up, and built again member by member:
// minutes while every lookup walked the members (more than 100 s under the
// sanitizers), linear a few seconds there and well under one in a release
// build. The bound is generous for a loaded machine under the sanitizers and
// out of reach of a walk per member.
TEST(IndexedMapTest, AWideObjectTakesLinearTime) {
  const std::size_t members = 200'000;
  const std::string text = WideObject(members);
  const auto start = std::chrono::steady_clock::now();
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().What();
  std::size_t found = 0;
  for (std::size_t i = 0; i < members; ++i) {
    const auto it = parsed->find("member" + std::to_string(i));
    if (it != parsed->end() && *it == i) ++found;
  }
  OrderedJson built = OrderedJson::object();
  for (std::size_t i = 0; i < members; ++i) built["member" + std::to_string(i)] = i;
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("%zu members: %lld ms\n", members,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(found, members);
  EXPECT_EQ(built, *parsed);
  EXPECT_EQ(Dump(built), text);
}

// A status of thousands of sites is a wide object of objects, read with the
// command's context: 50 000 members whose values are objects or arrays, and
// as many objects in an array, each parsed with and without a context. The
// parse that asks the context walked the enclosing members at every object's
// end: more than five minutes here under the sanitizers; linear, a few
// seconds. The bound is as above.
TEST(IndexedMapTest, AWideObjectOfObjectsTakesLinearTimeWithAContext) {
  constexpr std::size_t kMembers = 50'000;
  std::string objects = "{";
  std::string arrays = "{";
  std::string list = "[";
  for (std::size_t i = 0; i < kMembers; ++i) {
    const std::string separator = i > 0 ? "," : "";
    const std::string key = "\"member" + std::to_string(i) + "\":";
    objects += separator + key + "{\"id\":" + std::to_string(i) + "}";
    arrays += separator + key + "[" + std::to_string(i) + "]";
    list += separator + "{\"id\":" + std::to_string(i) + "}";
  }
  objects += "}";
  arrays += "}";
  list += "]";
  const task::Context live = task::Context::Background().WithCancel();
  for (const auto& [name, text] : {std::pair{"objects", objects}, {"arrays", arrays}, {"a list of objects", list}}) {
    for (const task::Context* context : {static_cast<const task::Context*>(nullptr), &live}) {
      SCOPED_TRACE(std::string(name) + (context ? ", with a context" : ", without a context"));
      const auto start = std::chrono::steady_clock::now();
      auto parsed = context ? Parse(text, *context) : Parse(text);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(parsed) << parsed.error().What();
      EXPECT_LT(took, std::chrono::seconds(60));
      EXPECT_EQ(parsed->size(), kMembers);
      EXPECT_EQ(Dump(*parsed), text);
    }
  }
}

}  // namespace
}  // namespace korvel::json
