// The database's tables, indexes and column migrations, and opening a prepared connection.
#pragma once

#include <array>
#include <string>

#include "core/result.h"
#include "db/sqlite.h"

namespace qv::db {

// Creates every table and index that is missing; a no-op on an up-to-date database.
extern const char* const kSchemaScript;

// Columns added after the first tables shipped. Each runs on its own; on a database that
// already has the column it fails, and that failure is expected and ignored.
extern const std::array<const char*, 10> kColumnMigrations;

// The operator notices (added after the first tables shipped); a no-op once applied. Kept
// apart from the first tables' script so each later table arrives as its own step.
extern const char* const kNoticesMigration;

// What survives a crash: the commit journal (a closed booklet from the moment it leaves the
// open state until its file, its rows and its logs are all written) and the recorded state
// of the running batch's open booklet. A no-op once applied.
extern const char* const kRecoveryMigration;

// A batch's list of expected candidates (candidate_lists, candidates). A no-op once applied.
extern const char* const kCandidatesMigration;

// The correction journal: a written booklet being renamed, set aside or restored, from the
// moment its correction starts until the new file, its row and the logs are written and the
// old file is gone. A no-op once applied.
extern const char* const kCorrectionsMigration;

// Opens the database file at `path` for the station: WAL journal, synchronous NORMAL and
// foreign keys on (in that order), then the schema script, the column migrations and the later
// tables. Fails with the first error of opening, the pragmas or the script, and when the
// journal mode in force afterwards is not WAL: without it a crash is not safe.
Result<Connection> open_station_database(const std::string& path);

}  // namespace qv::db
