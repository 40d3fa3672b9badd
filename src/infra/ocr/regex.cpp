#include "infra/ocr/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/fatal.hpp"

namespace kestrova::ocr {

struct Regex::Code {
  pcre2_code* compiled = nullptr;
  std::size_t groups = 0;  // the whole match and the capture groups
  // The named groups and their numbers, read once from the compiled pattern: the parsers ask
  // for groups by name several times per segment.
  std::vector<std::pair<std::string, int>> names;
};

void Regex::CodeDeleter::operator()(Code* code) const noexcept {
  if (code != nullptr) {
    pcre2_code_free(code->compiled);
    delete code;
  }
}

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// One block of match data per thread, large enough for every pattern, so that a match (the
// parsers make several per segment) allocates nothing.
pcre2_match_data* thread_match_data() {
  thread_local const MatchData data(pcre2_match_data_create(RegexMatch::MAX_GROUPS, nullptr));
  return data.get();
}

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

// Each entry of the name table is the group's number in two bytes, high byte first, then the
// name ending in a zero byte.
std::vector<std::pair<std::string, int>> group_names(const pcre2_code* compiled) {
  std::uint32_t count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(compiled, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(compiled, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(compiled, PCRE2_INFO_NAMETABLE, &table);
  std::vector<std::pair<std::string, int>> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    const int number = (entry[0] << 8) | entry[1];
    names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  return names;
}

}  // namespace

Regex Regex::compile_or_die(std::string_view pattern, std::string_view fatal_message, Syntax syntax) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  if (syntax == Syntax::Extended) options |= PCRE2_EXTENDED;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                       &error, &error_offset, nullptr);
  if (compiled == nullptr) {
    fatal(fatal_message, error_text(error) + " at offset " + std::to_string(error_offset));
  }
  // Machine code for the matcher when the platform allows it; without it (an error here) the
  // interpreter matches the same.
  (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures + 1 > RegexMatch::MAX_GROUPS) fatal(fatal_message, "too many groups");
  return Regex(new Code{compiled, captures + 1, group_names(compiled)});
}

std::optional<RegexMatch> Regex::find(std::string_view subject) const { return match_from(subject, 0, 0); }

std::optional<RegexMatch> Regex::find_next(const RegexMatch& previous) const {
  if (previous.whole().empty()) return std::nullopt;  // the walk would not move
  return match_from(previous.m_subject, previous.end(), PCRE2_NO_UTF_CHECK);
}

std::optional<RegexMatch> Regex::find_from(std::string_view valid_subject, std::size_t start) const {
  return match_from(valid_subject, start, PCRE2_NO_UTF_CHECK);
}

std::optional<RegexMatch> Regex::match_from(std::string_view subject, std::size_t start, std::uint32_t options) const {
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* data = thread_match_data();
  if (data == nullptr) return std::nullopt;
  const auto subject_bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(m_code->compiled, subject_bytes, subject.size(), start, options, data, nullptr);
  // The machine code's small stack can run out on a long subject; the interpreter, whose
  // frames live on the heap, then does the match.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(m_code->compiled, subject_bytes, subject.size(), start, options | PCRE2_NO_JIT, data, nullptr);
  }
  if (rc < 0) return std::nullopt;  // no match, or a subject that is not valid UTF-8
  RegexMatch match(*this, subject);
  match.m_groups = m_code->groups;
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
  std::copy(vector, vector + 2 * match.m_groups, match.m_offsets.begin());
  return match;
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

int Regex::group_number(std::string_view name) const {
  for (const auto& [known, number] : m_code->names) {
    if (known == name) return number;
  }
  return -1;
}

std::string_view RegexMatch::whole() const { return m_subject.substr(m_offsets[0], m_offsets[1] - m_offsets[0]); }

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  const int number = m_regex->group_number(name);
  if (number < 0) return std::nullopt;
  const auto index = 2 * static_cast<std::size_t>(number);
  if (index + 1 >= 2 * m_groups || m_offsets[index] == PCRE2_UNSET) return std::nullopt;
  return m_subject.substr(m_offsets[index], m_offsets[index + 1] - m_offsets[index]);
}

}  // namespace kestrova::ocr
