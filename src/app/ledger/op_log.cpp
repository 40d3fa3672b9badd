/*
 * Builds the JSON payloads of operation-log rows and writes payloads back into the stakes and
 * balance. Payloads built as nlohmann::json get sorted keys through dump_compact. The manual, undo
 * and redo payloads go through the streaming writer with their keys written in byte order.
 * replay_group_stacks rebuilds the undo and redo stacks from log rows. The appliers read one side
 * of a payload and return ApplyResult: a missing member or bad amount is a Domain outcome, and a
 * failed write is a Database outcome.
 */
#include "app/ledger/op_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "app/ledger/ledger_json.hpp"

namespace kestrova::ledger {
namespace {

using nlohmann::json;

// Each element is {"after","before","number"}; the amounts are texts and the number is an integer.
json number_changes(std::span<const NumberChange> numbers) {
  json list = json::array();
  for (const NumberChange& change : numbers) {
    list.push_back({{"after", change.after.to_string()}, {"before", change.before.to_string()}, {"number", change.number}});
  }
  return list;
}

// The shape is {"after":{"balance":…},"before":{"balance":…}}, shared by threshold and import
// payloads.
json balance_sides(const money::Amount& before, const money::Amount& after) {
  return {{"after", {{"balance", after.to_string()}}}, {"before", {{"balance", before.to_string()}}}};
}

outcome::Domain domain(std::string message) { return outcome::Domain{std::move(message)}; }

// For 50 this gives "number 50 out of range 1..=49".
std::string out_of_range(std::uint64_t number) { return fmt::format("number {} out of range 1..=49", number); }

// A non-negative JSON integer under `number`, or none.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
  // A payload that is not an object reads as a missing number.
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  // A negative integer or a fraction is not an unsigned number, so it is reported as missing
  // rather than out of range.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  // The pointer points into `object` and is valid only while that object lives unchanged.
  return found->get_ptr<const std::string*>();
}

ApplyResult database_result(std::expected<void, db::SqliteError> written) {
  if (!written) return std::unexpected(outcome::Database{std::move(written.error())});
  return {};
}

ApplyResult write_balance(db::Connection& connection, std::string_view session_id, const std::string& balance) {
  return database_result(db::update_session_balance(connection, session_id, balance));
}

// The element loop shared by the ocr/zodiac and import payloads; only the texts differ.
struct NumbersTexts {
  const char* missing_numbers;
  const char* missing_number;
  const char* missing_side;  // with the side's name
};

// One element {"number", `amount_key`} of a payload list written back: the number must be 1 to
// 49 and the amount an Amount; the two texts name what is missing.
ApplyResult restore_element(db::Connection& connection, std::string_view session_id, const json& element,
                            std::string_view missing_number, std::string_view amount_key,
                            std::string_view missing_amount, std::string_view updated_at) {
  // Checks run in order (number, range, amount text, parse), and the first failure is returned.
  const auto number = unsigned_member(element, "number");
  if (!number) return std::unexpected(domain(std::string(missing_number)));
  if (*number < money::MIN_NUMBER || *number > money::MAX_NUMBER) return std::unexpected(domain(out_of_range(*number)));
  const std::string* text = string_member(element, amount_key);
  if (text == nullptr) return std::unexpected(domain(std::string(missing_amount)));
  auto amount = money::parse_amount(*text);
  if (!amount) return std::unexpected(domain(money::fmt_money_error(amount.error())));
  // The range test above keeps the value within 1 to 49, so the cast loses nothing.
  return restore_number_amount(connection, session_id, static_cast<std::uint8_t>(*number), *amount, updated_at);
}

ApplyResult apply_number_list(db::Connection& connection, std::string_view session_id, const json& payload, Side side,
                              std::string_view updated_at, const NumbersTexts& texts) {
  if (!payload.is_object() || !payload.contains("numbers") || !payload["numbers"].is_array()) {
    return std::unexpected(domain(texts.missing_numbers));
  }
  // Elements are written in list order. A failing element stops the loop, and earlier elements
  // stay written in the open transaction.
  for (const json& element : payload["numbers"]) {
    // The side's name fills the placeholder, for example "zodiac number.before missing";
    // fmt::runtime is needed because the text is not a compile-time constant.
    const std::string missing_side = fmt::format(fmt::runtime(texts.missing_side), side_key(side));
    if (auto restored = restore_element(connection, session_id, element, texts.missing_number, side_key(side),
                                        missing_side, updated_at);
        !restored) {
      return restored;
    }
  }
  return {};
}

}  // namespace

// ---- payloads

