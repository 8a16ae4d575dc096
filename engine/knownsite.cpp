/*
 * Spares a Site look-up for each new reference of a page that had no rows when first met, by
 * remembering the keys the store has added for it since. Both methods compare the table's
 * sole-writer change counter with the one remembered.
 */
#include "engine/knownsite.h"

#include "engine/dbaccess.h"

namespace ot {

bool TKnownSite::NewReference(zdb::TZDBTable& t, int32_t pageLink, const std::string& key) {
    const int64_t changes = t.SoleWriterChangeCounter();
    // A negative counter means other writers may exist, so the key must be looked up.
    if (changes < 0) {
        newPage_ = NewPage{};
        return false;
    }
    if (newPage_.Changes != changes || newPage_.Link != pageLink) {
        if (siteKeysExact_ < 0)
            siteKeysExact_ = ComparesBytes(t, "Primary", "URLLink;RefType;RefURL;RefURLLink;RefDesc");
        // The key order is checked once per Reset, and the page is looked up once per page or
        // outside write.
        newPage_ = NewPage{pageLink, changes, siteKeysExact_ == 1 && !t.FindKey({pageLink}), {}};
    }
    return newPage_.Fresh && !newPage_.Keys.contains(key);
}

void TKnownSite::SawReference(zdb::TZDBTable& t, int32_t pageLink, const std::string* added, bool inserted) {
    if (newPage_.Link != pageLink || newPage_.Changes < 0) return;
    // A row added whose key was not stored as given makes the page be checked again.
    if (inserted && !added) {
        newPage_ = NewPage{}; // the page is looked at again
        return;
    }
    if (added) newPage_.Keys.insert(*added);
    // Keeps the next NewReference valid after the store's own write.
    newPage_.Changes = t.SoleWriterChangeCounter();
}

} // namespace ot
