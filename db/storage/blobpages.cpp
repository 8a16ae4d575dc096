/*
 * Keeps BLOB field values on pages and holds the values being read or edited in a cache keyed by
 * handle numbers that record buffers carry in their BLOB fields. TZDBSmallBlobPage lays out and
 * walks the entries of shared pages, and the BLOB page index tracks the bytes those pages use.
 * Large values get pages of their own plus a page list. LoadBlob and PrefetchBlobs read a stored
 * value through ReadValue into a cache item. SetBlobData, SetBlobFromStream and streams from
 * OpenBlobStream produce a Modified item. FlushBlob then deletes the old stored value, stores the
 * new one through StoreValue and writes the new reference into the record.
 */
#include "db/storage/blobpages.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/recordmanager.h"

namespace zdb {

namespace {

// The reference a record is left with once its stored value is deleted or a flushed value is
// empty: page 0xFFFFFFFF with the large ID.
constexpr TZDBBlobRef NoValueRef{0xFFFFFFFFu, LargeBlobID};

// Marked noreturn, so loadItem and DeleteValue can call it from an if with nothing after it. The
// code is the caller's, such as 20162 or 20291.
[[noreturn]] void cannotRead(int code) {
    throw EZDBException(code, "Cannot read BLOB field value");
}

} // namespace

// --- small BLOB page ----------------------------------------------------------------------

TZDBSmallBlobPage::TZDBSmallBlobPage(TZDBPage& page)
    : page_(page), data_(page.GetData()), size_(page.GetDataSize()) {}

// The count is the first u16 of the data area. A data area shorter than 2 bytes reads as empty
// rather than being read past its end.
int32_t TZDBSmallBlobPage::GetBlobCount() const {
    return size_ < 2 ? 0 : GetLE16(data_);
}

// Only the low 16 bits are kept. AddBlob and DeleteBlob change the page's bytes and then call
// this, so this flag is what marks their changes on the page.
void TZDBSmallBlobPage::SetBlobCount(int32_t count) {
    PutLE16(data_, uint16_t(count));
    page_.Modified = true;
}

// Walks from offset 2, and each entry takes 22 header bytes plus its stored size. With entries of
// 10 and 5 stored bytes, entry 0 is at 2, entry 1 at 34 and index 2 (the count, allowed here) at
// 61. The walk checks that each header fits and that each stored size is non-negative and within
// the page before adding it, so a huge size cannot overflow the sum.
int32_t TZDBSmallBlobPage::EntryOffset(int32_t index) const {
    if (index < 0 || index > GetBlobCount()) return -1;
    int64_t off = 2;
    for (int32_t i = 0; i < index; ++i) {
        if (off + BlobEntryHeaderSize > size_) return -1;
        // The stored size sits at header offset 6, after the u16 ID and the u32 block count. A u64
        // with the top bit set becomes negative and is rejected.
        int64_t stored = int64_t(GetLE64(data_ + off + 6));
        if (stored < 0 || stored > size_ || off + BlobEntryHeaderSize + stored > size_) return -1;
        off += BlobEntryHeaderSize + stored;
    }
    return int32_t(off);
}

// Returns -1 on a damaged page, and AddBlob and storeSmall then refuse to add.
int32_t TZDBSmallBlobPage::FreeEnd() const {
    return EntryOffset(GetBlobCount());
}

// Makes the same checked walk as EntryOffset and returns the offset of the first entry with the
// ID. It returns -1 when there is no such entry or when the page is damaged before one is reached.
int32_t TZDBSmallBlobPage::find(uint16_t id) const {
    const int32_t count = GetBlobCount();
    int64_t off = 2;
    for (int32_t i = 0; i < count; ++i) {
        if (off + BlobEntryHeaderSize > size_) return -1;
        int64_t stored = int64_t(GetLE64(data_ + off + 6));
        if (stored < 0 || stored > size_ || off + BlobEntryHeaderSize + stored > size_) return -1;
        if (GetLE16(data_ + off) == id) return int32_t(off);
        off += BlobEntryHeaderSize + stored;
    }
    return -1;
}

// Starting at the count usually finds a free ID at once: with IDs 0, 1 and 2 in use and a count of
// 3, 3 is free. Each try walks the page through find, and the loop makes at most 65536 tries. It
// wraps from 65534 to 0 and so never steps onto 65535.
uint16_t TZDBSmallBlobPage::NewBlobID() const {
    int32_t id = GetBlobCount();
    for (int32_t tries = 0; tries <= 0xFFFF; ++tries) {
        // 65535 is LargeBlobID and is reserved for large-value references. Only a starting count
        // of 65535 can reach it, and that ends the search with 20172.
        if (id >= LargeBlobID) break;
        // 255 is never handed out: readers of older files take some references with that ID
        // for large values.
        if (id != 255 && find(uint16_t(id)) < 0) return uint16_t(id);
        id = id == 65534 ? 0 : id + 1;
    }
    throw EZDBException(20172, "Invalid blob field ID");
}

// Header layout: ID at 0, block count at 2, stored size at 6, uncompressed size at 14, data from
// 22. The count goes up last, and that call also marks the page modified.
void TZDBSmallBlobPage::AddBlob(const TZDBBlobCacheItem& item, TZDBBlobRef& ref) {
    const int32_t end = FreeEnd();
    const int64_t stored = int64_t(item.Data.size());
    // Repeats the caller's room check against the page's own entries, so an index that overstates
    // the room cannot lead to a write past the data area.
    if (end < 0 || end + BlobEntryHeaderSize + stored > size_)
        throw EZDBException(20290, "Cannot add blob. Page is full");
    const uint16_t id = NewBlobID();
    uint8_t* p = data_ + end;
    PutLE16(p, id);
    PutLE32(p + 2, item.BlockCount);
    PutLE64(p + 6, uint64_t(stored));
    PutLE64(p + 14, uint64_t(item.UncompressedSize));
    if (stored > 0) std::memcpy(p + BlobEntryHeaderSize, item.Data.data(), size_t(stored));
    SetBlobCount(GetBlobCount() + 1);
    ref = {uint32_t(page_.PageNo), id};
}

// Later entries move down over the removed one and the vacated tail is zeroed. With entries of 32
// and 27 bytes at 2 and 34 (end 61), deleting the first moves 27 bytes to 2 and zeroes 29..61.
// removed counts the header too, which is the figure storeSmall added to the index.
void TZDBSmallBlobPage::DeleteBlob(const TZDBBlobRef& ref, int32_t& removed) {
    const int32_t off = find(ref.BlobID);
    const int32_t end = FreeEnd();
    // FreeEnd is needed for the memmove length, so damage after the entry also refuses the delete.
    if (off < 0 || end < 0) throw EZDBException(20171, "Cannot find blob field");
    const int32_t len = BlobEntryHeaderSize + int32_t(GetLE64(data_ + off + 6));
    std::memmove(data_ + off, data_ + off + len, size_t(end - off - len));
    std::memset(data_ + end - len, 0, size_t(len));
    SetBlobCount(GetBlobCount() - 1);
    removed = len;
}

// Fills only the size fields and Data. Prefetched and Ref are left for the caller, and Modified is
// cleared because the item now matches the page. find has already bounded the stored length by the
// page.
bool TZDBSmallBlobPage::ReadBlob(TZDBBlobCacheItem& item, const TZDBBlobRef& ref) const {
    const int32_t off = find(ref.BlobID);
    if (off < 0) return false;
    const uint8_t* p = data_ + off;
    const int64_t stored = int64_t(GetLE64(p + 6));
    item.BlockCount = GetLE32(p + 2);
    item.UncompressedSize = int64_t(GetLE64(p + 14));
    item.Data.assign(p + BlobEntryHeaderSize, p + BlobEntryHeaderSize + stored);
    item.Modified = false;
    return true;
}

// --- field stream -------------------------------------------------------------------------

TZDBBlobFieldStream::TZDBBlobFieldStream(bool memoryOnly, bool newBLOB, const TZDBBLOBDescriptor& descriptor,
                                         const std::vector<uint8_t>* stored)
    : storage_(memoryOnly) {
    // The stored bytes go into the temporary storage before the compressed stream is built over
    // it.
    if (stored && !stored->empty()) storage_.WriteBuffer(stored->data(), int64_t(stored->size()));
    blob_ = std::make_unique<TZDBCompressedBLOBStream>(storage_, newBLOB, descriptor);
    // A stored value's size is kept twice: beside its bytes and in them (their count, or the
    // sizes in the block headers). Where the two disagree the value is damaged, and reading it
    // would give other bytes than were written (a value cut short, or the bytes of the next one).
    if (!newBLOB) {
        const int64_t held =
            descriptor.CompressionAlgorithm == caNone ? storage_.GetSize() : blob_->UncompressedSize();
        if (held != descriptor.UncompressedSize) throw EZDBException(20248, "Invalid blob field size");
    }
}

// Marks the stream modified even when the size does not change. Read and Seek below leave the flag
// alone.
void TZDBBlobFieldStream::SetSize(int64_t newSize) {
    blob_->SetSize(newSize);
    Modified = 1;
}

int64_t TZDBBlobFieldStream::Read(void* buffer, int64_t count) {
    return blob_->Read(buffer, count);
}

int64_t TZDBBlobFieldStream::Write(const void* buffer, int64_t count) {
    int64_t n = blob_->Write(buffer, count);
    // A write that stores nothing leaves the stream unmodified, so SetBlobFromStream ignores it.
    if (n > 0) Modified = 1;
    return n;
}

int64_t TZDBBlobFieldStream::Seek(int64_t offset, int origin) {
    return blob_->Seek(offset, origin);
}

// Uncompressed, the storage may hold more bytes than the value's size, and only the first
// UncompressedSize count. Compressed, the value ends at the last block's storage position plus its
// header and compressed size.
int64_t TZDBBlobFieldStream::StoredSize() {
    int64_t size = storage_.GetSize();
    if (blob_->Descriptor().CompressionAlgorithm == caNone) return std::min(size, blob_->UncompressedSize());
    const auto& blocks = blob_->Blocks();
    if (blocks.Count() == 0) return 0;
    const int64_t last = blocks.Count() - 1;
    // A value cut and written again leaves the old blocks' bytes behind its last block.
    return std::min(size, blocks.StoragePosition(last) + TZDBCompressedBlockHeader::StoredSize +
                              int64_t(blocks.Header(last).CompressedSize));
}

// --- manager ------------------------------------------------------------------------------

TZDBDiskBlobManager::TZDBDiskBlobManager(TZDBPageManager& pageManager, TZDBBaseRecordManager& recordManager,
                                         TZDBBaseFieldManager& fieldManager, int32_t tableID)
    : pageManager_(pageManager), recordManager_(recordManager), fieldManager_(fieldManager),
      tableID_(tableID), pageIndex_(pageManager) {
    // The page index works for this table's pages only once its TableID is set.
    pageIndex_.TableID = tableID;
}

TZDBDiskBlobManager::~TZDBDiskBlobManager() = default;

void TZDBDiskBlobManager::CheckCacheReleased() const {
    if (!cache_.empty()) throw EZDBException(20150, "Blob cache not released");
}

// A stored root with the top bit set becomes negative, and EmptyBlobs and DropBlobs then skip the
// index.
void TZDBDiskBlobManager::LoadBlobPageIndexRoot(plat::TStream& stream) {
    uint8_t b[4];
    stream.ReadBuffer(b, 4);
    pageIndex_.SetRootPageNo(int32_t(GetLE32(b)));
}

void TZDBDiskBlobManager::SaveBlobPageIndexRoot(plat::TStream& stream) const {
    uint8_t b[4];
    PutLE32(b, uint32_t(pageIndex_.RootPageNo));
    stream.WriteBuffer(b, 4);
}

void TZDBDiskBlobManager::CreateBlobPageIndex() {
    pageIndex_.CreateIndex(-2);
}

bool TZDBDiskBlobManager::hasBlobFields() const {
    return !fieldManager_.BlobFieldNos().empty();
}

// Deletes the stored values of every record but keeps the records. The zero-filled buffer is
// filled by each gmNext call, starting from Bof and then continuing from the current record. The
// walk stops at the first result other than grOK, and the index is emptied only when it has a
// root.
void TZDBDiskBlobManager::EmptyBlobs(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (!hasBlobFields()) return;
    std::vector<uint8_t> record(size_t(fieldManager_.GetMemoryRecordSize()), 0);
    TZDBNavigationRequest request;
    request.GetMode = gmNext;
    request.Bof = true;
    request.RecordBuffer = record.data();
    for (;;) {
        recordManager_.GetRecord(sessionID, request);
        if (request.Result != grOK) break;
        request.Bof = request.Eof = false;
        FreeStoredBlobs(sessionID, record.data());
    }
    if (pageIndex_.RootPageNo >= 0) pageIndex_.EmptyIndex(sessionID);
}

// The values go first, while the index still exists, because DeleteValue updates its counters;
// only then is the index dropped.
void TZDBDiskBlobManager::DropBlobs(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    EmptyBlobs(sessionID);
    if (pageIndex_.RootPageNo >= 0) pageIndex_.DropIndex(sessionID);
}

// Every field-number entry point goes through this first, so an out-of-range or non-BLOB field
// number fails with 10000 before anything else is touched.
const TZDBFieldDef& TZDBDiskBlobManager::blobField(int32_t fieldNo) const {
    const TZDBFieldDefs& defs = fieldManager_.FieldDefs;
    if (fieldNo < 0 || fieldNo >= defs.GetCount() || !defs.GetFieldDef(fieldNo).IsBlob())
        throw EZDBException::CreateFmt(10000, "Invalid field number - FieldNo = %d, FieldCount = %d",
                                       {fieldNo, defs.GetCount()});
    return defs.GetFieldDef(fieldNo);
}

// --- cache --------------------------------------------------------------------------------

TZDBBlobCacheItem* TZDBDiskBlobManager::FindItem(const void* record, int32_t fieldNo) const {
    // A handle no longer in the cache, such as a prefetched item trimmed by PrefetchBlobs, also
    // gives nullptr even though the record still carries it.
    uint32_t handle = GetBlobHandle(blobField(fieldNo), record);
    if (handle == 0) return nullptr;
    auto it = cache_.find(handle);
    return it == cache_.end() ? nullptr : it->second.get();
}

// Freeing the field's current item first keeps at most one item per record field. The loop skips
// 0, which means none, and any handle still in use, so a wrapped counter cannot share a handle.
TZDBBlobCacheItem* TZDBDiskBlobManager::newItem(void* record, const TZDBFieldDef& field) {
    freeItem(record, field);
    while (nextHandle_ == 0 || cache_.count(nextHandle_))
        ++nextHandle_;
    const uint32_t handle = nextHandle_++;
    auto& slot = cache_[handle];
    slot = std::make_unique<TZDBBlobCacheItem>();
    SetBlobHandle(field, record, handle);
    return slot.get();
}

// The record's handle is cleared even when the cache no longer holds it.
void TZDBDiskBlobManager::freeItem(void* record, const TZDBFieldDef& field) {
    uint32_t handle = GetBlobHandle(field, record);
    if (handle != 0) cache_.erase(handle);
    SetBlobHandle(field, record, 0);
}

void TZDBDiskBlobManager::FreeBlob(void* record, int32_t fieldNo, bool force) {
    const TZDBFieldDef& field = blobField(fieldNo);
    uint32_t handle = GetBlobHandle(field, record);
    if (handle == 0) return;
    auto it = cache_.find(handle);
    // A modified value stays with its record until it is stored or freed by force.
    if (it != cache_.end() && it->second->Modified && !force) return;
    freeItem(record, field);
}

// Page read errors propagate from here, unlike in PrefetchBlobs. When the reference names nothing
// or ReadValue returns false, the field is left without an item, and loadItem turns that into an
// error. The new item is not Prefetched, so from now on it serves the record whatever reference it
// holds.
void TZDBDiskBlobManager::LoadBlob(int32_t sessionID, void* record, int32_t fieldNo) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    const TZDBFieldDef& field = blobField(fieldNo);
    TZDBBlobRef ref = GetBlobRef(field, record);
    if (servesRecord(record, fieldNo, ref)) return;
    if (FindItem(record, fieldNo)) freeItem(record, field); // a value prefetched for another record
    if (!ref.HasValue()) return;
    TZDBBlobCacheItem value;
    if (!ReadValue(sessionID, ref, value)) return;
    *newItem(record, field) = std::move(value);
}

