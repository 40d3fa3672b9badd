// Where every connection of the program comes from: the database file with the program's
// settings, and the migrated in-memory database that takes its place when the file cannot be
// used. It sits above both the connection type and the migrations, and uses each.
#pragma once

#include <expected>
#include <filesystem>

#include "infra/db/connection.hpp"

namespace kestrova::db {

// Opens (and creates when missing) the database file read-write with extended result codes, a
// 5000 ms busy timeout and the pragmas journal_mode WAL, synchronous NORMAL and foreign_keys ON,
// in that order. The path is always a plain file name, made absolute (never a URI or
// ":memory:"); the file and its -wal and -shm files are made readable by their owner only. A
// database whose schema is newer than the program keeps its journal mode, so that nothing writes
// to it before the migrations refuse it. Neither creates the parent folder nor migrates.
[[nodiscard]] std::expected<Connection, SqliteError> open_database(const std::filesystem::path& path);

// A private, migrated in-memory database with the same settings. Every call gives a separate
// database; a failure ends the process.
[[nodiscard]] Connection open_memory_database();

}  // namespace kestrova::db
