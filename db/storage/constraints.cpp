#include "db/storage/constraints.h"

#include <optional>

#include "db/base/errors.h"
#include "db/base/random.h"
#include "db/base/typeconv.h"
#include "db/storage/databasedata.h"
#include "db/storage/record.h"
#include "db/storage/tabledata.h"

namespace zdb {

namespace {

// 0 .. 65534.
int32_t randomSuffix() {
    return int32_t(RandomBetween(0, 65534));
}

EZDBException notImplemented(int code) {
    return EZDBException(code, "Not implemented yet");
}

EZDBException violated(int code, const char* format, const std::string& constraintName,
                       const std::string& fieldName) {
    return EZDBException::CreateFmt(code, format, {constraintName, fieldName});
}

} // namespace

void TZDBBaseConstraintManager::ResolveConstraint(TZDBConstraintDef& def) const {
    const TZDBFieldDefs& fields = TableData->GetFieldDefs();
    switch (def.Kind) {
    case ckPrimary:
    case ckUnique: {
        bool primary = def.Kind == ckPrimary;
        const TZDBIndexDef* index = TableData->GetIndexDefs().GetIndexDefByName(def.TargetName);
        if (!index)
            throw EZDBException::CreateFmt(primary ? 30325 : 30326, "Index '%s' not found", {def.TargetName});
        def.TargetObjectID = index->ObjectID;
        for (auto& column : static_cast<TZDBConstraintDefUnique&>(def).Columns) {
            const TZDBFieldDef* field = fields.GetFieldDefByName(column.FieldName);
            if (!field)
                throw EZDBException::CreateFmt(primary ? 30331 : 30332, "Field '%s' not found",
                                               {column.FieldName});
            column.FieldObjectID = uint32_t(field->ObjectID);
        }
        break;
    }
    case ckNotNull:
    case ckCheck: {
        const TZDBFieldDef* field = fields.GetFieldDefByName(def.TargetName);
        if (!field) throw EZDBException::CreateFmt(30027, "Field '%s' not found", {def.TargetName});
        def.TargetObjectID = field->ObjectID;
        break;
    }
    default:
        throw notImplemented(30037);
    }
}

void TZDBBaseConstraintManager::ResolveAllConstraints() {
    for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i)
        ResolveConstraint(ConstraintDefs.GetConstraintDef(i));
}

void TZDBBaseConstraintManager::GenerateConstraintNames() {
    for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        TZDBConstraintDef& def = ConstraintDefs.GetConstraintDef(i);
        if (!def.Name.empty()) continue;
        std::string base;
        if (def.Kind == ckNotNull)
            base = "$C_NotNull";
        else if (def.Kind == ckCheck)
            base = "$C_Check";
        else
            throw notImplemented(30038);
        base += "$" + def.TableName + "$" + def.TargetName;
        // The name that is tested is the name that is stored: a long base is cut before the
        // number is added, so that two long names never meet after cutting.
        std::string candidate = base.substr(0, MaxDefinitionNameLength);
        std::string stem = base.substr(0, MaxDefinitionNameLength - 5);
        while (ConstraintDefs.IndexOfName(candidate) >= 0)
            candidate = stem + std::to_string(randomSuffix());
        def.Name = candidate;
    }
}

void TZDBBaseConstraintManager::AddConstraintFromIndexDef(const TZDBIndexDef& indexDef) {
    TZDBConstraintDef* def = CreateUniqueConstraintFromIndexDef(indexDef, ConstraintDefs);
    if (!def) return;
    def->ObjectID = TableData->DatabaseData->GetNextObjectID();
    def->TableName = TableData->TableName.substr(0, MaxDefinitionNameLength);
    ResolveConstraint(*def);
}

void TZDBBaseConstraintManager::DeleteConstraintsOfIndex(int32_t indexObjectID) {
    for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        const TZDBConstraintDef& def = ConstraintDefs.GetConstraintDef(i);
        if ((def.Kind == ckPrimary || def.Kind == ckUnique) && def.TargetObjectID == indexObjectID) {
            ConstraintDefs.Delete(i);
            return;
        }
    }
}

