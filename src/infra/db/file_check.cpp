#include "infra/db/file_check.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace kestrova::db {
namespace {

// A few problems name the damage well enough; the check stops looking after them.
constexpr std::string_view INTEGRITY_CHECK_SQL = "PRAGMA integrity_check(3)";
// How often (in virtual machine steps) a running check looks whether the program is ending.
constexpr int STOP_POLL_STEPS = 10000;

}  // namespace

std::expected<std::string, SqliteError> integrity_check(Connection& connection) {
  auto statement = Statement::prepare(connection, INTEGRITY_CHECK_SQL);
  if (!statement) return std::unexpected(statement.error());
  std::string found;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(text.error());
    if (!found.empty()) found += "; ";
    found += *text;
  }
  // A problem's text may run over lines; the reason is shown on one.
  std::replace(found.begin(), found.end(), '\n', ' ');
  return found.empty() ? std::string("no answer from the integrity check") : found;
}

FileCheck::FileCheck(Connection connection) : m_connection(std::move(connection)) {
  // A stop asked before the statement runs, or between its steps, ends it too.
  sqlite3_progress_handler(
      m_connection.handle(), STOP_POLL_STEPS,
      [](void* self) -> int { return static_cast<FileCheck*>(self)->m_stopping.load() ? 1 : 0; }, this);
}

std::shared_ptr<FileCheck> FileCheck::start(Connection connection, Begin when) {
  std::shared_ptr<FileCheck> made(new FileCheck(std::move(connection)));
  if (when == Begin::Now) made->begin();
  return made;
}

std::shared_ptr<FileCheck> FileCheck::run(Connection connection) {
  std::shared_ptr<FileCheck> made(new FileCheck(std::move(connection)));
  {
    std::lock_guard lock(made->m_mutex);
    made->m_begun = true;
  }
  made->check();
  return made;
}

FileCheck::~FileCheck() { stop(); }

void FileCheck::begin() {
  std::lock_guard lock(m_mutex);
  if (m_begun) return;
  m_begun = true;
  m_thread = std::thread([this] { check(); });
}

void FileCheck::check() {
  auto found = integrity_check(m_connection);
  Verdict verdict;
  if (found && *found == "ok") {
    verdict.state = State::Sound;
  } else if (m_stopping.load() || (!found && (found.error().code & 0xff) == SQLITE_INTERRUPT)) {
    verdict.state = State::Stopped;
  } else {
    verdict.state = State::Damaged;
    // A page the check cannot read at all fails the statement itself ("database disk image is
    // malformed", an I/O error): that is the reason then.
    verdict.reason = found ? "database disk image is malformed: " + *found : found.error().message;
  }
  {
    // stop() interrupts through the handle only while the connection is open.
    std::lock_guard lock(m_mutex);
    m_connection = Connection(nullptr);
  }
  decide(std::move(verdict));
}

void FileCheck::decide(Verdict verdict) {
  {
    std::lock_guard lock(m_mutex);
    if (m_verdict.state != State::Running) return;
    m_verdict = std::move(verdict);
  }
  m_decided.notify_all();
}

std::expected<void, SqliteError> FileCheck::wait_until_open() {
  const Verdict found = wait();
  switch (found.state) {
    case State::Sound:
      return {};
    case State::Damaged:
      return std::unexpected(SqliteError{SQLITE_CORRUPT, std::string(DAMAGED_CHANGE_PREFIX) + found.reason});
    case State::Running:
    case State::Stopped:
      break;
  }
  return std::unexpected(SqliteError{SQLITE_MISUSE, std::string(CLOSED_MESSAGE)});
}

FileCheck::Verdict FileCheck::verdict() const {
  std::lock_guard lock(m_mutex);
  return m_verdict;
}

FileCheck::Verdict FileCheck::wait() {
  begin();
  std::unique_lock lock(m_mutex);
  m_decided.wait(lock, [this] { return m_verdict.state != State::Running; });
  return m_verdict;
}

void FileCheck::stop() {
  m_stopping.store(true);
  std::thread running;
  {
    std::lock_guard lock(m_mutex);
    if (m_connection.handle() != nullptr && m_begun) sqlite3_interrupt(m_connection.handle());
    running = std::move(m_thread);
    m_begun = true;  // none begins after this
  }
  if (running.joinable()) running.join();
  {
    std::lock_guard lock(m_mutex);
    m_connection = Connection(nullptr);
  }
  decide(Verdict{State::Stopped, {}});
}

}  // namespace kestrova::db
