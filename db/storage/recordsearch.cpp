// The search behind record access: the conditions of a search are collected from the cursor
// (key, Locate expression, filters, range), turned into index conditions, merged per index,
// and the cheapest index (if any) drives one of four scans. Whatever index drives, a candidate
// whose index entry cannot prove every condition is read and checked on the whole record, so
// the rows found never depend on the index chosen.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "db/base/errors.h"
#include "db/storage/btree.h"
#include "db/storage/cursor.h"
#include "db/storage/pages.h"
#include "db/storage/recordbitmap.h"
#include "db/storage/scanindexdefs.h"
#include "db/storage/tabledata.h"
#include "platform/kernel/scopeexit.h"

namespace zdb {

namespace {

bool isLowerBound(uint8_t type) {
    return type == sctGreater || type == sctGreaterEqual;
}
bool isUpperBound(uint8_t type) {
    return type == sctLess || type == sctLessEqual;
}

using ConditionPtr = std::unique_ptr<TZDBScanSearchCondition>;

// Returns a separately owned copy made with Assign, so merging can change and drop conditions
// without touching the array they came from.
ConditionPtr copyOf(const TZDBScanSearchCondition& c) {
    auto copy = std::make_unique<TZDBScanSearchCondition>();
    copy->Assign(c);
    return copy;
}

// Takes over the other condition's consumed predicates; the result stays unused (checked on
// the records) when either was.
void absorb(TZDBScanSearchCondition& into, const TZDBScanSearchCondition& from) {
    // Appends the other condition's consumed predicates (Expressions and Nodes), so they stay
    // attached to the surviving condition.
    into.Expressions.insert(into.Expressions.end(), from.Expressions.begin(), from.Expressions.end());
    into.Nodes.insert(into.Nodes.end(), from.Nodes.begin(), from.Nodes.end());
    // Used stays 1 only when both were 1; one unused side is enough to force a check on the
    // records.
    into.Used = into.Used && from.Used ? 1 : 0;
}

enum class Merge { KeepBoth, DropFirst, DropSecond, MakeEqual, Contradiction };

// Two conditions of one index, compared on their common key fields.
Merge combine(TZDBIndex& index, const TZDBScanSearchCondition& a, const TZDBScanSearchCondition& b) {
    // Only full-key conditions can be compared. A condition with no key buffer, or one marked
    // PartialKey, is left as it stands.
    if (!a.KeyBuffer || !b.KeyBuffer || a.PartialKey || b.PartialKey) return Merge::KeepBoth;
    const uint8_t ta = a.ComparisonType, tb = b.ComparisonType;
    // Only the comparison types from sctEqual to sctGreaterEqual are compared. Any other type is
    // kept unmerged.
    if (ta < sctEqual || ta > sctGreaterEqual || tb < sctEqual || tb > sctGreaterEqual)
        return Merge::KeepBoth;
    // Keys are compared on the fields both conditions share. For example, keys of 2 and 3 fields
    // are compared on their first 2 fields. A negative c means a's key sorts before b's.
    const int32_t n = std::min(a.KeyFieldCount, b.KeyFieldCount);
    if (n <= 0) return Merge::KeepBoth;
    const bool sameCount = a.KeyFieldCount == b.KeyFieldCount;
    const int c = index.CompareRecordKeys(a.KeyBuffer, b.KeyBuffer, n);

    // Two equalities must agree on their common fields, or no record can meet both. The one with
    // more key fields implies the other and is kept; on equal counts the second is dropped as a
    // duplicate.
    if (ta == sctEqual && tb == sctEqual) {
        if (c != 0) return Merge::Contradiction;
        return b.KeyFieldCount > a.KeyFieldCount ? Merge::DropFirst : Merge::DropSecond;
    }
    if (ta == sctEqual || tb == sctEqual) {
        const bool firstIsEqual = ta == sctEqual;
        const TZDBScanSearchCondition& eq = firstIsEqual ? a : b;
        const TZDBScanSearchCondition& bound = firstIsEqual ? b : a;
        // An equality on fewer fields than the bound cannot decide it. For example, A = 5 cannot
        // settle (A, B) > (5, 3).
        if (eq.KeyFieldCount < bound.KeyFieldCount) return Merge::KeepBoth;
        // The bound is tested against the equality's key. For example, with eq = 5 and bound > 3,
        // compare(eq, bound) is +1, so "> 3" holds and the bound is dropped as implied. With eq =
        // 2 it fails and the conditions contradict.
        if (!ComparisonHolds(firstIsEqual ? c : -c, bound.ComparisonType)) return Merge::Contradiction;
        return firstIsEqual ? Merge::DropSecond : Merge::DropFirst;
    }
    if (isLowerBound(ta) == isLowerBound(tb)) {
        // Two bounds on the same side: the tighter one stays.
        const bool lower = isLowerBound(ta);
        // For lower bounds the larger key is tighter, and for upper bounds the smaller. For
        // example, with a >= 7 and b >= 4, c > 0, so b (the second) is dropped.
        if (c != 0) return (lower ? c > 0 : c < 0) ? Merge::DropSecond : Merge::DropFirst;
        // The keys agree on the shared fields but differ in length, so neither bound is known to
        // imply the other.
        if (!sameCount) return Merge::KeepBoth;
        // Same type and same key is a duplicate.
        if (ta == tb) return Merge::DropSecond;
        const uint8_t strict = lower ? sctGreater : sctLess;
        // With equal keys the strict bound is tighter. For example, > 5 implies >= 5, so the >= is
        // dropped.
        return ta == strict ? Merge::DropSecond : Merge::DropFirst;
    }
    // A lower and an upper bound.
    const int lowerVsUpper = isLowerBound(ta) ? c : -c;
    // The lower bound lies above the upper one. For example, >= 8 and <= 3 leave no key.
    if (lowerVsUpper > 0) return Merge::Contradiction;
    // The bounds leave a range, or keys of different length leave the question open, so both stay.
    if (lowerVsUpper < 0 || !sameCount) return Merge::KeepBoth;
    // Equal keys and both inclusive leave exactly one key. For example, >= 5 and <= 5 become = 5.
    if (ta == sctGreaterEqual || ta == sctLessEqual) {
        if (tb == sctGreaterEqual || tb == sctLessEqual) return Merge::MakeEqual;
    }
    // Equal keys with a strict side, such as > 5 and <= 5, admit nothing.
    return Merge::Contradiction;
}

// The dropped condition is implied by the kept one. A dropped condition of the cursor's
// own (key, range) needs no checking then, but the kept one must be checked on the
// records unless it drives: it inherits "unused".
void absorbUsed(TZDBScanSearchCondition& kept, const TZDBScanSearchCondition& dropped) {
    // The kept condition may already be unused. It is never turned back into used here.
    if (!dropped.Used) kept.Used = 0;
}

// Merges one index's conditions pairwise until no pair changes. It returns false as soon as two
// conditions contradict, meaning no record can match.
bool mergeList(TZDBIndex& index, std::vector<ConditionPtr>& list) {
    // After every change the scan restarts from the first pair, because erasing an element shifts
    // the indices. Each change removes one condition, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < list.size() && !changed; ++i) {
            for (size_t j = i + 1; j < list.size() && !changed; ++j) {
                TZDBScanSearchCondition& a = *list[i];
                TZDBScanSearchCondition& b = *list[j];
                // The break statements below leave only the switch; setting changed then ends both
                // inner loops.
                switch (combine(index, a, b)) {
                case Merge::KeepBoth:
                    continue;
                case Merge::Contradiction:
                    return false;
                case Merge::DropFirst:
                    absorbUsed(b, a);
                    list.erase(list.begin() + std::ptrdiff_t(i));
                    break;
                case Merge::DropSecond:
                    absorbUsed(a, b);
                    list.erase(list.begin() + std::ptrdiff_t(j));
                    break;
                // The first condition becomes the equality and takes over the second's predicates,
                // and the second is erased.
                case Merge::MakeEqual:
                    a.ComparisonType = sctEqual;
                    absorb(a, b);
                    list.erase(list.begin() + std::ptrdiff_t(j));
                    break;
                }
                changed = true;
            }
        }
    }
    return true;
}

} // namespace