bool TZDBBaseConstraintManager::CheckConstraints(int32_t sessionID, const void* record, bool raise,
                                                 const TZDBRecordID& recordID, bool isUpdate,
                                                 const void* oldRecord) {
    (void)recordID;
    const TZDBFieldDefs& fields = TableData->GetFieldDefs();
    auto fieldByID = [&](int32_t objectID, int code) -> const TZDBFieldDef& {
        TZDBFieldDef* field = static_cast<TZDBFieldDef*>(fields.GetDefByObjectID(objectID));
        if (!field) throw EZDBException::CreateFmt(code, "Field #%d not found", {objectID});
        return *field;
    };
    auto fieldNo = [&](const TZDBFieldDef& field) { return fields.IndexOfObjectID(field.ObjectID); };

    for (int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        const TZDBConstraintDef& def = ConstraintDefs.GetConstraintDef(i);
        std::optional<EZDBException> violation;
        switch (def.Kind) {
        case ckPrimary: {
            std::string names;
            bool allNull = true;
            for (const auto& column : static_cast<const TZDBConstraintDefUnique&>(def).Columns) {
                const TZDBFieldDef& field = fieldByID(int32_t(column.FieldObjectID), 30329);
                if (!names.empty()) names += ",";
                names += field.Name;
                if (!IsFieldNull(record, fieldNo(field))) allNull = false;
            }
            if (allNull)
                violation = violated(30330, "Constraint '%s' violated. Value in field '%s' cannot be null",
                                     def.Name, names);
            else if (TableData->HasDuplicateKey(record, def.TargetObjectID, sessionID, oldRecord, isUpdate))
                violation = EZDBException::CreateFmt(
                    30319, "Primary Key constraint '%s' violated. Duplicate found.", {def.Name});
            break;
        }
        case ckUnique:
            if (TableData->HasDuplicateKey(record, def.TargetObjectID, sessionID, oldRecord, isUpdate))
                violation = EZDBException::CreateFmt(
                    30320, "Constraint unique '%s' violated. Duplicate found.", {def.Name});
            break;
        case ckNotNull: {
            const TZDBFieldDef& field = fieldByID(def.TargetObjectID, 30024);
            if (IsFieldNull(record, fieldNo(field)))
                violation = violated(30026, "Constraint '%s' violated. Value in field '%s' cannot be null",
                                     def.Name, field.Name);
            break;
        }
        case ckCheck: {
            const TZDBFieldDef& field = fieldByID(def.TargetObjectID, 30028);
            if (IsFieldNull(record, fieldNo(field))) break;
            const auto& check = static_cast<const TZDBConstraintDefCheck&>(def);
            const void* value = static_cast<const unsigned char*>(record) + field.MemoryOffset;
            auto compare = [&](const TZDBVariant& bound) {
                return CompareValuesSized(value, field.MemoryDataSize, field.BaseDataType, false,
                                          bound.Data(), bound.DataSize(), bound.DataType(), false, false, -1);
            };
            if (!check.MinValue.IsNull() && compare(check.MinValue) == cmpLess)
                violation = EZDBException::CreateFmt(
                    30029, "Constraint '%s' violated. Value in field '%s' cannot be lower than '%s'",
                    {def.Name, field.Name, check.MinValue.GetAsString()});
            else if (!check.MaxValue.IsNull() && compare(check.MaxValue) == cmpGreater)
                violation = EZDBException::CreateFmt(
                    30030, "Constraint '%s' violated. Value in field '%s' cannot be greater than '%s'",
                    {def.Name, field.Name, check.MaxValue.GetAsString()});
            break;
        }
        default:
            throw notImplemented(30036);
        }
        if (violation) {
            if (raise) throw *violation;
            return false;
        }
    }
    return true;
}

} // namespace zdb
