// How the slip reader does on chat copies, tried as the page uses it. Every copy of the corpus
// (tests/fixtures/slip_copies/, written by tools/slip-copies, or a corpus written by hand in the
// same record form) is the answer of a proxy engine on 127.0.0.1; the copy is recognised with
// cmd_run_ocr, its preview applied unedited with cmd_apply_ocr_result, and the booked stakes are
// read back from the session's snapshot, all through the command table on a real database file.
// Printed for the whole corpus and for each feature a copy holds:
//   exact             every number previewed at the amount meant, none that was not, nothing marked
//   sure but wrong    a number whose items are all unmarked and whose sum is not what was meant,
//                     unless it falls short by whole bets meant (lost) and the preview lists an
//                     unread line; a number meant and not previewed at all is lost the same way
//   marked but right  the marked items among the items of numbers previewed as meant
//   unread, no bet    the lines the preview lists as unread that carry no bet (a record's
//                     `bet_lines`), among the lines that carry no bet and hold digits
//   money             the money booked against the money meant
//
//   slip_measure [--corpus FILE] [--every K] [--id ID] [--feature NAME] [--list FIGURE]... [--check]
//
// Copies that hold a line of the kinds that words, totals, repeats, other writings and unread
// lines bring (NEW_KINDS) are kept apart from the exact goal: the row "none of the new kinds"
// holds the others. A copy that holds a bare cancel, a multiplier after an amount, a line cut in
// its amount or a quote of a bet that is not in the copy cannot be previewed exactly either: the
// reader marks what those leave in doubt; the row "… nor to mark" leaves them out too, and the
// exact goal is of that row.
//
// --list exact|sure|marked|money|unread prints every copy that fails that figure (its text, what
// was meant, the preview, its unread lines and what was booked). --check exits 1 unless sure but
// wrong <= 1 % and marked but right <= 3 % of all copies, exact >= 95 % of the copies with none
// of the new kinds nor to mark, and unread, no bet <= 5 %. A reply without unread lines (a reader
// before them) is measured as listing none. Exit 2: the corpus or the commands failed, not the
// reader.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/net/net.hpp"
#include "infra/ocr/cloud/http.hpp"
#include "support/dispatch.hpp"
#include "support/raw_http_server.hpp"

namespace kestrova {
namespace {

using nlohmann::json;
using Cents = std::int64_t;

constexpr double LOW_CONFIDENCE = 0.6;
constexpr double GOAL_EXACT = 0.95;
constexpr double GOAL_SURE_BUT_WRONG = 0.01;
constexpr double GOAL_MARKED_BUT_RIGHT = 0.03;
constexpr double GOAL_UNREAD_WITHOUT_BET = 0.05;
// The kinds of line that words the reader does not know, totals, repeats, the same bets written
// otherwise and lines no reader can read bring.
const std::set<std::string> NEW_KINDS = {"unknown_word",    "total_mismatch", "overlap",    "repeat",
                                         "traditional",     "chinese_numeral", "circled",   "each_amount",
                                         "colon_amount",    "amount_next_line", "unreadable", "chatter_numbers"};
// The features of a copy whose reading is to be marked, not shown as sure.
const std::set<std::string> TO_MARK = {"cancel_bare", "multiplier", "ocr_cut", "quote_orphan"};

// A failure of the corpus or of the commands around the reading: the measure cannot go on.
struct HarnessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "1234.50" as cents; the corpus and the replies write every amount with two decimals.
Cents cents_of(const std::string& text) {
  const auto dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || text.size() - dot != 3) throw HarnessError("not an amount: " + text);
  Cents cents = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == dot) continue;
    if (text[i] < '0' || text[i] > '9') throw HarnessError("not an amount: " + text);
    cents = cents * 10 + (text[i] - '0');
  }
  return cents;
}

