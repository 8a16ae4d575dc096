#pragma once
// Site rows as a store met them, so that a row met again needs no look-up: the row the
// test pass handed out last with its Tested state, and the references a new page has been
// given. Each holds while the Site table's change counter as its sole writer stands where
// the store last looked (nothing but the store's own writes changed the table since); the
// store forgets both (Reset) whenever its cursors close.
#include <cstdint>
#include <string>
#include <unordered_set>

#include "db/sql/dbtable.h"

namespace ot {

class TKnownSite {
public:
    // The row the pass hands out (recNumber, its Tested state) read at the table's change
    // counter changes.
    void HandOut(int32_t recNumber, bool tested, int64_t changes) {
        passRow_ = PassRow{recNumber, tested, changes};
    }
    void ForgetPassRow() { passRow_ = PassRow{}; }
    // Whether recNumber is the row handed out last and nothing has changed it since
    // (changes: the table's change counter now).
    bool OnPassRow(int32_t recNumber, int64_t changes) const {
        return passRow_.Changes >= 0 && recNumber == passRow_.RecNumber && changes == passRow_.Changes;
    }
    // The Tested state of the row handed out last.
    bool PassRowTested() const { return passRow_.Tested; }

    // Whether the reference key (see UpdateSiteTable) of pageLink surely has no row in t (a
    // Site cursor on its Primary index): the page had no rows as the store met it, nobody
    // else has written the table since and the store has not added the key. False when
    // that is not known: the key is looked up.
    bool NewReference(zdb::TZDBTable& t, int32_t pageLink, const std::string& key);
    // After the store wrote a reference of pageLink through t (inserted: a row it added):
    // added is the key of an added row whose key was stored as given.
    void SawReference(zdb::TZDBTable& t, int32_t pageLink, const std::string* added, bool inserted);

    void Reset() {
        passRow_ = PassRow{};
        newPage_ = NewPage{};
        siteKeysExact_ = -1;
    }

private:
    struct PassRow {
        int32_t RecNumber = 0;
        bool Tested = false;
        int64_t Changes = -1;
    } passRow_;

    // The references of the page the parser stores now, when the page had no Site rows as
    // the store met it: the keys the store has added for it since, while nobody else has
    // written the table (the change counter after the store's last write). A key not among
    // them has no row and needs no look-up.
    struct NewPage {
        int32_t Link = 0;
        int64_t Changes = -1;
        bool Fresh = false; // the page had no rows
        std::unordered_set<std::string> Keys;
    } newPage_;
    int siteKeysExact_ = -1; // Site's Primary index compares its keys bytewise (-1: not known yet)
};

} // namespace ot
