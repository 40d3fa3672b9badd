// Where every connection of the program comes from: the database file with the program's
// settings, and the migrated in-memory database that takes its place when the file cannot be
// used. It sits above both the connection type and the migrations, and uses each.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/db/connection.hpp"

namespace kestrova::db {

struct OpenOptions {
  // Keeps the journal mode of a file that is there already: switching it to write-ahead logging
  // rewrites the file's header, which start-up does only once the file has passed its check.
  bool keep_journal_mode = false;
};

// Opens (and creates when missing) the database file with extended result codes, a 5000 ms
// busy timeout and the pragmas journal_mode WAL, synchronous NORMAL and foreign_keys ON, in that
// order. The path is always a plain file name, made absolute (never a URI or ":memory:"); the
// file and its -wal and -shm files are made readable by their owner only.
//
// A file that is there already is looked at before anything writes to it or acts on what lies
// beside it: first as it lies on disk, with no lock taken and no journal or write-ahead log
// looked at, so that nothing is rolled back or recovered into a file that is not this
// program's (only a write-ahead log that holds data is read, through a connection that copies
// none of it into the file until the file is known to be this program's). A file that is not
// this program's is refused with SQLITE_NOTADB and stays byte for byte as it was, its mode and
// what lies beside it too: bytes that are no SQLite database; a file marked with another
// application's application_id; a schema version above this program's on a file not marked as
// its own; a version of 0 with objects of its own; or a schema that differs from this program's
// at its version, each of its tables and indexes compared as SQLite keeps it (objects of its own
// may stand beside them); and a journal of an unfinished change beside a file not known to be
// this program's. A file this process cannot write (see
// write_refusal) is opened read-only: it is read as it stands, and every change is refused
// (Transaction::begin). A file marked as this program's whose schema is newer is opened no
// further and not written: the connection only reads its version (the migrations refuse it).
// Damage is not looked for here (see file_check.hpp). Neither creates the parent folder nor
// migrates.
[[nodiscard]] std::expected<Connection, SqliteError> open_database(const std::filesystem::path& path,
                                                                   const OpenOptions& options = {});

// Switches the connection's file to write-ahead logging (a write, when it is not already).
[[nodiscard]] std::expected<void, SqliteError> use_write_ahead_log(Connection& connection);
// Whether the file already writes ahead.
[[nodiscard]] std::expected<bool, SqliteError> writes_ahead(Connection& connection);

// Whether an open failed on what the file is (not a database, not this program's, damaged)
// rather than on getting at it: such a file is best not opened again by the same process.
[[nodiscard]] bool is_file_refusal(const SqliteError& error);

// Why this process cannot write the database file at `path` (the file, or the folder its
// journal and write-ahead log go to, is not writable), or none when it can.
[[nodiscard]] std::optional<std::string> write_refusal(const std::filesystem::path& path);

// A private, migrated in-memory database with the same settings. Every call gives a separate
// database; a failure ends the process.
[[nodiscard]] Connection open_memory_database();

}  // namespace kestrova::db
