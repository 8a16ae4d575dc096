/*
 * Lets tests drive the TDataSet framework against rows held in memory: FakeDataSet implements the
 * framework's hooks over a reference to one FakeTable. Each record buffer points to a heap Rec
 * that holds a row's bookmark, flag and a copy of its values. Reads copy a row into a buffer, and
 * posts copy the buffer back into the table. The cursor pos_ runs from -1 (before the first row)
 * to rows.size() (after the last) and steps over tombstones.
 */
#pragma once
// An in-memory table and a data set over it, for testing the framework alone. Rows keep their
// insertion order; a deleted row stays as a tombstone so that a cursor standing on it can
// still move to its neighbours. Several data sets may share one table.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/dataset.h"
#include "platform/kernel/strings.h"

namespace plat::testing {

struct FakeTable {
    struct Row {
        Bookmark id;
        std::vector<Variant> values;
        bool deleted = false;
    };
    TFieldDefs defs;
    std::vector<Row> rows;
    int autoIncColumn = -1; // 0-based; given by the table on insert
    int64_t nextAutoInc = 1;
    uint16_t nextSlot = 1;
    std::function<void()> beforePost; // may throw to make a post fail

    // The returned reference lasts only until rows grows again, since push_back may reallocate;
    // InternalPost copies the id at once.
    Row& add(std::vector<Variant> values) {
        rows.push_back({Bookmark{1, nextSlot++}, std::move(values)});
        return rows.back();
    }
    // Linear search, tombstones included: the index of the first row with that bookmark, or -1.
    int find(const Bookmark& b) const {
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].id == b) return int(i);
        return -1;
    }
};

class FakeDataSet : public TDataSet {
public:
    explicit FakeDataSet(FakeTable& t) : t_(t) {}
    // An exception escaping a destructor, which is noexcept by default, would call std::terminate,
    // so any exception from Close is swallowed.
    ~FakeDataSet() override {
        try {
            Close();
        } catch (...) {
        }
    }

    bool readOnly = false;
    std::function<void()> onOpen; // may throw to make opening fail
    // liveBuffers rises on each allocation and falls on each free, so it is back at its starting
    // value once every buffer is freed.
    int posts = 0, edits = 0, cancels = 0, closes = 0, fieldChanges = 0, liveBuffers = 0;

    // The key-editing state a table enters for its searches.
    void SetKey() {
        // The key is reset to one Null per field, so values from an earlier search don't carry
        // over.
        CheckBrowseMode();
        key_ = Rec{};
        key_.values.assign(size_t(t_.defs.Count()), Variant::Null());
        SetState(DataSetState::SetKey, nullptr);
    }
    void Post() override {
        // SetKey has no row to store: Post here, like Cancel below, only returns to Browse,
        // keeping the key and skipping the base class.
        if (State() == DataSetState::SetKey)
            SetState(DataSetState::Browse);
        else
            TDataSet::Post();
    }
    void Cancel() override {
        if (State() == DataSetState::SetKey)
            SetState(DataSetState::Browse);
        else
            TDataSet::Cancel();
    }
    const std::vector<Variant>& keyValues() const { return key_.values; }
    // Fills the key for a moment, as a table's key search does; whether the key was written.
    bool fillKeyFor(int64_t id) {
        auto guard = SetTempState(DataSetState::SetKey, nullptr);
        key_.values.assign(size_t(t_.defs.Count()), Variant::Null());
        FieldByName("ID").SetAsLargeInt(id);
        // Modified() is read while guard is still alive, since a return value is computed before
        // locals are destroyed.
        return Modified();
    }

protected:
    struct Rec {
        Bookmark id;
        BookmarkFlag flag = BookmarkFlag::Current;
        std::vector<Variant> values;
    };
    static Rec& rec(const RecordBuffer& b) { return *reinterpret_cast<Rec*>(b.p); }

    RecordBuffer AllocRecordBuffer() override {
        ++liveBuffers;
        return {reinterpret_cast<std::byte*>(new Rec), sizeof(Rec), {}};
    }
    void FreeRecordBuffer(RecordBuffer& b) override {
        --liveBuffers;
        delete &rec(b);
        b = {};
    }
    void InternalOpen() override {
        open_ = true;
        UpdateFieldDefs();
        if (onOpen) onOpen();
        pos_ = -1;
    }
    void InternalClose() override {
        ++closes;
        open_ = false;
    }
    bool IsCursorOpen() const override { return open_; }
    void InternalInitFieldDefs() override { FieldDefs() = t_.defs; }

