/*
 * The index manager of one table: it holds the table's index definitions, opens index objects from
 * them on demand and keeps those objects in openIndexes_, and passes each record insert, update
 * and delete on to every index. Loading or replacing the definitions drops the open objects, so
 * later calls reopen them from the new definitions. Each index object comes from the factory when
 * one was given; otherwise it is a B-tree record index over the page manager its definition
 * selects. Building an index walks every record of the table through a record source. Most public
 * methods first pass the page manager's guard, or null when there is none, to ZDB_CHECK_HELD.
 */
#include "db/storage/index.h"

#include <algorithm>

#include "db/base/errors.h"
#include "db/storage/btreeindex.h"
#include "db/base/uniquename.h"
#include "db/storage/databasedata.h"
#include "db/storage/tabledata.h"

namespace zdb {

namespace {

// A new definition filled through Assign, so AddIndex can give it an object ID without touching
// the caller's definition.
std::unique_ptr<TZDBIndexDef> copyOf(const TZDBIndexDef& def) {
    auto copy = std::make_unique<TZDBIndexDef>();
    copy->Assign(def);
    return copy;
}

} // namespace

// --- TZDBBaseIndexManager -----------------------------------------------------------------

TZDBBaseIndexManager::TZDBBaseIndexManager(TZDBTableData* tableData, TZDBPageManager* tempPageManager,
                                           TZDBIndexFactory factory)
    : TableData(tableData), PageManager(tableData ? tableData->PageManager : nullptr),
      TempPageManager(tempPageManager), factory_(std::move(factory)) {}

TZDBBaseIndexManager::~TZDBBaseIndexManager() = default;

// The open objects were made from the old definitions, so they go before the new ones are loaded.
void TZDBBaseIndexManager::LoadMetadata(plat::TStream& stream) {
    openIndexes_.clear();
    IndexDefs.LoadFromStream(stream);
}

// Walks from the last definition down to position 1 and drops any whose name already appears at a
// lower position, so the first of each name stays. Going downward keeps the positions still to be
// visited valid after each Delete. For example, with names a, b, a, the walk at 2 finds a at 0 and
// drops position 2. The result holds the object IDs of the dropped definitions.
std::vector<int32_t> TZDBBaseIndexManager::DropRepeatedNames() {
    std::vector<int32_t> dropped;
    for (int32_t i = IndexDefs.GetCount() - 1; i > 0; --i) {
        const TZDBIndexDef& def = IndexDefs.GetIndexDef(i);
        if (IndexDefs.IndexOfName(def.Name) < i) {
            dropped.push_back(def.ObjectID);
            closeIndex(def.ObjectID);
            IndexDefs.Delete(i);
        }
    }
    return dropped;
}

void TZDBBaseIndexManager::SaveMetadata(plat::TStream& stream) const {
    IndexDefs.SaveToStream(stream);
}

void TZDBBaseIndexManager::SetIndexDefs(const TZDBIndexDefs& indexDefs) {
    openIndexes_.clear();
    IndexDefs.Assign(indexDefs);
}

TZDBPageManager* TZDBBaseIndexManager::GetPageManager(const TZDBIndexDef& indexDef) const {
    return indexDef.IsTemporary() ? TempPageManager : PageManager;
}

// The factory is passed the page manager even when it is null. Without a factory and without
// pages, nothing is created and 10380 is raised.
std::unique_ptr<TZDBIndex> TZDBBaseIndexManager::newIndex(const TZDBIndexDef& def) {
    TZDBPageManager* pages = GetPageManager(def);
    std::unique_ptr<TZDBIndex> index;
    if (factory_)
        index = factory_(pages, *TableData);
    else if (pages)
        index = std::make_unique<TZDBBTreeRecordIndex>(*pages, *TableData);
    if (!index) throw EZDBException(10380, "Nil pointer occured");
    return index;
}

// The source reads the table from its start: gmNext with Bof set gives the first record, and then
// both flags are cleared so each call moves on, until the result is anything but grOK. One buffer
// is reused for every record, so its contents change after each visit returns. With no table,
// record manager or field manager, nothing is visited.
TZDBRecordSource TZDBBaseIndexManager::recordSource() {
    return [this](int32_t sessionID, const TZDBRecordVisitor& visit) {
        TZDBTableData* table = TableData;
        if (!table || !table->RecordManager || !table->FieldManager) return;
        std::vector<unsigned char> buffer(size_t(table->FieldManager->GetMemoryRecordSize()));
        TZDBNavigationRequest request;
        request.GetMode = gmNext;
        request.Bof = true;
        request.RecordBuffer = buffer.data();
        for (;;) {
            table->RecordManager->GetRecord(sessionID, request);
            if (request.Result != grOK) break;
            request.Bof = request.Eof = false;
            visit(request.RecordID, buffer.data());
        }
    };
}

// The index fills itself from the source, and def then takes whatever CreateIndex set in the
// index's own definition.
void TZDBBaseIndexManager::buildStructure(int32_t sessionID, TZDBIndexDef& def, bool refuseDuplicates) {
    auto index = newIndex(def);
    TZDBRecordSource source = recordSource();
    // A primary index made again over the rows a table kept (the application's repair of a
    // table that lost it) is built as they are.
    if (refuseDuplicates && def.IsUnique() && !def.IsPrimary()) {
        // Each record's key is looked for among those of the records before it, as an insert's is.
        source = [all = std::move(source), &index = *index, &def](int32_t session,
                                                                  const TZDBRecordVisitor& visit) {
            // The check runs before the record is passed on, so a key is compared only with those
            // of the records already visited. The first duplicate stops the build with 30320.
            all(session, [&](const TZDBRecordID& id, const void* record) {
                if (!index.CheckUnique(session, record))
                    throw EZDBException::CreateFmt(30320, "Cannot create index '%s'. Duplicate key found.",
                                                   {def.Name});
                visit(id, record);
            });
        };
    }
    index->CreateIndex(sessionID, def, &source);
    def.Assign(index->IndexDef);
}

void TZDBBaseIndexManager::CreateAllIndexes(int32_t sessionID) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i)
        buildStructure(sessionID, IndexDefs.GetIndexDef(i));
}

