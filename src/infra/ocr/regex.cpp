#include "infra/ocr/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/fatal.hpp"

namespace kestrova::ocr {

struct Regex::Code {
  pcre2_code* compiled = nullptr;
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

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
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
  return Regex(new Code{compiled});
}

std::optional<RegexMatch> Regex::find(std::string_view subject) const { return find(subject, 0); }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData data(pcre2_match_data_create_from_pattern(m_code->compiled, nullptr));
  if (!data) return std::nullopt;
  const int rc = pcre2_match(m_code->compiled, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             0, data.get(), nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a subject that is not valid UTF-8
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
  std::vector<std::size_t> offsets(vector, vector + 2 * static_cast<std::size_t>(pairs));
  return RegexMatch(*this, subject, std::move(offsets));
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

int Regex::group_number(std::string_view name) const {
  const std::string terminated(name);
  return pcre2_substring_number_from_name(m_code->compiled, reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
}

std::string_view RegexMatch::whole() const { return m_subject.substr(m_offsets[0], m_offsets[1] - m_offsets[0]); }

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  const int number = m_regex->group_number(name);
  if (number < 0) return std::nullopt;
  const auto index = 2 * static_cast<std::size_t>(number);
  if (index + 1 >= m_offsets.size() || m_offsets[index] == PCRE2_UNSET) return std::nullopt;
  return m_subject.substr(m_offsets[index], m_offsets[index + 1] - m_offsets[index]);
}

}  // namespace kestrova::ocr
