/*
 * TZDBScanIndexDef answers each query from the TZDBIndexDef it refers to, turning stored nonzero
 * flags into booleans. TZDBScanIndexDefs owns one such view per definition, so the scan conditions
 * reach the definitions only through the IScanIndexDefs interfaces.
 */
#pragma once
// Index definitions of a table as the scan conditions see them (IScanIndexDefs over
// TZDBIndexDefs). The view holds a reference: the definitions must outlive it.
#include "db/base/scanconditions.h"
#include "db/storage/metadata.h"

namespace zdb {

class TZDBScanIndexDef : public IScanIndexDef {
public:
    explicit TZDBScanIndexDef(const TZDBIndexDef& def) : Def(def) {}
    int32_t GetColumnCount() const override { return Def.GetColumnCount(); }
    int32_t GetObjectID() const override { return Def.ObjectID; }
    std::string GetColumnName(int32_t column) const override { return Def.GetColumn(column).FieldName; }
    // Descending and CaseInsensitive are stored as numbers, and any nonzero value reads as true.
    bool IsColumnDescending(int32_t column) const override { return Def.GetColumn(column).Descending != 0; }
    bool IsColumnCaseInsensitive(int32_t column) const override {
        return Def.GetColumn(column).CaseInsensitive != 0;
    }
    int32_t GetColumnIndexedLength(int32_t column) const override {
        return Def.GetColumn(column).IndexedLength;
    }
    bool IsTemporary() const override { return Def.IsTemporary(); }
    int32_t GetTemporarySessionID() const override { return Def.TemporarySessionID; }

    const TZDBIndexDef& Def;
};

class TZDBScanIndexDefs : public IScanIndexDefs {
public:
    explicit TZDBScanIndexDefs(const TZDBIndexDefs& defs);
    int32_t GetCount() const override { return int32_t(views_.size()); }
    const IScanIndexDef& GetDef(int32_t i) const override { return views_[size_t(i)]; }
    const IScanIndexDef* GetDefByObjectID(int32_t objectID) const override;

private:
    // Filled only in the constructor after one reserve, so the addresses GetDef and
    // GetDefByObjectID hand out stay valid for the object's life.
    std::vector<TZDBScanIndexDef> views_;
};

} // namespace zdb
