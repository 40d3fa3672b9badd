#include "infra/ocr/slip_words.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <utility>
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
    SlipWord{"三中二", Token, K::Unkept}, SlipWord{"尾", AfterDigits, K::Unkept, OF_DIGITS_MARK},
    SlipWord{"头", AfterDigits, K::Unkept, OF_DIGITS_MARK},
    // … and those that are bets only as a whole word: big and small, odd and even.
    SlipWord{"大单", UnkeptWord}, SlipWord{"大双", UnkeptWord}, SlipWord{"小单", UnkeptWord}, SlipWord{"小双", UnkeptWord},
    SlipWord{"大", UnkeptWord}, SlipWord{"小", UnkeptWord}, SlipWord{"单", UnkeptWord}, SlipWord{"双", UnkeptWord},
    // Sign words: 特 or 特码 before a sign, 肖 after it.
    SlipWord{"特码", Token, K::Special}, SlipWord{"特", Token, K::Special}, SlipWord{"肖", Token, K::Xiao},
    // Words that hold the letters of a token word, cut out whole: no each-word in "各位" or "每人",
    // no range in "收到", no number's 号 in "号码" or "单号", no sign bet's unit in "5个人"; but
    // right after digits 号码 is the number's 号 ("12号码 50").
    SlipWord{"号码", AfterDigits, K::Hao}, SlipWord{"各位", Token, K::Word}, SlipWord{"收到", Token, K::Word}, SlipWord{"每人", Token, K::Word},
    SlipWord{"每天", Token, K::Word}, SlipWord{"每次", Token, K::Word}, SlipWord{"个人", Token, K::Word},
    SlipWord{"号码", Token, K::Word}, SlipWord{"单号", Token, K::Word}, SlipWord{"订单号", Token, K::Word},
    SlipWord{"流水号", Token, K::Word}, SlipWord{"账单号", Token, K::Word}, SlipWord{"账号", Token, K::Word},
    SlipWord{"帐号", Token, K::Word}, SlipWord{"期号", Token, K::Word}, SlipWord{"几号", Token, K::Word},
    SlipWord{"编号", Token, K::Word}, SlipWord{"型号", Token, K::Word}, SlipWord{"信号", Token, K::Word},
    // Each-words: every number or sign before one takes the amount after it; those that say all
    // of them above share it (ALL_ABOVE) leave no two of them above a bet of their own.
    SlipWord{"各买", Token, K::Each}, SlipWord{"各号", Token, K::Each}, SlipWord{"每个", Token, K::Each},
    SlipWord{"每注", Token, K::Each}, SlipWord{"一注", Token, K::Each}, SlipWord{"都是", Token, K::Each, ALL_ABOVE},
    SlipWord{"各", Token, K::Each}, SlipWord{"每", Token, K::Each},
    SlipWord{"全部", BeforeAmount, K::Each, ALL_ABOVE}, SlipWord{"都", BeforeAmount, K::Each, ALL_ABOVE},
    SlipWord{"号", Token, K::Hao}, SlipWord{"码", AfterDigits, K::Hao}, SlipWord{"注", Token, K::Zhu},
    // Totals.
    SlipWord{"共计", Token, K::Total}, SlipWord{"合计", Token, K::Total}, SlipWord{"总计", Token, K::Total},
    SlipWord{"小计", Token, K::Total}, SlipWord{"一共", Token, K::Total}, SlipWord{"共", Token, K::Total},
    // Cancels, changes of an amount, changes to another bet.
    SlipWord{"取消", Token, K::Cancel}, SlipWord{"作废", Token, K::Cancel}, SlipWord{"撤销", Token, K::Cancel},
    SlipWord{"撤单", Token, K::Cancel}, SlipWord{"打错", Token, K::Cancel}, SlipWord{"发错", Token, K::Cancel}, SlipWord{"不要", Token, K::Cancel},
    SlipWord{"改成", Token, K::Amend}, SlipWord{"改为", Token, K::Amend}, SlipWord{"换成", Token, K::Amend, SWAP_MARK},
    SlipWord{"改", Token, K::Amend}, SlipWord{"再加", Token, K::Adjust, '+'}, SlipWord{"加", Token, K::Adjust, '+'},
    SlipWord{"减", Token, K::Adjust, '-'}, SlipWord{"少", Token, K::Adjust, '-'},
    // Ranges, clock and calendar words.
    SlipWord{"到", Token, K::Range}, SlipWord{"至", Token, K::Range}, SlipWord{"点", Token, K::Clock},
    SlipWord{"时", Token, K::Clock}, SlipWord{"分", Token, K::Clock}, SlipWord{"秒", Token, K::Clock},
    SlipWord{"年", Token, K::Calendar}, SlipWord{"月", Token, K::Calendar}, SlipWord{"日", Token, K::Calendar},
    // Units: of any amount, of a sign bet's, and the multipliers.
    SlipWord{"元", Token, K::Unit}, SlipWord{"块", Token, K::Unit}, SlipWord{"米", Token, K::Unit},
    SlipWord{"个", Token, K::SignUnit}, SlipWord{"蚊", Token, K::SignUnit}, SlipWord{"万", Token, K::Multiplier, 'w'},
    SlipWord{"千", AfterDigits, K::Multiplier, 'k'}, SlipWord{"百", AfterDigits, K::Multiplier, 'h'},
    // The words that change nothing, on a bet line or a line that changes a bet, by their kinds.
    // Particles.
    SlipWord{"了", Particle}, SlipWord{"吧", Particle}, SlipWord{"啊", Particle}, SlipWord{"呀", Particle},
    SlipWord{"哦", Particle}, SlipWord{"一下", Particle}, SlipWord{"再", Particle}, SlipWord{"嗯", Particle},
    SlipWord{"哈", Particle}, SlipWord{"呢", Particle}, SlipWord{"啦", Particle}, SlipWord{"哈哈", Particle},
    SlipWord{"着", Particle},
    // The people of a chat.
    SlipWord{"老板娘", Person}, SlipWord{"老板", Person}, SlipWord{"店主", Person}, SlipWord{"我", Person},
    // The courtesies of a chat and the words around its bets.
    SlipWord{"帮我", Filler}, SlipWord{"帮忙", Filler},
    SlipWord{"谢谢", Filler}, SlipWord{"多谢", Filler}, SlipWord{"感谢", Filler},
    SlipWord{"好的", Filler}, SlipWord{"好嘞", Filler}, SlipWord{"好了", Filler}, SlipWord{"好", Filler},
    SlipWord{"麻烦", Filler}, SlipWord{"不好意思", Filler}, SlipWord{"请", Filler}, SlipWord{"就这些", Filler},
    SlipWord{"还有", Filler}, SlipWord{"那就", Filler}, SlipWord{"那", Filler}, SlipWord{"就", Filler},
    SlipWord{"我的", Filler}, SlipWord{"也", Filler}, SlipWord{"老规矩", Filler}, SlipWord{"来了", Filler},
    SlipWord{"各位", Filler}, SlipWord{"这些", Filler}, SlipWord{"OK", Filler}, SlipWord{"ok", Filler}, SlipWord{"Ok", Filler},
    // Asking to buy, more or again: the bets beside them are new ones ("再加 28号 50" is one more,
    // not a change).
    SlipWord{"下注", Buy}, SlipWord{"下", Buy}, SlipWord{"买", Buy}, SlipWord{"押", Buy}, SlipWord{"要", Buy},
    SlipWord{"来", Buy}, SlipWord{"再来个", Buy}, SlipWord{"再来", Buy}, SlipWord{"来个", Buy}, SlipWord{"还买", Buy},
    SlipWord{"还要", Buy}, SlipWord{"还来", Buy}, SlipWord{"跟", Buy}, SlipWord{"买完了", Buy}, SlipWord{"买完", Buy},
    SlipWord{"再加个", Buy}, SlipWord{"再加", Buy}, SlipWord{"加个", Buy}, SlipWord{"加", Buy},
    // Time, and which draw the bets are for.
    SlipWord{"今天", Time}, SlipWord{"今晚", Time}, SlipWord{"明天", Time}, SlipWord{"明晚", Time}, SlipWord{"后天", Time},
    SlipWord{"这期", Time}, SlipWord{"本期", Time}, SlipWord{"今期", Time}, SlipWord{"第", Time}, SlipWord{"期", Time},
    SlipWord{"这次", Time}, SlipWord{"第一次", Time}, SlipWord{"先", Time}, SlipWord{"现在", Time},
    SlipWord{"待会", Time}, SlipWord{"待会儿", Time}, SlipWord{"等下", Time}, SlipWord{"等会", Time},
    SlipWord{"晚点", Time}, SlipWord{"回头", Time}, SlipWord{"马上", Time},
    // Money owed or paid for the bets; the longer of these on a line that gives no bet say it is
    // none (talk_of_no_bet).
    SlipWord{"转", Payment}, SlipWord{"转你", Payment}, SlipWord{"转给你", Payment}, SlipWord{"转过去", Payment},
    SlipWord{"欠", Payment}, SlipWord{"欠着", Payment}, SlipWord{"记账", Payment}, SlipWord{"记我账上", Payment},
    SlipWord{"赊账", Payment}, SlipWord{"钱", Payment}, SlipWord{"给你", Payment}, SlipWord{"给钱", Payment},
    SlipWord{"结账", Payment}, SlipWord{"付", Payment}, SlipWord{"付款", Payment},
    // Hopes and wishes of a win; … the same. (Not "好运" nor "旺" alone: names are made of them,
    // "好运来", "旺旺", and a name is no word of the chat.)
    SlipWord{"希望中", Hope}, SlipWord{"希望", Hope}, SlipWord{"中了", Hope}, SlipWord{"请你吃饭", Hope},
    SlipWord{"请吃饭", Hope}, SlipWord{"听说", Hope}, SlipWord{"很旺", Hope}, SlipWord{"保佑", Hope}, SlipWord{"必中", Hope}, SlipWord{"一定中", Hope}, SlipWord{"求中", Hope}, SlipWord{"祝中", Hope},
    SlipWord{"发财", Hope},
    // Starting again: the bets beside or below them are new ones; the writer's standing bets above
    // are left in doubt, as the words may strike them (after a cancel, "作废重下", they are struck).
    SlipWord{"重新来", Redo}, SlipWord{"重新下", Redo}, SlipWord{"重新买", Redo}, SlipWord{"重来", Redo},
    SlipWord{"重下", Redo},
    // An answer that the bets were taken, or a question whether they are right: a line of them
    // again books nothing that stands.
    SlipWord{"收到", Ack}, SlipWord{"已收到", Ack}, SlipWord{"已记", Ack}, SlipWord{"已收", Ack}, SlipWord{"记下", Ack},
    SlipWord{"对吗", Ack}, SlipWord{"对不对", Ack}, SlipWord{"对吧", Ack}, SlipWord{"对么", Ack}, SlipWord{"没错吧", Ack},
    SlipWord{"是吗", Ack}, SlipWord{"ok", Ack}, SlipWord{"OK", Ack}, SlipWord{"Ok", Ack},
    // Talk of a draw that came, and money paid: a line with them that gives no bet is none, and
    // names none; beside a bet they leave it in doubt ("12号 50 上期").
    SlipWord{"转账", NoBet}, SlipWord{"红包", NoBet}, SlipWord{"收款", NoBet}, SlipWord{"上期", NoBet},
    SlipWord{"昨天", NoBet}, SlipWord{"昨晚", NoBet}, SlipWord{"昨日", NoBet}, SlipWord{"前天", NoBet},
    SlipWord{"开了", NoBet}, SlipWord{"开的", NoBet}, SlipWord{"开奖", NoBet}, SlipWord{"开出", NoBet},
    SlipWord{"又是", NoBet},
    // What a chat shows in place of a message ("[语音] 12\"", "[图片]").
    SlipWord{"语音", Filler}, SlipWord{"图片", Filler}, SlipWord{"表情", Filler}, SlipWord{"转账", Filler},
    SlipWord{"红包", Filler}, SlipWord{"撤回了一条消息", Filler},
    // Words that say the bets again: what follows books nothing that stands already.
    SlipWord{"确认一下", Confirm}, SlipWord{"确认", Confirm}, SlipWord{"再发一遍", Confirm}, SlipWord{"再说一遍", Confirm},
    SlipWord{"我再说一遍", Confirm}, SlipWord{"重复一下", Confirm}, SlipWord{"核对一下", Confirm}, SlipWord{"核对", Confirm},
    // Words of a change: every bet of a message, the bet written just before.
    SlipWord{"全部", All}, SlipWord{"全", All}, SlipWord{"都", All},
    SlipWord{"刚才的", BackRef}, SlipWord{"刚才", BackRef}, SlipWord{"刚刚的", BackRef}, SlipWord{"刚刚", BackRef},
    SlipWord{"之前的", BackRef}, SlipWord{"上面的", BackRef}, SlipWord{"换", Swap},
    // Labels: what follows them is no writer's name.
    SlipWord{"日期", Label}, SlipWord{"时间", Label}, SlipWord{"电话", Label}, SlipWord{"手机", Label},
    SlipWord{"单号", Label}, SlipWord{"订单号", Label}, SlipWord{"流水号", Label}, SlipWord{"合计", Label},
    SlipWord{"共计", Label}, SlipWord{"总计", Label}, SlipWord{"小计", Label}, SlipWord{"备注", Label},
    SlipWord{"地址", Label}, SlipWord{"微信", Label}, SlipWord{"期号", Label}, SlipWord{"金额", Label},
    SlipWord{"号码", Label}, SlipWord{"金额", AmountLabel},
    // Words that point back at the bets above a line.
    SlipWord{"一样", PointsBack}, SlipWord{"同上", PointsBack}, SlipWord{"上面", PointsBack}, SlipWord{"翻倍", PointsBack},
    SlipWord{"以上", Above},
    // Words that make the digits right after them a day, an hour or an ordinal too.
    SlipWord{"今天", BeforeNumber}, SlipWord{"明天", BeforeNumber}, SlipWord{"后天", BeforeNumber},
    SlipWord{"第", BeforeNumber},
    SlipWord{"还有", And}, SlipWord{"以及", And},
    // Words that say the picture is cut or unclear.
    SlipWord{"看不清", Unclear}, SlipWord{"看不到", Unclear}, SlipWord{"模糊", Unclear}, SlipWord{"截图到这里", Unclear},
    SlipWord{"截到这里", Unclear}, SlipWord{"没截全", Unclear}, SlipWord{"截不全", Unclear},
    SlipWord{"日期", DateLabel}, SlipWord{"时间", DateLabel}, SlipWord{"期号", DateLabel},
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
                                          {"鸡 100蚊平特虎 50", "鸡@100.00"}, {"平特 马10", ""},
                                          {"共 6 注 60 元", ""},      {"特马10", "马@10.00"},  {"12 1万", "12@10000.00"}};