// One search over a table for a cursor. It is built and then used in this order:
// CollectConditions, MergeConditions, ChooseIndexConditions, then Run or IndexDrives.
class TZDBRecordSearch {
public:
    TZDBRecordSearch(TZDBTableData& table, TZDBCursor& cursor, bool forward, bool fromEnd,
                     TZDBRecordBitmap* collect, bool candidatesOnly = false)
        : table_(table), cursor_(cursor), forward_(forward), fromEnd_(fromEnd), collect_(collect),
          candidatesOnly_(candidatesOnly), scratch_(size_t(std::max(table.CheckFieldsSpecified(), 1)), 0) {
        // A search that continues from the cursor starts at its current record; from an end,
        // current_ stays empty.
        if (!fromEnd_) current_ = cursor.Position.RecordID;
    }
    ~TZDBRecordSearch() {
        try {
            // Blobs loaded into scratch_ by the reads are released here. Any exception is
            // swallowed, since a destructor must not throw.
            table_.FreeRecordBlobs(scratch_.data());
        } catch (...) {
        }
    }
    TZDBRecordSearch(const TZDBRecordSearch&) = delete;
    TZDBRecordSearch& operator=(const TZDBRecordSearch&) = delete;

    void CollectConditions(ICursorExpression* expression, const TZDBScanSearchCondition* keyCondition) {
        // The key condition, when given, is the first condition in the array.
        if (keyCondition) conditions_.AddCopy(*keyCondition);
        // The explicit expression and the cursor's two filters are each added as a filter
        // condition, skipping null ones.
        for (ICursorExpression* e : {expression, cursor_.FilterExpression.get(), cursor_.FilterExpression2})
            if (e) conditions_.AddCondition(e);
        if (cursor_.IsIndexSet()) {
            // Range bounds are added only when the cursor has an active index. The key points at
            // the cursor's range buffer, and a missing key or a field count of 0 adds nothing.
            auto addBound = [&](void* key, int32_t fields, bool exclusive, bool start) {
                if (!key || fields <= 0) return;
                TZDBScanSearchCondition& c = conditions_.AddIndexCondition(true);
                c.KeyBuffer = key;
                c.KeyBufferSize = cursor_.RecordSize;
                c.KeyFieldCount = fields;
                c.IndexObjectID = cursor_.IndexObjectID;
                // The range start becomes > or >=, and the range end becomes < or <=, according to
                // its exclusive flag.
                c.ComparisonType =
                    start ? (exclusive ? sctGreater : sctGreaterEqual) : (exclusive ? sctLess : sctLessEqual);
            };
            addBound(cursor_.RangeStart, cursor_.RangeStartKeyFieldCount, cursor_.RangeStartExclusive, true);
            addBound(cursor_.RangeEnd, cursor_.RangeEndKeyFieldCount, cursor_.RangeEndExclusive, false);
        }
        TZDBScanIndexDefs defs(table_.GetIndexDefs());
        // Turns what the expressions allow into index conditions on the table's indexes.
        conditions_.BuildFromExpressions(defs, cursor_.Session);
        // Every index condition must name an index the table defines. Otherwise 20058 is raised
        // for a used condition, or 20273 for an unused one.
        for (int32_t i = 0; i < conditions_.Count(); ++i) {
            const TZDBScanSearchCondition& c = conditions_[i];
            if (!c.FilterExpression && !defs.GetDefByObjectID(c.IndexObjectID))
                throw EZDBException(c.Used ? 20058 : 20273, "Pointer is nil");
        }
    }

