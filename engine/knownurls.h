#pragma once
// URLs rows as a store met them, so that a URL text or link met again needs no look-up: the
// link of a URL text, the stored text and ResultType of a link, and whole rows read or
// written lately (the row's fields only: no referrer, no host fields).
//
// A row's link and text never change, and rows do not go while the table stays open; what
// is known holds while the table's change counter as its sole writer stands where the store
// last looked (Holds): the file is the session's alone (single-user: no other process
// writes it) and the table changed only by the store's own writes since, which the store
// notes with Saw after each of them. The store forgets it all (Reset) when a URLs cursor
// opens anew: a failure, a rollback and a close may have taken rows away. Each operation on
// URLs asks Holds before it uses or adds to what is known.
//
// Beyond a bound the rows met are forgotten and learnt again (a bound on memory).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/records.h"

namespace ot {

class TKnownURLs {
public:
    struct KnownURL {
        std::string Text; // Part1..Part5 as stored
        int32_t ResultType;
    };

    // Whether what is known holds with the table's change counter at changes (negative: the
    // table is not the session's alone, and nothing is known). When the counter moved since
    // the last look, everything is forgotten first and, with a counter, learnAll() is asked
    // whether it learnt every row of the table with its text (AllKnown).
    template <class LearnAll> bool Holds(int64_t changes, LearnAll&& learnAll) {
        if (changes < 0 || changes != seen_) {
            Forget();
            seen_ = changes;
            if (changes >= 0) allKnown_ = learnAll();
        }
        return changes >= 0;
    }
    // The store's own write left the table's change counter at changes.
    void Saw(int64_t changes) { seen_ = changes; }
    // Forgets every row met (the counter stays).
    void Forget();
    // Forgets every row met and the counter: the next Holds learns afresh.
    void Reset() {
        Forget();
        seen_ = -1;
    }

    // The row link (its text as stored and its ResultType) met; urlText, when given, is the
    // text that was looked up or inserted (a text not stored as given, cut or found as an
    // equal key, is looked up again).
    void Learn(int32_t link, std::string text, int32_t resultType, const std::string* urlText = nullptr);
    const KnownURL* Find(int32_t link) const;
    const int32_t* LinkOf(std::string_view text) const;
    // Every row of the table is among them with its text (the table was read whole when the
    // store began to know it, and each row the store added since was stored as given).
    bool AllKnown() const { return allKnown_; }
    // A row was added whose text was not stored as given.
    void NotAllKnown() { allKnown_ = false; }

    // Whole rows: the row of link as read or written last, or nullptr.
    const URLRecord* Row(int32_t link) const;
    const URLRecord& KeepRow(int32_t link, URLRecord row);
    void DropRow(int32_t link) { urlRows_.erase(link); }
    // A row's ResultType written by the store.
    void SetResultType(int32_t link, int32_t resultType);

private:
    std::unordered_map<int32_t, KnownURL> knownURLs_;
    std::unordered_map<std::string_view, int32_t> linkOfText_; // views of knownURLs_ texts
    std::unordered_map<int32_t, URLRecord> urlRows_;
    int64_t seen_ = -1;
    bool allKnown_ = false;
};

} // namespace ot