// NULL fields, references naming nothing and fields already served are skipped. A value that fails
// with EZDBException is skipped too, so LoadBlob retries it later. Each item keeps its Ref, which
// lets servesRecord tell later whether the buffer still names it.
void TZDBDiskBlobManager::PrefetchBlobs(int32_t sessionID, void* record) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    const TZDBFieldDefs& defs = fieldManager_.FieldDefs;
    for (const int32_t i : fieldManager_.BlobFieldNos()) {
        const TZDBFieldDef& field = defs.GetFieldDef(i);
        if (IsFieldNull(record, i)) continue;
        const TZDBBlobRef ref = GetBlobRef(field, record);
        if (!ref.HasValue() || servesRecord(record, i, ref)) continue;
        TZDBBlobCacheItem value;
        try {
            if (!ReadValue(sessionID, ref, value)) continue;
        } catch (const EZDBException&) {
            continue;
        }
        value.Prefetched = true;
        value.Ref = ref;
        *newItem(record, field) = std::move(value);
        prefetched_.push_back(GetBlobHandle(field, record));
    }
    // Trims oldest first. Only items still prefetched and unmodified are dropped; handles of items
    // freed or edited since are popped without dropping anything. The record keeps the dropped
    // handle, FindItem then finds nothing, and LoadBlob reads the value again.
    while (prefetched_.size() > PrefetchLimit) {
        auto it = cache_.find(prefetched_.front());
        prefetched_.pop_front();
        if (it != cache_.end() && it->second->Prefetched && !it->second->Modified) cache_.erase(it);
    }
}