    bool MergeConditions() { return table_.MergeConditions(conditions_); }

    // Picks the condition whose index drives the scan, with an optional second condition bounding
    // the other side. It leaves driving_ at -1 when a sequential scan is chosen.
    void ChooseIndexConditions() {
        driving_ = second_ = -1;
        const TZDBIndexDefs& defs = table_.GetIndexDefs();
        int32_t firstIndexCondition = -1;
        bool onlyActive = true;
        for (int32_t i = 0; i < conditions_.Count(); ++i) {
            const TZDBScanSearchCondition& c = conditions_[i];
            if (c.FilterExpression) continue;
            if (firstIndexCondition < 0) firstIndexCondition = i;
            if (c.IndexObjectID != cursor_.IndexObjectID) onlyActive = false;
            // Only equalities can pin a single record.
            if (c.ComparisonType != sctEqual) continue;
            const TZDBIndexDef* def =
                static_cast<const TZDBIndexDef*>(defs.GetDefByObjectID(c.IndexObjectID));
            if (!def || def->GetColumnCount() != 1) continue;
            const TZDBFieldDef* field = table_.GetFieldDefs().GetFieldDefByName(def->GetColumn(0).FieldName);
            // An equality on a single-column index that is unique, primary or on an autoinc field
            // drives at once, with no second bound and no cost estimate.
            if (def->IsUnique() || def->IsPrimary() || (field && field->IsAutoinc())) {
                driving_ = i;
                return;
            }
        }
        // No index conditions means a sequential scan.
        if (firstIndexCondition < 0) return;
        // When every index condition is on the active index, the first one drives without any
        // costing. It is paired with the next condition when that one bounds the other side.
        if (onlyActive) {
            driving_ = firstIndexCondition;
            second_ = pairedWith(firstIndexCondition);
            orderBounds();
            return;
        }
        const int64_t total = table_.GetRecordCount(&cursor_);
        const double pageSize =
            table_.PageManager && table_.PageManager->PageSize > 0 ? table_.PageManager->PageSize : 4096.0;
        const double recordSize = table_.CheckFieldsSpecified();
        // A condition must cost less than reading every record, measured in record count, to be
        // chosen at all.
        double best = double(total);
        for (int32_t i = 0; i < conditions_.Count(); ++i) {
            const TZDBScanSearchCondition& c = conditions_[i];
            if (c.FilterExpression) continue;
            const int32_t pair = pairedWith(i);
            TZDBIndex& index = table_.IndexManager->GetIndex(c.IndexObjectID);
            const double n = double(index.EstimateRecordCount(
                cursor_.SessionID(), &c, pair >= 0 ? &conditions_[pair] : nullptr, total));
            const double entriesPerPage = std::max(index.EntriesPerPage(), 1);
            const bool otherActive = cursor_.IsIndexSet() && cursor_.IndexObjectID != c.IndexObjectID;
            // The cost counts pages: index pages for the n estimated hits, plus record pages when
            // the hits must be read. For example, n = 100, 50 entries per page, 200-byte records
            // and 4096-byte pages give 2 + 4.88 = 6.88.
            double cost = n / entriesPerPage;
            if (otherActive || recordsWanted(i, pair)) cost += n * recordSize / pageSize;
            // With another index active, each hit is also placed in the active index, which costs
            // a second index pass.
            if (otherActive) cost += n / entriesPerPage;
            if (cost < best) {
                best = cost;
                driving_ = i;
                second_ = pair;
            }
            // The paired condition was costed together with i, and the loop's ++i moves past it.
            if (pair >= 0) i = pair;
        }
        if (driving_ < 0) return;
        int64_t remaining = total;
        // The rest of the table after the current record is estimated from its position. For the
        // disk record manager that position is RecordCount div 2 for any record.
        if (!fromEnd_ && !current_.IsNone()) {
            int64_t position = table_.RecordManager->GetRecordPosition(cursor_.SessionID(), current_);
            if (position > 0) remaining = std::max<int64_t>(total - position, 0);
        }
        // The full scan is costed in records when an index is active, and in pages otherwise. For
        // example, 10 remaining records of 200 bytes over 4096-byte pages cost 0.49, which beats
        // 6.88, so no index drives.
        const double fullScan =
            cursor_.IsIndexSet() ? double(remaining) : double(remaining) * recordSize / pageSize;
        if (fullScan < best) {
            driving_ = second_ = -1;
            return;
        }
        orderBounds();
    }

