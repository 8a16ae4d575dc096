#pragma once
// A page store in memory for tests and benchmarks: page images in a vector, counts of every
// operation, an order log and injectable read and write failures. Two page managers over one
// store behave like two processes sharing a database file.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/storage/pages.h"

namespace zdbtest {

class MemoryPageStore : public zdb::TZDBPageStore {
public:
    explicit MemoryPageStore(int32_t pageSize) : PageSize(pageSize) {}

    int32_t PageSize;
    std::vector<std::vector<uint8_t>> Images;
    std::vector<bool> Used;
    int Reads = 0, Writes = 0, VersionReads = 0, Allocations = 0, Frees = 0;
    std::vector<std::string> Log; // "W<n>" write, "F<n>" free, in order
    bool KeepLog = true;
    std::set<int32_t> FailReads;  // pages whose reads fail
    int WritesBeforeFailure = -1; // >= 0: that many writes succeed, then every write raises

    int32_t GetTotalPageCount() override { return int32_t(Images.size()); }

    int32_t AllocatePageNo() override {
        ++Allocations;
        for (size_t i = 0; i < Used.size(); ++i)
            if (!Used[i]) {
                Used[i] = true;
                return int32_t(i);
            }
        Images.emplace_back(size_t(PageSize), uint8_t(0));
        Used.push_back(true);
        return int32_t(Images.size() - 1);
    }

    void FreePageNo(int32_t pageNo) override {
        if (pageNo < 0 || size_t(pageNo) >= Used.size() || !Used[size_t(pageNo)])
            throw zdb::EZDBException(30427, "Page: already free");
        ++Frees;
        if (KeepLog) Log.push_back("F" + std::to_string(pageNo));
        setVersion(pageNo, zdb::PageVersionInvalid);
        Used[size_t(pageNo)] = false;
    }

    bool ReadPageImage(int32_t pageNo, uint8_t* image, int32_t size) override {
        ++Reads;
        if (FailReads.count(pageNo) || pageNo < 0 || size_t(pageNo) >= Images.size()) {
            std::memset(image, 0xEE, size_t(size) / 2); // a partial, damaged transfer
            return false;
        }
        std::memcpy(image, Images[size_t(pageNo)].data(), size_t(size));
        return true;
    }

    void WritePageImage(int32_t pageNo, uint8_t* image, int32_t size, bool) override {
        if (WritesBeforeFailure == 0) throw zdb::EZDBException(10469, "Cannot Write to file");
        if (WritesBeforeFailure > 0) --WritesBeforeFailure;
        ++Writes;
        if (KeepLog) Log.push_back("W" + std::to_string(pageNo));
        if (size_t(pageNo) >= Images.size()) {
            Images.resize(size_t(pageNo) + 1, std::vector<uint8_t>(size_t(PageSize), 0));
            Used.resize(size_t(pageNo) + 1, true);
        }
        std::memcpy(Images[size_t(pageNo)].data(), image, size_t(size));
    }

    // With ReadsRuns set, runs of pages in order are read in one call (RunReads counts the
    // calls), up to the end of the store or a page whose reads fail.
    bool ReadsRuns = false;
    int RunReads = 0;
    int32_t ReadPageRun(int32_t first, uint8_t* const* images, int32_t count, int32_t size) override {
        if (!ReadsRuns) return 0;
        ++RunReads;
        int32_t n = 0;
        for (; n < count; ++n) {
            const int32_t pageNo = first + n;
            if (FailReads.count(pageNo) || pageNo < 0 || size_t(pageNo) >= Images.size()) break;
            std::memcpy(images[n], Images[size_t(pageNo)].data(), size_t(size));
        }
        return n;
    }
    bool ReadStoredPageVersion(int32_t pageNo, uint32_t& version) override {
        ++VersionReads;
        if (pageNo < 0 || size_t(pageNo) >= Images.size()) return false;
        const uint8_t* p = Images[size_t(pageNo)].data() + 4;
        version = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        return true;
    }

    // A stored page of that type whose first data byte is Mark (pages made as needed).
    void Put(int32_t pageNo, zdb::TZDBPageType type, uint8_t mark, uint32_t version = 1) {
        if (size_t(pageNo) >= Images.size()) {
            Images.resize(size_t(pageNo) + 1, std::vector<uint8_t>(size_t(PageSize), 0));
            Used.resize(size_t(pageNo) + 1, false);
        }
        Used[size_t(pageNo)] = true;
        zdb::TZDBPageHeader h;
        h.PageType = type;
        h.Version = version;
        h.Encode(Images[size_t(pageNo)].data());
        Images[size_t(pageNo)][zdb::TZDBPageHeader::Size] = mark;
    }
    // A B-tree page: a node (IsLeaf 0) or a leaf, its first data byte Mark.
    void PutIndex(int32_t pageNo, bool leaf, uint8_t mark) {
        Put(pageNo, zdb::ptTableIndex, mark);
        Images[size_t(pageNo)][zdb::TZDBPageHeader::Size + 1] = leaf ? 1 : 0;
    }
    uint8_t Mark(int32_t pageNo) const { return Images[size_t(pageNo)][zdb::TZDBPageHeader::Size]; }

    void ResetCounts() {
        Reads = Writes = VersionReads = Allocations = Frees = RunReads = 0;
        Log.clear();
    }

private:
    void setVersion(int32_t pageNo, uint32_t v) {
        uint8_t* p = Images[size_t(pageNo)].data() + 4;
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    }
};

} // namespace zdbtest