// An item that was not prefetched was loaded or edited for this buffer and always serves it.
bool TZDBDiskBlobManager::servesRecord(const void* record, int32_t fieldNo, const TZDBBlobRef& ref) const {
    // A prefetched value serves the record it was read with, not one whose bytes were copied
    // over the buffer since.
    const TZDBBlobCacheItem* item = FindItem(record, fieldNo);
    return item && (!item->Prefetched || item->Ref == ref);
}

bool TZDBDiskBlobManager::IsPrefetched(const void* record, int32_t fieldNo) const {
    const TZDBBlobCacheItem* item = FindItem(record, fieldNo);
    return item && item->Prefetched;
}

// Callers check for a NULL field first, so a missing item here means the stored value could not be
// read.
TZDBBlobCacheItem* TZDBDiskBlobManager::loadItem(int32_t sessionID, void* record, int32_t fieldNo,
                                                 int errorCode) {
    LoadBlob(sessionID, record, fieldNo);
    TZDBBlobCacheItem* item = FindItem(record, fieldNo);
    if (!item) cannotRead(errorCode);
    return item;
}

// The old value is deleted before the new one is stored, so its room can be taken again. The
// reference is reset in between, so if StoreValue throws, the record does not name the deleted
// value.
void TZDBDiskBlobManager::FlushBlob(int32_t sessionID, void* record, int32_t fieldNo) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    const TZDBFieldDef& field = blobField(fieldNo);
    TZDBBlobCacheItem* item = FindItem(record, fieldNo);
    if (!item || !item->Modified) return;
    TZDBBlobRef old = GetBlobRef(field, record);
    if (old.HasValue()) {
        DeleteValue(sessionID, old);
        SetBlobRef(field, record, NoValueRef);
    }
    // The choice goes by the uncompressed size, not by how many stored bytes the item holds.
    if (item->UncompressedSize > 0) {
        SetBlobRef(field, record, StoreValue(sessionID, *item));
        SetFieldNull(record, fieldNo, false);
    } else {
        // An empty value is no value.
        SetBlobRef(field, record, NoValueRef);
        SetFieldNull(record, fieldNo, true);
    }
    item->Modified = false;
    freeItem(record, field);
}

