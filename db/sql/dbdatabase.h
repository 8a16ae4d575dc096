#pragma once
// The database component: names one database (a file, or the built-in "MEMORY" and "TEMP"
// databases) for the data sets, holds the settings with which the engine opens or creates
// its file, connects through a local session (its handle) and runs transactions.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/dialoghook.h"
#include "db/sql/dbfileops.h"
#include "db/sql/dbsession.h"
#include "platform/dataset/component.h"
#include "platform/dataset/stringlist.h"

namespace zdb {

// The database's connection to the engine (its handle), known here by name only.
class TZDBLocalSession;

// What a database needs of a data set that uses it. A data set gets its database from its
// session's OpenDatabase and registers with AddDataSet; when it is done it calls RemoveDataSet
// and then the session's CloseDatabase.
class IZDBDatabaseUser {
public:
    virtual ~IZDBDatabaseUser() = default;
    // Closes the data set; closing removes it from the database's list.
    virtual void CloseDataSet() = 0;
    // Queries are closed before the other data sets.
    virtual bool IsQuery() const { return false; }
};

class TZDBDatabase;
// (Sender): before and after a long operation.
using TZDBNotifyEvent = std::function<void(TZDBDatabase&)>;
// (Sender, percent, Continue): progress of a long operation; Continue := false stops it.
using TZDBDatabaseProgressEvent = std::function<void(TZDBDatabase&, int percent, bool& proceed)>;

class TZDBDatabase : public plat::TComponent {
public:
    static constexpr int32_t DefaultPageSize = 4096;
    static constexpr int32_t DefaultPagesPerExtent = 8;
    static constexpr int32_t DefaultMaxConnections = 500;
    static constexpr double OldFormatVersion = 2.99; // files below it are converted

    // Joins session (nullptr: owner when that is a session, else the current context's
    // default session). owner is the form or module the database belongs to (nullptr for
    // none); an automatic session of the owner names the database's session.
    explicit TZDBDatabase(TZDBSession* session = nullptr, plat::TComponent* owner = nullptr);
    // Disconnects (closing its data sets) and leaves its session.
    ~TZDBDatabase() override;

    // --- properties with side effects ---
    // While loading from a component stream, the writers of Connected, DatabaseName,
    // DatabaseFileName and SessionName only store the value; Loaded applies them.
    bool Connected() const { return handle_ != nullptr; }
    void SetConnected(bool connected);
    const std::string& DatabaseName() const { return databaseName_; }
    // On a change: "Cannot perform this operation on an open database" when connected,
    // "Duplicate database name '%s'" when the session has another database of that name.
    void SetDatabaseName(const std::string& name);
    const std::string& DatabaseFileName() const { return databaseFileName_; }
    // On a change: disconnects, then stores.
    void SetDatabaseFileName(const std::string& fileName);
    const std::string& SessionName() const { return sessionName_; }
    // Refused while connected; on a change moves the database to the session of that name
    // when there is one.
    void SetSessionName(const std::string& name);

    // Streaming: Connected (False), DatabaseFileName, DatabaseName, Exclusive, Password,
    // ReadOnly (False), HandleShared (False), KeepConnection (True), MaxConnections,
    // MultiUser, SessionName, SilentMode (False), DisableTempFiles (False); strings are stored
    // when not empty, the settings without a default always.
    std::string ClassName() const override { return "TZDBDatabase"; }
    void GetProperties(plat::TPropertyList& properties) override;
    bool KeepConnection() const { return keepConnection_; }
    // Turning it off while no data set uses the database disconnects.
    void SetKeepConnection(bool keep);
    std::string CurrentVersion() const { return EngineVersionText(); }