std::string money(Cents cents) {
  const Cents whole = (cents < 0 ? -cents : cents) / 100;
  const std::string plain = std::to_string(whole);
  std::string digits;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && (plain.size() - i) % 3 == 0) digits += ',';
    digits += plain[i];
  }
  return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", digits, (cents < 0 ? -cents : cents) % 100);
}

// The page marks a row on the figure it shows, the confidence with two decimals: 0.595 shows as
// 0.60 and is not marked. A confidence written as null (not finite) shows no figure; it counts as
// marked, since nothing tells the operator it is sure.
bool marked(const std::optional<double>& confidence) {
  if (!confidence) return true;
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.2f", *confidence);
  return std::strtod(shown, nullptr) < LOW_CONFIDENCE;
}

struct Record {
  std::string id;
  std::string text;
  json meant;  // [{"number": n | "sign": s, "amount": "…"}]
  std::vector<std::string> features;
  std::optional<std::set<int>> bet_lines;  // from 1, empty lines counted
};

// The numbers (from 1) of the text's lines that hold a digit, ASCII or full width.
std::set<int> lines_with_digits(const std::string& text) {
  std::set<int> lines;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if ((c >= '0' && c <= '9') ||
               (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBC' && text[i + 2] >= '\x90' && text[i + 2] <= '\x99')) {
      lines.insert(line);
    }
  }
  return lines;
}

std::vector<Record> read_corpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw HarnessError("cannot read the corpus " + path);
  std::vector<Record> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.contains("id") || !value.contains("text") || !value.contains("meant")) {
      throw HarnessError(fmt::format("{}: line {} is not a copy", path, records.size() + 1));
    }
    Record record{value["id"].get<std::string>(), value["text"].get<std::string>(), value["meant"],
                  value.value("features", std::vector<std::string>{}), std::nullopt};
    if (value.contains("bet_lines")) record.bet_lines = value["bet_lines"].get<std::set<int>>();
    records.push_back(std::move(record));
  }
  return records;
}

struct Item {
  int number = 0;
  Cents amount = 0;
  std::optional<double> confidence;
  std::string raw;
};

// One copy as tried: what was meant, previewed and booked, number by number.
struct Outcome {
  std::map<int, Cents> meant;
  std::map<int, std::vector<Cents>> meant_bets;  // each number's meant bets, a sign's on each of its numbers
  std::map<int, Cents> previewed;  // the sum of each number's items
  std::map<int, Cents> booked;
  std::vector<Item> items;
  std::vector<int> unread;  // the lines the preview lists as unread
  std::string refusal;  // the apply's refusal, when it refused

  bool exact = false;
  bool sure_but_wrong = false;
  bool lost = false;  // a bet meant and not previewed, with no unread line listed
  int right_items = 0;
  int right_items_marked = 0;
  int unread_without_bet = 0;
  int lines_without_bet = 0;  // … that hold digits
  Cents money_off = 0;

  void judge(const Record& record) {
    if (record.bet_lines) {
      for (const int line : unread) unread_without_bet += !record.bet_lines->contains(line);
      for (const int line : lines_with_digits(record.text)) lines_without_bet += !record.bet_lines->contains(line);
    }
    std::map<int, int> item_counts, marked_counts;
    for (const Item& item : items) {
      ++item_counts[item.number];
      if (marked(item.confidence)) ++marked_counts[item.number];
    }
    exact = marked_counts.empty();
    for (const auto& [number, sum] : previewed) {
      const auto want = meant.find(number);
      const Cents meant_amount = want == meant.end() ? 0 : want->second;
      const bool right = want != meant.end() && sum == meant_amount;
      if (!right) exact = false;
      // Short of what was meant by whole bets: bets lost, shown in the unread lines if any.
      const bool short_by_bets = want != meant.end() && sum < meant_amount && lost_bets(meant_bets[number], meant_amount - sum);
      if (!right && !marked_counts.contains(number) && !(short_by_bets && !unread.empty())) {
        sure_but_wrong = true;
        lost = lost || short_by_bets;
      }
      if (right) {
        right_items += item_counts[number];
        right_items_marked += marked_counts[number];
      }
    }
    for (const auto& [number, amount] : meant) {
      if (previewed.contains(number)) continue;
      exact = false;
      // A bet lost without a sign: the operator never learns it was there.
      if (unread.empty()) lost = sure_but_wrong = true;
    }
    std::set<int> numbers;
    for (const auto& [number, _] : meant) numbers.insert(number);
    for (const auto& [number, _] : booked) numbers.insert(number);
    for (const int number : numbers) {
      const Cents want = meant.contains(number) ? meant.at(number) : 0;
      const Cents got = booked.contains(number) ? booked.at(number) : 0;
      money_off += want > got ? want - got : got - want;
    }
  }