// A name already in use raises 10424. The definition is appended before the build, so a failed
// build deletes the last entry, which is the one just added.
int32_t TZDBBaseIndexManager::AddIndex(int32_t sessionID, const TZDBIndexDef& indexDef) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    if (IndexDefs.IndexOfName(indexDef.Name) >= 0)
        throw EZDBException::CreateFmt(10424, "Duplicate field name %s", {indexDef.Name});
    auto copy = copyOf(indexDef);
    copy->ObjectID = TableData->DatabaseData->GetNextObjectID();
    TZDBIndexDef& stored = static_cast<TZDBIndexDef&>(IndexDefs.Add(std::move(copy)));
    try {
        buildStructure(sessionID, stored, true);
    } catch (...) {
        // A structure that could not be built leaves no definition behind.
        IndexDefs.Delete(IndexDefs.GetCount() - 1);
        throw;
    }
    return stored.ObjectID;
}

TZDBIndex* TZDBBaseIndexManager::findOpen(int32_t objectID) const {
    for (const auto& index : openIndexes_)
        if (index->IndexDef.ObjectID == objectID) return index.get();
    return nullptr;
}

// An unknown object ID raises 20018. The returned object stays where it is until closeIndex or a
// reload of the definitions removes it from openIndexes_.
TZDBIndex& TZDBBaseIndexManager::GetIndex(int32_t objectID) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    if (TZDBIndex* open = findOpen(objectID)) return *open;
    int32_t pos = IndexDefs.IndexOfObjectID(objectID);
    if (pos < 0) throw EZDBException(20018, "Index not found");
    const TZDBIndexDef& def = IndexDefs.GetIndexDef(pos);
    auto index = newIndex(def);
    index->OpenIndex(def);
    openIndexes_.push_back(std::move(index));
    return *openIndexes_.back();
}

void TZDBBaseIndexManager::closeIndex(int32_t objectID) {
    std::erase_if(openIndexes_, [&](const auto& index) { return index->IndexDef.ObjectID == objectID; });
}

// If the object ID has no definition, GetIndex raises before anything is dropped.
void TZDBBaseIndexManager::DeleteIndex(int32_t sessionID, int32_t objectID) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    GetIndex(objectID).DropIndex(sessionID);
    closeIndex(objectID);
    int32_t pos = IndexDefs.IndexOfObjectID(objectID);
    if (pos >= 0) IndexDefs.Delete(pos);
}

void TZDBBaseIndexManager::EmptyAllIndexes(int32_t sessionID) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    // Each index is closed after it is emptied, so its next use reopens it from its definition.
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        int32_t objectID = IndexDefs.GetIndexDef(i).ObjectID;
        GetIndex(objectID).EmptyIndex(sessionID);
        closeIndex(objectID);
    }
}

void TZDBBaseIndexManager::InsertIntoAllIndexes(int32_t sessionID, const void* record,
                                                const TZDBRecordID& recordID) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TZDBIndexDef& def = IndexDefs.GetIndexDef(i);
        // The open object holds its own definition, apart from the entry in IndexDefs, so any
        // change it makes must be copied back to that entry.
        TZDBIndex& index = GetIndex(def.ObjectID);
        index.InsertEntry(sessionID, recordID, record);
        ++def.StateCounter;
        // A split of the root gives the tree a new root.
        if (index.IndexDef.RootPageNo != def.RootPageNo) def.RootPageNo = index.IndexDef.RootPageNo;
    }
}