    bool IndexDrives() const { return driving_ >= 0; }

    // Runs the chosen scan. It returns whether a record was found, or, when collecting, whether
    // any record was marked.
    bool Run(TZDBRecordID& found) {
        // Conditions left to the expressions are dropped; the predicates the driving
        // conditions serve leave the expressions while the index answers them.
        conditions_.DeleteMarked(driving_, second_);
        TZDBScanNodesDetached detached(conditions_, driving_, second_);
        // The cursor's record-filter callback becomes one more check on every record the scan
        // reads.
        if (cursor_.OnFilterRecord)
            extraCheck_ = [this](const void* record) { return table_.filterCallbackTakes(cursor_, record); };
        // LastSearch records the driving index, or -1 for a sequential scan.
        table_.LastSearch.IndexObjectID = driving_ >= 0 ? conditions_[driving_].IndexObjectID : -1;
        if (driving_ < 0) return sequentialScan(found);
        // driving_ must still name a condition after DeleteMarked.
        if (driving_ >= conditions_.Count())
            throw EZDBException::CreateFmt(10382, "Invalid condition number = %d, count = %d",
                                           {driving_, conditions_.Count()});
        const int32_t indexID = conditions_[driving_].IndexObjectID;
        // With no active index the result is the nearest hit in physical order. With another index
        // active, it is the nearest hit in that index's order.
        if (!cursor_.IsIndexSet()) return otherIndexPhysicalScan(found);
        if (indexID != cursor_.IndexObjectID) return otherIndexOrderedScan(found);
        return activeIndexScan(found);
    }

private:
    // The condition after i when it is on the same index and bounds the other side.
    int32_t pairedWith(int32_t i) const {
        // Relies on MergeConditions having placed each index's conditions next to each other.
        const int32_t j = i + 1;
        if (j >= conditions_.Count()) return -1;
        const TZDBScanSearchCondition& a = conditions_[i];
        const TZDBScanSearchCondition& b = conditions_[j];
        if (b.FilterExpression || b.IndexObjectID != a.IndexObjectID) return -1;
        const bool complementary = (isLowerBound(a.ComparisonType) && isUpperBound(b.ComparisonType)) ||
                                   (isUpperBound(a.ComparisonType) && isLowerBound(b.ComparisonType));
        return complementary ? j : -1;
    }