void TZDBDiskBlobManager::FlushBlobs(int32_t sessionID, void* record) {
    for (const int32_t i : fieldManager_.BlobFieldNos())
        FlushBlob(sessionID, record, i);
}

// The item stays cached but is no longer modified, so a later FlushBlob does not store it and a
// FreeBlob without force frees it.
void TZDBDiskBlobManager::FreeStoredBlob(int32_t sessionID, void* record, int32_t fieldNo) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    const TZDBFieldDef& field = blobField(fieldNo);
    if (IsFieldNull(record, fieldNo)) return;
    TZDBBlobRef ref = GetBlobRef(field, record);
    if (ref.HasValue()) {
        DeleteValue(sessionID, ref);
        SetBlobRef(field, record, NoValueRef);
    }
    if (TZDBBlobCacheItem* item = FindItem(record, fieldNo)) item->Modified = false;
}

void TZDBDiskBlobManager::FreeStoredBlobs(int32_t sessionID, void* record) {
    for (const int32_t i : fieldManager_.BlobFieldNos())
        FreeStoredBlob(sessionID, record, i);
}

// data is zeroed first, so a NULL field reports all zeros. The stored, possibly compressed, bytes
// are written, not the plain value.
void TZDBDiskBlobManager::GetBlobStreamData(int32_t sessionID, void* record, plat::TStream& stream,
                                            TZDBBlobData& data, int32_t fieldNo) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    blobField(fieldNo);
    data = {};
    if (IsFieldNull(record, fieldNo)) return;
    TZDBBlobCacheItem* item = loadItem(sessionID, record, fieldNo, 20162);
    stream.WriteBuffer(item->Data.data(), int64_t(item->Data.size()));
    data = {item->BlockCount, item->UncompressedSize, int64_t(item->Data.size())};
}