constexpr SlipExample BEFORE_AMOUNT_EXAMPLES[] = {{"05 06\n07 08\n都20", "5 6 7 8@20.00"}, {"30 31\n32 33\n全部 20元", "30 31 32 33@20.00"},
                                                  {"12号 50\n都取消", ""}};
constexpr SlipExample AFTER_DIGITS_EXAMPLES[] = {{"12号3千", "12@3000.00"}, {"3尾 各20", ""}, {"千千 12 50", "12@50.00?"},
                                                 {"23码 100", "23@100.00"}, {"23碼 100", "23@100.00"},
                                                 {"31號碼 40", "31@40.00"}, {"我新号码 13925507781", ""}};
constexpr SlipExample UNKEPT_WORD_EXAMPLES[] = {{"12号 50\n买大 1000", "12@50.00"}, {"12号 100\n单 100", "12@100.00"},
                                                {"12号 50 双", "12@50.00?"}, {"小王 12号 50", "12@50.00?"}};
constexpr SlipExample PARTICLE_EXAMPLES[] = {{"07号 20\n07号不要了", ""}, {"31号 50\n31号再加20", "31@70.00"}};
constexpr SlipExample BUY_EXAMPLES[] = {{"还买 12号50", "12@50.00"}, {"今晚再来个 马20", "马@20.00"}};
constexpr SlipExample TIME_EXAMPLES[] = {{"明天 12号50", "12@50.00"}, {"第一次买 01 02各10", "1 2@10.00"}};
constexpr SlipExample PAYMENT_EXAMPLES[] = {{"蛇 30 先欠着", "蛇@30.00"}, {"12号 50\n转你的是50块", "12@50.00"}};
constexpr SlipExample HOPE_EXAMPLES[] = {{"12号50 中了请你吃饭", "12@50.00"}, {"12号 50\n希望12号中", "12@50.00"}};
constexpr SlipExample FILLER_EXAMPLES[] = {{"老板 12号50 谢谢", "12@50.00"}, {"帮我买 01 02各10", "1 2@10.00"},
                                           {"12号50 张三", "12@50.00?"}, {"12号 50\n再加 28号 50", "12@50.00 28@50.00"},
                                           {"还有 马20", "马@20.00"}};