    // Whether candidates driven by (i, pair) must still be read for other conditions.
    bool recordsWanted(int32_t i, int32_t pair) const {
        // A filter callback needs every record.
        if (cursor_.OnFilterRecord) return true;
        for (int32_t j = 0; j < conditions_.Count(); ++j) {
            const TZDBScanSearchCondition& c = conditions_[j];
            if (c.FilterExpression) continue;
            // Any other index condition has to be checked on the record, or its filter must be run
            // on it.
            if (j != i && j != pair) return true; // checked, or its predicate stays in a filter
            // The driving condition itself needs the record when it is unused or carries no
            // predicate nodes.
            if (!c.Used || c.Nodes.empty()) return true;
        }
        return false;
    }

    // The bound that sorts first in the index starts a forward scan, the other a backward one.
    void orderBounds() {
        if (second_ < 0) return;
        TZDBIndex& index = table_.IndexManager->GetIndex(conditions_[driving_].IndexObjectID);
        // The driving and second conditions are swapped when needed so that the bound a scan in
        // this direction reaches first drives. A backward scan therefore starts from the bound
        // that sorts last.
        const bool drivingFirst = index.ConditionBias(conditions_[driving_].ComparisonType) <=
                                  index.ConditionBias(conditions_[second_].ComparisonType);
        if (drivingFirst != forward_) std::swap(driving_, second_);
    }

    bool isDriving(int32_t i) const { return i == driving_ || i == second_; }

    // Whether the record meets every condition the index did not answer.
    bool recordCheck(const void* record) {
        // The driving pair is skipped, since the index has already answered it.
        for (int32_t i = 0; i < conditions_.Count(); ++i) {
            if (isDriving(i)) continue;
            const TZDBScanSearchCondition& c = conditions_[i];
            if (c.FilterExpression) {
                auto* e = static_cast<ICursorExpression*>(c.FilterExpression);
                // An expression with no condition left in it accepts every record.
                if (e->IsEmptyCondition()) continue;
                // The filter is pointed at this record before it is evaluated.
                // bindFiltersToCursorRecord points it back when the search ends.
                e->SetRecordBuffer(record, false);
                if (!e->GetBooleanValue()) return false;
                continue;
            }
            if (c.Used) continue; // its predicate is still in its filter
            // An unused index condition is checked by comparing the record's key fields with its
            // key buffer through its index.
            const int r = table_.IndexManager->GetIndex(c.IndexObjectID)
                              .CompareRecordKeys(record, c.KeyBuffer, c.KeyFieldCount);
            if (!ComparisonHolds(r, c.ComparisonType)) return false;
        }
        return !extraCheck_ || extraCheck_(record);
    }

    // Whether an index candidate must be read and checked (else its entry accepts it).
    bool recordNeeded() const {
        // This mirrors recordCheck: it is true whenever recordCheck could reject a candidate. When
        // it is false, the index entry alone is enough.
        if (extraCheck_) return true;
        for (int32_t i = 0; i < conditions_.Count(); ++i) {
            if (isDriving(i)) continue;
            const TZDBScanSearchCondition& c = conditions_[i];
            if (c.FilterExpression) {
                if (!static_cast<ICursorExpression*>(c.FilterExpression)->IsEmptyCondition()) return true;
            } else if (!c.Used) {
                return true;
            }
        }
        return false;
    }

    bool read(const TZDBRecordID& id) {
        TZDBNavigationRequest request;
        // gmCurrent reads exactly the record id into scratch_.
        request.GetMode = gmCurrent;
        request.RecordID = id;
        request.RecordBuffer = scratch_.data();
        table_.stepRecord(cursor_, request);
        // Every read counts in LastSearch, found or not.
        ++table_.LastSearch.RecordsRead;
        return request.Result == grOK;
    }
    void readCandidate(const TZDBRecordID& id) {
        // A record the index lists but that cannot be read raises 20253.
        if (!read(id)) throw EZDBException(20253, "Cannot retreive record for index");
    }

    // The bitmap is keyed by record number, not by record ID.
    void mark(const TZDBRecordID& id) { collect_->IncludeRecord(table_.RecordIDToRecNo(id)); }

