#pragma once
// BLOB pages and the disk BLOB manager.
//
// The values of BLOB, memo and wide-memo fields of a disk table live on BLOB pages (type 11);
// a record keeps a 6-byte reference {u32 page, u16 BLOB ID}. The bytes stored are those of the
// field's compressed BLOB stream; this unit never compresses or decompresses them itself.
//
// Entry header (22 bytes): u16 BLOB ID, u32 block count, i64 stored size, i64 uncompressed size.
//
// Small value (stored size + 24 < D, D = page data size): an entry on a shared page whose data
// area is u16 entry count, then the entries back to back (header, stored bytes). Deleting an
// entry moves the later ones down. The BLOB page index lists these pages with the bytes their
// entries take.
//
// Large value (reference ID 65535): a first page with the header at 0, the page-list reference
// {u32 page, u16 offset, u32 data page count} at 22 and data from 32; further data pages hold
// data from 0. The page list (u32 per data page, first page included) follows the last data
// byte when at least 4 bytes remain on that page, else starts on a new page; list pages are
// chained through the page header's next-page link.
//
// Values being read or edited are held in a cache; a record's BLOB field carries a handle
// number of its cache item (0 = none). The manager takes no lock: its callers hold the table's.
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "db/base/compress_blobstream.h"
#include "db/base/streams.h"
#include "db/storage/pageindex.h"
#include "db/storage/pages.h"
#include "db/storage/record.h"

namespace zdb {

class TZDBBaseFieldManager;
class TZDBBaseRecordManager;

constexpr int32_t BlobEntryHeaderSize = 22;
constexpr int32_t BlobPageListRefSize = 10;
constexpr int32_t LargeBlobDataOffset = 32;
constexpr uint16_t LargeBlobID = 65535;

// A value in memory: its compressed stream's bytes and sizes.
struct TZDBBlobCacheItem {
    uint32_t BlockCount = 0;
    int64_t UncompressedSize = 0;
    bool Modified = false;
    std::vector<uint8_t> Data;
    // Read together with its record (PrefetchBlobs): the stored value it was read from.
    bool Prefetched = false;
    TZDBBlobRef Ref;
};

// A value's sizes as handed to and from the table data.
struct TZDBBlobData {
    uint32_t BlockCount = 0;
    int64_t UncompressedSize = 0;
    int64_t StoredSize = 0;
};

// A view of one page of small values. Entries are checked against the data area as they are
// walked; a page whose entries do not fit it is damaged.
class TZDBSmallBlobPage {
public:
    explicit TZDBSmallBlobPage(TZDBPage& page);

    int32_t GetBlobCount() const;
    void SetBlobCount(int32_t count);
    // Offset of entry i in the data area (-1 when the page is damaged before it).
    int32_t EntryOffset(int32_t index) const;
    // Offset just past the last entry (-1 when damaged).
    int32_t FreeEnd() const;
    // A BLOB ID no entry of the page has: from the entry count up, 65534 followed by 0; 255 is
    // never handed out. 20172 "Invalid blob field ID" when none is free.
    uint16_t NewBlobID() const;
    // Appends the item's bytes as a new entry (the caller has checked the room).
    void AddBlob(const TZDBBlobCacheItem& item, TZDBBlobRef& ref);
    // Removes the entry (20171 "Cannot find blob field" when absent); removed = its bytes.
    void DeleteBlob(const TZDBBlobRef& ref, int32_t& removed);
    // Copies the entry into the item (false, the item untouched, when absent).
    bool ReadBlob(TZDBBlobCacheItem& item, const TZDBBlobRef& ref) const;

private:
    int32_t find(uint16_t id) const;

    TZDBPage& page_;
    uint8_t* data_;
    int32_t size_;
};

// A BLOB field's value as a plain byte stream: the stored bytes in a temporary stream, with the
// field's compressed BLOB stream over them. Writes and size changes mark it modified.
class TZDBBlobFieldStream : public TZDBStream {
public:
    TZDBBlobFieldStream(bool memoryOnly, bool newBLOB, const TZDBBLOBDescriptor& descriptor,
                        const std::vector<uint8_t>* stored);

    void SetSize(int64_t newSize) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;

    TZDBCompressedBLOBStream& Blob() { return *blob_; }
    TZDBTemporaryStream& Storage() { return storage_; }
    // The stored bytes in use: the raw value, or the blocks up to the end of the last one.
    int64_t StoredSize();

private:
    TZDBTemporaryStream storage_;
    std::unique_ptr<TZDBCompressedBLOBStream> blob_;
};

class TZDBDiskBlobManager {
public:
    TZDBDiskBlobManager(TZDBPageManager& pageManager, TZDBBaseRecordManager& recordManager,
                        TZDBBaseFieldManager& fieldManager, int32_t tableID);
    // Frees whatever is still cached; call CheckCacheReleased first to be told.
    ~TZDBDiskBlobManager();
    TZDBDiskBlobManager(const TZDBDiskBlobManager&) = delete;
    TZDBDiskBlobManager& operator=(const TZDBDiskBlobManager&) = delete;

    // 20150 "Blob cache not released" while items are cached.
    void CheckCacheReleased() const;
    int32_t CachedItemCount() const { return int32_t(cache_.size()); }

