#include "app/ledger/session.hpp"

#include "app/csv/format.hpp"
#include "app/ledger/op_log.hpp"
#include "app/ledger/profit_loss.hpp"
#include "core/beijing_time.hpp"

namespace kestrova::ledger {

using namespace beijing_time;
namespace {

// True when the stored creation time falls on the same UTC+8 date as now; a text that is not
// RFC 3339 never does.
bool created_today(std::string_view created_at, beijing_time::Instant now) {
  const auto created = parse_rfc3339(created_at);
  if (!created) return false;
  return beijing_date_of(unix_seconds_of(*created)) == beijing_date_of(unix_seconds_of(now));
}

MutationResult snapshot_result(db::Connection& connection, const db::Session& session, beijing_time::Instant now) {
  auto snapshot = build_session_snapshot(connection, session, now);
  if (!snapshot) return failed_result(ErrorCode::DomainError, snapshot.error().text());
  MutationResult result;
  result.ok = true;
  result.new_revision = session.revision;
  result.snapshot = std::move(*snapshot);
  return result;
}

}  // namespace

MutationResult start_new_session(db::Connection& connection, const StartNewSessionArgs& args, const app::Context& context) {
  const beijing_time::Instant now = context.now();

  {
    // The day's session and its snapshot from one state; the read ends before anything is written.
    auto reading = db::ReadTransaction::begin(connection);
    if (!reading) return failed_result(ErrorCode::DbError, sqlite_error_text(reading.error()));
    // Sessions an import created are passed over: a file of another day, or one of today from
    // another device, must not take the place of the session the operator works in.
    auto latest = db::load_latest_session_not_imported(connection);
    if (!latest) return failed_result(ErrorCode::DbError, db::fmt_repo_error(latest.error()));
    if (*latest && created_today((*latest)->created_at, now)) return snapshot_result(connection, **latest, now);
  }

  auto balance = money::parse_amount(args.balance);
  if (!balance) return failed_result(ErrorCode::AmountOverflow, "balance: " + money::fmt_money_error(balance.error()));
  auto rate = money::parse_rate(args.rate);
  if (!rate) return failed_result(ErrorCode::DomainError, money::fmt_money_error(rate.error()));
  // The session's own file must read back as the session: its reader trims header values and
  // export refuses control bytes, so such a period id would conflict with its own session.
  if (!csv::header_value_round_trips(args.period_id)) {
    return failed_result(ErrorCode::DomainError,
                         "periodId: white space at either end and control characters cannot be kept in a session file");
  }
  // The year of the session's own UTC+8 date, not a fixed one: from a lunar new year on, new
  // sessions take the new sign, while stored sessions keep the mapping frozen into them.
  auto year = zodiac::zodiac_year_of(beijing_date_of(unix_seconds_of(now)));
  if (!year) return failed_result(ErrorCode::DomainError, year.error());

  std::string id = context.new_uuid();
  auto created_at = format_rfc3339_utc(now);
  if (!created_at) return failed_result(ErrorCode::DomainError, created_at.error());
  std::string effective_date = created_at->substr(0, created_at->find('T'));

  const db::Session session{
      .id = std::move(id),
      .period_id = args.period_id,
      .created_at = *created_at,
      .closed_at = std::nullopt,
      .effective_date = std::move(effective_date),
      .rate = *rate,
      .total_cap = money::ZERO_AMOUNT,
      .balance = *balance,
      .warn_pct = money::Decimal{},
      .exceed_pct = money::Decimal{},
      .zodiac_year = year->label,
      .zodiac_mapping_snapshot = zodiac::generate_by_rule(year->sign),
      .revision = 0,
  };

  {
    auto transaction = db::Transaction::begin(connection);
    if (!transaction) return failed_result(ErrorCode::DbError, sqlite_error_text(transaction.error()));
    if (auto inserted = db::insert_session(connection, session); !inserted) {
      return failed_result(ErrorCode::DbError, db::fmt_repo_error(inserted.error()));
    }
    const db::OpLogEntry row{
        .id = 0,
        .session_id = session.id,
        .revision_before = 0,
        .revision_after = 0,
        .op_group_id = context.new_uuid(),
        .op_type = db::OpType::SessionOpen,
        .payload_json = session_open_payload(*balance, args.period_id, *rate, year->label),
        .request_id = std::nullopt,
        .created_at = session.created_at,
    };
    if (auto logged = db::insert_op_log(connection, row); !logged) {
      return failed_result(ErrorCode::DbError, sqlite_error_text(logged.error()));
    }
    if (auto committed = transaction->commit(); !committed) {
      return failed_result(ErrorCode::DbError, sqlite_error_text(committed.error()));
    }
  }
  db::rollback_if_open(connection);

  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) return failed_result(ErrorCode::DbError, sqlite_error_text(reading.error()));
  auto stored = db::load_session_by_id(connection, session.id);
  if (!stored) return failed_result(ErrorCode::DbError, db::fmt_repo_error(stored.error()));
  if (!*stored) return failed_result(ErrorCode::DbError, "session disappeared right after commit");
  return snapshot_result(connection, **stored, now);
}

