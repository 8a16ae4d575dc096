#pragma once
// The index manager: keeps a table's indexes (stored and temporary) in step with its records
// through the index interface (indexintf.h), which the B-tree record index implements. It
// owns the table's index definitions and at most one open index object per definition,
// opened on demand. Callers hold the table data's lock; the manager has none of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/containers.h"
#include "db/base/scanconditions.h"
#include "db/storage/indexintf.h"
#include "db/storage/metadata.h"
#include "db/storage/recordmanager.h"
#include "platform/kernel/stream.h"

namespace zdb {

class TZDBBaseIndexManager;
class TZDBPageManager;
class TZDBTableData;

// Makes an empty index object on the given pages over the table. Without a factory the
// manager makes B-tree record indexes.
using TZDBIndexFactory =
    std::function<std::unique_ptr<TZDBIndex>(TZDBPageManager* pageManager, IZDBIndexTable& table)>;

// Name prefix of the temporary indexes made for a field list.
inline constexpr const char* TemporaryIndexPrefix = "TEMPORARY_INDEX_";

class TZDBBaseIndexManager {
public:
    // The permanent page manager is the table's own (read from tableData at construction);
    // temporary indexes live on tempPageManager.
    TZDBBaseIndexManager(TZDBTableData* tableData, TZDBPageManager* tempPageManager,
                         TZDBIndexFactory factory = nullptr);
    virtual ~TZDBBaseIndexManager();
    TZDBBaseIndexManager(const TZDBBaseIndexManager&) = delete;
    TZDBBaseIndexManager& operator=(const TZDBBaseIndexManager&) = delete;

    // The definitions' stream form; temporary definitions are not written.
    virtual void LoadMetadata(plat::TStream& stream);
    virtual void SaveMetadata(plat::TStream& stream) const;
    virtual void SetIndexDefs(const TZDBIndexDefs& indexDefs);

    TZDBPageManager* GetPageManager(const TZDBIndexDef& indexDef) const;
    // Builds the structure of every definition, in order.
    void CreateAllIndexes(int32_t sessionID);
    // Appends a copy of indexDef with a fresh ObjectID from the database, builds its
    // structure and returns the ObjectID. A name the table already has is refused first:
    // "Duplicate field name %s" (10424), nothing changed; so is a unique (not primary) index
    // over records whose keys repeat (30320).
    int32_t AddIndex(int32_t sessionID, const TZDBIndexDef& indexDef);
    // Definitions loaded from a file that repeat an earlier one's name (left by older
    // versions) are dropped, so that the table still opens; their ObjectIDs are returned.
    std::vector<int32_t> DropRepeatedNames();
    // The open index object with that ObjectID, opened when needed; "Index not found"
    // (20018) when no definition has it.
    TZDBIndex& GetIndex(int32_t objectID);
    // Drops the structure, closes the object and deletes the definition (20018 when absent).
    void DeleteIndex(int32_t sessionID, int32_t objectID);
    // Empties every index and closes the open objects.
    void EmptyAllIndexes(int32_t sessionID);

    void InsertIntoAllIndexes(int32_t sessionID, const void* record, const TZDBRecordID& recordID);
    // skipCounter: the definitions' StateCounter does not move.
    void UpdateAllIndexes(int32_t sessionID, const void* oldRecord, const void* newRecord,
                          const TZDBRecordID& recordID, bool skipCounter);
    // Nothing when the record manager no longer holds the record.
    void DeleteFromAllIndexes(int32_t sessionID, const void* record, const TZDBRecordID& recordID);
    // Rebuilds every temporary index whose StateCounter differs from the table's change
    // counter (nothing while a refresh runs); true when one was rebuilt.
    bool RefreshTemporaryIndexes(int32_t sessionID);

    int32_t GetIndexObjectIDByFields(const TZDBStringList& names, const TZDBStringList& orders,
                                     const TZDBStringList& cases, int32_t sessionID) const;
    bool FindIndexByFields(const TZDBStringList& names, const TZDBStringList& orders,
                           const TZDBStringList& cases, int32_t sessionID) const {
        return GetIndexObjectIDByFields(names, orders, cases, sessionID) != -1;
    }
    // The index over exactly these columns; when none, a temporary index of this session is
    // made ("TEMPORARY_INDEX_" and a random number) and created is set.
    int32_t FindOrCreateIndex(int32_t sessionID, const TZDBStringList& names, const TZDBStringList& orders,
                              const TZDBStringList& cases, bool& created);
    void RenameFieldInIndexes(std::string_view oldName, const std::string& newName);
    // Invalidates a cursor's cached index position.
    void ResetIndexState(TZDBIndexPositionCache* cache);

    int32_t OpenIndexCount() const { return int32_t(openIndexes_.size()); }

    TZDBTableData* TableData; // not owned
    TZDBIndexDefs IndexDefs;
    TZDBPageManager* PageManager;     // the table's, not owned
    TZDBPageManager* TempPageManager; // not owned
    uint8_t Refreshing = 0;

private:
    // With refuseDuplicates, a unique (not primary) index whose records' keys repeat is
    // refused (30320).
    void buildStructure(int32_t sessionID, TZDBIndexDef& def, bool refuseDuplicates = false);
    void closeIndex(int32_t objectID);
    TZDBIndex* findOpen(int32_t objectID) const;
    std::unique_ptr<TZDBIndex> newIndex(const TZDBIndexDef& def);
    // The table's records in physical order, for building and rebuilding an index.
    TZDBRecordSource recordSource();

    TZDBIndexFactory factory_;
    std::vector<std::unique_ptr<TZDBIndex>> openIndexes_;
};

} // namespace zdb
