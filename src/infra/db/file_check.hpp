// The check of the whole data file at every start: SQLite's integrity check, which reads every
// page and also compares every index with its table (a damaged copy of a key in an index finds
// the wrong rows, and the quick check does not see it). It runs on a connection of its own, on a
// thread of its own, so that the first screen does not wait for it; every change of the
// connections that hold at it waits for its verdict, so nothing is written to a damaged file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "infra/db/connection.hpp"

namespace kestrova::db {

// Every change asked of a file found damaged: its reason follows the colon.
inline constexpr std::string_view DAMAGED_CHANGE_PREFIX = "DB_DAMAGED: the data file is damaged; nothing was changed: ";

// "ok", or the first problems the integrity check finds, on one line ("; " between them).
[[nodiscard]] std::expected<std::string, SqliteError> integrity_check(Connection& connection);

class FileCheck final : public ChangeGate {
 public:
  enum class State { Running, Sound, Damaged, Stopped };

  struct Verdict {
    State state = State::Running;
    // Damaged: "database disk image is malformed: …", or why the file could not be read through.
    std::string reason;
  };

  // The check on `connection` (its own to the file), on a thread of its own: begun at once, or
  // with Begin::WhenAsked only once a change or a caller waits for its verdict (a run that
  // answers one read and ends never reads the whole file).
  enum class Begin { Now, WhenAsked };
  [[nodiscard]] static std::shared_ptr<FileCheck> start(Connection connection, Begin begin = Begin::Now);
  // The check on `connection`, run to its end before this returns.
  [[nodiscard]] static std::shared_ptr<FileCheck> run(Connection connection);

  ~FileCheck() override;
  FileCheck(const FileCheck&) = delete;
  FileCheck& operator=(const FileCheck&) = delete;

  // Waits for the verdict: nothing when the file is sound; DAMAGED_CHANGE_PREFIX and the reason
  // (SQLITE_CORRUPT) when it is not; CLOSED_MESSAGE when the check was stopped.
  [[nodiscard]] std::expected<void, SqliteError> wait_until_open() override;
  // The verdict so far (Running while the check runs).
  [[nodiscard]] Verdict verdict() const;
  // Waits for the end of the check and gives its verdict.
  [[nodiscard]] Verdict wait();
  // The program's end: a check still running is interrupted, and every change waiting here is
  // refused. Returns once the check's thread has ended and its connection is closed.
  void stop();

 private:
  explicit FileCheck(Connection connection);
  void begin();
  void check();
  void decide(Verdict verdict);

  mutable std::mutex m_mutex;
  std::condition_variable m_decided;
  Verdict m_verdict;
  Connection m_connection;  // the check's own; closed once it has ended
  bool m_begun = false;
  std::thread m_thread;
  std::atomic<bool> m_stopping = false;
};

}  // namespace kestrova::db
