// The JSON types by name only, for headers that declare functions of them
// without the cost of nlohmann's whole header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

// In a namespace of its own: argument-dependent lookup for an OrderedJson
// then finds nothing of korvel::json, and a caller's own Dump stays its own.
namespace korvel::json::detail {
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap;
}  // namespace korvel::json::detail

namespace korvel::json {

using Json = nlohmann::json;
// nlohmann::ordered_json with an index (indexed_map.h): ordered_map's lookups
// walk the members, which makes a wide object quadratic to build and read.
using OrderedJson = nlohmann::basic_json<detail::IndexedMap>;

}  // namespace korvel::json
