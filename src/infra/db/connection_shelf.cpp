/*
 * Lends connections per file path from a mutex-guarded idle list, opening a new one outside the
 * lock when none waits, and takes each back when its lease ends. A refusal set by refuse_files or
 * close_all answers every later take, and after close_all a returning connection is checkpointed
 * and closed instead of kept.
 */
#include "infra/db/connection_shelf.hpp"
#include "infra/db/open.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace kestrova::db {

ConnectionShelf::Lease::~Lease() {
  // A moved-from lease has a null shelf and gives nothing back.
  if (m_shelf != nullptr) m_shelf->give_back(std::move(m_path), std::move(m_connection));
}

std::expected<ConnectionShelf::Lease, SqliteError> ConnectionShelf::take(const std::filesystem::path& path) {
  {
    std::lock_guard lock(m_mutex);
    if (m_refusal) return std::unexpected(*m_refusal);
    auto idle = std::find_if(m_idle.begin(), m_idle.end(), [&](const auto& entry) { return entry.first == path; });
    if (idle != m_idle.end()) {
      Connection connection = std::move(idle->second);
      m_idle.erase(idle);
      return Lease(*this, path, std::move(connection));
    }
  }
  // The open runs after the lock is released, so a slow open does not hold up other takes or
  // returns.
  auto opened = open_database(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Lease(*this, path, std::move(*opened));
}

void ConnectionShelf::refuse_files(SqliteError why) {
  std::lock_guard lock(m_mutex);
  m_refusal = std::move(why);
}

std::expected<void, SqliteError> ConnectionShelf::close_all() {
  std::vector<std::pair<std::filesystem::path, Connection>> idle;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_refusal = SqliteError{SQLITE_MISUSE, std::string(CLOSED_MESSAGE)};
    idle.swap(m_idle);
  }
  std::expected<void, SqliteError> first;
  for (auto& [path, connection] : idle) {
    // Every idle connection is closed even after a failure; only the first failure is kept.
    if (auto closed = connection.close_after_checkpoint(); !closed && first) first = std::unexpected(closed.error());
  }
  return first;
}

void ConnectionShelf::give_back(std::filesystem::path path, Connection connection) noexcept {
  // A user that left a transaction open would hand its snapshot and locks to the next one.
  rollback_if_open(connection);
  // A moved-from connection, or one still in a transaction after a failed rollback, is dropped
  // here rather than shelved.
  if (connection.handle() == nullptr || connection.in_transaction()) return;
  try {
    std::lock_guard lock(m_mutex);
    if (m_closed) {
      (void)connection.close_after_checkpoint();
      return;
    }
    if (m_idle.size() < m_keep) m_idle.emplace_back(std::move(path), std::move(connection));
  } catch (...) {
    // Not kept: the connection closes here, and the next user opens its own.
  }
}

}  // namespace kestrova::db
