/*
 * Removes stakes within one logged change. Each function hands run_change a body that reads what
 * is about to go, deletes it, inserts the operation-log row and returns that row's id. run_change
 * has already opened the transaction and checked the revision before the body runs.
 * finish_mutation then turns the outcome into the reply. The read comes before the delete, in the
 * same transaction, so the logged values are exactly what was removed.
 */
#include "app/ledger/clear.hpp"

#include <vector>

#include "app/ledger/op_log.hpp"

namespace kestrova::ledger {
namespace {

// The number's stored stake, 0.00 without a row. A read that fails is a database failure, not
// a zero: the log must record what was really cleared.
std::expected<money::Amount, MutationOutcome> stake_before(db::Connection& connection, std::string_view session_id,
                                                          std::uint8_t number) {
  // The outer expected fails on a database error; an empty inner optional means the number has no
  // row.
  auto text = db::select_stake_text(connection, session_id, number);
  if (!text) return std::unexpected(outcome::Database{text.error()});
  if (!*text) return money::ZERO_AMOUNT;
  auto amount = money::parse_amount(**text);
  // A stored text that is not an amount ends the change as a Domain outcome rather than being
  // logged as a stake.
  if (!amount) return std::unexpected(outcome::Domain{money::fmt_money_error(amount.error())});
  return *amount;
}

}  // namespace

MutationResult clear_number(db::Connection& connection, std::string_view session_id, std::uint8_t number,
                            std::uint64_t base_revision, const app::Context& context) {
  // The check runs before run_change, so an out-of-range number opens no transaction and writes no
  // log row.
  auto checked = money::check_number(number);
  if (!checked) return failed_result(ErrorCode::DomainError, money::fmt_number_error(checked.error()));

  MutationOutcome outcome = run_change(
      connection, session_id, base_revision, context,
      [&](OpenChange& change) -> std::expected<std::int64_t, MutationOutcome> {
        auto before = stake_before(connection, change.session.id, number);
        if (!before) return std::unexpected(std::move(before.error()));
        // Restoring 0.00 deletes the row, also when there was none.
        if (auto deleted = restore_number_amount(connection, change.session.id, number, money::ZERO_AMOUNT,
                                                 change.time_text);
            !deleted) {
          return std::unexpected(std::move(deleted.error()));
        }
        // The payload keeps the read stake as "before", which undo can write back through
        // restore_number_amount.
        auto row = db::insert_op_log(
            connection, change_log_row(change, db::OpType::ClearNumber, clear_number_payload(number, *before)));
        if (!row) return std::unexpected(outcome::Database{row.error()});
        return *row;
      });
  // No DomainCode is passed, so any Domain outcome here is replied as DOMAIN_ERROR.
  return finish_mutation(connection, session_id, std::move(outcome), context);
}

MutationResult clear_all(db::Connection& connection, std::string_view session_id, std::uint64_t base_revision,
                         const app::Context& context) {
  MutationOutcome outcome = run_change(
      connection, session_id, base_revision, context,
      [&](OpenChange& change) -> std::expected<std::int64_t, MutationOutcome> {
        auto stakes = db::select_bet_entries(connection, change.session.id);
        // A failed read becomes a Repository outcome, which finish_mutation replies as DB_ERROR.
        if (!stakes) return repository_failure(stakes.error());
        // Zero stakes are left out of the log; a number without a row already reads as 0.00, so
        // undo has nothing to restore for them.
        std::vector<StakeRow> nonzero;
        for (const db::BetEntry& entry : *stakes) {
          if (!entry.amount.is_zero()) nonzero.push_back({entry.number, entry.amount});
        }
        // The delete follows the collection, so the list holds the stakes as they stood inside
        // this transaction.
        if (auto deleted = delete_all_stakes(connection, change.session.id); !deleted) {
          return std::unexpected(std::move(deleted.error()));
        }
        auto row = db::insert_op_log(connection, change_log_row(change, db::OpType::ClearAll, clear_all_payload(nonzero)));
        if (!row) return std::unexpected(outcome::Database{row.error()});
        return *row;
      });
  return finish_mutation(connection, session_id, std::move(outcome), context);
}

}  // namespace kestrova::ledger
