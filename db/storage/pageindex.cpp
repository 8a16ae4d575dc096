/*
 * Keeps a B-tree that lists a table's data pages by page number, each with a 16-bit counter, and
 * answers page walks, free-room searches and record-number arithmetic from it. Keys hold the page
 * number as four little-endian bytes and values hold the counter as two; tree() builds a fresh
 * view over the current root and table ID for each use. Most operations need a root and raise
 * their own error code without one. Structural changes bump entryChanges_, which together with
 * leaf versions and the page manager's change epoch lets a mark set by SetMark step to the next
 * page without a search. The record-page subclass reads counters as record counts.
 */
#include "db/storage/pageindex.h"

#include "db/base/errors.h"

namespace zdb {

namespace {

void encodeKey(int32_t pageNo, uint8_t* key) {
    // Negative numbers keep their two's-complement bytes; for example, page 258 becomes 02 01 00
    // 00.
    uint32_t u = uint32_t(pageNo);
    for (int i = 0; i < 4; ++i)
        key[i] = uint8_t(u >> (8 * i));
}

void encodeCounter(int32_t counter, uint8_t* value) {
    // Low byte first; only the low 16 bits of counter are kept.
    value[0] = uint8_t(counter);
    value[1] = uint8_t(counter >> 8);
}

int32_t decodeKey(const uint8_t* key) {
    return int32_t(uint32_t(key[0]) | (uint32_t(key[1]) << 8) | (uint32_t(key[2]) << 16) |
                   (uint32_t(key[3]) << 24));
}

int32_t decodeCounter(const uint8_t* value) {
    return value[0] | (value[1] << 8);
}

} // namespace

TZDBBTreePageIndex::TZDBBTreePageIndex(TZDBPageManager& pageManager) : pageManager_(pageManager) {}

TZDBBTree TZDBBTreePageIndex::tree() {
    // The view is built per call, so it always uses RootPageNo as CreateIndex or DropIndex last
    // left it.
    TZDBBTree t(pageManager_, keyRef_, RootPageNo);
    t.TableID = TableID;
    return t;
}

void TZDBBTreePageIndex::needRoot(int code) const {
    // A negative RootPageNo, as DropIndex leaves it, means there is no tree; each caller passes
    // its own error code.
    if (RootPageNo < 0) throw EZDBException(code, "Index error: invalid page number");
}

void TZDBBTreePageIndex::CreateIndex(int32_t sessionID) {
    TZDBBTree t = tree();
    RootPageNo = t.CreateRoot(sessionID);
    // Bumped so that no mark set on an earlier tree can match.
    ++entryChanges_;
}

void TZDBBTreePageIndex::DropIndex(int32_t sessionID) {
    needRoot(20119);
    tree().FreePages(sessionID, false);
    RootPageNo = -1;
    ++entryChanges_;
}

void TZDBBTreePageIndex::EmptyIndex(int32_t sessionID) {
    needRoot(20120);
    // Counted before freeing, so marks stop matching even if freeing fails part way.
    ++entryChanges_;
    tree().FreePages(sessionID, true);
}

bool TZDBBTreePageIndex::First(int32_t sessionID, TZDBKeyPath& path) {
    needRoot(20115);
    return tree().First(sessionID, path);
}

bool TZDBBTreePageIndex::Last(int32_t sessionID, TZDBKeyPath& path) {
    needRoot(20116);
    return tree().Last(sessionID, path);
}

bool TZDBBTreePageIndex::Next(int32_t sessionID, TZDBKeyPath& path) {
    // The empty-path check runs before the root check, so a missing position reports 20099 even
    // without a tree.
    if (path.IsEmpty()) throw EZDBException(20099, "Index error: invalid position");
    needRoot(20100);
    return tree().Next(sessionID, path);
}

bool TZDBBTreePageIndex::Prior(int32_t sessionID, TZDBKeyPath& path) {
    if (path.IsEmpty()) throw EZDBException(20101, "Index error: invalid position");
    needRoot(20102);
    return tree().Prior(sessionID, path);
}

bool TZDBBTreePageIndex::FindPage(int32_t sessionID, int32_t pageNo, TZDBKeyPath& path) {
    needRoot(20117);
    uint8_t key[4];
    encodeKey(pageNo, key);
    return tree().Seek(sessionID, true, path, bcEqual, key);
}

void TZDBBTreePageIndex::readPath(int32_t sessionID, const TZDBKeyPath& path, int32_t& pageNo,
                                  int32_t& counter, int code) {
    if (path.IsEmpty()) throw EZDBException(code, "Index error: invalid position");
    uint8_t key[4], value[2];
    tree().GetEntry(sessionID, path, key, value);
    pageNo = decodeKey(key);
    counter = decodeCounter(value);
}

int32_t TZDBBTreePageIndex::GetCounter(int32_t sessionID, const TZDBKeyPath& path) {
    int32_t pageNo, counter;
    readPath(sessionID, path, pageNo, counter, 20107);
    return counter;
}

void TZDBBTreePageIndex::SetCounter(int32_t sessionID, const TZDBKeyPath& path, int32_t value) {
    if (path.IsEmpty()) throw EZDBException(20108, "Index error: invalid position");
    // The counter must fit the two value bytes; the entry is rewritten in place, so entryChanges_
    // is left alone.
    if (value < 0 || value > 0xFFFF) throw EZDBException(20108, "Index error: invalid counter");
    uint8_t v[2];
    encodeCounter(value, v);
    tree().SetEntryValue(sessionID, path, v);
}

int32_t TZDBBTreePageIndex::GetPageNo(int32_t sessionID, const TZDBKeyPath& path) {
    int32_t pageNo, counter;
    readPath(sessionID, path, pageNo, counter, 20103);
    return pageNo;
}

void TZDBBTreePageIndex::SetMark(int32_t sessionID, const TZDBKeyPath& path, TZDBPageIndexMark& mark) {
    // Records the marked entry's page number along with everything NextAfterMark compares: leaf,
    // root, leaf version, entryChanges_ and the page manager's change epoch.
    const TZDBKeyPath::Level& leaf = path.Leaf();
    TZDBPageRef ref = tree().LoadPage(sessionID, leaf.PageNo);
    TZDBBTreePage p(ref.Get(), keyRef_);
    if (!p.IsLeaf() || leaf.EntryNo < 0 || leaf.EntryNo >= p.GetEntryCount())
        TZDBBTree::Damaged(20028, leaf.PageNo, leaf.EntryNo);
    mark = {sessionID,     decodeKey(p.EntryPtr(leaf.EntryNo)),
            leaf.PageNo,   leaf.EntryNo,
            RootPageNo,    ref->GetVersion(),
            entryChanges_, pageManager_.ChangeEpoch()};
}

bool TZDBBTreePageIndex::NextAfterMark(int32_t sessionID, TZDBPageIndexMark& mark, int32_t& next) {
    // A false result here and below only tells the caller to search; the mark stays unchanged.
    if (mark.SessionID != sessionID || mark.LeafPageNo < 0 || RootPageNo < 0 ||
        mark.RootPageNo != RootPageNo || mark.EntryChanges != entryChanges_)
        return false;
    try {
        TZDBPageRef ref = tree().LoadPage(sessionID, mark.LeafPageNo);
        // Entries are in page-number order over the leaves, so while the leaf is one of this
        // index (nothing added or removed entries, nor read the leaf again as another process
        // left it), the entry after the marked one is the next listed page.
        if (mark.ChangeEpoch != pageManager_.ChangeEpoch() || ref->GetVersion() != mark.LeafVersion ||
            ref->GetTableID() != TableID)
            return false;
        TZDBBTreePage p(ref.Get(), keyRef_);
        // The last entry of a leaf also gives false, because the next page sits on another leaf;
        // for example, a mark at entry 2 of a three-entry leaf. Checking the marked key guards
        // against entries shifted within the leaf.
        if (!p.IsLeaf() || mark.EntryNo < 0 || mark.EntryNo + 1 >= p.GetEntryCount() ||
            decodeKey(p.EntryPtr(mark.EntryNo)) != mark.PageNo)
            return false;
        // The mark advances to the returned entry, so repeated calls walk the leaf page by page.
        next = decodeKey(p.EntryPtr(++mark.EntryNo));
        mark.PageNo = next;
        return true;
    } catch (const EZDBException&) {
        return false; // the leaf freed or unreadable since: the search tells
    }
}

bool TZDBBTreePageIndex::leafEntryAtMost(int32_t sessionID, TZDBKeyPath& path, bool forward, int32_t most,
                                         int32_t& pageNo) {
    TZDBKeyPath::Level& leaf = path.Leaf();
    TZDBPageRef ref = tree().LoadPage(sessionID, leaf.PageNo);
    TZDBBTreePage p(ref.Get(), keyRef_);
    const int32_t n = p.GetEntryCount();
    if (!p.IsLeaf() || leaf.EntryNo < 0 || leaf.EntryNo >= n)
        TZDBBTree::Damaged(20028, leaf.PageNo, leaf.EntryNo);
    // Counters straight from the page: this runs over a whole leaf whenever the newest page
    // is full, once for nearly every page a table grows by.
    const int32_t step = p.EntrySize();
    // Values sit EntrySize bytes apart starting at entry 0, so entry i's counter is at values + i
    // * step.
    const uint8_t* values = p.ValuePtr(0);
    const int32_t end = forward ? n : -1;
    // Only this leaf is scanned, from the path's entry towards its end or its start; on a hit the
    // path moves to that entry.
    for (int32_t i = leaf.EntryNo; i != end; forward ? ++i : --i)
        if (decodeCounter(values + i * step) <= most) {
            leaf.EntryNo = i;
            pageNo = decodeKey(p.EntryPtr(i));
            return true;
        }
    return false;
}

bool TZDBBTreePageIndex::FindPageWithRoom(int32_t sessionID, int32_t amount, int32_t& pageNo,
                                          TZDBKeyPath* found) {
    needRoot(20118);
    TZDBBTree t = tree();
    TZDBKeyPath path;
    // An entry qualifies when its counter is at most this value.
    const int32_t most = MostWithRoom(amount);
    // The last leaf from its end (the newest pages), then the first leaf from its start.
    bool hit = t.Last(sessionID, path) &&
               (leafEntryAtMost(sessionID, path, false, most, pageNo) ||
                (t.First(sessionID, path), leafEntryAtMost(sessionID, path, true, most, pageNo)));
    // Leaves between the first and the last are not scanned, and an empty index makes Last fail
    // and returns false. The found path can be handed to AddToCounter to spare its seek.
    if (hit && found) found->Assign(path);
    return hit;
}

void TZDBBTreePageIndex::AddToCounter(int32_t sessionID, int32_t pageNo, int32_t amount,
                                      const TZDBKeyPath* at) {
    needRoot(20118);
    // The amount must fit the 16-bit counter on its own before any lookup.
    if (amount < 0 || amount > 0xFFFF)
        throw EZDBException(20106, "Cannot add data item to page. Page is full");
    TZDBKeyPath path;
    int32_t counter = -1;
    if (at && !at->IsEmpty()) {
        // The entry the path names, when it lists the page.
        int32_t no = -1, found = 0;
        readPath(sessionID, *at, no, found, 20107);
        // The hint is used only when it lists pageNo; a path that names another page falls back to
        // FindPage.
        if (no == pageNo) {
            path.Assign(*at);
            counter = found;
        }
    }
    if (counter < 0 && FindPage(sessionID, pageNo, path)) counter = GetCounter(sessionID, path);
    if (counter >= 0) {
        // Both HasRoom and the 16-bit limit must hold; for example, a counter of 65000 plus 600
        // gives 65600 and raises 20106.
        if (!HasRoom(counter, amount) || counter + amount > 0xFFFF)
            throw EZDBException(20106, "Cannot add data item to page. Page is full");
        SetCounter(sessionID, path, counter + amount);
        return;
    }
    uint8_t key[4], value[2];
    encodeKey(pageNo, key);
    encodeCounter(amount, value);
    // A page not yet listed gets a new entry whose counter is the amount; the insert changes the
    // tree's shape, so marks are invalidated first.
    ++entryChanges_;
    tree().Insert(sessionID, key, value);
}

void TZDBBTreePageIndex::SubtractFromCounter(int32_t sessionID, int32_t pageNo, int32_t amount,
                                             int32_t newValue) {
    needRoot(20110);
    TZDBKeyPath path;
    if (!FindPage(sessionID, pageNo, path)) throw EZDBException(20111, "Invalid page number");
    int32_t counter = GetCounter(sessionID, path);
    int32_t result;
    // A negative newValue subtracts amount; any other value sets the counter to newValue and
    // ignores amount.
    if (newValue < 0) {
        // A counter never goes below zero: more taken than it holds means damaged bookkeeping.
        if (counter == 0 || amount > counter) throw EZDBException(20112, "Index error: page is empty");
        result = counter - amount;
    } else {
        if (newValue > 0xFFFF) throw EZDBException(20108, "Index error: invalid counter");
        result = newValue;
    }
    // A result of 0, whether from subtraction or from newValue 0, deletes the entry instead of
    // storing a zero counter.
    if (result != 0) {
        SetCounter(sessionID, path, result);
        return;
    }
    uint8_t key[4], value[2];
    encodeKey(pageNo, key);
    // Delete is given the counter the entry holds, together with its key.
    encodeCounter(counter, value);
    ++entryChanges_;
    if (!tree().Delete(sessionID, key, value)) throw EZDBException(20111, "Invalid page number");
}

int64_t TZDBBTreePageIndex::CheckIntegrity(int32_t sessionID) {
    needRoot(20115);
    return tree().CheckIntegrity(sessionID);
}

// --- record pages -----------------------------------------------------------------------

bool TZDBBTreeRecordPageIndex::FirstPage(int32_t sessionID, int32_t& pageNo) {
    TZDBKeyPath path;
    if (!First(sessionID, path)) return false;
    pageNo = GetPageNo(sessionID, path);
    return true;
}

bool TZDBBTreeRecordPageIndex::LastPage(int32_t sessionID, int32_t& pageNo) {
    TZDBKeyPath path;
    if (!Last(sessionID, path)) return false;
    pageNo = GetPageNo(sessionID, path);
    return true;
}

bool TZDBBTreeRecordPageIndex::NextPage(int32_t sessionID, int32_t pageNo, int32_t& next) {
    TZDBKeyPath path;
    // The starting page must be listed, or 20104 is raised; false means it was the last one.
    if (!FindPage(sessionID, pageNo, path)) throw EZDBException(20104, "Invalid page number");
    if (!Next(sessionID, path)) return false;
    next = GetPageNo(sessionID, path);
    return true;
}

bool TZDBBTreeRecordPageIndex::PriorPage(int32_t sessionID, int32_t pageNo, int32_t& prior) {
    TZDBKeyPath path;
    if (!FindPage(sessionID, pageNo, path)) throw EZDBException(20105, "Invalid page number");
    if (!Prior(sessionID, path)) return false;
    prior = GetPageNo(sessionID, path);
    return true;
}

void TZDBBTreeRecordPageIndex::GetPageByRecNo(int32_t sessionID, int64_t recNo, int32_t& pageNo,
                                              int32_t& recNoInPage) {
    TZDBKeyPath path;
    // Record numbers are 1-based and pages are summed in index order. For example, with counters
    // 5, 3, 4 and recNo 7: 5 < 7, then 5 + 3 >= 7, giving the second page with recNoInPage 2. A
    // recNo below 1 or past the total raises 20113.
    if (recNo >= 1 && First(sessionID, path)) {
        int64_t sum = 0;
        do {
            int32_t no, counter;
            readPath(sessionID, path, no, counter, 20103);
            if (sum + counter >= recNo) {
                pageNo = no;
                recNoInPage = int32_t(recNo - sum);
                return;
            }
            sum += counter;
        } while (Next(sessionID, path));
    }
    throw EZDBException(20113, "Cannot set RecNo greater than RecordCount");
}

int64_t TZDBBTreeRecordPageIndex::GetRecNoOfPage(int32_t sessionID, int32_t pageNo, int32_t recNoInPage) {
    TZDBKeyPath path;
    if (First(sessionID, path)) {
        int64_t sum = 0;
        do {
            int32_t no, counter;
            readPath(sessionID, path, no, counter, 20103);
            if (no == pageNo) return sum + recNoInPage;
            // Entries come in page-number order, so once a larger number is read the page cannot
            // follow.
            if (no > pageNo) break;
            sum += counter;
        } while (Next(sessionID, path));
    }
    throw EZDBException(20114, "Invalid page number");
}

int64_t TZDBBTreeRecordPageIndex::GetRecordCount(int32_t sessionID) {
    TZDBKeyPath path;
    int64_t sum = 0;
    // An empty index counts 0 records.
    if (!First(sessionID, path)) return 0;
    do
        sum += GetCounter(sessionID, path);
    while (Next(sessionID, path));
    return sum;
}

void TZDBBTreeRecordPageIndex::CheckRecordCount(int32_t sessionID, int64_t expected) {
    int64_t sum = GetRecordCount(sessionID);
    if (sum != expected)
        throw EZDBException::CreateFmt(20292,
                                       "Invalid table RecordPageIndex or MostUpdated. "
                                       "RecordPageIndex.RecordCount=%d, MostUpdated.RecordCount=%d",
                                       {sum, expected});
}

// --- BLOB pages ------------------------------------------------------------------------

int32_t TZDBBTreePageIndex::CounterOf(int32_t sessionID, int32_t pageNo) {
    TZDBKeyPath path;
    // -1 marks a page the index does not list; stored counters are never negative.
    if (!FindPage(sessionID, pageNo, path)) return -1;
    return GetCounter(sessionID, path);
}

} // namespace zdb