    // --- plain settings ---
    bool Exclusive = false;
    std::string Password;  // a non-empty password enciphers a new file
    bool ReadOnly = false; // after connecting: whether the engine opened it read-only
    bool HandleShared = false;
    int32_t MaxConnections = DefaultMaxConnections;
    bool MultiUser = false;
    bool SilentMode = false; // no prompts: no password dialog, no repair question
    bool DisableTempFiles = false;
    int32_t PageSize = DefaultPageSize;             // of a new file; after connecting, the file's
    int32_t PagesPerExtent = DefaultPagesPerExtent; // likewise
    uint8_t CryptoAlgorithm = 0; // cipher id of a new file (0 = Rijndael-128); read back on connect

    // (Sender, Continue): asked for a password; set Password and Continue to try it.
    std::function<void(TZDBDatabase&, bool&)> OnPassword;
    // (Sender, DoRepair): replaces the repair question.
    std::function<void(TZDBDatabase&, bool&)> OnNeedRepair;
    // Applied to every local session this database makes, before it is activated or creates
    // a file (tests shorten lock waits through it).
    std::function<void(TZDBLocalSession&)> ConfigureSession;
    // Around a repair: without BeforeRepair and AfterRepair the wait dialog "Repairing
    // Database..." is shown (unless SilentMode); without OnRepairProgress it follows the
    // progress and its "Abort" stops the repair.
    TZDBNotifyEvent BeforeRepair, AfterRepair;
    TZDBDatabaseProgressEvent OnRepairProgress;
    // For the component's users; the engine raises none of them.
    TZDBNotifyEvent BeforeCompact, AfterCompact, BeforeChangePassword, AfterChangePassword,
        BeforeChangeDatabaseSettings, AfterChangeDatabaseSettings;
    TZDBDatabaseProgressEvent OnCompactProgress, OnChangePasswordProgress, OnChangeDatabaseSettingsProgress;

    // --- state ---
    TZDBLocalSession* Handle() const { return handle_; }
    TZDBSession* Session() const { return session_; }
    bool Temporary() const { return temporary_; }
    bool UsesSharedHandle() const { return usesSharedHandle_; }
    int32_t RefCount() const { return refCount_; }
    bool InRepair() const { return inRepair_; }

    // --- operations ---
    // Creates the database file with the settings (the database is not left connected).
    void CreateDatabase();
    // Connects (nothing when connected). A file not closed cleanly or of an old format is
    // handled as the repair decision says; a wrong or missing password is asked for.
    void Connect();
    // Closes the data sets (queries first) and drops the handle (nothing when disconnected).
    void Disconnect();
    // Closes every data set of the list; always ends, even when a data set stays in the list
    // or fails to close (the first failure is raised afterwards).
    void CloseDataSets();
    // Closes the queries of the list only, in the same way.
    void CloseQueries();
    // Whether a query is in the list.
    bool HasQueries() const;
    // Frees a database that its owner lets go of. Closing a data set can free the database
    // closing it (a statement owns the database it opened for a file its text names); such a
    // database is freed once it has finished closing its data sets or disconnecting.
    static void Free(std::unique_ptr<TZDBDatabase> database);
    // "Database already in transaction" when in one.
    void StartTransaction();
    // 20229 outside a transaction.
    void Commit(bool forceFlush = true);
    void Rollback();
    bool InTransaction() const;
    // Writes what the database holds in its buffers to its file (nothing while disconnected).
    void FlushBuffers();
    // OnPassword when assigned; false in SilentMode; else the password dialog.
    bool GetPassword();
    // Connects for the call when needed.
    void GetTableNames(plat::TStringList& list);
    // Connects when needed (and stays connected).
    bool TableExists(const std::string& tableName);
    // Copies the database's tables into a fresh file that replaces it; false with the
    // reason in errorText when it could not. The repair routines (events or the wait dialog)
    // run around it.
    bool RepairDatabase(std::string& errorText);
    // The file of the disconnected database: deleted (false when there was none); its free
    // pages at the end given back (see dbfileops.h).
    bool DeleteDatabase() { return zdb::DeleteDatabase(*this); }
    void TruncateDatabase() { zdb::TruncateDatabase(*this); }
    // Copies every table of the (disconnected) database into the new file targetFileName
    // made with the settings given (see dbfileops.h): before, after that; progress as it
    // goes (Continue := false stops it). Outside repair mode the first failure raises; the
    // log holds what went wrong. True in repair mode, else when the log stayed empty.
    bool CopyDatabase(const std::string& targetFileName, std::string& log, const TZDBNotifyEvent& after,
                      const TZDBDatabaseProgressEvent& progress, const TZDBNotifyEvent& before,
                      const TZDBCopyTargetSettings& settings, bool repairMode = false);

