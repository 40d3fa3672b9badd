/*
 * Turns zodiac text into bets through the session's frozen sign-to-numbers mapping. The preview
 * parses the text and reports the numbers it would touch, reading only the session. The apply
 * parses first, then inside run_change reads the stored stakes, validates each item and sums its
 * amount over each number of its sign, writes each new stake and logs one zodiac row. The first
 * bad amount, unmapped sign, overflow, payout limit or stake-total failure is returned from the
 * change lambda, and no log row is written for that call.
 */
#include "app/ledger/zodiac.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "app/ledger/op_log.hpp"
#include "infra/ocr/zodiac_parser.hpp"

namespace kestrova::ledger {

std::expected<std::vector<std::uint8_t>, std::string> preview_zodiac_text(db::Connection& connection,
                                                                        std::string_view session_id,
                                                                        std::string_view raw) {
  auto session = db::load_session_by_id(connection, session_id);
  if (!session) return std::unexpected(db::fmt_repo_error(session.error()));
  if (!*session) return std::unexpected(fmt::format("SESSION_NOT_FOUND: `{}`", session_id));
  const zodiac::ZodiacMap& mapping = (*session)->zodiac_mapping_snapshot.mapping();
  // Indexed by the number itself; a number reached by several signs is marked once.
  std::array<bool, money::MAX_NUMBER + 1> touched{};
  for (const ocr::ZodiacBetItem& item : ocr::parse_zodiac_text(raw)) {
    const auto list = mapping.find(item.sign);
    // The preview skips unmapped signs; the apply refuses them with ZODIAC_UNMAPPED.
    if (list == mapping.end()) continue;
    for (const std::uint8_t number : list->second) touched[number] = true;
  }
  std::vector<std::uint8_t> numbers;
  // Scanning from MIN_NUMBER upward gives ascending output with no duplicates.
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    if (touched[number]) numbers.push_back(number);
  }
  return numbers;
}

MutationResult apply_zodiac_text(db::Connection& connection, std::string_view session_id, std::string_view raw,
                                 std::uint64_t base_revision, const app::Context& context) {
  // Parsing happens before run_change, so the same item list is both checked for emptiness and
  // applied.
  const std::vector<ocr::ZodiacBetItem> items = ocr::parse_zodiac_text(raw);
  if (items.empty()) return failed_result(ErrorCode::DomainError, "ZODIAC_PARSE_EMPTY: no zodiac item recognized");

  MutationOutcome outcome = run_change(
      connection, session_id, base_revision, context,
      [&](OpenChange& change) -> std::expected<std::int64_t, MutationOutcome> {
        // Overflow messages all start with AMOUNT_OVERFLOW, and finish_mutation is given
        // DomainCode::AmountOverflowByMessage.
        const auto overflow = [](const char* message) { return std::unexpected(outcome::Domain{message}); };
        auto stakes = db::select_bet_entries(connection, change.session.id);
        if (!stakes) return repository_failure(stakes.error());
        // One slot per number, filled from the session's stored stakes.
        std::array<money::Amount, money::MAX_NUMBER + 1> stored{};
        for (const db::BetEntry& entry : *stakes) stored[entry.number] = entry.amount;

        // Per-number sums over all items first; a sign named twice counts twice.
        std::array<std::optional<money::Amount>, money::MAX_NUMBER + 1> sums{};
        std::vector<ZodiacPayloadItem> logged_items;
        const zodiac::ZodiacMap& mapping = change.session.zodiac_mapping_snapshot.mapping();
        for (const ocr::ZodiacBetItem& item : items) {
          // An overflowing amount gets the AMOUNT_OVERFLOW text; any other money error keeps its
          // own formatted text.
          auto delta = money::validate_amount(item.amount.value());
          if (!delta) {
            if (delta.error().kind == money::MoneyErrorKind::Overflow) {
              return overflow("AMOUNT_OVERFLOW: item amount exceeds max");
            }
            return std::unexpected(outcome::Domain{money::fmt_money_error(delta.error())});
          }
          const auto list = mapping.find(item.sign);
          // A sign with an empty number list is refused as well, since it would add to no number.
          if (list == mapping.end() || list->second.empty()) {
            return std::unexpected(
                outcome::Domain{fmt::format("ZODIAC_UNMAPPED: {} not in session snapshot", zodiac::fmt_zodiac(item.sign))});
          }
          for (const std::uint8_t number : list->second) {
            // Example: two items of 100 on the same sign leave 200 in sums for each of that sign's
            // numbers, added to the stored stake once below.
            auto sum = money::add_amounts(sums[number].value_or(money::ZERO_AMOUNT), *delta);
            if (!sum) return overflow("AMOUNT_OVERFLOW");
            sums[number] = *sum;
          }
          // Logs each item's validated amount, raw text and sign in input order, not the
          // per-number sums.
          logged_items.push_back(ZodiacPayloadItem{*delta, item.raw, item.sign});
        }

        std::vector<NumberChange> changes;
        // Only numbers with a sum are written; the others keep their stored stake and get no
        // NumberChange.
        for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
          if (!sums[number]) continue;
          auto after = money::add_amounts(stored[number], *sums[number]);
          if (!after) return overflow("AMOUNT_OVERFLOW");
          // The payout limit is checked on the new total at the session's rate, before that number
          // is written.
          if (!money::check_payout(*after, change.session.rate)) return overflow("AMOUNT_OVERFLOW: payout exceeds max");
          if (auto written = db::upsert_bet_entry(connection, change.session.id, number, *after, change.time_text);
              !written) {
            return std::unexpected(outcome::Database{written.error()});
          }
          changes.push_back(NumberChange{number, stored[number], *after});
        }
        // Checked after every write, over all of the session's stakes.
        if (auto total = check_stake_total(connection, change.session.id); !total) {
          return std::unexpected(std::move(total.error()));
        }

        // The row's id is what the lambda returns to run_change.
        auto row = db::insert_op_log(
            connection, change_log_row(change, db::OpType::Zodiac, zodiac_payload(logged_items, changes, raw)));
        if (!row) return std::unexpected(outcome::Database{row.error()});
        return *row;
      });
  return finish_mutation(connection, session_id, std::move(outcome), context, DomainCode::AmountOverflowByMessage);
}

}  // namespace kestrova::ledger
