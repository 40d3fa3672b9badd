#include "infra/ocr/slip_runs.hpp"

#include <string>

#include "infra/ocr/slip_forms.hpp"

namespace kestrova::ocr {
namespace {

LineShape shape_of_part(RunPart part) {
  switch (part) {
    case RunPart::Continues: return LineShape::Numbers;
    case RunPart::Closes: return LineShape::Closing;
    case RunPart::None: break;
  }
  return LineShape::Other;
}


constexpr SlipExample RUN_EXAMPLES[] = {{"01 02 03\n04 05\n06各10", "1 2 3 4 5 6@10.00"}, {"01 02\n鼠各5", "1@2.00 鼠@5.00"},
                                        {"01 02\n\n03 04", "1@2.00 3@4.00"}, {"01 02 03\n各10", "1 2 3@10.00"},
                                        {"13 39\n各30", "13 39@30.00"}};
constexpr SlipExample AMOUNT_BELOW_EXAMPLES[] = {{"26号\n80元", "26@80.00?"}, {"26\n¥80", "26@80.00?"}, {"01 02\n80元", "1@2.00?"}};
constexpr SlipExample JOIN_EXAMPLES[] = {{"01 02各200017号 40", "1 2@2000.00? 17@40.00?"}, {"12=5013=20", "12@50.00? 13@20.00?"},
                                         {"01 02各205号10", "1 2@20.00? 5@10.00?"},
                                         {"7 8每个2037 42每个50", "7 8@20.00? 37 42@50.00?"},
                                         {"7 8每个120 42每个50", "7 8@120.00? 42@50.00"}};

}  // namespace

const std::vector<Token>& split_glued(const SlipTokens& tokens, std::vector<Token>& split, std::vector<std::size_t>& glued) {
  const std::vector<Token>& t = tokens.tokens;
  // "每个2037 42 47每个50": numbers after a blank that an each-word closes, right after a shared
  // amount: a run of their own, whose first number the OCR may have run into the amount.
  const auto run_closes_after = [&](std::size_t k) {
    if (t[k - 1].kind != TokenKind::Each || !t[k + 1].blank_before) return false;
    std::size_t i = k + 1;
    while (i < t.size() && t[i].kind == TokenKind::Number && !t[i].grouped && !t[i].fraction && tokens.text_of(t[i]).size() <= 2) {
      ++i;
      if (is_mark(t, i, ",\x01/.")) ++i;
    }
    return i > k + 1 && i < t.size() && t[i].kind == TokenKind::Each;
  };
  const auto cut_at = [&](std::size_t k) -> std::size_t {
    const Token& token = t[k];
    if (k == 0 || k + 1 >= t.size() || token.kind != TokenKind::Number || token.grouped || token.fraction ||
        token.malformed || token.lookalikes > 0 || token.signed_number) {
      return 0;
    }
    const bool run_after = run_closes_after(k);
    if (t[k + 1].blank_before && !run_after) return 0;
    const Token& before = t[k - 1];
    // "39 5019/33/36各50": the amount of a number and a blank ("39 50") ran into a run.
    const bool bare_amount = token.blank_before && before.kind == TokenKind::Number && tokens.text_of(before).size() <= 2 &&
                             (k < 2 || t[k - 2].kind != TokenKind::Number);
    // "38号 20005号 200": the amount after 号 and a blank ran into the next number too.
    if (token.blank_before && !bare_amount && before.kind != TokenKind::Hao) return 0;
    const bool word_after_hao = before.kind == TokenKind::Word && k >= 2 && t[k - 2].kind == TokenKind::Hao;  // "43号买5020号10"
    const bool amount_mark = bare_amount || before.kind == TokenKind::Each || before.kind == TokenKind::Sign ||
                             before.kind == TokenKind::Hao || before.kind == TokenKind::Currency ||
                             before.kind == TokenKind::Xiao || word_after_hao ||
                             (before.kind == TokenKind::Punct && std::string_view("=/-:").find(before.mark) != std::string_view::npos);
    const Token& after = t[k + 1];
    const bool continues = k + 2 < t.size() && (t[k + 2].kind == TokenKind::Number || t[k + 2].kind == TokenKind::Currency);
    const bool number_mark =
        after.kind == TokenKind::Hao || after.kind == TokenKind::Range ||
        (after.kind == TokenKind::Punct &&
         (after.mark == '~' || (std::string_view("=/,\x01").find(after.mark) != std::string_view::npos && continues)));
    const std::string_view digits = tokens.text_of(token);
    // … a run after a blank is cut off an amount only where the amount is none a writer stakes
    // ("各2037"): "各120 04 05各30" is 120.
    const bool odd_amount = (digits.back() - '0') % 5 != 0;
    if (!(amount_mark && number_mark) && !(run_after && odd_amount)) return 0;
    // Two digits are cut only when they are no number themselves: "每个51至6" is 5 and 1.
    if (digits.size() < 2 || (digits.size() == 2 && (digits[0] - '0') * 10 + (digits[1] - '0') <= 49)) return 0;
    for (const std::size_t tail : {std::size_t{2}, std::size_t{1}}) {
      const std::string_view last = digits.substr(digits.size() - tail);
      const int number = tail == 2 ? (last[0] - '0') * 10 + (last[1] - '0') : last[0] - '0';
      if (number < 1 || number > 49 || (tail == 2 && last[0] == '0' && digits.size() < 4)) continue;
      const std::string_view head = digits.substr(0, digits.size() - tail);
      if (head.find_first_not_of('0') == std::string_view::npos) continue;
      return digits.size() - tail;
    }
    return 0;
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::size_t cut = cut_at(k);
    if (cut == 0) {
      // "14号1.5万37到40各300": a number right after 万 that a number's mark follows is the next
      // bet's, not "1万5" spoken short.
      if (k > 0 && t[k - 1].kind == TokenKind::Multiplier && t[k].kind == TokenKind::Number && !t[k].blank_before &&
          k + 1 < t.size() && !t[k + 1].blank_before &&
          (t[k + 1].kind == TokenKind::Hao || t[k + 1].kind == TokenKind::Range || (t[k + 1].kind == TokenKind::Punct && t[k + 1].mark == '~'))) {
        glued.push_back(split.empty() ? k : split.size());
      }
      if (!split.empty()) split.push_back(t[k]);
      continue;
    }
    if (split.empty()) split.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(k));
    Token head = t[k];
    Token tail = t[k];
    head.end = tail.begin = head.begin + static_cast<std::uint32_t>(cut);
    // The text as received holds the digits one byte each, or full width three bytes each.
    const std::uint32_t source = t[k].source_end - t[k].source_begin;
    const std::uint32_t chars = t[k].end - t[k].begin;
    const std::uint32_t width = source == chars ? 1 : source == 3 * chars ? 3 : 0;
    head.source_end = tail.source_begin = width != 0 ? head.source_begin + width * static_cast<std::uint32_t>(cut) : t[k].source_end;
    tail.blank_before = false;
    split.push_back(head);
    glued.push_back(split.size());
    split.push_back(tail);
  }
  return split.empty() ? t : split;
}

