#pragma once
// What preparing the run data needs of the test database: the few test-table operations
// of the process module that loading touches. Each operation reports its own failure to
// the user (module error) and then returns false.
#include <cstdint>
#include <string>

#include "engine/cfgdata.h"
#include "engine/records.h"

namespace ot {

class IRunDataStore {
public:
    virtual ~IRunDataStore() = default;

    // Finds or inserts the URLs row of a URL text; Added tells whether it is new. The
    // empty text is the referrer row of the starting URLs.
    virtual bool UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) = 0;
    // Finds or inserts a Site row (page, referenced URL, reference kind and description).
    virtual bool UpdateSiteTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                                 int32_t refURLLink, const std::string& refDesc, bool fromBase,
                                 int32_t& refCount, bool& tested, bool& doTest) = 0;
    // Records an exclusion in the Exclude table.
    virtual bool InsertIntoExclude(const Exclusion& e) = 0;
    // Takes back what was stored for the pages whose own result never was: their references
    // (Site rows), their HTML warnings (MiscErr rows) and their titles. A run that ended without
    // stopping (killed, or failed) leaves them from the pages its workers were reading; each
    // such page is read again when its turn comes and adds them anew, counted once.
    virtual bool DropUnfinishedPages() = 0;
    // The stored count behind a run counter (ActiveTests has none).
    virtual bool GetCount(RunCounter counter, int32_t& count) = 0;
    // The Stats State value.
    virtual bool GetState(std::string& state) = 0;
    // The stored elapsed time.
    virtual bool GetElapsedTime(int32_t& hours, int32_t& minutes, int32_t& seconds) = 0;
    // Closes whatever the store opened.
    virtual void CloseAndFree() {}
};

} // namespace ot
