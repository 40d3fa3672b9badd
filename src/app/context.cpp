#include "app/context.hpp"

#include <openssl/rand.h>

#include <chrono>

#include "core/fatal.hpp"
#include "core/text.hpp"

namespace kestrova::app {

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += text::hex_lower(std::span(&bytes[i], 1));
  }
  return text;
}

Instant SystemClock::now() const { return std::chrono::system_clock::now(); }

std::string RandomIds::new_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    fatal("system random source failed while drawing a UUID");
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

std::string SequentialIds::new_uuid() {
  const std::string count = std::to_string(++m_next % 1'000'000'000'000);
  return "00000000-0000-4000-8000-" + std::string(12 - count.size(), '0') + count;
}

}  // namespace kestrova::app