    bool sequentialScan(TZDBRecordID& found) {
        TZDBNavigationRequest request;
        // The scan direction sets the step mode.
        request.GetMode = forward_ ? gmNext : gmPrior;
        // Collecting a subset needs no order; a search runs in the cursor's order.
        request.IndexObjectID = collect_ ? -1 : cursor_.IndexObjectID;
        request.RecordBuffer = scratch_.data();
        if (fromEnd_) {
            // Starting from an end sets Bof for a forward scan and Eof for a backward one, so the
            // first step yields the first or last record.
            request.Bof = forward_;
            request.Eof = !forward_;
        } else {
            request.RecordID = current_;
            // An index continues after the current record's key: the record is read first.
            if (request.IndexObjectID != -1 && !read(current_)) return false;
        }
        if (request.IndexObjectID == -1) {
            // Physical order: the record manager steps, holding its page while it can.
            struct Check final : TZDBRecordChooser {
                TZDBRecordSearch& search;
                TZDBNavigationRequest& request;
                bool any = false;
                Check(TZDBRecordSearch& s, TZDBNavigationRequest& r) : search(s), request(r) {}
                // Returning true stops the stepping at this record. When collecting, each matching
                // record is marked and false is returned, so the stepping goes on to the end.
                bool Takes(const void* record) override {
                    ++search.table_.LastSearch.RecordsRead;
                    if (!search.recordCheck(record)) return false;
                    if (!search.collect_) return true;
                    search.mark(request.RecordID);
                    any = true;
                    return false;
                }
            } check(*this, request);
            if (!table_.RecordManager) throw EZDBException(10015, "Nil pointer occured");
            if (extraCheck_) // a filter callback gets no page held for it
                table_.RecordManager->TZDBBaseRecordManager::StepToChosen(cursor_.SessionID(), request,
                                                                          check);
            else
                table_.RecordManager->StepToChosen(cursor_.SessionID(), request, check);
            // A collecting scan always ends by running past the end, so its result is whether
            // anything was marked.
            if (request.Result != grOK) return check.any;
            found = request.RecordID;
            return true;
        }
        bool any = false;
        for (;;) {
            table_.stepRecord(cursor_, request);
            if (request.Result != grOK) break;
            ++table_.LastSearch.RecordsRead;
            // Bof and Eof are cleared after the first step, so the following steps go on from
            // RecordID.
            request.Bof = request.Eof = false;
            if (!recordCheck(scratch_.data())) continue;
            // A collecting scan marks the match and keeps stepping; otherwise the first match is
            // returned.
            if (collect_) {
                mark(request.RecordID);
                any = true;
                continue;
            }
            found = request.RecordID;
            return true;
        }
        return any;
    }

    // The driving index's hits, in its order from the start bound (restart) or after the
    // current record; accept returns true to end the scan.
    template <class Accept> void scanIndex(TZDBIndex& index, bool restart, Accept accept) {
        // The position object is allocated by the index and kept for the whole scan, so each
        // FindPosition continues from the last hit.
        auto position = index.AllocPosition();
        const TZDBScanSearchCondition* start = &conditions_[driving_];
        const TZDBScanSearchCondition* end = second_ >= 0 ? &conditions_[second_] : nullptr;
        // id starts at current_ and is updated to each hit, and is the point a non-restart search
        // continues from.
        TZDBRecordID id = current_;
        for (;;) {
            if (!index.FindPosition(cursor_.SessionID(), restart, position.get(), id, scratch_.data(), end,
                                    start, forward_))
                return;
            // Only the first FindPosition may restart from the start bound.
            restart = false;
            if (accept(id)) return;
        }
    }

    bool activeIndexScan(TZDBRecordID& found) {
        // When continuing, the current record is read first, so its key is in scratch_ when
        // FindPosition continues after current_.
        if (!fromEnd_ && !read(current_)) return false;
        TZDBIndex& index = table_.IndexManager->GetIndex(cursor_.IndexObjectID);
        // When recordNeeded is false, each hit is taken straight from its index entry without
        // reading the record.
        const bool needed = recordNeeded();
        bool any = false, hit = false;
        scanIndex(index, fromEnd_, [&](const TZDBRecordID& id) {
            if (needed) {
                readCandidate(id);
                if (!recordCheck(scratch_.data())) return false;
            }
            if (collect_) {
                mark(id);
                any = true;
                return false;
            }
            found = id;
            hit = true;
            return true;
        });
        return collect_ ? any : hit;
    }

