// A compiled PCRE2 pattern in UTF and Unicode-property mode, matched read-only from any thread.
// The parsers' patterns are constants, so a pattern that does not compile ends the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kestrova::ocr {

class Regex;

// The captures of one successful match. Views point into the subject, which must outlive it.
class RegexMatch {
 public:
  // The whole match.
  [[nodiscard]] std::string_view whole() const;
  // The text of a named group, or none when the group took no part in the match.
  [[nodiscard]] std::optional<std::string_view> group(std::string_view name) const;
  // Byte offsets of the start and the end of the whole match in the subject.
  [[nodiscard]] std::size_t begin() const { return m_offsets[0]; }
  [[nodiscard]] std::size_t end() const { return m_offsets[1]; }

  // The parsers' patterns have at most this many groups, the whole match included; a pattern
  // with more does not compile.
  static constexpr std::size_t MAX_GROUPS = 12;

 private:
  friend class Regex;
  RegexMatch(const Regex& regex, std::string_view subject) : m_regex(&regex), m_subject(subject) {}

  const Regex* m_regex;
  std::string_view m_subject;
  // Start and end per group; PCRE2_UNSET when unset. Held inline: a match allocates nothing.
  std::array<std::size_t, 2 * MAX_GROUPS> m_offsets{};
  std::size_t m_groups = 0;
};

class Regex {
 public:
  enum class Syntax { Plain, Extended };

  // `\d` and `\s` are the Unicode classes and `$` matches only at the very end. A pattern that
  // fails to compile ends the process with `fatal_message` and the compiler's reason.
  [[nodiscard]] static Regex compile_or_die(std::string_view pattern, std::string_view fatal_message,
                                            Syntax syntax = Syntax::Plain);

  // Whether the pattern matches anywhere in the subject.
  [[nodiscard]] bool search(std::string_view subject) const;
  // The leftmost match, or none. A subject that is not valid UTF-8 never matches.
  [[nodiscard]] std::optional<RegexMatch> find(std::string_view subject) const;
  // The leftmost match that starts at or after byte `start` (a character boundary) of a
  // subject in which a match was already found, for walking every match of a pattern through
  // it: the subject's UTF-8 was checked by that first match and is not checked again, so a walk
  // costs one pass over a long subject, not one per match. None after an empty match.
  [[nodiscard]] std::optional<RegexMatch> find_next(const RegexMatch& previous) const;
  // The leftmost match that starts at or after byte `start` (a character boundary) of a subject
  // the caller knows to be valid UTF-8 (text it has built itself): it is not checked again, so
  // a walk from place to place through a long subject costs one pass.
  [[nodiscard]] std::optional<RegexMatch> find_from(std::string_view valid_subject, std::size_t start) const;

 private:
  friend class RegexMatch;
  struct Code;
  struct CodeDeleter {
    void operator()(Code* code) const noexcept;
  };

  explicit Regex(Code* code) : m_code(code) {}
  [[nodiscard]] int group_number(std::string_view name) const;
  [[nodiscard]] std::optional<RegexMatch> match_from(std::string_view subject, std::size_t start,
                                                     std::uint32_t options) const;

  std::unique_ptr<Code, CodeDeleter> m_code;
};

}  // namespace kestrova::ocr
