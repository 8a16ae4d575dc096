#pragma once
// The test database as the main window uses it: the file (create, connect, disconnect),
// the table, configuration and process operations the window calls while it prepares,
// starts and ends a test, and the stores the run and the report generator work on.
//
// Every operation that returns a flag reports its own failure to the user (module error
// with the operation's name) and returns false, as the database modules do. Creating or
// connecting a file raises plat::Exception instead, for the caller's error box.
#include <memory>
#include <string>

#include "engine/cfgdata.h"
#include "engine/configitems.h"
#include "engine/reportreaders.h"
#include "engine/rundatastore.h"
#include "engine/teststore.h"

namespace ot {

class IRunDisplay;

class ITestDatabase {
public:
    virtual ~ITestDatabase() = default;

    // --- The file.
    // Creates an empty database file at path with pages of 8192 bytes (replacing a file
    // there) and connects it. The file appears whole or not at all: one cut short leaves the
    // file that was there. Raises when the file cannot be created or a database is still
    // connected under another name, and, before anything is replaced, refuses a file there
    // that cannot be written here as Connect does.
    virtual void CreateDatabase(const std::string& path) = 0;
    // Connects the database file at path; connecting the file already connected keeps its
    // connection. Raises when the file is missing or holds no test database, and, naming the
    // reason in the user's words, when it cannot be written here: another program holds it
    // (another copy of this one), or the user may not write the file or its folder. A test
    // database that lacks a table, an index or a run-state row has it made again, and the
    // user is told what was done (an information message); raises when it cannot be completed.
    virtual void Connect(const std::string& path) = 0;
    virtual void Disconnect() = 0;
    // Disconnects and deletes the file last created or connected, with its journal (a new
    // file whose tables could not be made). Raises when it cannot be deleted, as while
    // another program holds it.
    virtual void DeleteDatabase() = 0;
    virtual bool Connected() const = 0;
    // The file last created or connected (kept after a disconnect).
    virtual std::string FileName() const = 0;

    // --- Tables.
    // Creates the test tables in the connected file; State "Empty".
    virtual bool CreateTables() = 0;
    // Empties the test tables and writes the State "New" with no times.
    virtual bool ClearProcessingTables() = 0;

    // --- Configuration and state.
    // The State value; empty after a failure.
    virtual std::string CheckExistingState() = 0;
    // The stored Config rows.
    virtual bool LoadExistingConfig(ConfigItems& items) = 0;
    // Replaces the Config rows.
    virtual bool CreateNewConfig(const ConfigItems& items) = 0;
    // Writes the State; "New" also empties Start and Stop and sets Elapsed "0:0:0".
    virtual bool UpdateState(const std::string& state) = 0;
    // Adds to the run data the exclusions and the user IDs a stopped run recorded, each
    // distinct one once.
    virtual bool LoadAddedExcludes(TCFGDataModule& runData) = 0;
    virtual bool LoadAddedIDPW(TCFGDataModule& runData) = 0;
    // Records the current date and time as the run's "Start" or "Stop".
    virtual bool SetStartStopTime(const std::string& key) = 0;

    // --- Stores.
    // The display whose unique-URL counter new URLs rows raise (may be null).
    virtual void SetRunDisplay(IRunDisplay* display) = 0;
    // The test tables as a run uses them; valid while the file stays connected and no
    // table is emptied. The caller holds the run's database mutex around every call.
    virtual ITestStore& RunStore() = 0;
    // The test tables as loading the run data uses them; same lifetime.
    virtual IRunDataStore& LoadStore() = 0;
    // Readers for one report production each.
    virtual ReportReadersFactory ReportReaders() = 0;
};

// The test database the program uses.
std::unique_ptr<ITestDatabase> MakeTestDatabase();

// For a test whose stored State says its run was left off, adds to the run data what the run
// learned: the exclusions it read from robots.txt files and the user IDs it recorded (each
// distinct one once, after the configured entries that InitProcData builds). Nothing for any
// other state. False after a failure, which the operation has reported.
bool LoadAddedEntries(ITestDatabase& db, const std::string& state, TCFGDataModule& runData);

} // namespace ot
