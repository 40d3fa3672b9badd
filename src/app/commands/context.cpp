/*
 * Turns 16 bytes from OpenSSL's random source into version-4 UUID text, and builds the production
 * Context from the system clock and that UUID function.
 */
#include "app/commands/context.hpp"

#include <openssl/rand.h>

#include "infra/log/fatal.hpp"

namespace kestrova::ledger {

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    fatal("system random source failed while drawing a UUID");
  }
  // These two lines make the third group start with 4 and the fourth group start with 8, 9, a or
  // b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

Context system_context() {
  return Context{
      .now = [] { return std::chrono::system_clock::now(); },
      .new_uuid = [] { return random_uuid_v4(); },
  };
}

}  // namespace kestrova::ledger