    // --- checks ---
    void CheckDatabaseName() const; // "Database name missing"
    void CheckNotOpen() const;      // "Cannot perform this operation on an open database"
    void CheckActive() const;       // "Cannot perform this operation on a closed database"
    void CheckNotConnected();       // as CheckNotOpen; while designing it disconnects instead
    // Moves to the session named SessionName when found and different (Required: that
    // session must exist and is activated).
    void SetSession(bool required);
    // Moves to the session of that name, which becomes SessionName, connected or not and also
    // while loading (nothing when there is no such session): a data set of a named session
    // takes over a database that only the default session holds. A database that data sets
    // use stays where they found it: "Cannot perform this operation on an open database".
    void MoveToSession(const std::string& sessionName);
    void CheckDuplicateName(const std::string& name);

    // --- the data sets using the database ---
    void AddDataSet(IZDBDatabaseUser* dataSet);
    void RemoveDataSet(IZDBDatabaseUser* dataSet);
    int DataSetCount() const { return int(dataSets_.size()); }
    IZDBDatabaseUser* DataSets(int i) const { return dataSets_.at(size_t(i)); }

protected:
    // Its own session going away (not the default one) disconnects the database and clears
    // its session name.
    void Notification(plat::TComponent* component, plat::TOperation operation) override;
    // The end of loading: the database joins the session it names (a database of the same
    // name there is refused as a duplicate), then connects when a stream said Connected.
    void Loaded() override;
    // The handle for a connection or a new file, with the settings; nullptr when none can be
    // made ("Database open error" on Connect, "Cannot create database" on CreateDatabase).
    virtual std::unique_ptr<TZDBLocalSession> CreateLocalSession();

private:
    friend class TZDBSession;
    // Activates the handle, asking for a password while the file refuses the one given.
    void activateHandle(std::unique_ptr<TZDBLocalSession>& handle);
    // Decides what to do with a file that needs attention; a repair or conversion drops the
    // handle and makes it again.
    void handleNeedRepair(std::unique_ptr<TZDBLocalSession>& handle);
    void readBackSettings();
    void notify(TZDBSession::DatabaseEvent event);
    void closeDataSets(bool queriesOnly);
    void freeHandle();
    // The routines around a long operation: the event when set, else the wait dialog
    // (unless SilentMode).
    void beginLongOperation(const TZDBNotifyEvent& before, const std::string& message);
    void longOperationProgress(const TZDBDatabaseProgressEvent& progress, int percent, bool& proceed);
    void endLongOperation(const TZDBNotifyEvent& after);

    EngineContext& context_;
    TZDBSession* session_ = nullptr;
    std::string databaseName_;
    std::string databaseFileName_;
    std::string sessionName_;
    bool keepConnection_ = true;
    TZDBLocalSession* handle_ = nullptr;
    std::unique_ptr<TZDBLocalSession> ownHandle_; // empty while the handle is borrowed
    bool usesSharedHandle_ = false;
    bool temporary_ = false;
    bool destroying_ = false;
    bool disconnecting_ = false;
    int32_t closing_ = 0;         // depth of Disconnect and closeDataSets calls running
    bool freeWhenClosed_ = false; // Free was asked for while closing
    struct ClosingScope;
    bool inRepair_ = false;
    bool streamedConnected_ = false;
    int32_t refCount_ = 0;
    std::vector<IZDBDatabaseUser*> dataSets_;
    TZDBWaitDialog wait_; // the wait dialog of the long operation running
};

} // namespace zdb
