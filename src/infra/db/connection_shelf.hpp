// Connections opened on a database file and kept for the next user once they are given back:
// work that runs beside the command thread (a recognition, which waits on a remote engine) reads
// through a connection of its own without opening one on every call. Each connection is held by
// one user at a time; reused, it keeps its prepared statements and its extensions.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "infra/db/connection.hpp"

namespace kestrova::db {

class ConnectionShelf {
 public:
  // A connection taken from the shelf; it goes back when the lease ends. The shelf outlives it.
  class Lease {
   public:
    Lease(ConnectionShelf& shelf, std::filesystem::path path, Connection connection)
        : m_shelf(&shelf), m_path(std::move(path)), m_connection(std::move(connection)) {}
    ~Lease();
    Lease(Lease&& other) noexcept
        : m_shelf(std::exchange(other.m_shelf, nullptr)),
          m_path(std::move(other.m_path)),
          m_connection(std::move(other.m_connection)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    [[nodiscard]] Connection& operator*() noexcept { return m_connection; }
    [[nodiscard]] Connection* operator->() noexcept { return &m_connection; }

   private:
    ConnectionShelf* m_shelf;  // null once moved from
    std::filesystem::path m_path;
    Connection m_connection;
  };

  // At most `keep` idle connections wait on the shelf; one given back beyond that is closed.
  explicit ConnectionShelf(std::size_t keep = 2) : m_keep(keep) {}
  ConnectionShelf(const ConnectionShelf&) = delete;
  ConnectionShelf& operator=(const ConnectionShelf&) = delete;

  // An idle connection to `path` when one waits, otherwise a fresh one from open_database, with
  // its error when the open fails, or the shelf's refusal (refuse_files, close_all).
  [[nodiscard]] std::expected<Lease, SqliteError> take(const std::filesystem::path& path);

  // From now on no file is opened and `why` answers every take: start-up found the database
  // file not fit to be touched (another program's, or damaged).
  void refuse_files(SqliteError why);

  // The program's end: every idle connection is checkpointed and closed, one still leased is
  // closed when it comes back, and no other is opened. The first failure of a checkpoint is
  // returned.
  std::expected<void, SqliteError> close_all();

 private:
  void give_back(std::filesystem::path path, Connection connection) noexcept;

  std::mutex m_mutex;
  std::size_t m_keep;
  std::vector<std::pair<std::filesystem::path, Connection>> m_idle;
  std::optional<SqliteError> m_refusal;
  bool m_closed = false;
};

}  // namespace kestrova::db
