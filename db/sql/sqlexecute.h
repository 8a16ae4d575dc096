#pragma once
// What the data-changing and DDL statements share when they run: the target table (and the
// database component of an external file), the table write locks taken outside a transaction,
// the statement bracket that makes a statement atomic, and the value-to-field routine.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/variant.h"
#include "db/sql/dbtable.h"
#include "platform/dataset/field.h"

namespace zdb {

class IZDBSQLOwner;
class TZDBCursor;
class TZDBDatabase;
class TZDBLocalCursor;

// How often something is tried and how long to wait between tries.
struct TZDBRetryPolicy {
    int32_t Tries;
    uint32_t DelayMs;
};

// How a statement waits for its table's write lock: Tries tries DelayMs apart, either inside
// one lock call (the lock manager waits, DelayMs div 2 plus a random part below it) or polled,
// one try per call with the statement's sleeper waiting DelayMs between them. Not acquired:
// FailCode "Table is locked".
struct TZDBWriteLockPolicy {
    int32_t Tries;
    uint32_t DelayMs;
    bool Polled;
    int FailCode;
};
// INSERT: 1125 tries, 80 ms, inside the lock call.
inline constexpr TZDBWriteLockPolicy kInsertWriteLock{1125, 80, false, 20224};
// UPDATE and DELETE: 1125 tries polled 80 ms apart.
inline constexpr TZDBWriteLockPolicy kChangeWriteLock{1125, 80, true, 20223};

// Waits between lock tries; tests inject one that does not sleep.
using TZDBSleeper = std::function<void(uint32_t ms)>;
TZDBSleeper DefaultSQLSleeper();

// Writes a computed value into a field of a data set in insert or edit state: nullptr raises
// 30359 "Value is Null", a NULL value clears the field, other values are converted by the
// field's type.
void AssignValueToField(const TZDBVariant* value, plat::TField& field);

// The table a statement writes to: in the owner's database, or in the database file the
// statement names (opened through a database component of its own). Both are freed, table
// first, with this object.
class TZDBSQLTarget {
public:
    // databasePrefix names the private database component ("TEMP_DB" for INSERT and the index
    // statements, "ExternalDb" for table DDL).
    TZDBSQLTarget(IZDBSQLOwner* owner, const std::string& databaseFileName, const std::string& tableName,
                  const std::string& password, bool inMemory, const char* databasePrefix);
    ~TZDBSQLTarget();
    TZDBSQLTarget(const TZDBSQLTarget&) = delete;
    TZDBSQLTarget& operator=(const TZDBSQLTarget&) = delete;

    TZDBTable& Table() { return *table_; }

private:
    std::unique_ptr<TZDBDatabase> database_;
    std::unique_ptr<TZDBTable> table_;
};

// Whether the session behind an open cursor has a transaction open.
bool CursorInTransaction(TZDBCursor& cursor);

// The write locks of a statement outside a transaction, held for a scope: the type-4 lock,
// waited for by policy, then the type-3 lock tried once.
class TZDBTableWriteLock {
public:
    TZDBTableWriteLock(TZDBCursor& cursor, const TZDBWriteLockPolicy& policy, const TZDBSleeper& sleeper);
    ~TZDBTableWriteLock();
    TZDBTableWriteLock(const TZDBTableWriteLock&) = delete;
    TZDBTableWriteLock& operator=(const TZDBTableWriteLock&) = delete;

private:
    TZDBCursor& cursor_;
    bool writeLock_ = false;
};

// Changes a table as one statement: a statement that fails leaves nothing of itself, on every
// engine, in and out of a transaction. Outside a transaction the changes are bracketed by the
// cursor's statement: a failure drops the statement's pages of a disk table, and rows that the
// statement rollback did not take back are put back one by one. Inside a transaction the
// transaction's own changes stay, so the statement's are put back one by one: appended rows
// are deleted, edited rows get their values back, deleted rows are appended again. Outside
// a transaction the table's write lock is taken by policy first, so the table may be open
// unread until then.
class TZDBStatementAppender {
public:
    TZDBStatementAppender(TZDBTable& table, const TZDBSleeper& sleeper,
                          const TZDBWriteLockPolicy& policy = kInsertWriteLock);
    ~TZDBStatementAppender();
    TZDBStatementAppender(const TZDBStatementAppender&) = delete;
    TZDBStatementAppender& operator=(const TZDBStatementAppender&) = delete;

    // Appends one record, lets fill write its fields and posts it. A failure cancels the
    // record and propagates; the statement is then taken back by the destructor unless
    // Commit ran.
    void AppendRow(const std::function<void()>& fill);
    // Edits the record at a bookmark, lets fill write its fields and posts it.
    void EditRow(const plat::Bookmark& at, const std::function<void()>& fill);
    // Deletes the record at a bookmark.
    void DeleteRow(const plat::Bookmark& at);
    void Commit();
    // Temporary tables keep every posted row (they neither roll back nor delete): there
    // the rows are first filled without posting, so that a bad value fails before any row
    // is written.
    bool NeedsRehearsal() const;
    void Rehearse(const std::function<void()>& fill);

private:
    void takeBack() noexcept;

    TZDBTable& table_;
    TZDBLocalCursor& cursor_;
    bool inTransaction_;
    std::unique_ptr<TZDBTableWriteLock> lock_;
    std::vector<plat::Bookmark> appended_;
    // Without a statement log to drop (a transaction, or a table kept in memory): what an edit
    // or a delete replaced, to put back.
    struct Undo {
        bool deleted;
        plat::Bookmark at;
        std::vector<TZDBVariant> values;
    };
    std::vector<Undo> undo_;
    std::vector<TZDBVariant> currentValues() const;
    bool keepsUndo() const;
    bool done_ = false;
};

} // namespace zdb