// The session is not used. The stored bytes are copied from the start of the temporary storage, up
// to StoredSize so that stale bytes past the last block are left out, and the storage position is
// put back afterwards.
void TZDBDiskBlobManager::SetBlobFromStream(int32_t, void* record, int32_t fieldNo,
                                            TZDBBlobFieldStream& stream) {
    const TZDBFieldDef& field = blobField(fieldNo);
    if (!stream.Modified) return;
    TZDBBlobCacheItem value;
    value.BlockCount = uint32_t(stream.Blob().Descriptor().BlockCount);
    value.UncompressedSize = stream.Blob().UncompressedSize();
    value.Data.resize(size_t(stream.StoredSize()));
    TZDBTemporaryStream& storage = stream.Storage();
    int64_t position = storage.GetPosition();
    storage.SetPosition(0);
    storage.ReadBuffer(value.Data.data(), int64_t(value.Data.size()));
    storage.SetPosition(position);
    value.Modified = true;
    *newItem(record, field) = std::move(value);
    SetFieldNull(record, fieldNo, FindItem(record, fieldNo)->UncompressedSize == 0);
}

// The pointer is into the cached item. It stays valid only until the item is freed: by newItem,
// freeItem, FlushBlob or the prefetch trim.
const uint8_t* TZDBDiskBlobManager::GetBlobData(int32_t sessionID, void* record, TZDBBlobData& data,
                                                int32_t fieldNo) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    blobField(fieldNo);
    data = {};
    if (IsFieldNull(record, fieldNo)) return nullptr;
    TZDBBlobCacheItem* item = loadItem(sessionID, record, fieldNo, 20291);
    data = {item->BlockCount, item->UncompressedSize, int64_t(item->Data.size())};
    return item->Data.data();
}

