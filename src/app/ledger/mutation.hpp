// The one shape of every change to an existing session: a BEGIN IMMEDIATE transaction, the
// session read and its revision compared with the caller's, one operation-log group, a
// compare-and-set of the revision, COMMIT or ROLLBACK, and then a MutationResult that carries a
// freshly built snapshot. Nothing of a failed change survives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/context.hpp"
#include "app/ledger/snapshot.hpp"
#include "app/ledger/undo_stacks.hpp"
#include "app/command_error.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/op_log_repo.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::ledger {

namespace outcome {
struct Committed {
  std::uint64_t new_revision = 0;
  std::string group_id;
  std::int64_t log_row_id = 0;
};
struct Stale {
  std::uint64_t base_revision = 0;
  std::uint64_t server_revision = 0;
};
struct SessionNotFound {
  std::string session_id;
};
struct Database {
  db::SqliteError error;
};
struct Repository {
  db::RepoError error;
};
struct Domain {
  std::string message;
};
}  // namespace outcome

// What a change hands to its reply builder.
using MutationOutcome = std::variant<outcome::Committed, outcome::Stale, outcome::SessionNotFound, outcome::Database,
                                     outcome::Repository, outcome::Domain>;

// A failed repository read as the outcome that ends a change. Built out of line: GCC 12 at -O2
// misreads the nested variants when this is inlined into a change's body.
[[nodiscard]] std::unexpected<MutationOutcome> repository_failure(const db::RepoError& error);

// How a Domain outcome is coded: always DOMAIN_ERROR, or AMOUNT_OVERFLOW when the message
// contains "AMOUNT_OVERFLOW" (the changes that add stakes).
enum class DomainCode { DomainError, AmountOverflowByMessage };

// The reply of every ledger-changing command. ok is true only for a committed change whose
// snapshot could be built.
struct MutationResult {
  bool ok = false;
  std::optional<SessionSnapshot> snapshot;
  std::optional<std::uint64_t> new_revision;
  std::vector<std::string> warnings;
  std::optional<ErrorCode> code;
  std::optional<std::string> message;
  std::optional<std::uint64_t> server_revision;
  std::optional<SessionSnapshot> cached;
};

// ok false with only a code and a message.
[[nodiscard]] MutationResult failed_result(ErrorCode code, std::string message);

// The reply for an outcome: the refreshed snapshot for a committed change (DOMAIN_ERROR with the
// snapshot's error text when it cannot be built; the change stays), the stale text with the
// server revision and the current snapshot as `cached`, and the codes of the other outcomes.
[[nodiscard]] MutationResult finish_mutation(db::Connection& connection, std::string_view session_id,
                                             MutationOutcome outcome, const app::Context& context,
                                             DomainCode domain_code = DomainCode::DomainError);

// One compact JSON object: ok, snapshot, newRevision, warnings (left out when empty), code,
// message, serverRevision, cached; absent values are left out.
[[nodiscard]] std::string write_mutation_result(const MutationResult& result);

// A change between its first read and its commit.
struct OpenChange {
  db::Transaction transaction;
  db::Session session;          // as read inside the transaction
  std::uint64_t base_revision;  // equal to session.revision
  std::string time_text;        // RFC 3339 UTC, the change's created_at and updated_at
  std::string group_id;         // a fresh version-4 UUID
  db::ChangeStamp stamp;        // read right after the session: the log as the change found it
  // What the group does to the undo and redo stacks; undo and redo set their own.
  GroupKind stack_effect = GroupKind::Change;
};

// BEGIN IMMEDIATE, the session by id, the revision test, the time and a fresh group id.
[[nodiscard]] std::expected<OpenChange, MutationOutcome> open_change(db::Connection& connection,
                                                                     std::string_view session_id,
                                                                     std::uint64_t base_revision,
                                                                     const app::Context& context);

// An operation-log row of the change: base to base + 1, its group, time and no request id.
[[nodiscard]] db::OpLogEntry change_log_row(const OpenChange& change, db::OpType type, std::string payload_json);

// Raises the revision by compare-and-set and commits; Stale when the revision moved meanwhile.
// After the commit the connection's undo stacks learn of the new group.
[[nodiscard]] MutationOutcome commit_change(db::Connection& connection, OpenChange& change, std::int64_t log_row_id);

// Opens the change, runs `body` on it (which writes the stakes and the log row and gives the
// row's id, or an outcome that ends the change), commits, and rolls back whatever is left open.
template <class Body>
[[nodiscard]] MutationOutcome run_change(db::Connection& connection, std::string_view session_id,
                                         std::uint64_t base_revision, const app::Context& context, Body&& body) {
  auto change = open_change(connection, session_id, base_revision, context);
  if (!change) return std::move(change.error());
  std::expected<std::int64_t, MutationOutcome> row = body(*change);
  MutationOutcome result = row ? commit_change(connection, *change, *row) : std::move(row.error());
  change->transaction.rollback();
  db::rollback_if_open(connection);
  return result;
}

inline constexpr std::string_view TOTAL_OVERFLOW_MESSAGE = "AMOUNT_OVERFLOW: total exceeds max";

// Inside the transaction of every change that raises stakes, after its writes: the session's
// stakes as now stored must sum to at most 99999999.99, or no snapshot of the session could ever
// be built again. Domain TOTAL_OVERFLOW_MESSAGE when they do not; Repository when they cannot
// be read.
[[nodiscard]] std::expected<void, MutationOutcome> check_stake_total(db::Connection& connection,
                                                                     std::string_view session_id);
// The same rule over stakes the caller holds in memory.
[[nodiscard]] std::expected<void, MutationOutcome> stake_total_within_max(const db::StakeAmounts& stakes);

}  // namespace kestrova::ledger