  // Whether some of `bets` (the first 16) add up to `missing`.
  [[nodiscard]] static bool lost_bets(const std::vector<Cents>& bets, Cents missing) {
    const std::size_t n = std::min<std::size_t>(bets.size(), 16);
    for (std::uint32_t subset = 1; subset < (1U << n); ++subset) {
      Cents sum = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (subset & (1U << k)) sum += bets[k];
      }
      if (sum == missing) return true;
    }
    return false;
  }

  [[nodiscard]] Cents total(const std::map<int, Cents>& stakes) const {
    Cents sum = 0;
    for (const auto& [_, amount] : stakes) sum += amount;
    return sum;
  }
};

// The program's commands on one database with one session, the proxy engine answering each
// recognition with the copy being tried.
class Trial {
 public:
  Trial()
      : m_proxy([this](int socket, const std::string&) {
          std::string content;
          {
            std::lock_guard lock(m_mutex);
            content = m_answer;
          }
          const json body = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
          testing::RawHttpServer::send_all(socket, testing::RawHttpServer::response(200, body.dump()));
        },
                /*keep_requests=*/false) {
    m_fixture.skip_reply_form_check();
    net::global_init();
    auto client = cloud::NetworkHttpClient::create({});
    if (!client) throw HarnessError("the recognition transport cannot be built");
    m_fixture.state().cloud_http = *client;
    const json started = call("cmd_start_new_session", {{"args", {{"periodId", "P1"}, {"balance", "500000.00"}, {"rate", "47"}}}});
    m_session_id = started.at("snapshot").at("sessionId").get<std::string>();
    call("cmd_update_settings", {{"partial",
                                  {{"ocrEngine", "local"}, {"gptProxyBaseUrl", m_proxy.url("/v1")}, {"cloudApiKeyGptProxy", "sk-measure"}}}});
    const json snapshot = call("cmd_get_session_snapshot", json::object());
    for (const auto& [sign, numbers] : snapshot.at("zodiacMappingSnapshot").items()) {
      m_mapping[sign] = numbers.get<std::vector<int>>();
    }
    m_revision = snapshot.at("revision").get<std::uint64_t>();
  }

