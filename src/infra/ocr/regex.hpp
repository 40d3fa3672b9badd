// A compiled PCRE2 pattern in UTF and Unicode-property mode, matched read-only from any thread.
// The parsers' patterns are constants, so a pattern that does not compile ends the process.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::ocr {

class Regex;

// The captures of one successful match. Views point into the subject, which must outlive it.
class RegexMatch {
 public:
  // The whole match.
  [[nodiscard]] std::string_view whole() const;
  // The text of a named group, or none when the group took no part in the match.
  [[nodiscard]] std::optional<std::string_view> group(std::string_view name) const;
  // Byte offset of the end of the whole match in the subject.
  [[nodiscard]] std::size_t end() const { return m_offsets[1]; }

 private:
  friend class Regex;
  RegexMatch(const Regex& regex, std::string_view subject, std::vector<std::size_t> offsets)
      : m_regex(&regex), m_subject(subject), m_offsets(std::move(offsets)) {}

  const Regex* m_regex;
  std::string_view m_subject;
  std::vector<std::size_t> m_offsets;  // start and end per group; PCRE2_UNSET when unset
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
  // The leftmost match that starts at or after byte `start` (a character boundary), for
  // walking every match of a pattern through a subject.
  [[nodiscard]] std::optional<RegexMatch> find(std::string_view subject, std::size_t start) const;

 private:
  friend class RegexMatch;
  struct Code;
  struct CodeDeleter {
    void operator()(Code* code) const noexcept;
  };

  explicit Regex(Code* code) : m_code(code) {}
  [[nodiscard]] int group_number(std::string_view name) const;

  std::unique_ptr<Code, CodeDeleter> m_code;
};

}  // namespace kestrova::ocr
