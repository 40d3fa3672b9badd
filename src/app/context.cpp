#include "app/context.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "core/fatal.hpp"

namespace kestrova::app {

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(HEX[bytes[i] >> 4]);
    text.push_back(HEX[bytes[i] & 0x0f]);
  }
  return text;
}

Instant SystemClock::now() const { return std::chrono::system_clock::now(); }

std::string RandomIds::new_uuid() {
  // One draw from the generator serves many ids: each call into it costs more than the bytes it
  // gives. The bytes are this thread's alone and each is handed out once.
  constexpr std::size_t IDS_PER_DRAW = 32;
  thread_local std::array<std::uint8_t, 16 * IDS_PER_DRAW> pool{};
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      fatal("system random source failed while drawing a UUID");
    }
    used = 0;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), bytes.begin());
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), std::uint8_t{0});
  used += bytes.size();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

std::string SequentialIds::new_uuid() {
  const std::string count = std::to_string(++m_next % 1'000'000'000'000);
  return "00000000-0000-4000-8000-" + std::string(12 - count.size(), '0') + count;
}

}  // namespace kestrova::app