  Outcome run(const Record& record) {
    Outcome outcome;
    for (const json& bet : record.meant) {
      const Cents amount = cents_of(bet.at("amount").get<std::string>());
      if (bet.contains("number")) {
        outcome.meant[bet["number"].get<int>()] += amount;
        outcome.meant_bets[bet["number"].get<int>()].push_back(amount);
        continue;
      }
      const auto sign = m_mapping.find(bet.at("sign").get<std::string>());
      if (sign == m_mapping.end()) throw HarnessError(record.id + ": no sign " + bet.at("sign").dump() + " in the mapping");
      for (const int number : sign->second) {
        outcome.meant[number] += amount;
        outcome.meant_bets[number].push_back(amount);
      }
    }

    {
      std::lock_guard lock(m_mutex);
      m_answer = record.text;
    }
    const json preview = call("cmd_run_ocr", {{"sessionId", m_session_id}, {"imageBase64", "iVBORw0KGgo="}, {"imageMime", "image/png"}});
    json sent = json::array();
    for (const json& item : preview.at("items")) {
      Item read{item.at("number").get<int>(), cents_of(item.at("amount").get<std::string>()), std::nullopt,
                item.at("raw").get<std::string>()};
      if (item.at("confidence").is_number()) read.confidence = item["confidence"].get<double>();
      outcome.previewed[read.number] += read.amount;
      outcome.items.push_back(std::move(read));
      // The rows as the page sends them when the operator confirms without editing.
      sent.push_back({{"number", item.at("number")}, {"amount", item.at("amount")}});
    }
    for (const json& line : preview.value("unread", json::array())) outcome.unread.push_back(line.at("line").get<int>());

    const json applied = call("cmd_apply_ocr_result", {{"sessionId", m_session_id},
                                                       {"items", sent},
                                                       {"requestId", preview.at("requestId")},
                                                       {"baseRevision", preview.at("baseRevision")}});
    if (!applied.at("ok").get<bool>()) {
      // A preview the apply refuses (an amount past the bounds) books nothing; any other refusal
      // is the measure's own fault.
      const std::string code = applied.value("code", "");
      if (code != "AMOUNT_OVERFLOW" && code != "DOMAIN_ERROR") throw HarnessError(record.id + ": apply refused: " + applied.dump());
      outcome.refusal = code + ": " + applied.value("message", "");
    }
    const json snapshot = call("cmd_get_session_snapshot", json::object());
    for (const json& entry : snapshot.at("entries")) {
      const Cents amount = cents_of(entry.at("amount").get<std::string>());
      if (amount != 0) outcome.booked[entry.at("number").get<int>()] = amount;
    }
    m_revision = snapshot.at("revision").get<std::uint64_t>();
    if (!outcome.booked.empty()) {
      const json cleared = call("cmd_clear_all", {{"sessionId", m_session_id}, {"baseRevision", m_revision}});
      if (!cleared.at("ok").get<bool>()) throw HarnessError("clear refused: " + cleared.dump());
      m_revision = cleared.at("newRevision").get<std::uint64_t>();
    }
    outcome.judge(record);
    return outcome;
  }

 private:
  json call(const std::string& command, const json& payload) {
    const testing::Reply reply = m_fixture.call(command, payload.dump());
    if (!reply.ok) throw HarnessError(command + " rejected: " + reply.json);
    return json::parse(reply.json);
  }

  testing::CommandFixture m_fixture;
  std::mutex m_mutex;
  std::string m_answer;
  testing::RawHttpServer m_proxy;
  std::string m_session_id;
  std::uint64_t m_revision = 0;
  std::map<std::string, std::vector<int>> m_mapping;
};

struct Figures {
  int copies = 0;
  int exact = 0;
  int sure_but_wrong = 0;
  int right_items = 0;
  int right_items_marked = 0;
  int lost = 0;
  int unread_without_bet = 0;
  int lines_without_bet = 0;
  int refused = 0;
  Cents money_off = 0;
  Cents booked = 0;
  Cents meant = 0;

  void add(const Outcome& o) {
    ++copies;
    exact += o.exact;
    sure_but_wrong += o.sure_but_wrong;
    lost += o.lost;
    right_items += o.right_items;
    right_items_marked += o.right_items_marked;
    unread_without_bet += o.unread_without_bet;
    lines_without_bet += o.lines_without_bet;
    refused += !o.refusal.empty();
    money_off += o.money_off;
    booked += o.total(o.booked);
    meant += o.total(o.meant);
  }

  [[nodiscard]] double share_exact() const { return copies ? double(exact) / copies : 0; }
  [[nodiscard]] double share_sure_but_wrong() const { return copies ? double(sure_but_wrong) / copies : 0; }
  [[nodiscard]] double share_marked_but_right() const { return right_items ? double(right_items_marked) / right_items : 0; }
  [[nodiscard]] double share_unread_without_bet() const {
    return lines_without_bet ? double(unread_without_bet) / lines_without_bet : 0;
  }
};

