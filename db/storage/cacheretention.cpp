// Retention classes of cached pages.
#include "db/storage/cacheretention.h"

#include "db/storage/pages.h"

namespace zdb {

TZDBRetentionClass RetentionClassOf(const TZDBPage& page) {
    if (page.Scanned) return TZDBRetentionClass::Scanned;
    if (!page.HasHeader()) return TZDBRetentionClass::Leaf;
    switch (page.GetPageType()) {
    case ptTableRecord:
    case ptTableBlob:
        return TZDBRetentionClass::Passing;
    case ptTableIndex:
        // The second byte of a B-tree page's data is its leaf flag.
        return page.GetDataSize() > 1 && page.GetData()[1] == 0 ? TZDBRetentionClass::Path
                                                                : TZDBRetentionClass::Leaf;
    case ptEAM:
    case ptPFS:
    case ptFileSystemDirectory:
    case ptActiveSessionList:
    case ptTableList:
    case ptTableLocks:
    case ptTableMetaData:
    case ptTableMostUpdated:
        return TZDBRetentionClass::Path;
    default:
        return TZDBRetentionClass::Leaf;
    }
}

} // namespace zdb
