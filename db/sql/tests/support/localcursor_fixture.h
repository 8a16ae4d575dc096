#pragma once
// Local sessions and cursors for tests: a session on a database of one engine (a file in a
// private folder, or the process's memory or temporary database), and an open cursor with a
// data-set record buffer of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/sql/localcursor.h"
#include "db/sql/localsession.h"
#include "db/sql/tests/support/quicklocks.h"
#include "db/storage/record.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

namespace zdbtest {

using namespace zdb;

inline int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EZDBException& e) {
        return e.NativeErrorCode;
    }
    return 0;
}

// An open cursor on a table with a data-set record buffer (record, then bookmark).
class OpenCursor {
public:
    OpenCursor(TZDBLocalSession& session, const std::string& table) : Cursor(&session) {
        Cursor.TableName = table;
        Cursor.OpenTable();
        Buffer.assign(size_t(Cursor.RecordBufferSize), 0);
        Cursor.CurrentRecord = Buffer.data();
        Cursor.InitRecord(Cursor.CurrentRecord, false);
    }
    // The next record in the cursor's order (from the start after Rewind), its bookmark set
    // as the data-set layer sets it.
    bool Next(bool forward = true) {
        if (Cursor.GetRecord(forward ? gmNext : gmPrior) != grOK) return false;
        Cursor.SetBookmark(Cursor.CurrentRecord, Cursor.CurrentRecordID, 0);
        return true;
    }
    void Rewind() { Cursor.First(); }
    // Positions on the record with that Id (field 0); false when none.
    bool Find(int32_t id) {
        Rewind();
        while (Next())
            if (Int(0).value_or(-1) == id) return true;
        return false;
    }
    std::vector<int32_t> Ids(bool forward = true) {
        std::vector<int32_t> ids;
        forward ? Cursor.First() : Cursor.Last();
        while (Next(forward))
            ids.push_back(Int(0).value_or(-1));
        return ids;
    }

    std::optional<int32_t> Int(int32_t field) {
        TZDBVariant v;
        if (!Cursor.GetFieldValue(v, field, true)) return std::nullopt;
        return v.GetAsInteger();
    }
    std::string Str(int32_t field) {
        TZDBVariant v;
        return Cursor.GetFieldValue(v, field, true) ? v.GetAsString() : "<null>";
    }
    void Set(int32_t field, std::optional<int32_t> value) {
        TZDBVariant v;
        value ? v.SetAsInteger(*value) : v.Clear(7);
        Cursor.SetFieldValue(v, field, true);
    }
    void Set(int32_t field, const std::string& value) {
        TZDBVariant v;
        v.SetAsString(value);
        Cursor.SetFieldValue(v, field, true);
    }

    // Edit as the data-set layer runs it: the values at the start are kept for the post.
    int Edit() {
        Cursor.Edit();
        Old.assign(Buffer.begin(), Buffer.end());
        Cursor.OldRecord = Old.data();
        return Cursor.LastErrorCode;
    }
    int Post(bool inserting) {
        Cursor.Post(inserting);
        return Cursor.LastErrorCode;
    }
    int Delete() {
        Cursor.Delete();
        return Cursor.LastErrorCode;
    }
    int Append(const std::function<void()>& fill) {
        Cursor.InitRecord(Cursor.CurrentRecord, true);
        fill();
        return Post(true);
    }

    TZDBLocalCursor Cursor;
    std::vector<uint8_t> Buffer, Old;
};

} // namespace zdbtest
