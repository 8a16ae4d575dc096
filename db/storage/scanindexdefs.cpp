/*
 * Makes one view per index definition, in the definitions' order, and finds a view by object ID
 * with a linear scan.
 */
#include "db/storage/scanindexdefs.h"

namespace zdb {

TZDBScanIndexDefs::TZDBScanIndexDefs(const TZDBIndexDefs& defs) {
    views_.reserve(size_t(defs.GetCount()));
    for (int32_t i = 0; i < defs.GetCount(); ++i)
        views_.emplace_back(defs.GetIndexDef(i));
}

const IScanIndexDef* TZDBScanIndexDefs::GetDefByObjectID(int32_t objectID) const {
    for (const auto& v : views_)
        if (v.GetObjectID() == objectID) return &v;
    return nullptr;
}

} // namespace zdb