    // Index hits do not arrive in physical order, so every hit is visited. The one nearest to the
    // current record in the scan direction is kept. For example, going forward from (3,2), the
    // hits (5,0), (4,1) and (2,9) give (4,1).
    bool otherIndexPhysicalScan(TZDBRecordID& found) {
        TZDBIndex& index = table_.IndexManager->GetIndex(conditions_[driving_].IndexObjectID);
        TZDBBaseRecordManager& records = *table_.RecordManager;
        // candidatesOnly_ marks every hit without reading it.
        const bool needed = !candidatesOnly_ && recordNeeded();
        bool any = false;
        TZDBRecordID kept;
        bool haveKept = false;
        scanIndex(index, true, [&](const TZDBRecordID& id) {
            if (!collect_) {
                // Only a candidate nearer to the current record than the kept one is read.
                if (!fromEnd_) {
                    const int c = records.CompareRecordIDs(id, current_);
                    // Hits at or before the current record (after it, going backward) are skipped.
                    if (forward_ ? c <= 0 : c >= 0) return false;
                }
                if (haveKept) {
                    const int c = records.CompareRecordIDs(id, kept);
                    // Hits no nearer than the one already kept are skipped before any read, which
                    // saves the read.
                    if (forward_ ? c >= 0 : c <= 0) return false;
                }
            }
            if (needed) {
                readCandidate(id);
                if (!recordCheck(scratch_.data())) return false;
            }
            if (collect_) {
                mark(id);
                any = true;
            } else {
                kept = id;
                haveKept = true;
            }
            return false;
        });
        if (collect_) return any;
        if (haveKept) found = kept;
        return haveKept;
    }

    // Raised when a record's key cannot be found in the active index.
    [[noreturn]] void cannotPlace(int code, const TZDBRecordID& id) {
        throw EZDBException::CreateFmt(code, "Cannot find record position in index %d, RecordID = %d %d",
                                       {cursor_.IndexObjectID, id.PageNo, int32_t(id.Slot)});
    }

    // Index hits from the driving index are ordered by the active index. The result is the nearest
    // hit after the current record in the active index's order.
    bool otherIndexOrderedScan(TZDBRecordID& found) {
        TZDBIndex& active = table_.IndexManager->GetIndex(cursor_.IndexObjectID);
        TZDBIndex& index = table_.IndexManager->GetIndex(conditions_[driving_].IndexObjectID);
        const int32_t session = cursor_.SessionID();
        std::unique_ptr<TZDBKeyPath> currentPath;
        // A collecting scan, or one from an end, has no current record to place.
        if (!fromEnd_ && !collect_) {
            if (!read(current_)) return false;
            currentPath = active.CreateKeyPath();
            if (!active.FindRecordKeyPath(session, current_, *currentPath, scratch_.data()))
                cannotPlace(10386, current_);
        }
        const bool needed = recordNeeded();
        bool any = false;
        TZDBRecordID kept;
        std::unique_ptr<TZDBKeyPath> keptPath;
        scanIndex(index, true, [&](const TZDBRecordID& id) {
            if (collect_) {
                if (needed) {
                    readCandidate(id);
                    if (!recordCheck(scratch_.data())) return false;
                }
                mark(id);
                any = true;
                return false;
            }
            // The candidate is placed in the active index through its record.
            readCandidate(id);
            auto path = active.CreateKeyPath();
            if (!active.FindRecordKeyPath(session, id, *path, scratch_.data())) cannotPlace(10432, id);
            if (currentPath) {
                const int c = active.CompareKeyPaths(path.get(), currentPath.get());
                // Hits at or before the current record in active index order are skipped.
                if (forward_ ? c <= 0 : c >= 0) return false;
            }
            if (keptPath) {
                const int c = active.CompareKeyPaths(path.get(), keptPath.get());
                if (forward_ ? c >= 0 : c <= 0) return false;
            }
            // The record is checked only after it wins on position, so rejected positions cost no
            // check.
            if (needed && !recordCheck(scratch_.data())) return false;
            kept = id;
            keptPath = std::move(path);
            return false;
        });
        // keptPath is set exactly when a hit was kept.
        if (collect_) return any;
        if (keptPath) found = kept;
        return keptPath != nullptr;
    }

    TZDBTableData& table_;
    TZDBCursor& cursor_;
    const bool forward_;
    const bool fromEnd_;
    TZDBRecordBitmap* collect_;
    const bool candidatesOnly_; // collect_ takes what the index lets through, unread
    std::vector<uint8_t> scratch_;
    // Empty when the search starts from an end.
    TZDBRecordID current_;
    TZDBScanSearchConditionArray conditions_;
    // Empty unless the cursor has OnFilterRecord.
    std::function<bool(const void*)> extraCheck_;
    // Index of the driving condition in conditions_, or -1 for a sequential scan; second_ is the
    // bound on the other side, or -1.
    int32_t driving_ = -1;
    int32_t second_ = -1;
};