MutationResult place_bet(db::Connection& connection, const PlaceBetArgs& args, const app::Context& context) {
  auto number = money::check_number(args.number);
  if (!number) return failed_result(ErrorCode::DomainError, money::fmt_number_error(number.error()));
  auto input = money::parse_amount(args.amount);
  if (!input) {
    if (input.error().kind == money::MoneyErrorKind::Overflow) {
      return failed_result(ErrorCode::AmountOverflow, "AMOUNT_OVERFLOW: amount exceeds 99999999.99");
    }
    return failed_result(ErrorCode::DomainError, money::fmt_money_error(input.error()));
  }

  // The session and its 49 stakes are read once, inside the change; the snapshot after the
  // commit, its result included, is built from what was read and written, not read again, so
  // it shows this change's state whatever another program commits after it.
  auto change = open_change(connection, args.session_id, args.base_revision, context);
  if (!change) {
    return finish_mutation(connection, args.session_id, std::move(change.error()), context,
                           DomainCode::AmountOverflowByMessage);
  }
  db::StakeAmounts stakes;
  const auto write = [&]() -> std::expected<std::int64_t, MutationOutcome> {
    auto loaded = db::load_stake_amounts(connection, change->session.id);
    if (!loaded) return repository_failure(loaded.error());
    stakes = *loaded;
    const money::Amount before = stakes[*number];
    auto after = money::add_amounts(before, *input);
    if (!after) return std::unexpected(outcome::Domain{"AMOUNT_OVERFLOW"});
    if (!money::check_payout(*after, change->session.rate)) {
      return std::unexpected(outcome::Domain{"AMOUNT_OVERFLOW: payout exceeds max"});
    }
    if (auto written = db::upsert_bet_entry(connection, change->session.id, *number, *after, change->time_text);
        !written) {
      return std::unexpected(outcome::Database{written.error()});
    }
    stakes[*number] = *after;
    if (auto total = stake_total_within_max(stakes); !total) return std::unexpected(std::move(total.error()));
    auto row = db::insert_op_log(
        connection, change_log_row(*change, db::OpType::Manual, manual_payload(*number, before, *input, *after)));
    if (!row) return std::unexpected(outcome::Database{row.error()});
    return *row;
  };
  auto row = write();
  MutationOutcome outcome = row ? commit_change(connection, *change, *row) : std::move(row.error());
  change->transaction.rollback();
  db::rollback_if_open(connection);
  if (const auto* committed = std::get_if<outcome::Committed>(&outcome)) {
    change->session.revision = committed->new_revision;
    auto snapshot = snapshot_of_stakes(connection, change->session, stakes, context.now());
    if (!snapshot) return failed_result(ErrorCode::DomainError, snapshot.error().text());
    MutationResult result;
    result.ok = true;
    result.snapshot = std::move(*snapshot);
    result.new_revision = committed->new_revision;
    return result;
  }
  return finish_mutation(connection, args.session_id, std::move(outcome), context, DomainCode::AmountOverflowByMessage);
}

MutationResult update_threshold(db::Connection& connection, const UpdateThresholdArgs& args, const app::Context& context) {
  MutationOutcome outcome = run_change(
      connection, args.session_id, args.base_revision, context,
      [&](OpenChange& change) -> std::expected<std::int64_t, MutationOutcome> {
        auto balance = money::parse_amount(args.balance);
        if (!balance) return std::unexpected(outcome::Domain{"balance: " + money::fmt_money_error(balance.error())});
        if (auto written = db::update_session_threshold(connection, change.session.id, money::ZERO_AMOUNT, *balance);
            !written) {
          return std::unexpected(outcome::Database{written.error()});
        }
        auto row = db::insert_op_log(connection, change_log_row(change, db::OpType::Threshold,
                                                                threshold_payload(change.session.balance, *balance)));
        if (!row) return std::unexpected(outcome::Database{row.error()});
        return *row;
      });
  return finish_mutation(connection, args.session_id, std::move(outcome), context);
}


}  // namespace kestrova::ledger
