#include "db/sql/sqlexecute.h"

#include "db/base/datatypes.h"
#include "db/base/errors.h"
#include "db/base/typeconv.h"
#include "db/base/uniquename.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/localcursor.h"
#include "db/sql/localsession.h"
#include "db/sql/sqlcommand.h"
#include "platform/kernel/threads.h"

namespace zdb {

namespace {

constexpr uint8_t kWriteLockOutsideTransaction = 4;
constexpr uint8_t kWriteLockInsideTransaction = 3;

// A value bound for a date or time column must name a date or time of day that the column
// holds: a number converts as a day number or as milliseconds, and one beyond 9999-12-31 or a
// day's length is refused (30051) rather than stored as a value no date reads back from.
void checkDateTime(const TZDBVariant& value, TZDBBaseDataType type) {
    const TZDBVariant* v = &value;
    TZDBVariant cast;
    if (value.DataType() != type) {
        cast.Assign(value, true);
        cast.Cast(type);
        v = &cast;
    }
    if (!v->IsNull()) CheckDateTimeInRange(v->Data(), type, value.DataType());
}

} // namespace

TZDBSleeper DefaultSQLSleeper() {
    return [](uint32_t ms) { plat::Sleep(ms); };
}

void AssignValueToField(const TZDBVariant* value, plat::TField& field) {
    if (!value) throw EZDBException(30359, "Value is Null");
    if (value->IsNull()) {
        field.Clear();
        return;
    }
    const TZDBBaseDataType type = value->DataType();
    const bool integerValue = type >= bdtInt8 && type <= bdtUInt32;
    // A LARGEINT has no host variant and a CARDINAL's would be a 32-bit one that turns values
    // above 2147483647 negative: both go as 64-bit integers, read by value.
    const auto setByValue = [&] {
        if (type == bdtInt64 || type == bdtUInt32)
            field.SetAsLargeInt(value->GetAsLargeInt());
        else
            field.SetValue(value->GetAsVariant());
    };
    switch (field.DataType()) {
    case plat::ftInteger:
    case plat::ftLargeint:
        // Read at full width so that the field refuses a value it cannot hold.
        field.SetAsLargeInt(value->GetAsLargeInt());
        break;
    case plat::ftSmallint:
    case plat::ftWord:
    case plat::ftAutoInc:
        if (integerValue)
            field.SetAsLargeInt(value->GetAsLargeInt());
        else
            field.SetValue(value->GetAsVariant());
        break;
    case plat::ftFloat:
        // A text is read as a number by the engine's rules, which take no infinity or NaN.
        if (IsStringBaseType(type))
            field.SetAsFloat(value->GetAsDouble());
        else
            setByValue();
        break;
    case plat::ftDate:
        checkDateTime(*value, bdtDate);
        field.SetAsDateTime(value->GetAsDate());
        break;
    case plat::ftTime:
        checkDateTime(*value, bdtTime);
        field.SetAsDateTime(value->GetAsTime());
        break;
    case plat::ftDateTime: {
        checkDateTime(*value, bdtTimeStamp);
        // A time alone (a TIME, or a date-time without its date) is that time of the host's
        // day 0 (1899-12-30): its no-date marker is no day a column holds, and read as a host
        // date-time it lies before every calendar day.
        field.SetAsDateTime(TimeStampToDateTime(OnHostDayZero(value->GetAsTimeStampRecord())));
        break;
    }
    case plat::ftBlob:
    case plat::ftGraphic:
    case plat::ftMemo:
    case plat::ftFmtMemo: {
        if (IsStringBaseType(value->DataType())) {
            field.SetAsString(value->GetAsString()); // without the terminator the value carries
            break;
        }
        std::string bytes(size_t(value->DataSize()), '\0');
        if (!bytes.empty()) value->GetData(bytes.data(), int32_t(bytes.size()));
        field.SetAsString(bytes);
        break;
    }
    default:
        setByValue();
        break;
    }
}

// ---- target table ----------------------------------------------------------------------------

TZDBSQLTarget::TZDBSQLTarget(IZDBSQLOwner* owner, const std::string& databaseFileName,
                             const std::string& tableName, const std::string& password, bool inMemory,
                             const char* databasePrefix)
    : table_(std::make_unique<TZDBTable>()) {
    const std::string sessionName = owner ? owner->GetSessionName() : std::string();
    TZDBDatabase* ownerDatabase = owner ? owner->GetDatabase() : nullptr;
    if (!databaseFileName.empty()) {
        database_ = std::make_unique<TZDBDatabase>(ownerDatabase ? ownerDatabase->Session() : nullptr);
        database_->SetDatabaseName(MakeUniqueName(databasePrefix));
        database_->SetDatabaseFileName(databaseFileName);
        if (ownerDatabase) {
            database_->MultiUser = ownerDatabase->MultiUser;
            database_->DisableTempFiles = ownerDatabase->DisableTempFiles;
            database_->ConfigureSession = ownerDatabase->ConfigureSession;
        }
        database_->Password = password;
        database_->SilentMode = true;
        table_->SetDatabaseName(database_->DatabaseName());
        if (ownerDatabase) table_->SetSessionName(ownerDatabase->SessionName());
    } else {
        table_->SetSessionName(sessionName);
        table_->SetDatabaseName(owner ? owner->GetDatabaseName() : std::string());
    }
    table_->SetTableName(tableName);
    table_->SetInMemory(inMemory || (owner && owner->GetInMemory()));
}

TZDBSQLTarget::~TZDBSQLTarget() {
    try {
        table_->Close();
    } catch (...) {
    }
    table_.reset();
    database_.reset();
}

// ---- locks and statements --------------------------------------------------------------------

bool CursorInTransaction(TZDBCursor& cursor) {
    auto* local = dynamic_cast<TZDBLocalCursor*>(&cursor);
    return local && local->LocalSession && local->LocalSession->InTransaction != 0;
}

TZDBTableWriteLock::TZDBTableWriteLock(TZDBCursor& cursor, const TZDBWriteLockPolicy& policy,
                                       const TZDBSleeper& sleeper)
    : cursor_(cursor) {
    // The policy's tries are the whole wait: either the lock call waits, or this loop does.
    if (policy.Polled) {
        for (int32_t attempt = 1;; ++attempt) {
            if (cursor_.LockTable(kWriteLockOutsideTransaction, 1, true, 0)) break;
            if (attempt >= policy.Tries) throw EZDBException(policy.FailCode, "Table is locked");
            if (sleeper) sleeper(policy.DelayMs);
        }
    } else if (!cursor_.LockTable(kWriteLockOutsideTransaction, policy.Tries, true, policy.DelayMs)) {
        throw EZDBException(policy.FailCode, "Table is locked");
    }
    writeLock_ = cursor_.LockTable(kWriteLockInsideTransaction, 1, false, 0);
}

TZDBTableWriteLock::~TZDBTableWriteLock() {
    try {
        if (writeLock_) cursor_.UnlockTable(kWriteLockInsideTransaction);
        cursor_.UnlockTable(kWriteLockOutsideTransaction);
    } catch (...) {
    }
}

TZDBStatementAppender::TZDBStatementAppender(TZDBTable& table, const TZDBSleeper& sleeper,
                                             const TZDBWriteLockPolicy& policy)
    : table_(table), cursor_(*table.Handle()), inTransaction_(CursorInTransaction(*table.Handle())) {
    if (inTransaction_) return;
    lock_ = std::make_unique<TZDBTableWriteLock>(cursor_, policy, sleeper);
    cursor_.BeginStatement();
}

TZDBStatementAppender::~TZDBStatementAppender() {
    if (!done_) takeBack();
}

void TZDBStatementAppender::AppendRow(const std::function<void()>& fill) {
    table_.Append();
    try {
        fill();
        table_.Post();
    } catch (...) {
        try {
            table_.Cancel();
        } catch (...) {
        }
        throw;
    }
    if (std::optional<plat::Bookmark> b = table_.GetBookmark()) appended_.push_back(*b);
}

bool TZDBStatementAppender::keepsUndo() const {
    return inTransaction_ || !cursor_.IsDiskTable();
}

std::vector<TZDBVariant> TZDBStatementAppender::currentValues() const {
    // The engine's own values: every column type, at its full precision.
    std::vector<TZDBVariant> values(size_t(table_.FieldCount()));
    for (size_t i = 0; i < values.size(); ++i)
        table_.GetCurrentFieldValue(values[i], int32_t(i));
    return values;
}

void TZDBStatementAppender::EditRow(const plat::Bookmark& at, const std::function<void()>& fill) {
    table_.GotoBookmark(at);
    std::vector<TZDBVariant> before;
    if (keepsUndo()) before = currentValues();
    table_.Edit();
    try {
        fill();
        table_.Post();
    } catch (...) {
        try {
            table_.Cancel();
        } catch (...) {
        }
        throw;
    }
    if (keepsUndo()) undo_.push_back({false, at, std::move(before)});
}

void TZDBStatementAppender::DeleteRow(const plat::Bookmark& at) {
    table_.GotoBookmark(at);
    std::vector<TZDBVariant> before;
    if (keepsUndo()) before = currentValues();
    table_.Delete();
    if (keepsUndo()) undo_.push_back({true, at, std::move(before)});
}

bool TZDBStatementAppender::NeedsRehearsal() const {
    return cursor_.IsTemporaryTable();
}

void TZDBStatementAppender::Rehearse(const std::function<void()>& fill) {
    table_.Append();
    try {
        fill();
    } catch (...) {
        table_.Cancel();
        throw;
    }
    table_.Cancel();
}

void TZDBStatementAppender::Commit() {
    if (!inTransaction_) cursor_.CommitStatement();
    done_ = true;
}

void TZDBStatementAppender::takeBack() noexcept {
    if (!inTransaction_) {
        try {
            cursor_.RollbackStatement();
        } catch (...) {
        }
    }
    // Rows no statement log took back go one by one.
    for (auto it = appended_.rbegin(); it != appended_.rend(); ++it) {
        try {
            if (!table_.BookmarkValid(*it)) continue;
            table_.GotoBookmark(*it);
            table_.Delete();
        } catch (...) {
        }
    }
    appended_.clear();
    // Edited rows get their values back, deleted rows come back as new records.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        try {
            if (it->deleted) {
                table_.Append();
            } else {
                if (!table_.BookmarkValid(it->at)) continue;
                table_.GotoBookmark(it->at);
                table_.Edit();
            }
            for (size_t i = 0; i < it->values.size() && int(i) < table_.FieldCount(); ++i)
                table_.SetCurrentFieldValue(it->values[i], int32_t(i));
            table_.Post();
        } catch (...) {
            try {
                table_.Cancel();
            } catch (...) {
            }
        }
    }
    undo_.clear();
}

} // namespace zdb
