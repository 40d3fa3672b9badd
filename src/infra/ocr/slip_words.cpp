#include "infra/ocr/slip_words.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"

namespace kestrova::ocr {
namespace {

using enum WordUse;
using K = TokenKind;

// Every word of a slip the reader knows. Where one word begins another the longer comes first.
constexpr std::array SLIP_WORDS = {
    // Bets this ledger does not keep: the segment that holds one gives none.
    SlipWord{"平特", Token, K::Unkept}, SlipWord{"平码", Token, K::Unkept}, SlipWord{"尾数", Token, K::Unkept},
    SlipWord{"头数", Token, K::Unkept}, SlipWord{"二中二", Token, K::Unkept}, SlipWord{"三中三", Token, K::Unkept},
    SlipWord{"三中二", Token, K::Unkept}, SlipWord{"尾", AfterDigits, K::Unkept}, SlipWord{"头", AfterDigits, K::Unkept},
    // Sign words: 特 or 特码 before a sign, 肖 after it.
    SlipWord{"特码", Token, K::Special}, SlipWord{"特", Token, K::Special}, SlipWord{"肖", Token, K::Xiao},
    // Each-words: every number or sign before one takes the amount after it.
    SlipWord{"各买", Token, K::Each}, SlipWord{"各号", Token, K::Each}, SlipWord{"每个", Token, K::Each},
    SlipWord{"每注", Token, K::Each}, SlipWord{"各", Token, K::Each}, SlipWord{"每", Token, K::Each},
    SlipWord{"号", Token, K::Hao}, SlipWord{"注", Token, K::Zhu},
    // Totals.
    SlipWord{"共计", Token, K::Total}, SlipWord{"合计", Token, K::Total}, SlipWord{"总计", Token, K::Total},
    SlipWord{"小计", Token, K::Total}, SlipWord{"共", Token, K::Total},
    // Cancels, changes of an amount, changes to another bet.
    SlipWord{"取消", Token, K::Cancel}, SlipWord{"作废", Token, K::Cancel}, SlipWord{"撤销", Token, K::Cancel},
    SlipWord{"撤单", Token, K::Cancel}, SlipWord{"打错", Token, K::Cancel}, SlipWord{"不要", Token, K::Cancel},
    SlipWord{"改成", Token, K::Amend}, SlipWord{"改为", Token, K::Amend}, SlipWord{"换成", Token, K::Amend},
    SlipWord{"再加", Token, K::Adjust, '+'}, SlipWord{"加", Token, K::Adjust, '+'}, SlipWord{"减", Token, K::Adjust, '-'},
    // Ranges, clock and calendar words.
    SlipWord{"到", Token, K::Range}, SlipWord{"至", Token, K::Range}, SlipWord{"点", Token, K::Clock},
    SlipWord{"时", Token, K::Clock}, SlipWord{"分", Token, K::Clock}, SlipWord{"秒", Token, K::Clock},
    SlipWord{"年", Token, K::Calendar}, SlipWord{"月", Token, K::Calendar}, SlipWord{"日", Token, K::Calendar},
    // Units: of any amount, of a sign bet's, and the multipliers.
    SlipWord{"元", Token, K::Unit}, SlipWord{"块", Token, K::Unit}, SlipWord{"米", Token, K::Unit},
    SlipWord{"个", Token, K::SignUnit}, SlipWord{"蚊", Token, K::SignUnit}, SlipWord{"万", Token, K::Multiplier, 'w'},
    SlipWord{"千", AfterDigits, K::Multiplier, 'k'}, SlipWord{"百", AfterDigits, K::Multiplier, 'h'},
    // Words that change nothing on a line that changes a bet.
    SlipWord{"了", Particle}, SlipWord{"吧", Particle}, SlipWord{"啊", Particle}, SlipWord{"呀", Particle},
    SlipWord{"哦", Particle}, SlipWord{"一下", Particle}, SlipWord{"再", Particle},
    // Labels: what follows them is no writer's name.
    SlipWord{"日期", Label}, SlipWord{"时间", Label}, SlipWord{"电话", Label}, SlipWord{"手机", Label},
    SlipWord{"单号", Label}, SlipWord{"订单号", Label}, SlipWord{"流水号", Label}, SlipWord{"合计", Label},
    SlipWord{"共计", Label}, SlipWord{"总计", Label}, SlipWord{"小计", Label}, SlipWord{"备注", Label},
    SlipWord{"地址", Label}, SlipWord{"微信", Label}, SlipWord{"期号", Label}, SlipWord{"金额", Label},
    SlipWord{"日期", DateLabel},
    // The part of a day before a time, and the days of a week.
    SlipWord{"上午", ClockWord}, SlipWord{"下午", ClockWord}, SlipWord{"中午", ClockWord}, SlipWord{"晚上", ClockWord},
    SlipWord{"凌晨", ClockWord}, SlipWord{"早上", ClockWord},
    SlipWord{"周一", Weekday}, SlipWord{"周二", Weekday}, SlipWord{"周三", Weekday}, SlipWord{"周四", Weekday},
    SlipWord{"周五", Weekday}, SlipWord{"周六", Weekday}, SlipWord{"周日", Weekday}, SlipWord{"周天", Weekday},
    SlipWord{"星期一", Weekday}, SlipWord{"星期二", Weekday}, SlipWord{"星期三", Weekday}, SlipWord{"星期四", Weekday},
    SlipWord{"星期五", Weekday}, SlipWord{"星期六", Weekday}, SlipWord{"星期日", Weekday}, SlipWord{"星期天", Weekday},
    SlipWord{"礼拜一", Weekday}, SlipWord{"礼拜二", Weekday}, SlipWord{"礼拜三", Weekday}, SlipWord{"礼拜四", Weekday},
    SlipWord{"礼拜五", Weekday}, SlipWord{"礼拜六", Weekday}, SlipWord{"礼拜日", Weekday}, SlipWord{"礼拜天", Weekday},
    // Words that begin a quote.
    SlipWord{"回复", QuoteWord}, SlipWord{"引用", QuoteWord},
};

// What a line holding each use of a word gives ("1 2@10.00": 1 and 2 at 10.00; a sign stands
// for its numbers; empty: no bet).
constexpr SlipExample TOKEN_EXAMPLES[] = {{"01 02各10", "1 2@10.00"}, {"12号50元", "12@50.00"}, {"12 50 作废", ""},
                                          {"共 6 注 60 元", ""},      {"特马10", "马@10.00"},  {"12 1万", "12@10000.00"}};
constexpr SlipExample AFTER_DIGITS_EXAMPLES[] = {{"12号3千", "12@3000.00"}, {"3尾 各20", ""}, {"千千 12 50", "12@50.00"}};
constexpr SlipExample PARTICLE_EXAMPLES[] = {{"07号 20\n07号不要了", ""}, {"31号 50\n31号再加20", "31@70.00"}};
constexpr SlipExample LABEL_EXAMPLES[] = {{"合计：60元", ""}, {"电话：12 50", "12@50.00"}};
constexpr SlipExample CLOCK_WORD_EXAMPLES[] = {{"下午3:30", ""}, {"晚上８：３０", ""}};
constexpr SlipExample WEEKDAY_EXAMPLES[] = {{"周五 11-20", ""}, {"11.20 周五", ""}};
constexpr SlipExample DATE_LABEL_EXAMPLES[] = {{"日期 3/14", ""}};
constexpr SlipExample QUOTE_WORD_EXAMPLES[] = {{"小王 18:20\n25号 80元\n老板 18:21\n回复 小王：25号 80元", "25@80.00"}};

constexpr std::string_view name_of(WordUse use) {
  switch (use) {
    case Token: return "a token wherever it stands";
    case AfterDigits: return "a token right after digits";
    case Particle: return "a particle";
    case Label: return "a label";
    case ClockWord: return "the part of a day";
    case Weekday: return "a day of the week";
    case DateLabel: return "a date's label";
    case QuoteWord: return "a quote's word";
  }
  return "";
}

constexpr std::span<const SlipExample> examples_of(WordUse use) {
  switch (use) {
    case Token: return TOKEN_EXAMPLES;
    case AfterDigits: return AFTER_DIGITS_EXAMPLES;
    case Particle: return PARTICLE_EXAMPLES;
    case Label: return LABEL_EXAMPLES;
    case ClockWord: return CLOCK_WORD_EXAMPLES;
    case Weekday: return WEEKDAY_EXAMPLES;
    case DateLabel: return DATE_LABEL_EXAMPLES;
    case QuoteWord: return QUOTE_WORD_EXAMPLES;
  }
  return {};
}

constexpr WordUse ALL_USES[] = {Token, AfterDigits, Particle, Label, ClockWord, Weekday, DateLabel, QuoteWord};

// The token words by their first character, longest first within each: a line is cut into
// tokens at every character, and most of its characters begin no word.
class TokenWords {
 public:
  TokenWords() {
    for (const SlipWord& word : SLIP_WORDS) {
      if (word.use != Token && word.use != AfterDigits) continue;
      const auto first = text::decode_utf8_at(word.text, 0);
      if (first) m_words.push_back(Entry{first->code_point, &word});
    }
    // Stable: the table's order (the longer word first) holds within a character.
    std::stable_sort(m_words.begin(), m_words.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }

  const SlipWord* at(std::string_view text, std::size_t pos, bool after_digits) const {
    const auto decoded = text::decode_utf8_at(text, pos);
    if (!decoded) return nullptr;
    auto it = std::lower_bound(m_words.begin(), m_words.end(), decoded->code_point,
                               [](const Entry& e, char32_t c) { return e.first < c; });
    const std::string_view rest = text.substr(pos);
    for (; it != m_words.end() && it->first == decoded->code_point; ++it) {
      if (it->word->use == AfterDigits && !after_digits) continue;
      if (rest.starts_with(it->word->text)) return it->word;
    }
    return nullptr;
  }

 private:
  struct Entry {
    char32_t first;
    const SlipWord* word;
  };
  std::vector<Entry> m_words;
};

// Words cut first: a token word wherever it stands is found before one after digits.
static_assert([] {
  for (std::size_t a = 0; a < SLIP_WORDS.size(); ++a) {
    for (std::size_t b = a + 1; b < SLIP_WORDS.size(); ++b) {
      const bool tokens = SLIP_WORDS[a].use <= AfterDigits && SLIP_WORDS[b].use <= AfterDigits;
      // A word that begins a longer one stands after it.
      if (tokens && SLIP_WORDS[b].text.size() > SLIP_WORDS[a].text.size() &&
          SLIP_WORDS[b].text.starts_with(SLIP_WORDS[a].text)) {
        return false;
      }
    }
  }
  return true;
}());

}  // namespace

const SlipWord* token_word_at(std::string_view text, std::size_t pos, bool after_digits) {
  static const TokenWords words;
  return words.at(text, pos, after_digits);
}

bool is_word(std::string_view text, WordUse use) {
  return std::any_of(SLIP_WORDS.begin(), SLIP_WORDS.end(),
                     [&](const SlipWord& word) { return word.use == use && word.text == text; });
}

bool ends_with_word(std::string_view text, WordUse use) {
  return std::any_of(SLIP_WORDS.begin(), SLIP_WORDS.end(),
                     [&](const SlipWord& word) { return word.use == use && text.ends_with(word.text); });
}

std::size_t word_prefix(std::string_view text, WordUse use) {
  for (const SlipWord& word : SLIP_WORDS) {
    if (word.use == use && text.starts_with(word.text)) return word.text.size();
  }
  return 0;
}

std::vector<SlipExamples> slip_word_examples() {
  std::vector<SlipExamples> rows;
  for (const WordUse use : ALL_USES) rows.push_back(SlipExamples{"words", name_of(use), examples_of(use)});
  return rows;
}

}  // namespace kestrova::ocr