// Merges each index's conditions, then regroups them: each index's conditions sit together in
// order of first appearance, and filter conditions come last. It returns false when an index's
// conditions contradict.
bool TZDBTableData::MergeConditions(TZDBScanSearchConditionArray& conditions) {
    std::vector<int32_t> indexes;
    bool twice = false, filterSeen = false, filterFirst = false;
    // twice is set when an index has several conditions. filterFirst is set when a filter
    // condition comes before some index's first condition.
    for (int32_t i = 0; i < conditions.Count(); ++i) {
        const TZDBScanSearchCondition& c = conditions[i];
        if (c.FilterExpression) {
            filterSeen = true;
        } else if (std::find(indexes.begin(), indexes.end(), c.IndexObjectID) != indexes.end()) {
            twice = true;
        } else {
            indexes.push_back(c.IndexObjectID);
            filterFirst = filterFirst || filterSeen;
        }
    }
    // One condition an index and the filters last: nothing to merge or to move (a key look-up).
    if (!twice && !filterFirst) return true;
    TZDBScanSearchConditionArray merged;
    for (int32_t indexID : indexes) {
        std::vector<ConditionPtr> list;
        for (int32_t i = 0; i < conditions.Count(); ++i)
            if (!conditions[i].FilterExpression && conditions[i].IndexObjectID == indexID)
                list.push_back(copyOf(conditions[i]));
        // A contradiction in any index means no record can match.
        if (!mergeList(IndexManager->GetIndex(indexID), list)) return false;
        for (const ConditionPtr& c : list)
            merged.AddCopy(*c);
    }
    // Filter conditions follow all index conditions, keeping their order.
    for (int32_t i = 0; i < conditions.Count(); ++i)
        if (conditions[i].FilterExpression) merged.AddCopy(conditions[i]);
    conditions = std::move(merged);
    return true;
}

namespace {

// Points the cursor's filters (and Expression) back at its own record, as a search ends.
void bindFiltersToCursorRecord(TZDBCursor& cursor, ICursorExpression* expression) {
    // The explicit expression and both filters each point back at the cursor's current record,
    // skipping null ones.
    for (ICursorExpression* e : {expression, cursor.FilterExpression.get(), cursor.FilterExpression2})
        if (e) e->SetRecordBuffer(cursor.CurrentRecord, false);
}

} // namespace

bool TZDBTableData::FindRecord(TZDBCursor& cursor, ICursorExpression* expression,
                               const TZDBScanSearchCondition* keyCondition, bool forward, bool fromEnd,
                               TZDBRecordID& found, TZDBRecordBitmap* collect, bool candidatesOnly) {
    TZDBTableDataLock lock(*this);
    LastSearch = {};
    // An empty table has nothing to find.
    if (GetRecordCount(&cursor) <= 0) return false;
    if (keyCondition && !cursor.IsIndexSet())
        throw EZDBException(20258,
                            "No active index is set for Key search. Set Table.IndexName to the index on "
                            "search fields.");
    // Collecting always covers the whole table, starting from an end.
    if (collect) fromEnd = true;
    if (!fromEnd) {
        // Past the end in the direction of the search there is nothing; from the other end
        // the search starts there.
        const TZDBCursorPosition& p = cursor.Position;
        // When the cursor stands on the far end in the search direction, there is nothing left to
        // find.
        if ((forward && p.Eof) || (!forward && p.Bof)) return false;
        if (p.Bof || p.Eof) fromEnd = true;
    }
    if (expression) expression->BindToCursor(&cursor);
    // Runs on every exit, including an exception, because the search leaves the filters pointing
    // at its scratch record.
    plat::ScopeExit rebind([&] { bindFiltersToCursorRecord(cursor, expression); });
    // candidatesOnly takes effect only when collecting.
    TZDBRecordSearch search(*this, cursor, forward, fromEnd, collect, collect && candidatesOnly);
    search.CollectConditions(expression, keyCondition);
    // Contradicting conditions mean no record matches, so the search returns false without a scan.
    if (!search.MergeConditions()) return false;
    search.ChooseIndexConditions();
    return search.Run(found);
}

// Reports whether a subset search over the whole table, forward with no expression of its own,
// would be driven by an index.
bool TZDBTableData::SubsetSearchUsesIndex(TZDBCursor& cursor) {
    TZDBTableDataLock lock(*this);
    plat::ScopeExit rebind([&] { bindFiltersToCursorRecord(cursor, nullptr); });
    TZDBRecordSearch search(*this, cursor, true, true, nullptr);
    search.CollectConditions(nullptr, nullptr);
    // Contradicting conditions: the (empty) bitmap is built at once.
    if (!search.MergeConditions()) return true;
    search.ChooseIndexConditions();
    return search.IndexDrives();
}

} // namespace zdb