constexpr SlipExample LABEL_EXAMPLES[] = {{"合计：60元", ""}, {"电话：12 50", "12@50.00"}, {"号码：12 金额：50", "12@50.00"}};
constexpr SlipExample CLOCK_WORD_EXAMPLES[] = {{"下午3:30", ""}, {"晚上８：３０", ""}};
constexpr SlipExample WEEKDAY_EXAMPLES[] = {{"周五 11-20", ""}, {"11.20 周五", ""}};
constexpr SlipExample DATE_LABEL_EXAMPLES[] = {{"日期 3/14", ""}, {"日期：12/17", ""}, {"期号：12-17", ""}};
constexpr SlipExample QUOTE_WORD_EXAMPLES[] = {{"小王 18:20\n25号 80元\n老板 18:21\n回复 小王：25号 80元", "25@80.00"}};
constexpr SlipExample PERSON_EXAMPLES[] = {{"老板 12号50", "12@50.00"}, {"18:20\n老板\n12号50\n18:21\n小王\n12号取消", "12@50.00?"}};
constexpr SlipExample ACK_EXAMPLES[] = {{"收到 12号50", "12@50.00"},
                                        {"陈 19:50\n22号 50\n老板 19:51\n22号50 收到", "22@50.00"},
                                        {"陈 19:50\n22号 50\n老板 19:51\n22号60 收到", "22@50.00? 22@60.00?"},
                                        {"陈 19:50\n22号 50\n老板 19:51\n22号50 对吗", "22@50.00"}};
