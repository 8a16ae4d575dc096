#pragma once
// The writes of a store grouped into batches: one transaction of the database takes the
// writes of up to BatchPosts operations that changed a row (one that found nothing to change
// does not count) or BatchAge of time, and is committed when it is full or old (checked
// before every operation of the store, commitWhenDue) and whenever the store asks for it
// (commitBatch). Reads of the store see the batch (the same session). A write that fails
// takes the whole batch back; the batch's writes are then made again one by one, each
// committed on its own, and the failing write last, so that a failure is reported by the
// operation it belongs to (a module error under the module name given). A process that
// ends in the middle of a batch loses only that batch, whole.
//
// The store derives from it: it counts each row it posts or deletes inside a write
// (Posted), tells each table it opens (TableOpened: the batch starts with the first table a
// write opens; a transaction somebody else opened takes the writes as it is) and closes
// its cursors on CloseTables (before a rollback, since they may stand on rows it takes
// away, and after a commit that failed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace plat {
class TDataSet;
}
namespace zdb {
class TZDBDatabase;
}

namespace ot {

class TWriteBatch {
public:
    size_t BatchPosts = 200;
    std::chrono::milliseconds BatchAge{250};

protected:
    explicit TWriteBatch(const char* module) : module_(module) {}
    ~TWriteBatch() = default;

    // A write: Body(replay) does it; made again after a rollback (replay) it hands nothing
    // back to its caller.
    using PostBody = std::function<bool(bool replay)>;

    // Runs a write inside the open batch (the transaction starts when its first table opens).
    bool Write(const char* function, plat::TDataSet* table, PostBody body);
    // Commits the batch when it is full or old; false (reported for function) when that fails.
    bool commitWhenDue(const char* function);
    // Commits the batch; false (reported for function) when that fails.
    bool commitBatch(const char* function);
    // A row posted or deleted: the posts made tell a write that changed rows from one that
    // did not.
    void Posted() { ++posts_; }
    // A table of db opened: inside a write it starts the batch.
    void TableOpened(zdb::TZDBDatabase* db);
    // Leaves every table and query of the store inactive (quietly).
    virtual void CloseTables() = 0;

private:
    struct Post {
        const char* Function;
        plat::TDataSet* Table;
        PostBody Body;
    };
    // The batch goes back; its writes are made again one by one, then the failing one (when
    // given); false at the first of them that fails.
    bool redoOneByOne(const Post* failing);

    const char* module_;
    int64_t posts_ = 0;
    zdb::TZDBDatabase* database_ = nullptr; // of the open batch
    std::vector<Post> batch_;
    std::chrono::steady_clock::time_point batchStart_;
    bool batching_ = true; // false while writes are made one by one
    bool writing_ = false; // inside a write: a table opened starts the batch
};

} // namespace ot
