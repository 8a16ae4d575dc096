#include "engine/writebatch.h"

#include <exception>
#include <utility>

#include "db/sql/dbdatabase.h"
#include "engine/dbaccess.h"
#include "engine/msgs.h"

namespace ot {

void TWriteBatch::TableOpened(zdb::TZDBDatabase* db) {
    if (!writing_ || !batching_ || database_) return;
    // The batch starts with the first write; a transaction somebody else opened takes the
    // writes as it is.
    if (db && !db->InTransaction()) {
        db->StartTransaction();
        database_ = db;
        batchStart_ = std::chrono::steady_clock::now();
    }
}

bool TWriteBatch::Write(const char* function, plat::TDataSet* table, PostBody body) {
    if (!commitWhenDue(function)) return false;
    if (!batching_) return RunModuleOperation(module_, function, table, [&] { return body(false); });
    bool ok = false;
    const int64_t posts = posts_;
    writing_ = true;
    try {
        ok = body(false);
    } catch (const std::exception& e) {
        writing_ = false;
        if (!database_) {
            // No batch was open: the failure is this operation's alone.
            ShowModuleError(0, e.what(), module_, function);
            if (table != nullptr) CloseQuietly(*table);
            return false;
        }
        const Post failing{function, table, std::move(body)};
        return redoOneByOne(&failing);
    }
    writing_ = false;
    // A write that found nothing to change is neither counted nor made again.
    if (ok && database_ && posts_ != posts) {
        batch_.push_back(Post{function, table, std::move(body)});
        if (batch_.size() >= BatchPosts) return commitBatch(function);
    }
    return ok;
}

bool TWriteBatch::commitWhenDue(const char* function) {
    if (!database_) return true;
    if (batch_.size() < BatchPosts && std::chrono::steady_clock::now() - batchStart_ < BatchAge) return true;
    return commitBatch(function);
}

bool TWriteBatch::commitBatch(const char* function) {
    zdb::TZDBDatabase* db = database_;
    database_ = nullptr;
    batch_.clear();
    if (!db || !db->InTransaction()) return true;
    try {
        db->Commit(false);
        return true;
    } catch (const std::exception& e) {
        // What the file holds of a commit that failed part-way is for its repair to judge; the
        // session drops the rest.
        ShowModuleError(0, e.what(), module_, function);
        CloseTables();
        try {
            if (db->InTransaction()) db->Rollback();
        } catch (const std::exception&) {
        }
        return false;
    }
}

bool TWriteBatch::redoOneByOne(const Post* failing) {
    std::vector<Post> posts = std::move(batch_);
    batch_.clear();
    zdb::TZDBDatabase* db = database_;
    database_ = nullptr;
    // Cursors may stand on rows the rollback takes away.
    CloseTables();
    try {
        if (db && db->InTransaction()) db->Rollback();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), module_, failing ? failing->Function : "CommitPosts");
        return false;
    }
    batching_ = false;
    bool ok = true;
    for (Post& p : posts) {
        ok = RunModuleOperation(module_, p.Function, p.Table, [&] { return p.Body(true); });
        if (!ok) break;
    }
    if (ok && failing)
        ok = RunModuleOperation(module_, failing->Function, failing->Table,
                                [&] { return failing->Body(false); });
    batching_ = true;
    return ok;
}

} // namespace ot