constexpr SlipExample NO_BET_EXAMPLES[] = {{"上期开6狗", ""}, {"12号 20\n昨晚开的12", "12@20.00"},
                                              {"20 50\n昨天鼠，20号", "20@50.00"},
                                           {"12号 50\n[转账] ¥50.00", "12@50.00"},
                                           {"12号 50\n又是12，气死", "12@50.00"}};
constexpr SlipExample CONFIRM_EXAMPLES[] = {{"19号50\n确认一下：19号50", "19@50.00"}, {"19号50\n确认：19号60", "19@50.00? 19@60.00?"}};
constexpr SlipExample ALL_EXAMPLES[] = {{"12号 50\n13号 20\n全部取消", ""}};
constexpr SlipExample REDO_EXAMPLES[] = {{"小王 18:20\n12号 50\n小王 18:21\n作废重下\n15号 30", "15@30.00"},
                                        {"小王 18:20\n12号 50\n小王 18:21\n重新来 15号 30", "12@50.00? 15@30.00"},
                                        {"重新来 15号 30", "15@30.00"}};
constexpr SlipExample BACK_REF_EXAMPLES[] = {{"12号 30\n刚才的30改成50", "12@50.00"}};
constexpr SlipExample SWAP_EXAMPLES[] = {{"16号 20\n16换26", "26@20.00"}, {"猴20\n猴换鼠", "猴@20.00?"}};
constexpr SlipExample POINTS_BACK_EXAMPLES[] = {{"16号 40\n上面全部翻倍", "16@40.00?"}, {"10号 20\n11号 12号也一样", "10@20.00?"}};
constexpr SlipExample ABOVE_EXAMPLES[] = {{"16号 40\n以上每个号30", "16@40.00?"}, {"以上为历史消息\n12号 50", "12@50.00"}};
constexpr SlipExample BEFORE_NUMBER_EXAMPLES[] = {{"明天12号 20", "12@20.00?"}, {"第3 20", "3@20.00?"},
                                                  {"下午3 20", "3@20.00?"}, {"周三12号 20", "12@20.00?"},
                                                  {"明天 12号 20", "12@20.00"}, {"今晚12号 20", "12@20.00"}};
