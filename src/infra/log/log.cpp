/*
 * Formats log events as single escaped text lines and sends them to one process-wide spdlog logger
 * on stdout, filtered per target, and optionally into a capture buffer. install_subscriber creates
 * the logger and its filter. write builds an Event when either destination wants it, appends it to
 * the capture under g_capture_mutex and prints it when the filter allows. While a ScopedCapture
 * exists, enabled reports every level and target as wanted.
 */
#include "infra/log/log.hpp"

#include "core/text.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace kestrova::log {
namespace {

struct Subscriber {
  std::shared_ptr<spdlog::logger> logger;
  Filter filter;
  bool colour = false;
};

// Only install_subscriber stores it, so readers use the loaded pointer without a lock.
std::atomic<Subscriber*> g_subscriber{nullptr};

std::mutex g_capture_mutex;
// Owned by ScopedCapture and read or changed only under g_capture_mutex.
std::vector<Event>* g_capture = nullptr;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

// Case-insensitive for ASCII letters only. Any other word, such as "warning", gives none.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The prefix must match the whole target or end just before "::". For example, "db" matches "db"
// and "db::session" but not "dbx".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// A control character never reaches the terminal as it is (a refused Host header could carry
// an escape sequence): C0 controls and DEL are written as \xNN, C1 controls as \u{NN}, and
// bytes that are not UTF-8 as U+FFFD. `quoted` also escapes the quote and the backslash.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = text::decode_utf8_at(text, pos);
    if (!decoded) {
      out.append("\xEF\xBF\xBD");
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (quoted && c == '\n') {
      out.append("\\n");
    } else if (quoted && c == '\r') {
      out.append("\\r");
    } else if (quoted && c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      out.append(fmt::format("\\x{:02x}", static_cast<unsigned>(c)));
    } else if (c >= 0x80 && c < 0xa0) {
      out.append(fmt::format("\\u{{{:02x}}}", static_cast<unsigned>(c)));
    } else {
      out.append(text.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
}

// Field values that hold spaces, quotes or anything that must be escaped are quoted, so a line
// stays machine-readable.
void append_value(std::string& out, std::string_view value) {
  // An empty value is never plain, so it is written as "". A space, quote, equals sign or control
  // character also forces quoting, so a b becomes "a b".
  bool plain = !value.empty();
  for (std::size_t pos = 0; plain && pos < value.size();) {
    const auto decoded = text::decode_utf8_at(value, pos);
    if (!decoded) {
      plain = false;
      break;
    }
    const char32_t c = decoded->code_point;
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) plain = false;
    pos += decoded->length;
  }
  if (plain) {
    out.append(value);
    return;
  }
  out.push_back('"');
  append_escaped(out, value, true);
  out.push_back('"');
}

}  // namespace

// The longest matching prefix sets the limit, and with equal lengths the later rule wins because
// of the >= test. With no match, default_level applies. A level passes when its enumerator value
// does not exceed the limit's.
bool Filter::allows(Level level, std::string_view target) const {
  Level limit = default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, lvl] : targets) {
    if (target_matches(target, prefix) && (!found || prefix.size() >= best)) {
      best = prefix.size();
      limit = lvl;
      found = true;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(limit);
}

// A bare level sets the default, and target=level adds a rule. Entries with an empty target or an
// unknown level are skipped without error. For example, "info, db=debug,x=bad" gives default info
// and the single rule db to debug.
Filter parse_filter(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto directive = trim_ascii(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) filter.default_level = *level;
      continue;
    }
    auto target = trim_ascii(directive.substr(0, eq));
    auto level = parse_level(trim_ascii(directive.substr(eq + 1)));
    if (target.empty() || !level) continue;
    filter.targets.emplace_back(std::string(target), *level);
  }
  return filter;
}

std::string format_event(const Event& event) {
  std::string line;
  line.append(level_name(event.level));
  line.push_back(' ');
  append_escaped(line, event.target, false);
  line.append(": ");
  append_escaped(line, event.message, false);
  for (const auto& [name, value] : event.fields) {
    line.push_back(' ');
    append_escaped(line, name, false);
    line.push_back('=');
    append_value(line, value);
  }
  return line;
}

std::expected<void, std::string> install_subscriber(std::string_view directives, bool colour) {
  if (g_subscriber.load() != nullptr) return std::unexpected(std::string("a global subscriber is already installed"));
  try {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("kestrova", std::move(sink));
    // The logger passes and flushes every line. Filtering happens earlier, in the Filter, and the
    // pattern only prefixes a UTC timestamp.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // Never freed: the subscriber lives until the process ends.
    g_subscriber.store(new Subscriber{std::move(logger), parse_filter(directives), colour});
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool enabled(Level level, std::string_view target) {
  {
    std::lock_guard lock(g_capture_mutex);
    // An active capture wants every event, whatever the filter says.
    if (g_capture != nullptr) return true;
  }
  auto* sub = g_subscriber.load();
  return sub != nullptr && sub->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto* sub = g_subscriber.load();
  bool to_subscriber = sub != nullptr && sub->filter.allows(level, target);
  bool to_capture = false;
  {
    std::lock_guard lock(g_capture_mutex);
    to_capture = g_capture != nullptr;
  }
  if (!to_subscriber && !to_capture) return;

  Event event{level, std::string(target), std::string(message), {}};
  event.fields.reserve(fields.size());
  for (const auto& f : fields) event.fields.emplace_back(std::string(f.name), f.value);

  if (to_capture) {
    std::lock_guard lock(g_capture_mutex);
    // Checked again under the lock, because the capture may have ended after the first check.
    if (g_capture != nullptr) g_capture->push_back(event);
  }
  if (to_subscriber) {
    std::string line = format_event(event);
    if (sub->colour) {
      auto name = level_name(level);
      // Replaces the leading level name with its coloured form. This relies on format_event
      // starting each line with level_name.
      line = std::string(level_colour(level)) + std::string(name) + "\x1b[0m" + line.substr(name.size());
    }
    try {
      sub->logger->info(line);
    } catch (...) {
      // Logging must never take the program down.
    }
  }
}

ScopedCapture::ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  // Events written from now on are collected until this object is destroyed, which deletes them.
  g_capture = new std::vector<Event>();
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  delete g_capture;
  g_capture = nullptr;
}

// Returns a copy taken under the lock.
std::vector<Event> ScopedCapture::events() const {
  std::lock_guard lock(g_capture_mutex);
  return g_capture != nullptr ? *g_capture : std::vector<Event>{};
}

std::string ScopedCapture::all_text() const {
  std::string text;
  for (const auto& e : events()) {
    // Captured text carries no timestamp or colour: only format_event's output, one event per
    // line.
    text += format_event(e);
    text.push_back('\n');
  }
  return text;
}

}  // namespace kestrova::log