std::string percent(double share) { return fmt::format("{:5.1f} %", 100 * share); }

void print_row(const std::string& name, const Figures& f) {
  std::cout << fmt::format("{:<24} {:>6} {:>6} {} {:>6} {} {:>5} {:>7}/{:<7} {} {:>5}/{:<5} {} {:>14} {:>14} {:>14}\n", name,
                           f.copies, f.exact, percent(f.share_exact()), f.sure_but_wrong, percent(f.share_sure_but_wrong()),
                           f.lost, f.right_items_marked, f.right_items, percent(f.share_marked_but_right()),
                           f.unread_without_bet, f.lines_without_bet, percent(f.share_unread_without_bet()),
                           money(f.money_off), money(f.booked), money(f.meant));
}

std::string stakes_text(const std::map<int, Cents>& stakes) {
  std::string out;
  for (const auto& [number, amount] : stakes) out += fmt::format("{}{:02} {}", out.empty() ? "" : " · ", number, money(amount));
  return out.empty() ? "nothing" : out;
}

void print_copy(const Record& record, const Outcome& o, const std::vector<std::string>& fails) {
  std::string features;
  for (const auto& f : record.features) features += (features.empty() ? "" : ", ") + f;
  std::string failed;
  for (const auto& f : fails) failed += (failed.empty() ? "" : ", ") + f;
  std::cout << fmt::format("--- {} [{}] fails: {}\n", record.id, features, failed);
  std::string text = "  " + record.text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3)) text.replace(at, 1, "\n  ");
  std::cout << text << "\n";
  std::cout << "meant:     " << stakes_text(o.meant) << "\n";
  std::cout << "previewed: " << stakes_text(o.previewed) << "\n";
  for (const Item& item : o.items) {
    const std::string confidence = item.confidence ? fmt::format("{:.2f}", *item.confidence) : "null";
    std::string raw = item.raw;
    for (auto& ch : raw) {
      if (ch == '\n') ch = '|';
    }
    std::cout << fmt::format("  {:02} {:>12} {}{} «{}»\n", item.number, money(item.amount), confidence,
                             marked(item.confidence) ? " marked" : "", raw);
  }
  if (!o.unread.empty()) {
    std::string unread;
    for (const int line : o.unread) unread += fmt::format("{}{}", unread.empty() ? "" : ", ", line);
    std::string bets;
    if (record.bet_lines) {
      for (const int line : *record.bet_lines) bets += fmt::format("{}{}", bets.empty() ? "" : ", ", line);
    }
    std::cout << "unread:    lines " << unread << (record.bet_lines ? " (bet lines " + bets + ")" : "") << "\n";
  }
  std::cout << "booked:    " << stakes_text(o.booked) << (o.refusal.empty() ? "" : "  (apply refused: " + o.refusal + ")") << "\n";
}

int usage(const std::string& problem) {
  std::cerr << problem << "\nusage: slip_measure [--corpus FILE] [--every K] [--id ID] [--feature NAME] "
                          "[--list exact|sure|marked|money|unread]... [--check]\n";
  return 2;
}

