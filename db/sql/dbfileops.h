#pragma once
// Operations on a whole database file, made of table copies: copy, repair, truncate and delete.
// The database component and the table component both use them.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.

#include <cstdint>
#include <functional>
#include <string>

namespace zdb {

class TZDBDatabase;

// Progress of a database copy or repair: the percent reached; setting the flag false stops it.
using TZDBDatabaseProgress = std::function<void(int percent, bool& proceed)>;

// The settings of the file a copy makes.
struct TZDBCopyTargetSettings {
    int32_t MaxConnections = 500;
    int32_t PagesPerExtent = 8;
    int32_t PageSize = 4096;
    uint8_t CryptoAlgorithm = 0;
    std::string Password;
};

// Copies every table of a disconnected database into the new file targetFileName (same
// password, cipher and page settings). Outside repair mode the first failure raises (30449 the
// target cannot be made, 20199 a table cannot be copied); in repair mode failures are logged
// and the copy goes on with the next table. Returns false when stopped through progress, else
// in repair mode true and otherwise whether the log stayed empty. A copy outside repair mode
// that fails or is stopped once its file is made removes that file (and its journal).
// targetSettings: those of the new file (nullptr: the database's own). rowsLost, when given,
// is set when a repair could not copy every row it found a trace of (a record page that
// cannot be read, a record that cannot be posted, a table that cannot be recovered).
bool CopyDatabase(TZDBDatabase& database, const std::string& targetFileName, std::string& log,
                  bool repairMode, const TZDBDatabaseProgress& progress = {},
                  const TZDBCopyTargetSettings* targetSettings = nullptr, bool* rowsLost = nullptr);
// Repairs a disconnected database by copying every readable row into a fresh file. The
// original is kept as DatabaseFileName + ".bak" and the copy takes its name; a failed or
// stopped repair leaves the original untouched and says why in errorText. errorText carries
// the copy's log also when the repair went through. A repair that lost rows still puts its
// copy in place (the original stays as the backup) but returns false, errorText naming the
// tables and pages whose rows are lost.
bool RepairDatabaseFile(TZDBDatabase& database, std::string& errorText,
                        const TZDBDatabaseProgress& progress = {});
// Gives the free pages at the end of a disconnected database's file back.
void TruncateDatabase(TZDBDatabase& database);
// Deletes a disconnected database's file; a file in use (another connection holds it) is
// refused: "Cannot perform this operation on an open database".
bool DeleteDatabase(TZDBDatabase& database);
// The path of the journal kept beside the database file at databaseFileName.
std::string JournalPathFor(const std::string& databaseFileName);
// Whether the file at path is empty or begins as every database file begins (a file being made
// may be either); false for any other file and for one that cannot be read.
bool EmptyOrDatabaseFile(const std::string& path);

} // namespace zdb
