// What a command needs from the outside world besides the database: the current time and fresh
// identifiers. Both are interfaces passed in, never read from a global, so that day boundaries
// and ids can be fixed in tests; start-up makes the system forms once and keeps them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/beijing_time.hpp"

namespace kestrova::app {

using beijing_time::Instant;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant (UTC).
  [[nodiscard]] virtual Instant now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override;
};

// A clock that shows what it was set to, for tests; safe to set from another thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start) : m_nanos(start.time_since_epoch().count()) {}
  [[nodiscard]] Instant now() const override { return Instant(Instant::duration(m_nanos.load())); }
  void set(Instant instant) { m_nanos.store(instant.time_since_epoch().count()); }
  void advance(Instant::duration by) { m_nanos.fetch_add(by.count()); }

 private:
  std::atomic<Instant::rep> m_nanos;
};

class IdSource {
 public:
  virtual ~IdSource() = default;
  // A fresh version-4 UUID in hyphenated lower-case text (36 characters).
  [[nodiscard]] virtual std::string new_uuid() = 0;
};

// Version-4 UUIDs from the operating system's random source; a failure of the source ends the
// process.
class RandomIds final : public IdSource {
 public:
  [[nodiscard]] std::string new_uuid() override;
};

// 00000000-0000-4000-8000-000000000001, …002 and so on (a decimal count), for tests.
class SequentialIds final : public IdSource {
 public:
  [[nodiscard]] std::string new_uuid() override;

 private:
  std::atomic<std::uint64_t> m_next{0};
};

// The clock and the id source one command runs with.
struct Context {
  const Clock& clock;
  IdSource& ids;

  [[nodiscard]] Instant now() const { return clock.now(); }
  [[nodiscard]] std::string new_uuid() const { return ids.new_uuid(); }
};

// The hyphenated lower-case text of 16 bytes (8-4-4-4-12 hexadecimal digits), unchanged.
[[nodiscard]] std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kestrova::app