int measure(int argc, char** argv) {
  std::string corpus = KESTROVA_SOURCE_DIR "/tests/fixtures/slip_copies/copies.jsonl";
  std::size_t every = 1;
  std::string only_id, only_feature;
  std::set<std::string> lists;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--check") {
      check = true;
    } else if (arg == "--corpus" && has_value) {
      corpus = argv[++i];
    } else if (arg == "--every" && has_value) {
      every = std::strtoul(argv[++i], nullptr, 10);
      if (every == 0) return usage("--every takes a count of 1 or more");
    } else if (arg == "--id" && has_value) {
      only_id = argv[++i];
    } else if (arg == "--feature" && has_value) {
      only_feature = argv[++i];
    } else if (arg == "--list" && has_value) {
      const std::string figure = argv[++i];
      if (figure != "exact" && figure != "sure" && figure != "marked" && figure != "money" && figure != "unread") {
        return usage("--list takes exact, sure, marked, money or unread");
      }
      lists.insert(figure);
    } else {
      return usage("unknown argument " + arg);
    }
  }

  const std::vector<Record> records = read_corpus(corpus);
  std::vector<const Record*> chosen;
  for (std::size_t i = 0; i < records.size(); i += every) {
    const Record& r = records[i];
    if (!only_id.empty() && r.id != only_id) continue;
    if (!only_feature.empty() && std::find(r.features.begin(), r.features.end(), only_feature) == r.features.end()) continue;
    chosen.push_back(&r);
  }
  if (chosen.empty()) return usage("no copy of " + corpus + " is chosen");

  Trial trial;
  Figures all;
  Figures old_kinds;  // none of the new kinds
  Figures plain;      // … nor one whose reading is to be marked
  std::map<std::string, Figures> by_feature;
  for (const Record* record : chosen) {
    const Outcome o = trial.run(*record);
    all.add(o);
    const auto none_of = [&](const std::set<std::string>& kinds) {
      return std::none_of(record->features.begin(), record->features.end(), [&](const std::string& f) { return kinds.contains(f); });
    };
    if (none_of(NEW_KINDS)) {
      old_kinds.add(o);
      if (none_of(TO_MARK)) plain.add(o);
    }
    for (const auto& f : record->features) by_feature[f].add(o);
    std::vector<std::string> fails;
    if (!o.exact) fails.push_back("exact");
    if (o.sure_but_wrong) fails.push_back("sure");
    if (o.right_items_marked > 0) fails.push_back("marked");
    if (o.money_off != 0) fails.push_back("money");
    if (o.unread_without_bet > 0) fails.push_back("unread");
    bool listed = false;
    for (const auto& f : fails) listed = listed || lists.contains(f);
    if (listed) print_copy(*record, o, fails);
  }

  std::cout << fmt::format("{} copies of {}\n", all.copies, corpus);
  std::cout << fmt::format("{:<24} {:>6} {:>14} {:>20} {:>24} {:>20} {:>14} {:>14} {:>14}\n", "", "copies", "exact",
                           "sure but wrong, lost", "marked but right", "unread, no bet", "money off", "booked", "meant");
  print_row("all", all);
  print_row("none of the new kinds", old_kinds);
  print_row("… nor to mark", plain);
  for (const auto& [name, f] : by_feature) print_row(name, f);
  if (all.refused) std::cout << fmt::format("{} previews were refused by the apply and booked nothing\n", all.refused);
  std::cout << fmt::format("goals: sure but wrong <= {:.0f} % and marked but right <= {:.0f} % of all copies, exact >= {:.0f} % "
                           "of those with none of the new kinds nor to mark, unread with no bet <= {:.0f} %\n",
                           100 * GOAL_SURE_BUT_WRONG, 100 * GOAL_MARKED_BUT_RIGHT, 100 * GOAL_EXACT, 100 * GOAL_UNREAD_WITHOUT_BET);
  const bool met = all.share_sure_but_wrong() <= GOAL_SURE_BUT_WRONG && all.share_marked_but_right() <= GOAL_MARKED_BUT_RIGHT &&
                   plain.share_exact() >= GOAL_EXACT && all.share_unread_without_bet() <= GOAL_UNREAD_WITHOUT_BET;
  std::cout << (met ? "the goals are met\n" : "the goals are not met\n");
  return check && !met ? 1 : 0;
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  try {
    return kestrova::measure(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "slip_measure: " << e.what() << "\n";
    return 2;
  }
}