// The field goes NULL by StoredSize alone. FlushBlob later decides by UncompressedSize whether to
// store anything.
void TZDBDiskBlobManager::SetBlobData(int32_t, void* record, const void* bytes, const TZDBBlobData& data,
                                      int32_t fieldNo) {
    const TZDBFieldDef& field = blobField(fieldNo);
    if (data.StoredSize < 0 || (data.StoredSize > 0 && !bytes))
        throw EZDBException(20248, "Invalid blob field size");
    TZDBBlobCacheItem* item = newItem(record, field);
    item->BlockCount = data.BlockCount;
    item->UncompressedSize = data.UncompressedSize;
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (data.StoredSize > 0) item->Data.assign(b, b + data.StoredSize);
    item->Modified = true;
    SetFieldNull(record, fieldNo, data.StoredSize == 0);
}

// The stream copies the item's bytes, so its edits reach the field only through SetBlobFromStream.
// The stream's constructor also checks the item's sizes against the bytes (20248). With no record,
// a NULL field or readValue false, the stream starts as a new, empty value.
std::unique_ptr<TZDBBlobFieldStream> TZDBDiskBlobManager::OpenBlobStream(int32_t sessionID, void* record,
                                                                         int32_t fieldNo, bool readValue,
                                                                         bool memoryOnly) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    const TZDBFieldDef& field = blobField(fieldNo);
    if (field.BlobBlockSize == 0) throw EZDBException(20149, "Stream block size = 0 is not allowed");
    TZDBBLOBDescriptor descriptor;
    descriptor.BlockSize = uint32_t(field.BlobBlockSize);
    descriptor.CompressionAlgorithm = field.BlobCompressionAlgorithm;
    descriptor.CompressionMode = field.BlobCompressionMode;
    if (readValue && record && !IsFieldNull(record, fieldNo)) {
        TZDBBlobCacheItem* item = loadItem(sessionID, record, fieldNo, 20162);
        if (item->UncompressedSize < 0) throw EZDBException(20248, "Invalid blob field size");
        descriptor.BlockCount = item->BlockCount;
        descriptor.UncompressedSize = item->UncompressedSize;
        return std::make_unique<TZDBBlobFieldStream>(memoryOnly, false, descriptor, &item->Data);
    }
    return std::make_unique<TZDBBlobFieldStream>(memoryOnly, true, descriptor, nullptr);
}

// --- stored values ------------------------------------------------------------------------

TZDBBlobRef TZDBDiskBlobManager::StoreValue(int32_t sessionID, const TZDBBlobCacheItem& item) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    // 24 is the 22-byte entry header plus the 2-byte count, so the entry fits an empty shared
    // page. With D = 4000, 3975 stored bytes are small (3999 < 4000) and 3976 are large.
    if (int64_t(item.Data.size()) + 24 < pageManager_.PageDataSize) return storeSmall(sessionID, item);
    return storeLarge(sessionID, item);
}

// need is the entry's full size, the same figure DeleteBlob reports back. A new page is used when
// the index names none with room.
TZDBBlobRef TZDBDiskBlobManager::storeSmall(int32_t sessionID, const TZDBBlobCacheItem& item) {
    const int32_t need = int32_t(item.Data.size()) + BlobEntryHeaderSize;
    const int32_t d = pageManager_.PageDataSize;
    int32_t pageNo;
    TZDBPageRef page;
    if (pageIndex_.FindPageWithRoom(sessionID, need, pageNo)) {
        page = pageManager_.GetPageRef(sessionID, pageNo, true, ptTableBlob);
    } else {
        page = pageManager_.AddPageRef(sessionID, ptTableBlob);
        page->SetTableID(tableID_);
        pageNo = page->PageNo;
    }
    TZDBSmallBlobPage view(*page);
    const int32_t end = view.FreeEnd();
    // Catches an index that disagrees with the page. The message adds the index's recorded usage
    // for comparison.
    if (end < 0 || int64_t(end) + need > d)
        throw EZDBException::CreateFmt(
            20290,
            "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, BlobSize=%d, "
            "PageDataSize=%d, SizeInBlobPageIndex=%d",
            {view.GetBlobCount(), end, need, d, pageIndex_.GetUsedSpace(sessionID, pageNo)});
    TZDBBlobRef ref;
    view.AddBlob(item, ref);
    page.Release();
    pageIndex_.AddUsedSpace(sessionID, pageNo, need);
    return ref;
}