// The payloads written on every bet, undo and redo go straight through the streaming writer,
// which gives the bytes the tree's dump gives; their keys are written in byte order here.
std::string manual_payload(std::uint8_t number, const money::Amount& before, const money::Amount& input,
                           const money::Amount& after) {
  std::string text;
  text.reserve(80);
  kestrova::json::Writer out(text);
  // The keys after, before, input and number are written in the order a sorted json object would
  // give.
  out.begin_object()
      .member("after", after.to_string())
      .member("before", before.to_string())
      .member("input", input.to_string())
      .member("number", number)
      .end_object();
  return text;
}

std::string clear_number_payload(std::uint8_t number, const money::Amount& before) {
  // "after" is always 0.00, the state clear_number leaves behind.
  return dump_compact(json{{"after", money::ZERO_AMOUNT.to_string()}, {"before", before.to_string()}, {"number", number}});
}

std::string clear_all_payload(std::span<const StakeRow> nonzero) {
  json list = json::array();
  for (const StakeRow& row : nonzero) list.push_back({{"amount", row.amount.to_string()}, {"number", row.number}});
  // An empty list is still written as "nonzero":[], which restore_cleared_numbers accepts.
  return dump_compact(json{{"nonzero", std::move(list)}});
}

std::string threshold_payload(const money::Amount& before, const money::Amount& after) {
  return dump_compact(balance_sides(before, after));
}

std::string session_open_payload(const money::Amount& balance, std::string_view period_id, const money::Rate& rate,
                                 std::string_view zodiac_year) {
  return dump_compact(json{{"balance", balance.to_string()},
                           {"periodId", std::string(period_id)},
                           {"rate", rate.to_string()},
                           {"zodiacYear", std::string(zodiac_year)}});
}

std::string zodiac_payload(std::span<const ZodiacPayloadItem> items, std::span<const NumberChange> numbers,
                           std::string_view raw) {
  json list = json::array();
  for (const ZodiacPayloadItem& item : items) {
    list.push_back({{"delta", item.delta.to_string()}, {"raw", item.raw}, {"zodiac", zodiac::fmt_zodiac(item.sign)}});
  }
  return dump_compact(json{{"items", std::move(list)}, {"numbers", number_changes(numbers)}, {"raw", std::string(raw)}});
}

std::string ocr_payload(std::span<const OcrPayloadItem> items, std::span<const NumberChange> numbers,
                        std::string_view request_id) {
  json list = json::array();
  for (const OcrPayloadItem& item : items) list.push_back({{"amount", item.amount}, {"number", item.number}});
  return dump_compact(
      json{{"items", std::move(list)}, {"numbers", number_changes(numbers)}, {"requestId", std::string(request_id)}});
}

std::string import_payload(bool created_session, std::span<const NumberChange> numbers,
                           const money::Amount& balance_before, const money::Amount& balance_after) {
  // threshold holds both balances in the shape apply_import_balance reads back.
  return dump_compact(json{{"createdSession", created_session},
                           {"numbers", number_changes(numbers)},
                           {"schemaVersion", 2},
                           {"threshold", balance_sides(balance_before, balance_after)}});
}

std::string undo_payload(std::string_view undone_group) {
  std::string text;
  // The writer is a temporary; text is complete once end_object returns.
  kestrova::json::Writer(text).begin_object().member("undoneGroup", undone_group).end_object();
  return text;
}

std::string redo_payload(std::string_view redone_group) {
  std::string text;
  kestrova::json::Writer(text).begin_object().member("redoneGroup", redone_group).end_object();
  return text;
}

// ---- replay