    // u32 root page of the BLOB page index in the table's metadata stream.
    void LoadBlobPageIndexRoot(plat::TStream& stream);
    void SaveBlobPageIndexRoot(plat::TStream& stream) const;
    // An empty BLOB page index for the system session (table creation with BLOB fields).
    void CreateBlobPageIndex();
    // Deletes the stored values of every record, then empties the BLOB page index.
    void EmptyBlobs(int32_t sessionID);
    // EmptyBlobs, then the index is dropped.
    void DropBlobs(int32_t sessionID);

    // Reads the stored value into a new cache item unless the field has one already.
    void LoadBlob(int32_t sessionID, void* record, int32_t fieldNo);
    // Reads the record's stored values now, while the caller still holds what it read the record
    // under, so that they stay the values of the record as read after another cursor or process
    // has changed or deleted it. The items of the latest PrefetchLimit values are kept (a read frees
    // none of them); an older one goes, and its value is read from the file again when asked for.
    // A value that cannot be read now is left to the read that asks for it.
    void PrefetchBlobs(int32_t sessionID, void* record);
    static constexpr size_t PrefetchLimit = 64;
    // A modified value replaces the stored one (an empty value leaves none, and the field
    // NULL); the new reference goes into the record and the item is freed.
    void FlushBlob(int32_t sessionID, void* record, int32_t fieldNo);
    void FlushBlobs(int32_t sessionID, void* record);
    // Deletes a non-NULL field's stored value (the reference then names none).
    void FreeStoredBlob(int32_t sessionID, void* record, int32_t fieldNo);
    void FreeStoredBlobs(int32_t sessionID, void* record);

    // The stored bytes written to the stream (none for NULL); 20162 when they cannot be read.
    void GetBlobStreamData(int32_t sessionID, void* record, plat::TStream& stream, TZDBBlobData& data,
                           int32_t fieldNo);
    // A modified stream's value replaces the field's item (the field NULL when it is empty).
    void SetBlobFromStream(int32_t sessionID, void* record, int32_t fieldNo, TZDBBlobFieldStream& stream);
    // The cached bytes (not a copy; nullptr for NULL); 20291 when they cannot be read.
    const uint8_t* GetBlobData(int32_t sessionID, void* record, TZDBBlobData& data, int32_t fieldNo);
    // A copy of the bytes as the field's new, modified value (NULL when StoredSize is 0).
    void SetBlobData(int32_t sessionID, void* record, const void* bytes, const TZDBBlobData& data,
                     int32_t fieldNo);
    // Frees the field's item unless it is modified and force is false.
    void FreeBlob(void* record, int32_t fieldNo, bool force);
    // Whether the field's value was read with its record (PrefetchBlobs) and is still held.
    bool IsPrefetched(const void* record, int32_t fieldNo) const;

    // A stream over the field's value, compressed as the field says: the stored value when
    // readValue and the field is not NULL, else a new empty one. 20149 for a field whose block
    // size is 0, 20248 for a negative size.
    std::unique_ptr<TZDBBlobFieldStream> OpenBlobStream(int32_t sessionID, void* record, int32_t fieldNo,
                                                        bool readValue, bool memoryOnly);

    // The field's trusted cache item, nullptr when none.
    TZDBBlobCacheItem* FindItem(const void* record, int32_t fieldNo) const;
    TZDBBTreeBlobPageIndex& BlobPageIndex() { return pageIndex_; }

    // --- stored values (exposed for the table data's repair and for tests) ---
    TZDBBlobRef StoreValue(int32_t sessionID, const TZDBBlobCacheItem& item);
    // False when the reference names no readable value.
    bool ReadValue(int32_t sessionID, const TZDBBlobRef& ref, TZDBBlobCacheItem& item);
    void DeleteValue(int32_t sessionID, const TZDBBlobRef& ref);
    // Whether a reference with ID 255 names a large value (older files).
    bool IsLargeValue(int32_t sessionID, const TZDBBlobRef& ref);

private:
    const TZDBFieldDef& blobField(int32_t fieldNo) const;
    bool hasBlobFields() const;
    TZDBBlobCacheItem* newItem(void* record, const TZDBFieldDef& field);
    void freeItem(void* record, const TZDBFieldDef& field);
    // Whether the field's item holds the value the record's reference names.
    bool servesRecord(const void* record, int32_t fieldNo, const TZDBBlobRef& ref) const;
    TZDBBlobCacheItem* loadItem(int32_t sessionID, void* record, int32_t fieldNo, int errorCode);
    TZDBBlobRef storeSmall(int32_t sessionID, const TZDBBlobCacheItem& item);
    TZDBBlobRef storeLarge(int32_t sessionID, const TZDBBlobCacheItem& item);
    // Data pages and list pages of a large value; false when its structure is damaged.
    bool readPageList(int32_t sessionID, int32_t firstPage, std::vector<int32_t>& dataPages,
                      std::vector<int32_t>& listPages, int64_t& storedSize);

    TZDBPageManager& pageManager_;
    TZDBBaseRecordManager& recordManager_;
    TZDBBaseFieldManager& fieldManager_;
    int32_t tableID_;
    TZDBBTreeBlobPageIndex pageIndex_;
    std::unordered_map<uint32_t, std::unique_ptr<TZDBBlobCacheItem>> cache_;
    uint32_t nextHandle_ = 1;
    std::deque<uint32_t> prefetched_; // handles of prefetched items, oldest first
};

} // namespace zdb