// With D = 4000 and 10000 stored bytes: the first page takes 3968 from offset 32, the second 4000,
// the third 2032. The 12-byte list of three page numbers then starts at 2032 on the third page.
TZDBBlobRef TZDBDiskBlobManager::storeLarge(int32_t sessionID, const TZDBBlobCacheItem& item) {
    const int32_t d = pageManager_.PageDataSize;
    const int64_t stored = int64_t(item.Data.size());
    const uint8_t* src = item.Data.data();
    auto newPage = [&] {
        TZDBPageRef p = pageManager_.AddPageRef(sessionID, ptTableBlob);
        p->SetTableID(tableID_);
        return p;
    };
    TZDBPageRef first = newPage();
    uint8_t* h = first->GetData();
    PutLE16(h, LargeBlobID);
    PutLE32(h + 2, item.BlockCount);
    PutLE64(h + 6, uint64_t(stored));
    PutLE64(h + 14, uint64_t(item.UncompressedSize));

    std::vector<int32_t> pages{first->PageNo};
    int64_t n = std::min<int64_t>(stored, d - LargeBlobDataOffset);
    std::memcpy(h + LargeBlobDataOffset, src, size_t(n));
    int64_t done = n;
    int32_t end = LargeBlobDataOffset + int32_t(n); // first free byte on the last data page
    TZDBPageRef last;                               // the last data page when not the first
    while (done < stored) {
        last = newPage();
        n = std::min<int64_t>(stored - done, d);
        std::memcpy(last->GetData(), src + done, size_t(n));
        pages.push_back(last->PageNo);
        done += n;
        end = int32_t(n);
    }

    // The page list: after the last data byte when a number still fits there.
    TZDBPage* listPage = last ? last.Get() : first.Get();
    TZDBPageRef extra;
    // When fewer than 4 bytes are left, for example when the last data byte ends at 3998, the list
    // starts at 0 on a new page.
    if (d - end < 4) {
        extra = newPage();
        listPage = extra.Get();
        end = 0;
    }
    const int32_t listStart = listPage->PageNo;
    const int32_t listOffset = end;
    for (int32_t pageNo : pages) {
        // A list too long for its page continues at 0 on a new page, linked through the previous
        // list page's next-page number.
        if (end + 4 > d) {
            TZDBPageRef next = newPage();
            listPage->SetNextPageNo(next->PageNo);
            extra = std::move(next);
            listPage = extra.Get();
            end = 0;
        }
        PutLE32(listPage->GetData() + end, uint32_t(pageNo));
        end += 4;
    }
    // The 10-byte list reference goes after the header at 22 (page), 26 (offset) and 28 (count),
    // ending at LargeBlobDataOffset.
    PutLE32(h + BlobEntryHeaderSize, uint32_t(listStart));
    PutLE16(h + BlobEntryHeaderSize + 4, uint16_t(listOffset));
    PutLE32(h + BlobEntryHeaderSize + 6, uint32_t(pages.size()));
    return {uint32_t(first->PageNo), LargeBlobID};
}

// Both the stored size and the page count come from the first page and are checked against each
// other, then the list is walked. Any mismatch returns false without freeing or changing anything.
bool TZDBDiskBlobManager::readPageList(int32_t sessionID, int32_t firstPage, std::vector<int32_t>& dataPages,
                                       std::vector<int32_t>& listPages, int64_t& storedSize) {
    const int32_t d = pageManager_.PageDataSize;
    TZDBPageRef first = pageManager_.GetPageRef(sessionID, firstPage, true, ptTableBlob);
    const uint8_t* h = first->GetData();
    storedSize = int64_t(GetLE64(h + 6));
    int32_t page = int32_t(GetLE32(h + BlobEntryHeaderSize));
    int32_t offset = GetLE16(h + BlobEntryHeaderSize + 4);
    const int64_t count = GetLE32(h + BlobEntryHeaderSize + 6);
    first.Release();
    // The page count follows from the size: check both before trusting either.
    if (storedSize < d - 24 || count < 2 || pageManager_.ExceedsPageCount(count)) return false;
    const int64_t rest = storedSize - (d - LargeBlobDataOffset);
    // Example: D = 4000 and stored 10000 give rest 6032, and 1 + ceil(6032 / 4000) = 3 pages.
    if (count != 1 + (rest + d - 1) / d || offset > d) return false;
    dataPages.clear();
    listPages.clear();
    std::set<int32_t> seen;
    while (int64_t(dataPages.size()) < count) {
        // The seen set stops a next-page chain that loops back on itself.
        if (page <= 0 || !seen.insert(page).second) return false;
        TZDBPageRef list = pageManager_.GetPageRef(sessionID, page, true, ptTableBlob);
        const uint8_t* p = list->GetData();
        // Only the first list page starts at the stored offset; later ones start at 0.
        for (; offset + 4 <= d && int64_t(dataPages.size()) < count; offset += 4)
            dataPages.push_back(int32_t(GetLE32(p + offset)));
        listPages.push_back(page);
        page = list->GetNextPageNo();
        offset = 0;
    }
    if (dataPages.front() != firstPage) return false;
    std::set<int32_t> unique(dataPages.begin(), dataPages.end());
    // Data pages must be distinct and, judged by the smallest in the set, all positive.
    return unique.size() == dataPages.size() && *unique.begin() > 0;
}