constexpr SlipExample AND_EXAMPLES[] = {{"12号 还有 20", "12@20.00?"}, {"12号50 还有 马20", "12@50.00 马@20.00"}};
constexpr SlipExample UNCLEAR_EXAMPLES[] = {{"阿丽\n14 28各6\n（截图到这里）", "14 28@6.00?"},
                                            {"11 35各9\n店主\n后面看不清", "11 35@9.00?"}};
constexpr SlipExample AMOUNT_LABEL_EXAMPLES[] = {{"号码：12 金额：50", "12@50.00"}, {"12号 20\n金额：50", "12@20.00"}};

constexpr std::string_view name_of(WordUse use) {
  switch (use) {
    case Token: return "a token wherever it stands";
    case AfterDigits: return "a token right after digits";
    case BeforeAmount: return "a token right before an amount";
    case Particle: return "a particle";
    case Filler: return "a word of the chat";
    case Buy: return "asking to buy";
    case Time: return "the time, the draw";
    case Payment: return "money owed or paid";
    case Hope: return "a hope";
    case Person: return "a person of the chat";
    case Ack: return "the bets taken";
    case NoBet: return "no bet: a draw that came, money paid";
    case Confirm: return "the bets said again";
    case All: return "every bet";
    case Redo: return "starting again";
    case BackRef: return "the bet just before";
    case Swap: return "a number for another";
    case PointsBack: return "the bets above";
    case Above: return "the bets above, said of what becomes of them";
    case AmountLabel: return "an amount's label";
    case BeforeNumber: return "a day, an hour or an ordinal after it";
    case And: return "one bet and another";
    case Unclear: return "the picture cut or unclear";
    case UnkeptWord: return "a bet not kept, as a word";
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
    case BeforeAmount: return BEFORE_AMOUNT_EXAMPLES;
    case Particle: return PARTICLE_EXAMPLES;
    case Filler: return FILLER_EXAMPLES;
    case Buy: return BUY_EXAMPLES;
    case Time: return TIME_EXAMPLES;
    case Payment: return PAYMENT_EXAMPLES;
    case Hope: return HOPE_EXAMPLES;
    case Person: return PERSON_EXAMPLES;
    case Ack: return ACK_EXAMPLES;
    case NoBet: return NO_BET_EXAMPLES;
    case Confirm: return CONFIRM_EXAMPLES;
    case All: return ALL_EXAMPLES;
    case Redo: return REDO_EXAMPLES;
    case BackRef: return BACK_REF_EXAMPLES;
    case Swap: return SWAP_EXAMPLES;
    case PointsBack: return POINTS_BACK_EXAMPLES;
    case Above: return ABOVE_EXAMPLES;
    case AmountLabel: return AMOUNT_LABEL_EXAMPLES;
    case BeforeNumber: return BEFORE_NUMBER_EXAMPLES;
    case And: return AND_EXAMPLES;
    case Unclear: return UNCLEAR_EXAMPLES;
    case UnkeptWord: return UNKEPT_WORD_EXAMPLES;
    case Label: return LABEL_EXAMPLES;
    case ClockWord: return CLOCK_WORD_EXAMPLES;
    case Weekday: return WEEKDAY_EXAMPLES;
    case DateLabel: return DATE_LABEL_EXAMPLES;
    case QuoteWord: return QUOTE_WORD_EXAMPLES;
  }
  return {};
}

