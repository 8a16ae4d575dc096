/*
 * Writes and reads the rollback journal described in journal.h. A commit calls Prepare to build
 * the whole journal in one buffer (header, page numbers, then room for the images), fills each
 * image through Image(i), and calls Write, which stamps the images checksum and header CRC and
 * writes everything at offset 0 in one write. Read accepts a journal left behind only after
 * readContents checks the magic, page size, file length, ascending page numbers, CRC and images
 * checksum. HasHead compares a journal's first bytes with ones read before. ClearFile zeroes only
 * the magic, so Read rejects the journal afterwards.
 */
#include "db/storage/journal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>

#include "db/base/crc32.h"
#include "db/base/errors.h"
#include "db/base/lebytes.h"

namespace zdb {

namespace {

// The journal's layout, named shortly for this file.
using Layout = TZDBJournal;

// The largest page size a journal can hold.
constexpr uint32_t MaxPageSize = 65535;

// A quick checksum of the page images, eight bytes at a time.
uint64_t imagesChecksum(const uint8_t* p, size_t size) {
    // The size is folded into the result, so runs of zero bytes of different lengths still give
    // different checksums; the tail loop covers the last size mod 8 bytes.
    uint64_t h = 0xCBF29CE484222325ull;
    size_t i = 0;
    for (; i + 8 <= size; i += 8)
        h = (h ^ GetLE64(p + i)) * 0x100000001B3ull;
    for (; i < size; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h ^ size;
}

// Over the header up to the CRC itself and the stored page numbers.
uint32_t headerCRC(const uint8_t* header, const uint8_t* pageNumbers, size_t count) {
    // The range ends at OffHeaderCRC, so the images checksum at 108 is covered too; Write
    // therefore has to store that checksum before it computes this CRC.
    return CRC32Update(CRC32Update(0, header, Layout::OffHeaderCRC), pageNumbers,
                       int64_t(Layout::PageNumberSize * count));
}

// A journal file that is there, opened beside any other user of it; nullptr when it cannot be
// opened (plat::GetLastSysError() tells why).
std::unique_ptr<plat::File> openExisting(const std::string& path, plat::FileAccess access) {
    int error = 0;
    return plat::File::TryOpen(path, access, plat::ShareReadWrite, plat::FileCreate::OpenExisting, error);
}

// Whether all the bytes are there to read; a failed read raises plat::EFileError.
bool readWhole(plat::File& file, void* data, size_t size, int64_t offset) {
    // A file that ends early gives a short read and so false, not an exception.
    return file.ReadAt(uint64_t(offset), data, size) == size;
}

// The journal in file when it is complete and sound (TZDBJournal::Read); a failed read raises.
bool readContents(plat::File& file, TZDBJournal::Contents& contents) {
    uint8_t h[Layout::HeaderSize];
    if (!readWhole(file, h, sizeof h, 0) ||
        std::memcmp(h + Layout::OffMagic, Layout::Magic, sizeof Layout::Magic) != 0)
        return false;
    const uint32_t pageSize = GetLE32(h + Layout::OffPageSize), count = GetLE32(h + Layout::OffPageCount);
    const uint64_t size = file.Size();
    // Capping the page size keeps need from overflowing: count is at most 2^32-1, times 65539. For
    // example, 3 pages of 4096 bytes need 120 + 3 * 4100 = 12420 bytes.
    if (pageSize == 0 || pageSize > MaxPageSize) return false;
    const uint64_t need =
        uint64_t(Layout::HeaderSize) + uint64_t(count) * (Layout::PageNumberSize + uint64_t(pageSize));
    if (size < need) return false;
    std::vector<int32_t> pages(count);
    std::vector<uint8_t> numbers(Layout::PageNumberSize * size_t(count));
    if (!readWhole(file, numbers.data(), numbers.size(), Layout::HeaderSize)) return false;
    for (size_t i = 0; i < count; ++i) {
        pages[i] = int32_t(GetLE32(numbers.data() + Layout::PageNumberSize * i));
        // Strictly ascending numbers are what the lower_bound searches in OverlayPages rely on; a
        // duplicate or a descending number makes the whole journal unsound.
        if (pages[i] < 0 || (i > 0 && pages[i] <= pages[i - 1])) return false;
    }
    if (headerCRC(h, numbers.data(), pages.size()) != GetLE32(h + Layout::OffHeaderCRC)) return false;
    std::memcpy(contents.Head, h, sizeof h);
    contents.PageSize = int32_t(pageSize);
    contents.DatabaseOffset = int64_t(GetLE64(h + Layout::OffDatabaseOffset));
    contents.FileLength = int64_t(GetLE64(h + Layout::OffFileLength));
    std::memcpy(contents.DatabaseHeader, h + Layout::OffDatabaseHeader, Layout::DatabaseHeaderSize);
    contents.Pages = std::move(pages);
    contents.Images.resize(size_t(count) * pageSize);
    // With no pages the images are empty and there is nothing to read.
    if (!contents.Images.empty() && !readWhole(file, contents.Images.data(), contents.Images.size(),
                                               int64_t(Layout::HeaderSize + numbers.size())))
        return false;
    // The checksum is checked last, so a journal cut short over an older, longer one fails here
    // even though the file is long enough.
    return contents.DatabaseOffset >= 0 && contents.FileLength >= 0 &&
           imagesChecksum(contents.Images.data(), contents.Images.size()) ==
               GetLE64(h + Layout::OffImagesChecksum);
}

} // namespace

TZDBJournal::~TZDBJournal() {
    Close();
}

void TZDBJournal::SetPath(const std::string& path) {
    // The same path keeps the open file.
    if (path == path_) return;
    Close();
    path_ = path;
}

void TZDBJournal::Prepare(const uint8_t* databaseHeader, int64_t databaseOffset, int64_t fileLength,
                          int32_t pageSize, const std::vector<int32_t>& pageNos) {
    pageSize_ = pageSize;
    pages_ = pageNos;
    // Only the header and page numbers are written here; the images stay as they are until the
    // caller fills them, and Write sets the checksum and CRC fields.
    buffer_.resize(imagesAt() + pages_.size() * size_t(pageSize));
    uint8_t* h = buffer_.data();
    std::memcpy(h + OffMagic, Magic, sizeof Magic);
    PutLE32(h + OffPageSize, uint32_t(pageSize));
    PutLE32(h + OffPageCount, uint32_t(pages_.size()));
    PutLE64(h + OffDatabaseOffset, uint64_t(databaseOffset));
    PutLE64(h + OffFileLength, uint64_t(fileLength));
    std::memcpy(h + OffDatabaseHeader, databaseHeader, DatabaseHeaderSize);
    for (size_t i = 0; i < pages_.size(); ++i)
        PutLE32(h + HeaderSize + PageNumberSize * i, uint32_t(pages_[i]));
}

const uint8_t* TZDBJournal::Original(int32_t pageNo) const {
    // The binary search relies on the ascending page numbers that Prepare requires.
    auto it = std::lower_bound(pages_.begin(), pages_.end(), pageNo);
    if (it == pages_.end() || *it != pageNo) return nullptr;
    return buffer_.data() + imagesAt() + size_t(it - pages_.begin()) * size_t(pageSize_);
}

void TZDBJournal::fail(int error) const {
    throw EZDBException::CreateFmt(10478, "Cannot write journal file: '%s' ErrorCode:%d. ErrorMessage: %s",
                                   {path_, error, std::string(std::strerror(error))});
}

void TZDBJournal::Write(bool sync) {
    uint8_t* h = buffer_.data();
    PutLE64(h + OffImagesChecksum, imagesChecksum(h + imagesAt(), buffer_.size() - imagesAt()));
    PutLE32(h + OffHeaderCRC, headerCRC(h, h + HeaderSize, pages_.size()));
    try {
        if (!file_)
            file_ = plat::File::Open(path_, plat::AccessReadWrite, plat::ShareReadWrite,
                                     plat::FileCreate::OpenAlways);
        // The hook runs after the file is open and before the single write.
        if (BeforeWrite) BeforeWrite(0, buffer_.data(), int64_t(buffer_.size()));
        file_->WriteAt(0, buffer_.data(), buffer_.size());
        if (sync) file_->DataSync();
    } catch (const plat::EFileError& e) {
        // A zero system error becomes EIO, so 10478 always reports a nonzero code.
        fail(e.SysError ? e.SysError : EIO);
    }
}

void TZDBJournal::Close() {
    file_.reset();
}

bool TZDBJournal::Remove() {
    Close();
    // With no path there is no file, which counts as gone.
    if (path_.empty()) return true;
    // A file already missing counts as removed.
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

bool TZDBJournal::Read(const std::string& path, Contents& contents) {
    const auto file = openExisting(path, plat::AccessRead);
    if (!file) return false;
    try {
        // A read error makes the journal count as absent, the same as a damaged one.
        return readContents(*file, contents);
    } catch (const plat::EFileError&) {
        return false;
    }
}

bool TZDBJournal::HasHead(const std::string& path, const uint8_t* head) {
    const auto file = openExisting(path, plat::AccessRead);
    if (!file) return false;
    uint8_t h[HeaderSize];
    try {
        // All 120 bytes are compared, the checksum and CRC included.
        return readWhole(*file, h, sizeof h, 0) && std::memcmp(h, head, sizeof h) == 0;
    } catch (const plat::EFileError&) {
        return false;
    }
}

bool TZDBJournal::Unreadable(const std::string& path, int& error) {
    if (openExisting(path, plat::AccessRead)) return false;
    error = plat::GetLastSysError();
    // Other failures, ENOENT among them, return false, though error is still set.
    return error == EACCES || error == EPERM;
}

void TZDBJournal::Contents::OverlayPages(uint8_t* buffer, int64_t position, int64_t count,
                                         int64_t dataOffset) const {
    const int64_t end = position + count;
    if (Pages.empty() || count <= 0 || end <= dataOffset || PageSize <= 0) return;
    // This is the index of the first page the range can touch. For example, with PageSize 4096,
    // dataOffset 1024, position 9216 and count 100, first is (9216 - 1024) / 4096 = 2. Page 2
    // starts at 9216, so 100 bytes are copied from the start of its image.
    const int64_t first = (std::max(position, dataOffset) - dataOffset) / PageSize;
    // No journaled page lies at or after the range.
    if (first > Pages.back()) return;
    for (auto it = std::lower_bound(Pages.begin(), Pages.end(), int32_t(first)); it != Pages.end(); ++it) {
        const int64_t at = dataOffset + int64_t(*it) * PageSize;
        if (at >= end) break;
        // Only the overlap of the page with the requested range is copied.
        const int64_t from = std::max(at, position), to = std::min(at + PageSize, end);
        std::memcpy(buffer + (from - position),
                    Images.data() + size_t(it - Pages.begin()) * size_t(PageSize) + size_t(from - at),
                    size_t(to - from));
    }
}

bool TZDBJournal::ClearFile(const std::string& path, bool sync) {
    const auto file = openExisting(path, plat::AccessReadWrite);
    // A missing journal counts as cleared; any other open failure does not.
    if (!file) return plat::GetLastSysError() == ENOENT;
    static constexpr uint8_t zero[sizeof Magic] = {};
    try {
        // Only the magic is zeroed; the rest of the file stays as it was.
        file->WriteAt(OffMagic, zero, sizeof zero);
        if (sync) file->DataSync();
        return true;
    } catch (const plat::EFileError&) {
        return false;
    }
}

} // namespace zdb
