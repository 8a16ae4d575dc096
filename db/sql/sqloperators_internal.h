#pragma once
// Helpers shared by the operator units (sqloperators.cpp, aotable.cpp, aojoin.cpp, ...):
// their errors, the name lists of DISTINCT and GROUP BY, the column types of result tables,
// the reads of a table's fields, and the direct scan of a leaf's table. Not for use outside
// the operators.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/sql/localcursor.h"
#include "db/sql/sqloperators.h"

namespace zdb {

namespace sqlops {

// Raises EZDBException code with msg formatted from args.
[[noreturn]] inline void raise(int code, const char* msg, std::initializer_list<plat::FmtArg> args) {
    throw EZDBException::CreateFmt(code, msg, args);
}

// The names separated by ';', as field lists are written.
inline std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ';';
        out += n;
    }
    return out;
}

// A plain engine type of the same base type for an autoincrement one.
inline TZDBDataType storedType(TZDBDataType t) {
    if (IsAutoincDataType(t)) return BaseTypeToDataType(DataTypeToBaseType(t));
    return t;
}

// Field n of the table's current record, as the operators read it.
void readTableField(TZDBDataSet& table, int32_t n, TZDBVariant& value);

} // namespace sqlops

// A leaf's table read forward through its cursor into a record buffer of its own. The
// cursor's place and record are put back when the scan ends, so that the data set reading
// the table carries on as if nothing had moved.
class TZDBAO::DirectScan {
public:
    DirectScan(TZDBDataSet& table, std::vector<int32_t> tableNos)
        : table_(table), cursor_(*table.Handle()), tableNos_(std::move(tableNos)),
          saved_(cursor_.SavePosition()), savedID_(cursor_.CurrentRecordID),
          savedRecord_(cursor_.CurrentRecord) {
        record_ = cursor_.AllocRecordBuffer();
        cursor_.InitRecordBuffer(record_);
    }
    ~DirectScan() {
        cursor_.RestorePosition(saved_);
        cursor_.CurrentRecordID = savedID_;
        cursor_.CurrentRecord = savedRecord_;
        cursor_.FreeRecordBuffer(record_);
    }
    DirectScan(const DirectScan&) = delete;
    DirectScan& operator=(const DirectScan&) = delete;

    const TZDBDataSet* Table() const { return &table_; }
    void First() {
        cursor_.First();
        fetch();
    }
    void Next() {
        if (!eof_) fetch();
    }
    bool Eof() const { return eof_; }
    void Read(int32_t n, TZDBVariant& value) {
        if (eof_) return value.Clear(0);
        if (table_.ReadRecordValue(record_, tableNos_[size_t(n)], value)) return;
        // A text that fills its whole field: read as the data set reads it, on this record.
        cursor_.CurrentRecord = record_;
        table_.GotoBookmark(
            plat::Bookmark{uint32_t(cursor_.CurrentRecordID.PageNo), cursor_.CurrentRecordID.Slot});
        sqlops::readTableField(table_, n, value);
    }

private:
    void fetch() {
        // The record read last stays in the buffer: an index walk finds its place from it.
        cursor_.CurrentRecord = record_;
        switch (cursor_.GetRecord(uint8_t(plat::GetMode::Next))) {
        case grOK:
            cursor_.SetBookmark(record_, cursor_.CurrentRecordID, uint8_t(plat::BookmarkFlag::Current));
            eof_ = false;
            return;
        case grBOF:
        case grEOF:
            eof_ = true;
            return;
        default:
            eof_ = true;
            throw EZDBException(10026, "Cannot retreive record");
        }
    }

    TZDBDataSet& table_;
    TZDBLocalCursor& cursor_;
    std::vector<int32_t> tableNos_; // by field of the data set
    const TZDBCursorPosition saved_;
    const TZDBRecordID savedID_;
    void* const savedRecord_;
    void* record_ = nullptr;
    bool eof_ = true;
};

} // namespace zdb