// Only ID 65535 is large without a check, and only ID 255 is probed. Its first page's header is
// read as a large value's, and the page count must fit the size: with D = 4000, stored 10000 and
// count 3, 12000 > 10000 and 4000 < 10000, so the value is large. Any read error counts as small.
bool TZDBDiskBlobManager::IsLargeValue(int32_t sessionID, const TZDBBlobRef& ref) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (ref.BlobID == LargeBlobID) return true;
    if (ref.BlobID != 255 || !ref.HasValue()) return false;
    try {
        const int64_t d = pageManager_.PageDataSize;
        TZDBPageRef first = pageManager_.GetPageRef(sessionID, int32_t(ref.PageNo), true, ptTableBlob);
        const uint8_t* h = first->GetData();
        const int64_t stored = int64_t(GetLE64(h + 6));
        const int64_t count = GetLE32(h + BlobEntryHeaderSize + 6);
        return count * d > stored && (count - 2) * d < stored;
    } catch (const std::exception&) {
        return false;
    }
}

// A page number above the int32 range is rejected before the cast. The value is built apart and
// moved into item only at the end, so a throw partway through leaves item as it was.
bool TZDBDiskBlobManager::ReadValue(int32_t sessionID, const TZDBBlobRef& ref, TZDBBlobCacheItem& item) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (!ref.HasValue() || ref.PageNo > 0x7FFFFFFFu) return false;
    const int32_t firstPage = int32_t(ref.PageNo);
    if (!IsLargeValue(sessionID, ref)) {
        TZDBPageRef page = pageManager_.GetPageRef(sessionID, firstPage, true, ptTableBlob);
        return TZDBSmallBlobPage(*page).ReadBlob(item, ref);
    }
    std::vector<int32_t> dataPages, listPages;
    int64_t stored;
    if (!readPageList(sessionID, firstPage, dataPages, listPages, stored)) return false;
    const int32_t d = pageManager_.PageDataSize;
    TZDBBlobCacheItem value;
    value.Data.resize(size_t(stored));
    int64_t done = 0;
    for (size_t i = 0; i < dataPages.size(); ++i) {
        TZDBPageRef page = pageManager_.GetPageRef(sessionID, dataPages[i], true, ptTableBlob);
        const uint8_t* p = page->GetData();
        if (i == 0) {
            value.BlockCount = GetLE32(p + 2);
            value.UncompressedSize = int64_t(GetLE64(p + 14));
        }
        const int32_t from = i == 0 ? LargeBlobDataOffset : 0;
        // The first page gives D - 32 bytes and each later one up to D; the last takes what
        // remains.
        const int64_t n = std::min<int64_t>(stored - done, d - from);
        std::memcpy(value.Data.data() + done, p + from, size_t(n));
        done += n;
    }
    item = std::move(value);
    return true;
}

// References naming nothing are ignored. For a small value, a page left with no entries is passed
// to AddSessionPageNo, and the index is told the removed bytes.
void TZDBDiskBlobManager::DeleteValue(int32_t sessionID, const TZDBBlobRef& ref) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (!ref.HasValue()) return;
    if (ref.PageNo > 0x7FFFFFFFu) throw EZDBException(20171, "Cannot find blob field");
    const int32_t pageNo = int32_t(ref.PageNo);
    if (!IsLargeValue(sessionID, ref)) {
        TZDBPageRef page = pageManager_.GetPageRef(sessionID, pageNo, true, ptTableBlob);
        TZDBSmallBlobPage view(*page);
        int32_t removed;
        view.DeleteBlob(ref, removed);
        const int32_t left = view.GetBlobCount();
        page.Release();
        if (left == 0) pageManager_.AddSessionPageNo(sessionID, pageNo);
        pageIndex_.SubtractFromCounter(sessionID, pageNo, removed, left == 0 ? 0 : -1);
        return;
    }
    std::vector<int32_t> dataPages, listPages;
    int64_t stored;
    // An unreadable list fails with 20162 before any page is given back.
    if (!readPageList(sessionID, pageNo, dataPages, listPages, stored)) cannotRead(20162);
    // A damaged list may name a page of another structure (the system directory, a record or
    // index page) or a page freed already: every page is checked to be a BLOB page in use (20153,
    // 20162) before any is given back.
    for (int32_t p : dataPages) {
        // The first page has already been read by readPageList.
        if (p == pageNo) continue;
        TZDBPageRef page = pageManager_.GetPageRef(sessionID, p, true, ptTableBlob);
        if (page->GetVersion() == PageVersionInvalid) cannotRead(20162);
    }
    // A list page can also be a data page, since the list starts on the last data page when there
    // is room. The set keeps such a page from being given back twice.
    std::set<int32_t> freed(dataPages.begin(), dataPages.end());
    for (int32_t p : dataPages)
        pageManager_.AddSessionPageNo(sessionID, p);
    for (int32_t p : listPages)
        if (freed.insert(p).second) pageManager_.AddSessionPageNo(sessionID, p);
}

} // namespace zdb
