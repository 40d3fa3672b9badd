/*
 * Implements the common steps of a ledger change. open_change begins the transaction, reads the
 * session, compares revisions, and fixes the time text, group id and change stamp. change_log_row
 * builds the group's log row. commit_change raises the revision by compare-and-set, commits, and
 * only then tells the connection's UndoStacksCache. finish_mutation maps each MutationOutcome
 * alternative onto a MutationResult, and write_mutation_result serialises it.
 */
#include "app/ledger/mutation.hpp"

#include <fmt/format.h>

#include "app/ledger/ledger_json.hpp"
#include "core/beijing_time.hpp"

namespace kestrova::ledger {

using namespace beijing_time;
namespace {


// Both conditions must hold: TOTAL_OVERFLOW_MESSAGE under AmountOverflowByMessage gives
// AmountOverflow, while the same message under the default rule gives DomainError.
ErrorCode domain_error_code(const std::string& message, DomainCode rule) {
  if (rule == DomainCode::AmountOverflowByMessage && message.find("AMOUNT_OVERFLOW") != std::string::npos) {
    return ErrorCode::AmountOverflow;
  }
  return ErrorCode::DomainError;
}

}  // namespace

std::unexpected<MutationOutcome> repository_failure(const db::RepoError& error) {
  return std::unexpected<MutationOutcome>(outcome::Repository{error});
}

// Every other member keeps its default, so ok is false and no snapshot or revision is set.
MutationResult failed_result(ErrorCode code, std::string message) {
  MutationResult result;
  result.code = code;
  result.message = std::move(message);
  return result;
}

MutationResult finish_mutation(db::Connection& connection, std::string_view session_id, MutationOutcome outcome,
                               const app::Context& context, DomainCode domain_code) {
  // One operator per MutationOutcome alternative, so std::visit has a case for each of the six.
  struct Reply {
    db::Connection& connection;
    std::string_view session_id;
    const app::Context& context;
    DomainCode domain_code;

    MutationResult operator()(outcome::Committed& committed) const {
      // The snapshot is built after the commit; when that fails, the reply carries neither
      // new_revision nor a snapshot, although the revision was already raised.
      auto snapshot = refresh_snapshot(connection, session_id, context.now());
      if (!snapshot) return failed_result(ErrorCode::DomainError, std::move(snapshot.error()));
      MutationResult result;
      result.ok = true;
      result.snapshot = std::move(*snapshot);
      result.new_revision = committed.new_revision;
      return result;
    }
    MutationResult operator()(outcome::Stale& stale) const {
      // The change's transaction has ended, and another program may have committed since it
      // read the revision: the revision shown is the one of the state the cached copy shows.
      std::optional<SessionSnapshot> cached;
      // If the snapshot cannot be built, cached stays empty and the reply falls back to the
      // revision seen during the change. With base 4, a change that saw 5 and a snapshot at 6, the
      // message reads "base=4, server=6".
      if (auto snapshot = refresh_snapshot(connection, session_id, context.now())) cached = std::move(*snapshot);
      const std::uint64_t server = cached ? cached->revision : stale.server_revision;
      MutationResult result = failed_result(
          ErrorCode::StaleRevision, fmt::format("STALE_REVISION: base={}, server={}", stale.base_revision, server));
      result.server_revision = server;
      result.cached = std::move(cached);
      return result;
    }
    MutationResult operator()(outcome::SessionNotFound& missing) const {
      return failed_result(ErrorCode::SessionNotFound, fmt::format("SESSION_NOT_FOUND: `{}`", missing.session_id));
    }
    MutationResult operator()(outcome::Database& failure) const {
      // A SQLite error is passed on with its own message, while a repository error is formatted
      // through fmt_repo_error.
      return failed_result(ErrorCode::DbError, std::move(failure.error.message));
    }
    MutationResult operator()(outcome::Repository& failure) const {
      return failed_result(ErrorCode::DbError, db::fmt_repo_error(failure.error));
    }
    MutationResult operator()(outcome::Domain& failure) const {
      const ErrorCode code = domain_error_code(failure.message, domain_code);
      return failed_result(code, std::move(failure.message));
    }
  };
  return std::visit(Reply{connection, session_id, context, domain_code}, outcome);
}

std::string write_mutation_result(const MutationResult& result) {
  std::string text;
  // Only capacity: 4736 bytes when a snapshot is to be written, 128 otherwise.
  text.reserve(result.snapshot || result.cached ? 4736 : 128);
  json::Writer out(text);
  out.begin_object();
  out.member("ok", result.ok);
  // Members are written in a fixed order, and each optional member is written only when it is set.
  if (result.snapshot) write_snapshot(out.key("snapshot"), *result.snapshot);
  if (result.new_revision) out.member("newRevision", *result.new_revision);
  if (!result.warnings.empty()) {
    out.key("warnings").begin_array();
    for (const std::string& warning : result.warnings) out.value(warning);
    out.end_array();
  }
  if (result.code) out.member("code", error_code_name(*result.code));
  if (result.message) out.member("message", *result.message);
  if (result.server_revision) out.member("serverRevision", *result.server_revision);
  if (result.cached) write_snapshot(out.key("cached"), *result.cached);
  out.end_object();
  return text;
}

std::expected<OpenChange, MutationOutcome> open_change(db::Connection& connection, std::string_view session_id,
                                                       std::uint64_t base_revision, const app::Context& context) {
  // The transaction is begun before the session is read, so the revision compared here is the one
  // the compare-and-set later expects.
  auto transaction = db::Transaction::begin(connection);
  if (!transaction) return std::unexpected(outcome::Database{transaction.error()});
  auto session = db::load_session_by_id(connection, session_id);
  if (!session) return repository_failure(session.error());
  if (!*session) return std::unexpected(outcome::SessionNotFound{std::string(session_id)});
  // Any difference, whether lower or higher, is Stale, and both revisions are kept for the reply.
  if ((*session)->revision != base_revision) {
    return std::unexpected(outcome::Stale{base_revision, (*session)->revision});
  }
  // A time that cannot be formatted ends the change as a Domain outcome.
  auto time_text = format_rfc3339_utc(context.now());
  if (!time_text) return std::unexpected(outcome::Domain{time_text.error()});
  // A stamp that cannot be read only leaves the undo stacks to be looked up afresh.
  db::ChangeStamp stamp = db::read_change_stamp(connection).value_or(db::ChangeStamp{});
  // The designated initialisers follow OpenChange's declaration order, as C++ requires.
  return OpenChange{
      .transaction = std::move(*transaction),
      .session = std::move(**session),
      .base_revision = base_revision,
      .time_text = std::move(*time_text),
      .group_id = context.new_uuid(),
      .stamp = stamp,
  };
}

db::OpLogEntry change_log_row(const OpenChange& change, db::OpType type, std::string payload_json) {
  // revision_after is base + 1, the same value commit_change writes.
  return db::OpLogEntry{
      .id = 0,
      .session_id = change.session.id,
      .revision_before = change.base_revision,
      .revision_after = change.base_revision + 1,
      .op_group_id = change.group_id,
      .op_type = type,
      .payload_json = std::move(payload_json),
      .request_id = std::nullopt,
      .created_at = change.time_text,
  };
}

MutationOutcome commit_change(db::Connection& connection, OpenChange& change, std::int64_t log_row_id) {
  const std::uint64_t next = change.base_revision + 1;
  // The UPDATE applies only while the stored revision still equals base; the result is the count
  // of changed rows.
  auto changed = db::bump_revision(connection, next, change.session.id, change.base_revision);
  if (!changed) return outcome::Database{changed.error()};
  // Any count other than 1 is Stale. The session is read again for the current revision; if it is
  // gone, the revision read at open is used instead.
  if (*changed != 1) {
    auto now_stored = db::load_session_by_id(connection, change.session.id);
    if (!now_stored) return outcome::Repository{now_stored.error()};
    const std::uint64_t server = *now_stored ? (*now_stored)->revision : change.session.revision;
    return outcome::Stale{change.base_revision, server};
  }
  // A failed commit returns before the cache call, so the undo stacks only ever hear of committed
  // groups.
  if (auto committed = change.transaction.commit(); !committed) return outcome::Database{committed.error()};
  // own_writes_since measures this connection's writes from the stamp taken at open.
  connection.extension<UndoStacksCache>().committed(change.session.id, change.stamp,
                                                    db::own_writes_since(connection, change.stamp),
                                                    change.stack_effect, change.group_id, log_row_id);
  // next is base + 1, the revision now stored.
  return outcome::Committed{next, change.group_id, log_row_id};
}

std::expected<void, MutationOutcome> check_stake_total(db::Connection& connection, std::string_view session_id) {
  // A failed read becomes a Repository outcome and the total is not checked.
  auto stakes = db::load_stake_amounts(connection, session_id);
  if (!stakes) return std::unexpected(outcome::Repository{stakes.error()});
  return stake_total_within_max(*stakes);
}

std::expected<void, MutationOutcome> stake_total_within_max(const db::StakeAmounts& stakes) {
  money::Amount total = money::ZERO_AMOUNT;
  // The stakes are indexed by the number itself, from MIN_NUMBER to MAX_NUMBER inclusive.
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    auto sum = money::add_amounts(total, stakes[number]);
    // The first addition that fails stops the sum; the partial total is not reported.
    if (!sum) return std::unexpected(outcome::Domain{std::string(TOTAL_OVERFLOW_MESSAGE)});
    total = *sum;
  }
  return {};
}

}  // namespace kestrova::ledger
