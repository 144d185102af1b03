// The one instantiation of the JSON types that json.h declares extern.
#include "lib/json/json.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<korvel::json::detail::IndexedMap>;