constexpr WordUse ALL_USES[] = {Token,      AfterDigits, BeforeAmount, Particle, Filler,  Person, Buy, Time, Payment, Hope, Ack,     NoBet,
                                UnkeptWord, Label,       ClockWord, Weekday, DateLabel, QuoteWord, Confirm,
                                All,        Redo,        BackRef,   Swap,    PointsBack, Above, AmountLabel, BeforeNumber, And, Unclear};

// Words by their first character, longest first within each: a line is cut into tokens at
// every character, and most of its characters begin no word.
class WordIndex {
 public:
  template <class Keep>
  explicit WordIndex(Keep keep) {
    for (const SlipWord& word : SLIP_WORDS) {
      if (!keep(word.use)) continue;
      const auto first = text::decode_utf8_at(word.text, 0);
      if (first) m_words.push_back(Entry{first->code_point, &word});
    }
    // Stable: the table's order (the longer word first) holds within a character.
    std::stable_sort(m_words.begin(), m_words.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }

  // Calls `each(word)` for every word that begins at `pos`, the longer first, until it returns true.
  template <class Each>
  const SlipWord* find(std::string_view text, std::size_t pos, char32_t first, Each&& each) const {
    auto it = std::lower_bound(m_words.begin(), m_words.end(), first, [](const Entry& e, char32_t c) { return e.first < c; });
    const std::string_view rest = text.substr(pos);
    for (; it != m_words.end() && it->first == first; ++it) {
      if (rest.starts_with(it->word->text) && each(*it->word)) return it->word;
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

// The uses of the words that change nothing on a bet line.
constexpr bool changes_nothing(WordUse use) {
  switch (use) {
    case Particle: case Filler: case Person: case Buy: case Time: case Payment: case Hope: case Redo: case Ack: case Label:
    case ClockWord: case Weekday: case DateLabel: case QuoteWord:
      return true;
    default:
      return false;
  }
}

// Words cut first: a token word wherever it stands is found before one after digits.
static_assert([] {
  for (std::size_t a = 0; a < SLIP_WORDS.size(); ++a) {
    for (std::size_t b = a + 1; b < SLIP_WORDS.size(); ++b) {
      const bool tokens = SLIP_WORDS[a].use <= BeforeAmount && SLIP_WORDS[b].use <= BeforeAmount;
      // A word that begins a longer one stands after it.
      if (tokens && SLIP_WORDS[b].text.size() > SLIP_WORDS[a].text.size() &&
          SLIP_WORDS[b].text.starts_with(SLIP_WORDS[a].text)) {
        return false;
      }
    }
  }
  return true;
}());

// Traditional characters of the slip's words and the simplified ones they stand for, by code point.
// The financial numerals of a receipt have traditional forms of their own (貳, 陸), and a sign
// may be written in a form of another script (鶏).
constexpr std::array<std::pair<char32_t, char32_t>, 40> TRADITIONAL = {{
    {U'個', U'个'}, {U'兎', U'兔'}, {U'兩', U'两'}, {U'單', U'单'}, {U'塊', U'块'}, {U'幫', U'帮'}, {U'廢', U'废'},
    {U'換', U'换'}, {U'數', U'数'}, {U'時', U'时'}, {U'減', U'减'}, {U'為', U'为'}, {U'煩', U'烦'}, {U'發', U'发'},
    {U'確', U'确'}, {U'碼', U'码'}, {U'總', U'总'}, {U'萬', U'万'}, {U'號', U'号'}, {U'計', U'计'}, {U'記', U'记'},
    {U'註', U'注'}, {U'認', U'认'}, {U'說', U'说'}, {U'謝', U'谢'}, {U'豬', U'猪'}, {U'貳', U'贰'}, {U'買', U'买'},
    {U'這', U'这'}, {U'銷', U'销'}, {U'錯', U'错'}, {U'闆', U'板'}, {U'陸', U'陆'}, {U'雞', U'鸡'}, {U'頭', U'头'},
    {U'馬', U'马'}, {U'鶏', U'鸡'}, {U'鷄', U'鸡'}, {U'點', U'点'}, {U'龍', U'龙'},
}};
static_assert(std::is_sorted(TRADITIONAL.begin(), TRADITIONAL.end()));

// The value of a numeral that writes a digit, or -1; 十 百 千 万 write a unit.
constexpr int digit_of(char32_t c) {
  switch (c) {
    case U'零': case U'〇': return 0;
    case U'一': case U'壹': return 1;
    case U'二': case U'两': case U'贰': return 2;
    case U'三': case U'叁': return 3;
    case U'四': case U'肆': return 4;
    case U'五': case U'伍': return 5;
    case U'六': case U'陆': return 6;
    case U'七': case U'柒': return 7;
    case U'八': case U'捌': return 8;
    case U'九': case U'玖': return 9;
    default: return -1;
  }
}

constexpr std::uint64_t unit_of(char32_t c) {
  switch (c) {
    case U'十': case U'拾': return 10;
    case U'百': case U'佰': return 100;
    case U'千': case U'仟': return 1'000;
    case U'万': return 10'000;
    default: return 0;
  }
}

// The words of each use, in the table's order: the copy asks of a use on every line.
const std::vector<std::string_view>& words_of(WordUse use) {
  static const auto by_use = [] {
    std::array<std::vector<std::string_view>, std::size(ALL_USES)> words;
    for (const SlipWord& word : SLIP_WORDS) words[static_cast<std::size_t>(word.use)].push_back(word.text);
    return words;
  }();
  return by_use[static_cast<std::size_t>(use)];
}

}  // namespace

char32_t simplified(char32_t c) {
  const auto it = std::lower_bound(TRADITIONAL.begin(), TRADITIONAL.end(), std::pair{c, char32_t{0}});
  return it != TRADITIONAL.end() && it->first == c ? it->second : c;
}

bool is_numeral(char32_t c) { return digit_of(c) >= 0 || unit_of(c) != 0 || c == U'廿' || c == U'卅'; }

bool is_digit_numeral(char32_t c) { return digit_of(c) >= 0 || c == U'幺'; }

std::optional<std::uint64_t> numeral_value(std::string_view text) {
  std::uint64_t total = 0;    // the ten thousands, once 万 closed them
  std::uint64_t section = 0;  // below ten thousand
  int digit = -1;             // the digit waiting for its unit
  std::uint64_t last_unit = 0;
  bool any_digit = false;
  bool after_zero = false;    // a 零 stood since the last unit: "一百零五" is 105, not 150
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = text::decode_utf8_at(text, pos);
    if (!decoded) return std::nullopt;
    pos += decoded->length;
    const char32_t c = decoded->code_point;
    if (const int d = digit_of(c); d >= 0) {
      if (digit > 0) return std::nullopt;  // "一二": no number
      if (d == 0) {
        after_zero = true;
      } else {
        digit = d;
      }
      any_digit = true;
      continue;
    }
    if (c == U'廿' || c == U'卅') {
      if (digit >= 0 || section != 0) return std::nullopt;
      section = c == U'廿' ? 20 : 30;
      last_unit = 10;
      any_digit = true;
      continue;
    }
    const std::uint64_t unit = unit_of(c);
    if (unit == 0) return std::nullopt;
    if (unit == 10'000) {
      if (digit > 0) section += static_cast<std::uint64_t>(digit);
      if (section == 0 || total != 0) return std::nullopt;
      total = section * unit;
      section = 0;
    } else {
      // 十 alone is ten; every other unit wants its digit; units go down within a section.
      if (digit <= 0 && !(unit == 10 && section == 0 && !after_zero)) return std::nullopt;
      if (last_unit != 0 && last_unit != 10'000 && unit >= last_unit) return std::nullopt;
      section += static_cast<std::uint64_t>(digit <= 0 ? 1 : digit) * unit;
      any_digit = any_digit || unit == 10;  // "十" and "十五" want no digit before the ten
    }
    last_unit = unit;
    digit = -1;
    after_zero = false;
  }
  if (!any_digit) return std::nullopt;
  if (digit > 0) {
    // "一千五", "两百五", "三万五": a digit right after a unit counts in the unit below it.
    const bool spoken_short = !after_zero && last_unit >= 100;
    section += static_cast<std::uint64_t>(digit) * (spoken_short ? last_unit / 10 : 1);
  }
  return total + section;
}

const SlipWord* token_word_at(std::string_view text, std::size_t pos, bool after_digits) {
  static const WordIndex words([](WordUse use) { return use <= WordUse::BeforeAmount; });
  const auto decoded = text::decode_utf8_at(text, pos);
  if (!decoded) return nullptr;
  // Digits or a currency sign after the word, blanks between.
  const auto amount_after = [&](const SlipWord& word) {
    std::size_t at = pos + word.text.size();
    while (at < text.size() && text[at] == ' ') ++at;
    return at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '$' || text.substr(at).starts_with("¥"));
  };
  return words.find(text, pos, decoded->code_point, [&](const SlipWord& word) {
    switch (word.use) {
      case WordUse::AfterDigits: return after_digits;
      case WordUse::BeforeAmount: return amount_after(word);
      default: return true;
    }
  });
}

bool known_words(std::string_view text) {
  static const WordIndex words(changes_nothing);
  // Longer texts are no words of a slip.
  constexpr std::size_t LONGEST = 96;
  if (text.size() > LONGEST) return false;
  // Which offsets the words read so far can end at: a word that begins another may leave what
  // follows it to no word where the shorter one would not ("好了" against "好" then "了吗").
  std::bitset<LONGEST + 1> reached;
  reached.set(0);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = text::decode_utf8_at(text, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    if (reached.test(pos)) {
      if (!decoded || !is_letter(decoded->code_point)) {
        reached.set(pos + length);  // marks, blanks, digits and emoji belong to no word
      } else {
        words.find(text, pos, decoded->code_point, [&](const SlipWord& word) {
          reached.set(pos + word.text.size());
          return false;
        });
      }
    }
    pos += length;
  }
  return reached.test(text.size());
}

bool talk_of_no_bet(std::string_view text) {
  static const std::vector<std::string_view> talk = [] {
    std::vector<std::string_view> words = words_of(NoBet);
    for (const WordUse use : {Payment, Hope}) {
      for (const std::string_view word : words_of(use)) {
        if (word.size() > 3) words.push_back(word);
      }
    }
    return words;
  }();
  return std::any_of(talk.begin(), talk.end(), [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool unkept_words(std::string_view text) {
  return std::any_of(words_of(UnkeptWord).begin(), words_of(UnkeptWord).end(), [&](std::string_view word) {
    return text.ends_with(word) && known_words(text.substr(0, text.size() - word.size()));
  });
}

bool is_word(std::string_view text, WordUse use) {
  return std::any_of(words_of(use).begin(), words_of(use).end(), [&](std::string_view word) { return word == text; });
}

bool ends_with_word(std::string_view text, WordUse use) {
  return std::any_of(words_of(use).begin(), words_of(use).end(), [&](std::string_view word) { return text.ends_with(word); });
}

bool holds_word(std::string_view text, WordUse use) {
  return std::any_of(words_of(use).begin(), words_of(use).end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

std::size_t word_prefix(std::string_view text, WordUse use) {
  for (const std::string_view word : words_of(use)) {
    if (text.starts_with(word)) return word.size();
  }
  return 0;
}

std::vector<SlipExamples> slip_word_examples() {
  std::vector<SlipExamples> rows;
  for (const WordUse use : ALL_USES) rows.push_back(SlipExamples{"words", name_of(use), examples_of(use)});
  return rows;
}

}  // namespace kestrova::ocr