// With skipCounter set, the state counters stay as they are.
void TZDBBaseIndexManager::UpdateAllIndexes(int32_t sessionID, const void* oldRecord, const void* newRecord,
                                            const TZDBRecordID& recordID, bool skipCounter) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TZDBIndexDef& def = IndexDefs.GetIndexDef(i);
        GetIndex(def.ObjectID).UpdateEntry(sessionID, recordID, oldRecord, newRecord, false);
        if (!skipCounter) ++def.StateCounter;
    }
}

void TZDBBaseIndexManager::DeleteFromAllIndexes(int32_t sessionID, const void* record,
                                                const TZDBRecordID& recordID) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    // The record is first looked up by its ID. If that lookup reports grError, no index is
    // touched. Without a table or a record manager, the lookup is skipped and every index is
    // updated.
    if (TableData && TableData->RecordManager) {
        TZDBNavigationRequest request;
        request.GetMode = gmCurrent;
        request.RecordID = recordID;
        TableData->RecordManager->GetRecord(sessionID, request);
        if (request.Result == grError) return;
    }
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TZDBIndexDef& def = IndexDefs.GetIndexDef(i);
        GetIndex(def.ObjectID).DeleteEntry(sessionID, recordID, record);
        ++def.StateCounter;
    }
}

// Refreshing blocks a nested call, which returns false. Only temporary indexes whose StateCounter
// differs from the table's change counter, cut to 32 bits, are rebuilt and then stamped with it.
// The flag is cleared on every exit, including an exception. The result says whether any index was
// rebuilt.
bool TZDBBaseIndexManager::RefreshTemporaryIndexes(int32_t sessionID) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    if (Refreshing) return false;
    Refreshing = 1;
    bool rebuilt = false;
    try {
        uint32_t counter = uint32_t(TableData->GetChangeCounter());
        for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
            TZDBIndexDef& def = IndexDefs.GetIndexDef(i);
            if (!def.IsTemporary() || def.StateCounter == counter) continue;
            TZDBRecordSource source = recordSource();
            GetIndex(def.ObjectID).RebuildIndex(sessionID, &source);
            def.StateCounter = counter;
            rebuilt = true;
        }
    } catch (...) {
        Refreshing = 0;
        throw;
    }
    Refreshing = 0;
    return rebuilt;
}

int32_t TZDBBaseIndexManager::GetIndexObjectIDByFields(const TZDBStringList& names,
                                                       const TZDBStringList& orders,
                                                       const TZDBStringList& cases, int32_t sessionID) const {
    return IndexDefs.GetIndexObjectIDByFields(&names, &orders, TableData->GetFieldDefs(), sessionID, &cases);
}

// A match, meaning any result but -1, is reused as it is. Otherwise a temporary index is made
// under a fresh unique name and tied to the session. It is stamped with the current change
// counter, so RefreshTemporaryIndexes leaves it alone until the table changes.
int32_t TZDBBaseIndexManager::FindOrCreateIndex(int32_t sessionID, const TZDBStringList& names,
                                                const TZDBStringList& orders, const TZDBStringList& cases,
                                                bool& created) {
    ZDB_CHECK_HELD(PageManager ? PageManager->Guard : nullptr);
    created = false;
    int32_t objectID = GetIndexObjectIDByFields(names, orders, cases, sessionID);
    if (objectID != -1) return objectID;
    TZDBIndexDef def;
    do
        def.Name = MakeUniqueName(TemporaryIndexPrefix);
    while (IndexDefs.IndexOfName(def.Name) >= 0);
    def.SetColumnsFromLists(names, orders, cases);
    def.Temporary = 1;
    def.TemporarySessionID = sessionID;
    def.StateCounter = uint32_t(TableData->GetChangeCounter());
    objectID = AddIndex(sessionID, def);
    created = true;
    return objectID;
}

void TZDBBaseIndexManager::RenameFieldInIndexes(std::string_view oldName, const std::string& newName) {
    IndexDefs.RenameColumns(oldName, newName);
    // Open objects hold copies of the old definitions: they reopen on demand.
    openIndexes_.clear();
}

// Only the given cache is invalidated; a null cache does nothing.
void TZDBBaseIndexManager::ResetIndexState(TZDBIndexPositionCache* cache) {
    if (cache) cache->Invalidate();
}

} // namespace zdb
