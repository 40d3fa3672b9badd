// Structured logging: every event has a level, a target (module path or short area name),
// a short English message and named fields. The process-wide subscriber writes one line per
// event to standard output; its level filter comes from KESTROVA_LOG.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Filter syntax of KESTROVA_LOG: a comma-separated list of directives, each either a bare
// level ("warn") that sets the default, or "target=level"; the longest matching target prefix
// wins (a prefix matches at "::" boundaries). Invalid directives are skipped; with no valid
// directive only ERROR events pass.
struct Filter {
  Level default_level = Level::error;
  std::vector<std::pair<std::string, Level>> targets;

  [[nodiscard]] bool allows(Level level, std::string_view target) const;
};

[[nodiscard]] Filter parse_filter(std::string_view directives);

// Installs the subscriber once per process. `directives` is the filter text (KESTROVA_LOG's value,
// empty when unset); `colour` adds ANSI colour sequences.
[[nodiscard]] std::expected<void, std::string> install_subscriber(std::string_view directives, bool colour);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}

// Formats one event as the subscriber writes it (without the time stamp prefix and colour).
[[nodiscard]] std::string format_event(const Event& event);

// For tests: while alive, every event of every level is also handed to `sink`, whatever the
// subscriber's filter says. Captures do not nest.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] std::string all_text() const;
};

}  // namespace kestrova::log