// What a line is to the merging: numbers 1 to 49 alone (a run goes on), the line that closes a
// run (numbers, if any, then the each-word), a time of day alone, or any other line.
ShapedLine shape_of(const SlipTokens& tokens) {
  const std::vector<Token>& t = tokens.tokens;
  if (t.empty()) return {LineShape::Empty, 0};
  const auto plain_digits = [&](std::size_t i, std::size_t min, std::size_t max) {
    const Token& token = t[i];
    const std::string_view text = tokens.text_of(token);
    return token.kind == TokenKind::Number && !token.malformed && !token.grouped && !token.fraction &&
           !token.signed_number && token.lookalikes == 0 && text.size() >= min && text.size() <= max;
  };
  if (t.size() == 3 && plain_digits(0, 1, 2) && is_mark(t, 1, ":") && plain_digits(2, 2, 2) && !t[1].blank_before &&
      !t[2].blank_before) {
    return {LineShape::Timestamp, 0};
  }
  {
    const std::size_t number = is_kind(t, 0, TokenKind::Currency) ? 1 : 0;
    const std::size_t end = is_kind(t, number + 1, TokenKind::Unit) ? number + 2 : number + 1;
    if (is_kind(t, number, TokenKind::Number) && end == t.size() && end > 1 && !t[number].signed_number &&
        !t[number].malformed) {
      return {LineShape::Amount, 0};
    }
  }
  ShapedLine shaped{LineShape::Numbers, 0};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == TokenKind::Each) {
      // The closing line holds the amount too.
      const std::size_t amount = is_kind(t, i + 1, TokenKind::Currency) ? i + 2 : i + 1;
      if (!is_kind(t, amount, TokenKind::Number)) return {LineShape::Other, 0};
      shaped.shape = shape_of_part(run_part_of(Form::NumberRun));
      return shaped;
    }
    if (plain_digits(i, 1, 2)) {
      const std::string_view digits = tokens.text_of(t[i]);
      const int value = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
      if (value < 1 || value > 49) return {LineShape::Other, 0};
      // "33号 15": a number after a number marked with 号, itself unmarked, is its amount.
      if (i > 0 && t[i - 1].kind == TokenKind::Hao && !is_kind(t, i + 1, TokenKind::Hao) &&
          !is_kind(t, i + 1, TokenKind::Each) && !is_kind(t, i + 1, TokenKind::Range) && !is_mark(t, i + 1, RUN_MARKS)) {
        return {LineShape::Other, 0};
      }
      if (++shaped.numbers == 2) shaped.second_zero = digits.size() == 2 && digits[0] == '0';
      continue;
    }
    if (!(shaped.numbers == 1 && is_mark(t, i, "/-") && !t[i].blank_before)) shaped.bare = false;
    const bool between = (i > 0 || is_mark(t, i, "-./\x01")) &&
                         (t[i].kind == TokenKind::Hao || t[i].kind == TokenKind::Range || is_mark(t, i, RUN_MARKS));
    if (!between) return {LineShape::Other, 0};
  }
  if (shaped.numbers == 0) return {LineShape::Other, 0};
  shaped.shape = shape_of_part(run_part_of(Form::NumberList));
  return shaped;
}

std::string_view first_separator(std::string_view line) {
  const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  std::size_t i = 0;
  while (i < line.size() && !digit(i)) ++i;
  while (digit(i)) ++i;
  const std::size_t begin = i;
  while (i < line.size() && !digit(i)) ++i;
  if (i == line.size()) return {};
  return line.substr(begin, i - begin);
}


std::vector<SlipExamples> slip_run_examples() {
  return {SlipExamples{"runs", "a run broken over lines", RUN_EXAMPLES},
          SlipExamples{"runs", "a number alone, its amount on the next line", AMOUNT_BELOW_EXAMPLES},
          SlipExamples{"runs", "an amount run into the next number", JOIN_EXAMPLES}};
}

}  // namespace kestrova::ocr