GroupStacks replay_group_stacks(std::span<const db::OpLogEntry> rows) {
  // Records which kinds of rows appeared under one group id, so a group with several rows counts
  // once.
  struct Group {
    std::string_view id;
    bool change = false;
    bool undo = false;
    bool redo = false;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(rows.size());
  for (const db::OpLogEntry& row : rows) {
    // Groups are kept in the order their id first appears; index maps each id to its slot.
    auto [slot, inserted] = index.try_emplace(row.op_group_id, groups.size());
    if (inserted) groups.push_back(Group{row.op_group_id});
    Group& group = groups[slot->second];
    switch (row.op_type) {
      // SessionOpen rows set no flag, so a group made only of them matches no branch below and
      // goes on no stack.
      case db::OpType::SessionOpen: break;
      case db::OpType::Undo: group.undo = true; break;
      case db::OpType::Redo: group.redo = true; break;
      // Every other type counts as a change.
      default: group.change = true; break;
    }
  }

  GroupStacks stacks;
  for (const Group& group : groups) {
    // A change takes precedence over undo and redo, and it empties redo. For groups A, B, an undo,
    // then C: undo holds [A,B], then [A] with redo [B], then [A,C] with redo [].
    if (group.change) {
      stacks.undo.emplace_back(group.id);
      stacks.redo.clear();
    } else if (group.undo) {
      // An undo or redo that finds its stack empty is ignored.
      if (!stacks.undo.empty()) {
        stacks.redo.push_back(std::move(stacks.undo.back()));
        stacks.undo.pop_back();
      }
    } else if (group.redo) {
      if (!stacks.redo.empty()) {
        stacks.undo.push_back(std::move(stacks.redo.back()));
        stacks.redo.pop_back();
      }
    }
  }
  return stacks;
}

// ---- appliers

std::string_view side_key(Side side) { return side == Side::Before ? "before" : "after"; }

std::expected<std::pair<std::uint8_t, money::Amount>, MutationOutcome> read_single_number_payload(const json& payload,
                                                                                                 Side side) {
  // The same checks as restore_element, but on the top-level payload, with the side name as the
  // amount key.
  const auto number = unsigned_member(payload, "number");
  if (!number) return std::unexpected(domain("payload.number missing"));
  if (*number < money::MIN_NUMBER || *number > money::MAX_NUMBER) return std::unexpected(domain(out_of_range(*number)));
  const std::string* text = string_member(payload, side_key(side));
  if (text == nullptr) return std::unexpected(domain(fmt::format("payload.{} missing", side_key(side))));
  auto amount = money::parse_amount(*text);
  if (!amount) return std::unexpected(domain(money::fmt_money_error(amount.error())));
  return std::pair{static_cast<std::uint8_t>(*number), *amount};
}

ApplyResult restore_number_amount(db::Connection& connection, std::string_view session_id, std::uint8_t number,
                                  const money::Amount& amount, std::string_view updated_at) {
  // A zero amount deletes the row instead of storing 0.00; any other amount is upserted with
  // updated_at.
  if (amount.is_zero()) return database_result(db::delete_bet_entry(connection, session_id, number));
  return database_result(db::upsert_bet_entry(connection, session_id, number, amount, updated_at));
}

ApplyResult apply_numbers_payload(db::Connection& connection, std::string_view session_id, const json& payload,
                                  Side side, std::string_view updated_at) {
  return apply_number_list(connection, session_id, payload, side, updated_at,
                           {"zodiac payload missing numbers", "zodiac number missing", "zodiac number.{} missing"});
}

ApplyResult apply_threshold_payload(db::Connection& connection, std::string_view session_id, const json& payload,
                                    Side side) {
  // Only the side's presence is tested here; a side that is not an object yields "threshold
  // balance missing" below.
  if (!payload.is_object() || !payload.contains(side_key(side))) {
    return std::unexpected(domain(fmt::format("threshold payload missing `{}`", side_key(side))));
  }
  const std::string* balance = string_member(payload[std::string(side_key(side))], "balance");
  if (balance == nullptr) return std::unexpected(domain("threshold balance missing"));
  // The balance text is written as stored, without being parsed as an amount.
  return write_balance(connection, session_id, *balance);
}

ApplyResult apply_import_numbers(db::Connection& connection, std::string_view session_id, const json& payload,
                                 Side side, std::string_view updated_at) {
  return apply_number_list(connection, session_id, payload, side, updated_at,
                           {"import payload missing numbers", "import number missing", "import number.{} missing"});
}

ApplyResult apply_import_balance(db::Connection& connection, std::string_view session_id, const json& payload,
                                 Side side) {
  // An import that recorded no balance leaves the session's balance as it is.
  if (!payload.is_object() || !payload.contains("threshold")) return {};
  const json& threshold = payload["threshold"];
  // A missing side also leaves the balance unchanged, but a side present without a balance string
  // is an error.
  if (!threshold.is_object() || !threshold.contains(side_key(side))) return {};
  const std::string* balance = string_member(threshold[std::string(side_key(side))], "balance");
  if (balance == nullptr) return std::unexpected(domain("import threshold.balance missing"));
  return write_balance(connection, session_id, *balance);
}

ApplyResult restore_cleared_numbers(db::Connection& connection, std::string_view session_id, const json& payload,
                                    std::string_view updated_at) {
  // Only the listed numbers are written; any other number keeps whatever row it has.
  if (!payload.is_object() || !payload.contains("nonzero") || !payload["nonzero"].is_array()) {
    return std::unexpected(domain("undo: missing nonzero"));
  }
  for (const json& element : payload["nonzero"]) {
    if (auto restored = restore_element(connection, session_id, element, "undo: nonzero.number missing", "amount",
                                        "undo: nonzero.amount missing", updated_at);
        !restored) {
      return restored;
    }
  }
  return {};
}

ApplyResult delete_all_stakes(db::Connection& connection, std::string_view session_id) {
  return database_result(db::delete_bet_entries(connection, session_id));
}

}  // namespace kestrova::ledger
