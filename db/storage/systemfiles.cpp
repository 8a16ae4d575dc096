/*
 * Keeps two small system files on the page manager. The table list is read whole into Entries by
 * LoadList, changed in memory by AddTable, DeleteTable and RenameTable, and written back whole by
 * SaveList, after OpenListFile has attached the file. The sessions file gives each connection a
 * slot: a byte lock at the slot's offset, whose index is the session ID. A lock on the whole file,
 * taken through FileLock, keeps connecting and disconnecting sessions from overlapping.
 */
#include "db/storage/systemfiles.h"

#include <algorithm>
#include <cstring>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/storage/basesession.h"
#include "db/storage/diskpagemanager.h"
#include "platform/kernel/strings.h"

namespace zdb {

namespace {

// A stored name's length is kept in one byte, so longer names are cut to their first 255 bytes.
std::string storedName(const std::string& name) {
    return name.size() > 255 ? name.substr(0, 255) : name;
}

// The lookup key: cut like a stored name, then upper-cased, so names differing only in case or
// past byte 255 match.
std::string nameKey(const std::string& name) {
    return plat::UpperCase(storedName(name));
}

} // namespace

// --- table list --------------------------------------------------------------------------

void TZDBTableListEntry::Encode(uint8_t* out) const {
    // Layout: byte 0 holds the name length, bytes 1..255 the name, then four little-endian 32-bit
    // fields at 256, 260, 264 and 268. Zeroing first leaves unused name bytes and any bytes beyond
    // the fields as zero.
    std::memset(out, 0, StoredSize);
    const std::string name = storedName(TableName);
    out[0] = uint8_t(name.size());
    std::memcpy(out + 1, name.data(), name.size());
    PutLE32(out + 256, uint32_t(TableID));
    PutLE32(out + 260, uint32_t(MetadataStartPage));
    PutLE32(out + 264, uint32_t(MostUpdatedStartPage));
    PutLE32(out + 268, uint32_t(LocksStartPage));
}

TZDBTableListEntry TZDBTableListEntry::Decode(const uint8_t* in) {
    TZDBTableListEntry e;
    e.TableName.assign(reinterpret_cast<const char*>(in + 1), in[0]);
    e.TableID = int32_t(GetLE32(in + 256));
    e.MetadataStartPage = int32_t(GetLE32(in + 260));
    e.MostUpdatedStartPage = int32_t(GetLE32(in + 264));
    e.LocksStartPage = int32_t(GetLE32(in + 268));
    return e;
}

void TZDBTableListFile::checkOpen() const {
    if (!ListFile) throw EZDBException(30393, "Table list file is not opened.");
}

int32_t TZDBTableListFile::CreateListFile() {
    TZDBInternalDBTransactedAccessFile file(PageManager, ptTableList);
    file.CreateFile(SystemSessionID);
    return file.StartPageNo;
}

void TZDBTableListFile::OpenListFile(int32_t startPageNo) {
    if (ListFile) throw EZDBException(30393, "Table list file already opened.");
    ListFile = std::make_unique<TZDBInternalDBTransactedAccessFile>(PageManager, ptTableList);
    ListFile->OpenFile(startPageNo);
}

void TZDBTableListFile::LoadList() {
    checkOpen();
    // Only whole entries are read: a file size of two and a half entries gives two, and the
    // trailing bytes are ignored.
    const uint32_t count = ListFile->GetPlainSize(SystemSessionID) / TZDBTableListEntry::StoredSize;
    std::vector<uint8_t> raw(size_t(count) * TZDBTableListEntry::StoredSize);
    ListFile->ReadFile(SystemSessionID, raw.data(), true, int32_t(raw.size()));
    // Entries is cleared only after the read returns, so a read that throws leaves the old list in
    // place.
    Entries.clear();
    for (uint32_t i = 0; i < count; ++i)
        Entries.push_back(TZDBTableListEntry::Decode(&raw[size_t(i) * TZDBTableListEntry::StoredSize]));
}

void TZDBTableListFile::SaveList() {
    checkOpen();
    std::vector<uint8_t> raw(Entries.size() * TZDBTableListEntry::StoredSize);
    for (size_t i = 0; i < Entries.size(); ++i)
        Entries[i].Encode(&raw[i * TZDBTableListEntry::StoredSize]);
    ListFile->WriteFile(SystemSessionID, raw.data(), 0, 0, int32_t(raw.size()));
}

// Linear and case-insensitive; the first matching entry wins, and -1 means none.
int TZDBTableListFile::IndexOf(const std::string& tableName) const {
    const std::string key = nameKey(tableName);
    for (size_t i = 0; i < Entries.size(); ++i)
        if (nameKey(Entries[i].TableName) == key) return int(i);
    return -1;
}

void TZDBTableListFile::AddTable(int32_t tableID, const std::string& tableName, int32_t locksStartPage,
                                 int32_t mostUpdatedStartPage, int32_t metadataStartPage) {
    if (TableExists(tableName))
        throw EZDBException::CreateFmt(30395, "Cannot create table. Table '%s' already exists", {tableName});
    // AddTable changes only the list in memory; SaveList must follow for the file to hold the
    // table.
    Entries.push_back(
        {storedName(tableName), tableID, metadataStartPage, mostUpdatedStartPage, locksStartPage});
}

TZDBTableListEntry TZDBTableListFile::FindTable(const std::string& tableName) const {
    const int i = IndexOf(tableName);
    if (i < 0) throw EZDBException::CreateFmt(30396, "Table '%s' not exists.", {tableName});
    const TZDBTableListEntry& entry = Entries[size_t(i)];
    // A damaged list may give an entry the table ID or a file of an earlier one: the two tables
    // would share their pages, and changing or deleting one would destroy the other. The earlier
    // entry keeps them.
    auto shared = [](int32_t a, int32_t b) { return a >= 0 && a == b; }; // -1 names no file
    // Only earlier entries are checked. If entries 0 and 2 share a table ID, finding entry 2
    // throws and names entry 0's table, while finding entry 0 succeeds.
    for (int j = 0; j < i; ++j) {
        const TZDBTableListEntry& other = Entries[size_t(j)];
        if (other.TableID == entry.TableID || shared(other.MetadataStartPage, entry.MetadataStartPage) ||
            shared(other.MostUpdatedStartPage, entry.MostUpdatedStartPage) ||
            shared(other.LocksStartPage, entry.LocksStartPage))
            throw EZDBException::CreateFmt(
                20237, "Table list is damaged: table '%s' shares its pages with table '%s'",
                {tableName, other.TableName});
    }
    return entry;
}

void TZDBTableListFile::DeleteTable(const std::string& tableName) {
    const int i = IndexOf(tableName);
    if (i < 0) throw EZDBException::CreateFmt(30405, "Table '%s' not exists.", {tableName});
    // Later entries shift down, so which of two clashing entries counts as the earlier one can
    // change.
    Entries.erase(Entries.begin() + i);
}

void TZDBTableListFile::RenameTable(const std::string& oldName, const std::string& newName) {
    const int i = IndexOf(oldName);
    if (i < 0) throw EZDBException::CreateFmt(30397, "Table '%s' not exists.", {oldName});
    // The new name is cut to 255 bytes, like every stored name.
    Entries[size_t(i)].TableName = storedName(newName);
}

void TZDBTableListFile::GetTablesList(TZDBStringList& list) {
    // Reloads from the file, so changes to Entries not yet saved are discarded.
    LoadList();
    list.clear();
    for (const TZDBTableListEntry& e : Entries)
        list.push_back(e.TableName);
}

// --- sessions file -----------------------------------------------------------------------

// The sessions file lock for a scope: tried LockTries times; the work goes on without it
// when it could not be had, and only a lock that was taken is given back.
class TZDBActiveSessionsFile::FileLock {
public:
    // held_ records whether TryRepeatedly got the lock; when it did not, the scope runs unlocked.
    FileLock(TZDBActiveSessionsFile& owner, int unlockError) : owner_(owner), unlockError_(unlockError) {
        held_ = TryRepeatedly(*owner_.PageManager, [&] { return owner_.SessionsFile->LockFile(); });
    }
    // May throw, but only when no exception is already unwinding, since throwing then would end
    // the program.
    ~FileLock() noexcept(false) {
        if (held_ && !owner_.SessionsFile->UnlockFile() && std::uncaught_exceptions() == 0)
            throw EZDBException(unlockError_, "Cannot unlock sessions file");
    }

private:
    TZDBActiveSessionsFile& owner_;
    int unlockError_;
    bool held_ = false;
};

void TZDBActiveSessionsFile::checkOpen() const {
    if (!SessionsFile) throw EZDBException(20094, "Sessions file is not opened");
}

// SessionCount is set before the file is made, so it holds maxConnections even if creation throws.
int32_t TZDBActiveSessionsFile::CreateSessionsFile(int32_t maxConnections) {
    SessionCount = maxConnections;
    TZDBInternalDBDirectAccessFile file(PageManager, ptActiveSessionList);
    file.CreateFile(maxConnections);
    return file.StartPageNo;
}

void TZDBActiveSessionsFile::OpenSessionsFile(int32_t startPageNo) {
    auto file = std::make_unique<TZDBInternalDBDirectAccessFile>(PageManager, ptActiveSessionList);
    file->OpenFile(startPageNo);
    // The count of usable slots is the smaller of the two sizes the opened file reports.
    SessionCount = std::min(file->GetSize(), file->Size);
    // The file is stored only once OpenFile has returned, so an open that throws leaves
    // SessionsFile empty.
    SessionsFile = std::move(file);
}

int32_t TZDBActiveSessionsFile::ConnectSession() {
    // In single-user mode every connection shares one ID and the file is not touched.
    if (!PageManager->MultiUser) return SingleUserSessionID;
    checkOpen();
    FileLock lock(*this, 20093);
    // Takes the first free slot: with slots 0 and 1 held by other connections, the session gets ID
    // 2.
    for (int32_t i = 0; i < SessionCount; ++i)
        if (SessionsFile->LockByte(i)) return i;
    throw EZDBException(20094, "Cannot connect session. Maximum connections quantity exceeded or database is "
                               "open in single-user mode");
}

void TZDBActiveSessionsFile::DisconnectSession(int32_t sessionID) {
    if (!PageManager->MultiUser) return;
    checkOpen();
    FileLock lock(*this, 20096);
    // Fails for an ID outside 0..SessionCount-1 or a slot whose byte could not be unlocked.
    if (sessionID < 0 || sessionID >= SessionCount || !SessionsFile->UnlockByte(sessionID))
        throw EZDBException(20095, "Cannot disconnect session");
}

bool TZDBActiveSessionsFile::LockAllSessions() {
    checkOpen();
    FileLock lock(*this, 20240);
    // Fails when there are no slots or any slot's byte is already locked, that is, while some
    // session is connected.
    if (SessionCount <= 0 || SessionsFile->IsRegionLocked(0, SessionCount)) return false;
    for (int32_t i = 0; i < SessionCount; ++i) {
        if (!SessionsFile->LockByte(i)) {
            // The bytes taken so far are given back so that a failed attempt leaves no slot
            // blocked.
            for (int32_t j = 0; j < i; ++j)
                SessionsFile->UnlockByte(j);
            return false;
        }
    }
    return true;
}

void TZDBActiveSessionsFile::UnlockAllSessions() {
    checkOpen();
    FileLock lock(*this, 20241);
    // Results of the unlocks are not checked, so a slot not held is passed over.
    for (int32_t i = 0; i < SessionCount; ++i)
        SessionsFile->UnlockByte(i);
}

} // namespace zdb
