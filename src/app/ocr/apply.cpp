/*
 * Applies a batch of bet items read by OCR to a session as one change, at most once per request
 * id. Items are checked before the change is opened; then open_change compares the revision, and
 * the session's log is searched for the request id. An earlier row gives an IDEMPOTENT_HIT result
 * carrying that row's revision and a fresh snapshot. Otherwise add_ocr_items sums the items per
 * number, writes the stakes, and logs one ocr row stamped with the request id, which commit_change
 * then commits. Results from the change go through finish_mutation; item-check failures and
 * idempotent hits are returned as built.
 */
#include "app/ocr/apply.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "app/ledger/op_log.hpp"
#include "app/ledger/snapshot.hpp"
#include "core/money.hpp"
#include "infra/db/op_log_repo.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::ocr {
namespace {

using ledger::MutationOutcome;
using ledger::MutationResult;
namespace outcome = ledger::outcome;

// An item after its number's range check and amount parse.
struct CheckedItem {
  std::uint8_t number;
  money::Amount amount;
};

// The first bad item ends the apply before any transaction.
std::expected<std::vector<CheckedItem>, MutationResult> check_items(std::span<const BetItemInput> items) {
  std::vector<CheckedItem> checked;
  checked.reserve(items.size());
  for (const BetItemInput& item : items) {
    if (item.number < money::MIN_NUMBER || item.number > money::MAX_NUMBER) {
      return std::unexpected(ledger::failed_result(ErrorCode::DomainError,
                                                   fmt::format("number {} out of range 1..=49", item.number)));
    }
    // An overflowing amount gets ErrorCode::AmountOverflow; any other parse error is a DomainError
    // with the formatted money error.
    auto amount = money::parse_amount(item.amount);
    if (!amount) {
      if (amount.error().kind == money::MoneyErrorKind::Overflow) {
        return std::unexpected(ledger::failed_result(ErrorCode::AmountOverflow, "AMOUNT_OVERFLOW: item amount exceeds max"));
      }
      return std::unexpected(ledger::failed_result(ErrorCode::DomainError, money::fmt_money_error(amount.error())));
    }
    // Keeps input order and count, so one number may appear several times.
    checked.push_back(CheckedItem{item.number, *amount});
  }
  return checked;
}

// A failed result that still carries the earlier row's revision_after as the server revision; when
// the snapshot refresh fails, no cached snapshot is attached.
MutationResult idempotent_hit(db::Connection& connection, std::string_view session_id, const db::OpLogEntry& earlier,
                              const app::Context& context) {
  MutationResult result =
      ledger::failed_result(ErrorCode::IdempotentHit, "IDEMPOTENT_HIT: request_id=" + earlier.request_id.value_or(""));
  result.server_revision = earlier.revision_after;
  if (auto snapshot = ledger::refresh_snapshot(connection, session_id, context.now())) result.cached = std::move(*snapshot);
  return result;
}

// Adds every item to its number's stake, writes the ocr row and gives its id.
std::expected<std::int64_t, MutationOutcome> add_ocr_items(db::Connection& connection, const ledger::OpenChange& change,
                                                          std::span<const BetItemInput> items,
                                                          std::span<const CheckedItem> checked,
                                                          std::string_view request_id) {
  // Every overflow text starts with AMOUNT_OVERFLOW, matching the
  // DomainCode::AmountOverflowByMessage passed to finish_mutation.
  const auto overflow = [](const char* message) { return std::unexpected(outcome::Domain{message}); };
  auto stakes = db::select_bet_entries(connection, change.session.id);
  if (!stakes) return ledger::repository_failure(stakes.error());
  std::array<money::Amount, money::MAX_NUMBER + 1> stored{};
  for (const db::BetEntry& entry : *stakes) stored[entry.number] = entry.amount;

  // Per-number sums first: several items for one number add up.
  std::array<std::optional<money::Amount>, money::MAX_NUMBER + 1> sums{};
  // Example: items 5 for 100 and 5 for 50 make sums[5] 150, added to the stored stake of 5 once.
  for (const CheckedItem& item : checked) {
    auto sum = money::add_amounts(sums[item.number].value_or(money::ZERO_AMOUNT), item.amount);
    if (!sum) return overflow("AMOUNT_OVERFLOW");
    sums[item.number] = *sum;
  }

  std::vector<ledger::NumberChange> numbers;
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    if (!sums[number]) continue;
    // Each number's total is checked for overflow and then against the payout limit at the
    // session's rate, before it is written.
    auto after = money::add_amounts(stored[number], *sums[number]);
    if (!after) return overflow("AMOUNT_OVERFLOW");
    if (!money::check_payout(*after, change.session.rate)) return overflow("AMOUNT_OVERFLOW: payout exceeds max");
    if (auto written = db::upsert_bet_entry(connection, change.session.id, number, *after, change.time_text); !written) {
      return std::unexpected(outcome::Database{written.error()});
    }
    numbers.push_back(ledger::NumberChange{number, stored[number], *after});
  }
  // A session whose stakes sum above the maximum could never be shown again.
  if (auto total = ledger::check_stake_total(connection, change.session.id); !total) {
    return std::unexpected(std::move(total.error()));
  }

  // The payload keeps every item's original amount text and number, not the parsed or summed
  // values.
  std::vector<ledger::OcrPayloadItem> logged;
  logged.reserve(items.size());
  for (const BetItemInput& item : items) logged.push_back(ledger::OcrPayloadItem{item.amount, item.number});
  db::OpLogEntry row = ledger::change_log_row(change, db::OpType::Ocr, ledger::ocr_payload(logged, numbers, request_id));
  // Stored on the row so a later find_op_by_request_id for the same id finds it.
  row.request_id = std::string(request_id);
  auto inserted = db::insert_op_log(connection, row);
  if (!inserted) return std::unexpected(outcome::Database{inserted.error()});
  return *inserted;
}

}  // namespace

MutationResult apply_ocr_result(db::Connection& connection, std::string_view session_id,
                                std::span<const BetItemInput> items, std::string_view request_id,
                                std::uint64_t base_revision, const app::Context& context) {
  auto checked = check_items(items);
  // A bad item returns before open_change, so it is reported even when the revision is stale.
  if (!checked) return std::move(checked.error());

  const auto finish = [&](MutationOutcome result) {
    return ledger::finish_mutation(connection, session_id, std::move(result), context,
                                   ledger::DomainCode::AmountOverflowByMessage);
  };
  // The revision is compared first, so a stale replay of an applied request is STALE_REVISION.
  auto change = ledger::open_change(connection, session_id, base_revision, context);
  if (!change) return finish(std::move(change.error()));
  auto earlier = db::find_op_by_request_id(connection, change->session.id, request_id);
  // Both a failed lookup and an earlier row end the change with both rollbacks before returning.
  if (!earlier || *earlier) {
    change->transaction.rollback();
    db::rollback_if_open(connection);
    // repository_failure yields an unexpected value; error() takes out the outcome for finish.
    if (!earlier) return finish(ledger::repository_failure(earlier.error()).error());
    return idempotent_hit(connection, session_id, **earlier, context);
  }
  auto row = add_ocr_items(connection, *change, items, *checked, request_id);
  // Commits only when the items were added; otherwise the add's failure outcome is passed on.
  MutationOutcome result = row ? ledger::commit_change(connection, *change, *row) : std::move(row.error());
  // Runs on both paths, after a commit as well as after a failed add.
  change->transaction.rollback();
  db::rollback_if_open(connection);
  return finish(std::move(result));
}

}  // namespace kestrova::ocr
