#include "infra/ocr/slip_changes.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "infra/ocr/parser.hpp"
#include "infra/ocr/slip_words.hpp"

namespace kestrova::ocr {
namespace {

// The parts a change form is made of, in its order.
enum class Part : std::uint8_t {
  Cancel,  // 取消 作废 撤销 撤单 打错 发错 不要, once or more
  Amend,   // 改成 改为 换成
  Adjust,  // 加 再加 减
  Number,  // a bet's number, 1 to 49, with or without 号
  Numbers, // two numbers or more, all with 号 or all without
  Several, // … three or more without 号
  Each,    // 各 每 …: each number before it takes the amount
  To,      // the number a bet moves to, with or without 号
  ToMarked,  // … with 号
  Swap,    // 换 between two numbers
  Sign,    // a sign
  Bet,     // a number or a sign
  Amount,  // an amount above zero with its unit, and nothing after it
  All,     // 全部 全 都: every bet
  Redo,    // 重下: placed anew below
  BackRef, // 刚才的: the bet written just before
  Figure,  // a number with 号, or a figure that is the bet's amount (or its number)
};

struct ChangeForm {
  std::string_view name;
  std::span<const Part> parts;
  Change::Kind does;
  std::span<const SlipExample> examples;
};

using enum Part;
constexpr Part CANCEL_THEN_BET[] = {Cancel, Bet};
constexpr Part CANCEL_ALONE[] = {Cancel};
constexpr Part BET_THEN_CANCEL[] = {Bet, Cancel};
constexpr Part NUMBERS_THEN_CANCEL[] = {Several, Cancel};
constexpr Part CANCEL_THEN_NUMBERS[] = {Cancel, Several};
constexpr Part SIGN_FOR_SIGN[] = {Sign, Amend, Sign};
constexpr Part NEW_AMOUNT[] = {Bet, Amend, Amount};
constexpr Part NEW_AMOUNT_ALONE[] = {Amend, Amount};
constexpr Part NEW_AMOUNT_OF_EACH[] = {Numbers, Amend, Each, Amount};
constexpr Part EACH_NEW_AMOUNT[] = {Numbers, Each, Amend, Amount};
constexpr Part MOVED[] = {Number, Amend, ToMarked};
constexpr Part SWAPPED[] = {Number, Swap, To};
constexpr Part MORE_OR_LESS[] = {Number, Adjust, Amount};
constexpr Part ALL_CANCELLED[] = {All, Cancel};
constexpr Part CANCEL_ALL[] = {Cancel, All};
constexpr Part CANCEL_AND_REDO[] = {Cancel, Redo};
constexpr Part NEW_AMOUNT_OF_THE_LAST[] = {BackRef, Figure, Amend, Amount};

// What a copy with each form gives ("07@20.00": 7 at 20.00; "?" after an amount: marked; a sign
// stands for its numbers; empty: no bet).
constexpr SlipExample CANCEL_THEN_BET_EXAMPLES[] = {{"07号 20\n取消07号", ""}, {"鸡20\n取消鸡", ""}};
constexpr SlipExample CANCEL_ALONE_EXAMPLES[] = {{"小王 18:20\n12号 50\n小王 18:21\n撤单", "12@50.00?"},
                                                {"小王 18:20\n12号 50\n小王 18:21\n发错了撤单", "12@50.00?"},
                                                {"小王 18:20\n25号 80元\n小王 18:22\n回复 小王：25号 80元\n取消", ""}};
constexpr SlipExample BET_THEN_CANCEL_EXAMPLES[] = {{"07号 20\n08号 30\n07号取消", "8@30.00"},
                                                    {"07号 20\n07号不要了", ""},
                                                    {"鸡20\n马10\n鸡取消", "马@10.00"}};
constexpr SlipExample NUMBERS_THEN_CANCEL_EXAMPLES[] = {{"12号 20\n13号 20\n14号 20\n12号 13号不要了", "14@20.00"},
                                                        {"01 02 03各20\n01号、03号取消", "2@20.00"}};
constexpr SlipExample CANCEL_THEN_NUMBERS_EXAMPLES[] = {{"12号 20\n13号 20\n14号 20\n取消 12 13 14", ""}};
constexpr SlipExample SIGN_FOR_SIGN_EXAMPLES[] = {{"鸡20\n鸡改成狗", "狗@20.00"}, {"鸡20\n鸡换成狗", "狗@20.00"}};
constexpr SlipExample NEW_AMOUNT_EXAMPLES[] = {{"44号 50\n44改为60", "44@60.00"}, {"44号 50\n44号改成60元", "44@60.00"},
                                              {"40号 50元\n40号改为12.5", "40@12.50"}, {"14号 20\n14号改50", "14@50.00"},
                                              {"12号 50\n不好意思，12号改成30", "12@30.00"},
                                              {"39号 50\n39换成49", "39@49.00?"}, {"39号 50\n39换成60", "39@60.00"},
                                              {"兔30\n兔改成50", "兔@50.00"}, {"兔30\n兔改成12", "兔@12.00"}};
constexpr SlipExample NEW_AMOUNT_ALONE_EXAMPLES[] = {{"小王 18:20\n12号 50\n小王 18:21\n改成80元", "12@50.00?"},
                                                    {"小王 18:20\n25号 80元\n小王 18:22\n> 25号 80元\n改成100元", "25@100.00"}};
constexpr SlipExample NEW_AMOUNT_OF_EACH_EXAMPLES[] = {{"7 8各20\n7 8改成各40", "7@40.00 8@40.00"},
                                                      {"05号 06号 07号各10\n05 07改为各20", "5@20.00 6@10.00 7@20.00"}};
constexpr SlipExample EACH_NEW_AMOUNT_EXAMPLES[] = {{"7 8各20\n7 8各改成40", "7@40.00 8@40.00"}};
constexpr SlipExample MOVED_EXAMPLES[] = {{"16号 20\n16号换成26号", "26@20.00"}, {"16号 20\n16改为26号", "26@20.00"},
                                         {"16号 20\n16号改成26", "16@26.00"}};
constexpr SlipExample SWAPPED_EXAMPLES[] = {{"16号 20\n16换26", "26@20.00"}, {"16号 20\n16号换26号", "26@20.00"}};
constexpr SlipExample MORE_OR_LESS_EXAMPLES[] = {{"31号 50\n31号加20", "31@70.00"}, {"31号 50\n31号减20", "31@30.00"},
                                                {"31号 10\n31号减20", "31@10.00?"}, {"48号 100\n48号少50", "48@50.00"}};
constexpr SlipExample ALL_CANCELLED_EXAMPLES[] = {{"12号 50\n13号 20\n全部取消", ""},
                                                 {"老周 18:19\n08号 10\n小王 18:20\n12号 50\n小王 18:21\n都取消", "8@10.00"}};
constexpr SlipExample CANCEL_ALL_EXAMPLES[] = {{"12号 50\n13号 20\n取消全部", ""}};
constexpr SlipExample CANCEL_AND_REDO_EXAMPLES[] = {{"小王 18:20\n12号 50\n小王 18:21\n作废重下\n15号 30", "15@30.00"}};
constexpr SlipExample NEW_AMOUNT_OF_THE_LAST_EXAMPLES[] = {{"12号 30\n刚才的30改成50", "12@50.00"},
                                                          {"30号 10\n12号 30\n刚才的30改成50", "30@10.00? 12@50.00?"},
                                                          {"12号 30\n刚才的12号改成50", "12@50.00"}};

// The change forms, tried in this order; a line is a change when its tokens, particles and
// marks aside, are wholly one of them.
constexpr std::array CHANGE_FORMS = {
    ChangeForm{"a cancel, then the bet it names", CANCEL_THEN_BET, Change::Kind::Cancel, CANCEL_THEN_BET_EXAMPLES},
    ChangeForm{"a cancel that names no bet", CANCEL_ALONE, Change::Kind::Cancel, CANCEL_ALONE_EXAMPLES},
    ChangeForm{"a bet, then its cancel", BET_THEN_CANCEL, Change::Kind::Cancel, BET_THEN_CANCEL_EXAMPLES},
    ChangeForm{"several numbers, then their cancel", NUMBERS_THEN_CANCEL, Change::Kind::Cancel, NUMBERS_THEN_CANCEL_EXAMPLES},
    ChangeForm{"a cancel, then several numbers", CANCEL_THEN_NUMBERS, Change::Kind::Cancel, CANCEL_THEN_NUMBERS_EXAMPLES},
    ChangeForm{"a sign for another", SIGN_FOR_SIGN, Change::Kind::Sign, SIGN_FOR_SIGN_EXAMPLES},
    ChangeForm{"a new amount of a number or a sign", NEW_AMOUNT, Change::Kind::Amount, NEW_AMOUNT_EXAMPLES},
    ChangeForm{"a new amount that names no bet", NEW_AMOUNT_ALONE, Change::Kind::Amount, NEW_AMOUNT_ALONE_EXAMPLES},
    ChangeForm{"a new amount of each of several numbers", NEW_AMOUNT_OF_EACH, Change::Kind::Amount,
               NEW_AMOUNT_OF_EACH_EXAMPLES},
    ChangeForm{"… the each-word before the change", EACH_NEW_AMOUNT, Change::Kind::Amount, EACH_NEW_AMOUNT_EXAMPLES},
    ChangeForm{"a number moved to another", MOVED, Change::Kind::Move, MOVED_EXAMPLES},
    ChangeForm{"a number swapped for another", SWAPPED, Change::Kind::Move, SWAPPED_EXAMPLES},
    ChangeForm{"more or less on a number", MORE_OR_LESS, Change::Kind::Adjust, MORE_OR_LESS_EXAMPLES},
    ChangeForm{"every bet cancelled", ALL_CANCELLED, Change::Kind::Cancel, ALL_CANCELLED_EXAMPLES},
    ChangeForm{"a cancel of every bet", CANCEL_ALL, Change::Kind::Cancel, CANCEL_ALL_EXAMPLES},
    ChangeForm{"struck and placed anew", CANCEL_AND_REDO, Change::Kind::Cancel, CANCEL_AND_REDO_EXAMPLES},
    ChangeForm{"a new amount of the bet just before", NEW_AMOUNT_OF_THE_LAST, Change::Kind::Amount,
               NEW_AMOUNT_OF_THE_LAST_EXAMPLES},
};

}  // namespace

Change change_of(const SlipTokens& tokens) {
  // Every change form holds a cancel, a change of an amount or one to another bet: most lines none.
  if (std::none_of(tokens.tokens.begin(), tokens.tokens.end(), [&](const Token& token) {
        return token.kind == TokenKind::Cancel || token.kind == TokenKind::Amend || token.kind == TokenKind::Adjust ||
               (token.kind == TokenKind::Word && is_word(tokens.text_of(token), WordUse::Swap));
      })) {
    return {};
  }
  std::vector<const Token*> t;
  std::vector<WordUse> uses;  // per token of `t`: the use of a word of a change, else Token
  const std::vector<Token>& all = tokens.tokens;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Token& token = all[k];
    if (token.kind == TokenKind::Punct) continue;
    WordUse use = WordUse::Token;
    if (token.kind == TokenKind::Word) {
      const std::string_view word = tokens.text_of(token);
      // "这个", "那个", "这注": 个 and 注 are words of their own to the tokens.
      if ((word == "这" || word == "那") && k + 1 < all.size() &&
          (all[k + 1].kind == TokenKind::SignUnit || all[k + 1].kind == TokenKind::Zhu)) {
        ++k;
        continue;
      }
      for (const WordUse of : {WordUse::All, WordUse::Redo, WordUse::BackRef, WordUse::Swap}) {
        if (is_word(word, of)) use = of;
      }
      if (use == WordUse::Token) {
        if (static_cast<unsigned char>(word[0]) >= 0xF0 || known_words(word)) continue;  // emoji, particles, fillers
        return {};  // a word the reader does not know
      }
    }
    t.push_back(&token);
    uses.push_back(use);
  }
  const auto kind = [&](std::size_t i, TokenKind k) { return i < t.size() && t[i]->kind == k && uses[i] == WordUse::Token; };
  const auto word = [&](std::size_t i, WordUse use) { return i < t.size() && uses[i] == use; };
  const auto number = [&](std::size_t i) -> std::uint8_t {
    if (!kind(i, TokenKind::Number)) return 0;
    const Token& token = *t[i];
    if (token.grouped || token.fraction || token.malformed || token.lookalikes > 0 || token.signed_number) return 0;
    const std::string_view digits = tokens.text_of(token);
    if (digits.size() > 2) return 0;
    const int value = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
    return value >= 1 && value <= 49 ? static_cast<std::uint8_t>(value) : 0;
  };
  const auto sign = [&](std::size_t i) -> std::optional<zodiac::Zodiac> {
    if (!kind(i, TokenKind::Sign)) return std::nullopt;
    return zodiac::zodiac_from_char(tokens.text_of(*t[i]));
  };
  // An amount with its unit, and nothing after it.
  const auto amount_at = [&](std::size_t i) -> std::optional<money::Amount> {
    if (!kind(i, TokenKind::Number)) return std::nullopt;
    const Token& token = *t[i];
    if (token.malformed || token.lookalikes > 0 || token.signed_number) return std::nullopt;
    std::size_t end = i + 1;
    if (kind(end, TokenKind::Unit)) ++end;
    if (end != t.size()) return std::nullopt;
    std::string digits(tokens.text_of(token));
    std::erase(digits, ',');
    const auto amount = read_bet_amount(digits);
    if (!amount || amount->cents() <= 0) return std::nullopt;
    return amount;
  };
  // The tokens from `i` on as the form's parts, filling `change`; whether they are wholly it.
  const auto matches = [&](const ChangeForm& form, Change& change) {
    std::size_t i = 0;
    bool swap = false;          // 换成, not 改成
    bool bare_number = false;   // the bet's number without 号
    bool bare_amount = false;   // the amount without a unit, a figure a number can be
    for (const Part part : form.parts) {
      switch (part) {
        case Cancel:
        case Amend:
        case Adjust: {
          const TokenKind wanted = part == Cancel ? TokenKind::Cancel : part == Amend ? TokenKind::Amend : TokenKind::Adjust;
          if (!kind(i, wanted)) return false;
          if (part == Adjust) change.minus = t[i]->mark == '-';
          swap = part == Amend && t[i]->mark == SWAP_MARK;
          ++i;
          // A cancel said twice ("撤单 撤单", "发错了撤单") is one.
          while (part == Cancel && kind(i, TokenKind::Cancel)) ++i;
          break;
        }
        case Number:
        case Sign:
        case Bet: {
          const std::uint8_t n = part == Sign ? 0 : number(i);
          const auto s = part == Number || n != 0 ? std::nullopt : sign(i);
          if (n == 0 && !s) return false;
          if (n != 0) {
            change.number = n;
            bare_number = !kind(++i, TokenKind::Hao);
            if (!bare_number) ++i;
          } else {
            (change.sign ? change.to : change.sign) = s;
            ++i;
          }
          break;
        }
        case Numbers:
        case Several: {
          // All with 号 or all without: a figure right after "12号" is its amount ("12号30"). Two
          // bare figures without an each-word are a bet and its amount as much as two numbers
          // ("12 13不要了").
          const bool marked = number(i) != 0 && kind(i + 1, TokenKind::Hao);
          while (const std::uint8_t n = number(i)) {
            if (kind(i + 1, TokenKind::Hao) != marked) return false;
            change.numbers.push_back(n);
            i += marked ? 2 : 1;
          }
          if (change.numbers.size() < (marked || part == Numbers ? 2U : 3U)) return false;
          break;
        }
        case Each:
          if (!kind(i, TokenKind::Each)) return false;
          ++i;
          break;
        case To:
        case ToMarked: {
          change.to_number = number(i);
          if (change.to_number == 0) return false;
          if (kind(++i, TokenKind::Hao)) {
            ++i;
          } else if (part == ToMarked) {
            return false;
          }
          break;
        }
        case Swap:
          if (!word(i, WordUse::Swap)) return false;
          ++i;
          break;
        case Amount: {
          const auto found = amount_at(i);
          if (!found) return false;
          change.amount = *found;
          bare_amount = i + 1 == t.size() && number(i) != 0;
          i = t.size();
          break;
        }
        case All:
        case Redo:
        case BackRef:
          if (!word(i, part == All ? WordUse::All : part == Redo ? WordUse::Redo : WordUse::BackRef)) return false;
          change.all = change.all || part != BackRef;
          ++i;
          break;
        case Figure: {
          if (!kind(i, TokenKind::Number)) return false;
          change.number = number(i);
          if (kind(i + 1, TokenKind::Hao)) {
            if (change.number == 0) return false;
            i += 2;
            break;
          }
          std::string digits(tokens.text_of(*t[i]));
          const auto amount = t[i]->malformed || t[i]->signed_number ? std::nullopt : read_bet_amount(digits);
          if (!amount || amount->cents() <= 0) return false;
          change.was = *amount;
          ++i;
          break;
        }
      }
    }
    change.either = form.does == Change::Kind::Amount && swap && bare_number && bare_amount;
    return i == t.size();
  };
  for (const ChangeForm& form : CHANGE_FORMS) {
    Change change;
    if (!matches(form, change)) continue;
    change.kind = form.does;
    return change;
  }
  return {};
}

std::vector<SlipExamples> slip_change_examples() {
  std::vector<SlipExamples> rows;
  for (const ChangeForm& form : CHANGE_FORMS) rows.push_back(SlipExamples{"changes", form.name, form.examples});
  return rows;
}

}  // namespace kestrova::ocr
