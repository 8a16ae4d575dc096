#pragma once
// The rollback journal of a database file: a file beside it, named after it with "-journal"
// appended, holding what a commit is about to overwrite.
//
// Before the first byte of a commit reaches the database file, the journal holds the header and
// the length the file had and the stored bytes of every page the commit overwrites or frees.
// Pages the committing session allocated itself hold nothing committed and are left out. The
// journal of a finished commit stays as it is (the next commit writes over it, and the file
// goes when the database is closed): it no longer matches the header, as below.
//
// A journal found complete whose header equals the database file's header (the state byte
// aside) belongs to a commit that never finished: writing its images back, the length and then
// the header leaves the file exactly as it was before that commit. A finished commit always
// changes the header (the change counter), so a journal left behind by one never matches.
//
// Layout, little-endian (the header's fields are the Off* constants of TZDBJournal):
//     0   8  OffMagic            "ZDBJRNL1"
//     8   4  OffPageSize         page size
//    12   4  OffPageCount        number of page images N
//    16   8  OffDatabaseOffset   database start offset S
//    24   8  OffFileLength       file length before the commit
//    32  76  OffDatabaseHeader   database header before the commit
//   108   8  OffImagesChecksum   checksum of the page images (a journal cut while it was
//                                written, over an older and longer one, does not pass for whole)
//   116   4  OffHeaderCRC        CRC-32 of bytes 0..115 followed by the page numbers
//   120  4N  (HeaderSize)        page numbers, ascending, PageNumberSize bytes each
//   120 + 4N N page images, as stored in the file (enciphered where the file is)
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/files.h"

namespace zdb {

class TZDBJournal {
public:
    static constexpr char Magic[8] = {'Z', 'D', 'B', 'J', 'R', 'N', 'L', '1'};
    static constexpr int DatabaseHeaderSize = 76;
    // The header's fields, in the order and with the widths of the layout above.
    static constexpr int OffMagic = 0, OffPageSize = 8, OffPageCount = 12, OffDatabaseOffset = 16,
                         OffFileLength = 24, OffDatabaseHeader = 32, OffImagesChecksum = 108,
                         OffHeaderCRC = 116;
    static constexpr int HeaderSize = 120;
    static constexpr int PageNumberSize = 4;

    static std::string PathFor(const std::string& databaseFileName) { return databaseFileName + "-journal"; }

    TZDBJournal() = default;
    ~TZDBJournal();
    TZDBJournal(const TZDBJournal&) = delete;
    TZDBJournal& operator=(const TZDBJournal&) = delete;

    // The journal's file; setting another one closes the old.
    void SetPath(const std::string& path);
    const std::string& Path() const { return path_; }
    // Called before each write of a journal to the file with its offset and bytes (tests stop
    // a writer there).
    std::function<void(int64_t offset, const uint8_t* data, int64_t size)> BeforeWrite;

    // --- one commit ---
    // Starts the journal of a commit: the file's header and length and the pages (ascending,
    // unique) whose stored images the caller puts at Image(i) before Write.
    void Prepare(const uint8_t* databaseHeader, int64_t databaseOffset, int64_t fileLength, int32_t pageSize,
                 const std::vector<int32_t>& pageNos);
    const std::vector<int32_t>& Pages() const { return pages_; }
    uint8_t* Image(size_t i) { return buffer_.data() + imagesAt() + i * size_t(pageSize_); }
    // The stored image of a page of the prepared journal; nullptr when it holds none.
    const uint8_t* Original(int32_t pageNo) const;
    // Writes the prepared journal in one write, opening (creating) the file first; with Sync its
    // data reaches the disk (a data sync of the journal file) before this returns. A failure
    // raises 10478 with the system's error number.
    void Write(bool sync);
    // Closes the file.
    void Close();
    // Closes and deletes the file; whether it is gone.
    bool Remove();
    bool IsOpen() const { return file_ != nullptr; }

    // --- a journal left behind ---
    struct Contents {
        int32_t PageSize = 0;
        int64_t DatabaseOffset = 0;
        int64_t FileLength = 0;
        uint8_t DatabaseHeader[DatabaseHeaderSize] = {};
        std::vector<int32_t> Pages;
        std::vector<uint8_t> Images; // Pages.size() images of PageSize bytes
        // The journal's first HeaderSize bytes. With the checksums of its page numbers and images
        // among them, another journal written in its place shows there.
        uint8_t Head[HeaderSize] = {};

        // Puts the images over Count bytes read from the database file at Position (page n of
        // the file at DataOffset + n * PageSize): the bytes the file holds once the journal is
        // put back.
        void OverlayPages(uint8_t* buffer, int64_t position, int64_t count, int64_t dataOffset) const;
    };
    // Reads the journal at Path when it is complete and sound; false when there is none or it is
    // cleared, cut short or damaged.
    static bool Read(const std::string& path, Contents& contents);
    // Whether the journal at Path still begins with Head (a journal read before).
    static bool HasHead(const std::string& path, const uint8_t* head);
    // Whether a file is there at Path that this process may not read (its permissions), with the
    // system's error code.
    static bool Unreadable(const std::string& path, int& error);
    // Clears the journal at Path (nothing happens when there is none); false when it cannot be
    // written.
    static bool ClearFile(const std::string& path, bool sync);

private:
    static_assert(OffMagic + sizeof Magic == OffPageSize && OffPageSize + 4 == OffPageCount &&
                  OffPageCount + 4 == OffDatabaseOffset && OffDatabaseOffset + 8 == OffFileLength &&
                  OffFileLength + 8 == OffDatabaseHeader &&
                  OffDatabaseHeader + DatabaseHeaderSize == OffImagesChecksum &&
                  OffImagesChecksum + 8 == OffHeaderCRC && OffHeaderCRC + 4 == HeaderSize);

    size_t imagesAt() const { return size_t(HeaderSize) + PageNumberSize * pages_.size(); }
    [[noreturn]] void fail(int error) const;

    std::string path_;
    std::unique_ptr<plat::File> file_;
    int32_t pageSize_ = 0;
    std::vector<int32_t> pages_;
    std::vector<uint8_t> buffer_;
};

} // namespace zdb