    // Current re-reads pos_ and gives Eof on a tombstone or past the end. Next and Prior step over
    // tombstones and, on running off an end, park pos_ at -1 or rows.size(). E.g. with rows A,
    // deleted B, C and pos_ 0, Next skips 1 and reads C at 2.
    GetResult GetRecord(RecordBuffer& b, GetMode mode, bool) override {
        int n = int(t_.rows.size());
        if (mode == GetMode::Current) {
            if (pos_ < 0) return GetResult::Bof;
            if (pos_ >= n || t_.rows[size_t(pos_)].deleted) return GetResult::Eof;
        } else {
            int step = mode == GetMode::Next ? 1 : -1;
            int p = std::min(pos_, n) + step;
            while (p >= 0 && p < n && t_.rows[size_t(p)].deleted)
                p += step;
            if (p < 0 || p >= n) {
                pos_ = p < 0 ? -1 : n;
                return p < 0 ? GetResult::Bof : GetResult::Eof;
            }
            pos_ = p;
        }
        const FakeTable::Row& row = t_.rows[size_t(pos_)];
        rec(b) = Rec{row.id, BookmarkFlag::Current, row.values};
        return GetResult::Ok;
    }
    // These only place the cursor just outside the rows; the following Next or Prior read finds
    // the first or last live row.
    void InternalFirst() override { pos_ = -1; }
    void InternalLast() override { pos_ = int(t_.rows.size()); }
    void InternalSetToRecord(const RecordBuffer& b) override { InternalGotoBookmark(rec(b).id); }
    void InternalGotoBookmark(const Bookmark& b) override {
        int i = t_.find(b);
        pos_ = i < 0 ? int(t_.rows.size()) : i;
    }
    Bookmark GetBookmarkData(const RecordBuffer& b) const override { return rec(b).id; }
    void SetBookmarkData(RecordBuffer& b, const Bookmark& id) override { rec(b).id = id; }
    BookmarkFlag GetBookmarkFlag(const RecordBuffer& b) const override { return rec(b).flag; }
    void SetBookmarkFlag(RecordBuffer& b, BookmarkFlag f) override { rec(b).flag = f; }
    void InternalInitRecord(RecordBuffer& b) override {
        // The first part of this id is not the 1 that add gives every row, so find never matches
        // it.
        rec(b) = Rec{Bookmark{0xFFFFFFFF, 0xFFFF}, BookmarkFlag::Current,
                     std::vector<Variant>(size_t(t_.defs.Count()), Variant::Null())};
    }
    void InternalEdit() override { ++edits; }
    void InternalPost() override {
        ++posts;
        // The hook runs after the count and before the table changes, so a throwing hook leaves
        // the rows untouched.
        if (t_.beforePost) t_.beforePost();
        Rec& r = rec(ActiveBuffer());
        if (State() == DataSetState::Insert) {
            // An insert takes the next auto-increment value (1, then 2, ...) and appends the row.
            // It then writes the row's bookmark back into the buffer, so later edits and deletes
            // find the stored row.
            if (t_.autoIncColumn >= 0)
                r.values[size_t(t_.autoIncColumn)] = Variant::FromInt(varInteger, t_.nextAutoInc++);
            r.id = t_.add(r.values).id;
        } else {
            t_.rows[size_t(t_.find(r.id))].values = r.values;
        }
    }
    void InternalCancel() override { ++cancels; }
    void InternalDelete() override {
        int i = t_.find(rec(ActiveBuffer()).id);
        // The row becomes a tombstone with the cursor left on it, so Next and Prior reach its
        // neighbours.
        t_.rows[size_t(i)].deleted = true;
        pos_ = i;
    }
    Variant GetFieldData(const TField& f) override { return values()[size_t(f.FieldNo() - 1)]; }
    void SetFieldData(const TField& f, const Variant& v) override { values()[size_t(f.FieldNo() - 1)] = v; }
    void FieldChanged(TField&) override { ++fieldChanges; }
    int64_t GetRecordCount() override {
        int64_t n = 0;
        for (auto& r : t_.rows)
            n += r.deleted ? 0 : 1;
        return n;
    }
    // Compares the string forms of the one named field, skipping tombstones and Nulls, and stops
    // at the first match in insertion order. With partialKey the stored text is cut to the
    // searched length, so "Smi" finds "Smith" and an empty value matches the first non-Null row.
    bool LocateRecord(std::string_view keyFields, const Variant& keyValue, LocateOptions o) override {
        const TField& f = FieldByName(keyFields);
        std::string want = keyValue.AsString();
        for (size_t i = 0; i < t_.rows.size(); ++i) {
            const Variant& v = t_.rows[i].values[size_t(f.FieldNo() - 1)];
            if (t_.rows[i].deleted || v.IsNull()) continue;
            std::string have = v.AsString();
            if (o.partialKey) have = have.substr(0, want.size());
            if (o.caseInsensitive ? SameText(have, want) : have == want) {
                pos_ = int(i);
                return true;
            }
        }
        pos_ = -1; // a real cursor may end anywhere after a failed search
        return false;
    }
    std::unique_ptr<TStream> InternalCreateBlobStream(TField&, BlobMode) override { return nullptr; }
    bool GetCanModify() const override { return !readOnly; }
    bool GetIsIndexField(const TField& f) const override { return f.FieldNo() == 1; }

private:
    std::vector<Variant>& values() {
        // Field data goes to the key while in SetKey, otherwise to the current record's buffer.
        if (State() == DataSetState::SetKey) return key_.values;
        return rec(*CurrentRecordBuffer()).values;
    }
    // Not owned; the table must outlive the data set.
    FakeTable& t_;
    bool open_ = false;
    int pos_ = -1;
    Rec key_;
};

} // namespace plat::testing
