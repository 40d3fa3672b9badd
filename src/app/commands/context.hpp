// What a ledger rule needs from the outside world: the current time and fresh identifiers.
// Both come in as parameters so that day boundaries and ids can be fixed in tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrova::ledger {

using Timestamp = std::chrono::system_clock::time_point;

struct Context {
  // The current instant (UTC).
  std::function<Timestamp()> now;
  // A fresh random version-4 UUID in hyphenated lower-case text (36 characters).
  std::function<std::string()> new_uuid;
};

// The system clock and the operating system's random source.
[[nodiscard]] Context system_context();

// A version-4 UUID from OpenSSL's RAND_bytes; a failure of the random source ends the process.
[[nodiscard]] std::string random_uuid_v4();

// The hyphenated lower-case text of 16 bytes (8-4-4-4-12 hexadecimal digits), unchanged.
[[nodiscard]] std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kestrova::ledger
