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
  // Reads every page once (SQLite's quick check) before the file is used: what start-up asks of
  // the file it is about to write to.
  bool check_integrity = false;
};

// Opens (and creates when missing) the database file with extended result codes, a 5000 ms
// busy timeout and the pragmas journal_mode WAL, synchronous NORMAL and foreign_keys ON, in that
// order. The path is always a plain file name, made absolute (never a URI or ":memory:"); the
// file and its -wal and -shm files are made readable by their owner only.
//
// A file that is there already is looked at before anything writes to it (no pragma that
// writes, no change of its mode): one that is not this program's (a schema version of 0 with
// objects of its own, or a version without that version's tables) is refused with SQLITE_NOTADB
// and a damaged one, when `options` asks for the check, with SQLITE_CORRUPT; either stays byte
// for byte as it was. A file this process cannot write (see write_refusal) is opened read-only:
// it is read as it stands, and every change is refused (Transaction::begin). A database whose
// schema is newer than the program keeps its journal mode, so that nothing writes to it before
// the migrations refuse it. Neither creates the parent folder nor migrates.
[[nodiscard]] std::expected<Connection, SqliteError> open_database(const std::filesystem::path& path,
                                                                   const OpenOptions& options = {});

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
