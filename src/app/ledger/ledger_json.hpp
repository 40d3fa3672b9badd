// JSON writing shared by the ledger sources: compact text, UTF-8 written as it is. Replies keep
// the member order of their records (ordered_json); operation-log payloads keep their keys in
// byte order (json, whose objects are sorted maps).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/ledger/snapshot.hpp"

namespace kestrova::ledger {

// Never throws: a text that is not valid UTF-8 is written with U+FFFD in its place.
[[nodiscard]] inline std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
[[nodiscard]] inline std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrova::ledger
