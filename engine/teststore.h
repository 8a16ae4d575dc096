#pragma once
// The test tables as a run reads and writes them: every operation of the process module
// that the scheduler, the workers and their parsers call, as an interface. The database
// module implements it over the test database; MemoryTestStore keeps the same rows in
// memory for tests and benchmarks.
//
// Callers within a run hold the database mutex around every call; an implementation has
// no lock of its own. The scheduler hands the store that mutex when it sets a run up and takes
// it back when the run ends (SetRunMutex); checked builds check at the entry of every
// operation below that the calling thread holds it (ZDB_CHECK(RunMutexHeld())), release
// builds compile the check out. Every operation but SplitURL and CloseAndFree reports its own
// failure to the user (module error, module "DBProcessModule", the operation's name) and
// returns false.
//
// In memory an empty Host is ""; the tables store it as one blank, and an implementation
// maps between the two when it writes, looks up and reads back.
//
// It stands beside IRunDataStore, the few operations that loading the run data needs:
// the operations both name have the same signatures, so the database module serves both
// interfaces with one set of members.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/records.h"

namespace plat {
class Mutex;
}

namespace ot {

// Longest URL text the five 255-character parts of a URLs row can hold.
inline constexpr size_t kMaxURLLength = 1275;
inline constexpr size_t kURLPartLength = 255;

using URLParts = std::array<std::string, 5>;

// Splits a URL or path text into five parts of 255 characters. A text longer than 1275
// characters is replaced by its first 1272 and "..." and the result is false.
bool SplitURL(const std::string& text, URLParts& parts);

// Sets the record's five URL parts to the text, split as SplitURL splits it.
void SetURLParts(URLRecord& rec, const std::string& text);

// The text cut to max bytes, its end replaced by "..." when it was longer. Texts are
// UTF-8: a cut never falls inside a character (the text then keeps fewer bytes).
std::string CutWithEllipsis(const std::string& text, size_t max);

// Stored forms shared by the implementations.
// The text cut to a field's size, as assigning it to the field does, at a character
// boundary.
std::string FitToField(const std::string& text, size_t size);
// Host as stored: lower case, an empty one as one blank.
std::string StoredHost(const std::string& host);
// Host as read back into memory: the blank of an empty host becomes "" again.
std::string MemoryHost(const std::string& stored);
// A page title as stored: trimmed, "***untitled***" when empty, over 255 bytes cut to
// at most 252 (a whole number of characters) and "...".
std::string StoredPageTitle(const std::string& title);
// Splits a stored elapsed time "h:m:s"; a part that is not a number raises the conversion
// error.
void ParseElapsedTime(const std::string& text, int32_t& hours, int32_t& minutes, int32_t& seconds);

class ITestStore {
public:
    virtual ~ITestStore() = default;

    // Finds or inserts the Exclude row of the exclusion's server and path and sets its
    // two flags.
    virtual bool InsertIntoExclude(const Exclusion& e) = 0;
    // Finds or inserts the URLs row of a URL text; Added tells whether it is new. A new
    // row is untested (ResultType 1; 0 for the empty text); a text over 1275 characters
    // is stored shortened as a 3014 warning, never to be tested. A new row raises the
    // unique-URL counter.
    virtual bool UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) = 0;
    // Gives another URL text the result a record holds: finds or inserts its row, then
    // writes the record there (UpdateURLRecord) whether the row is new or old. A store may
    // write a new row whole at once; the row ends the same.
    virtual bool AddURLCopy(const std::string& url, const URLRecord& tmpl, int32_t& urlLink, bool& added);
    // Reads the URLs row urlLink into rec (fields URLLink through ReTested) and the URL
    // text of the row referrerLink into rec.Referrer (kept when that row is missing).
    // A missing urlLink row is a program logic error: rec.URLLink becomes -1.
    virtual bool GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) = 0;
    // The ResultType of the URLs row urlLink, as GetURLRecord reads it (and reports a
    // missing row, under its name); for callers that need nothing else of the row.
    virtual bool GetResultType(int32_t urlLink, int32_t& resultType);
    // Writes rec onto its URLs row (all but the URL text parts).
    virtual bool UpdateURLRecord(const URLRecord& rec) = 0;
    // For a URL with a name anchor: when the same document without anchor has a row,
    // rec takes its NameAnchors flag, and when that is set its result. When that result is
    // good and a row of the same document with this name has a result (the page holds the
    // anchor, whatever form of the URL the row's text writes), held is set and rec takes
    // that row's result.
    virtual bool CheckReNameAnchors(URLRecord& rec, bool& held) = 0;
    // Stores a page's title (trimmed; empty becomes "***untitled***"; over 255 characters
    // cut to 252 and "...").
    virtual bool UpdatePageTitle(int32_t urlLink, const std::string& title) = 0;
    // The title of a page, empty when there is none.
    virtual bool GetPageTitle(int32_t urlLink, std::string& title) = 0;
    // Finds or inserts the Site row of a reference; refCount is the row's count after
    // the call. A new row takes tested/doTest; a row already there keeps its state (a row
    // still to test stays so, whatever is given) and hands it back in tested/doTest.
    virtual bool UpdateSiteTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                                 int32_t refURLLink, const std::string& refDesc, bool fromBase,
                                 int32_t& refCount, bool& tested, bool& doTest) = 0;
    // Steps a cursor over the Site rows still to test (a snapshot taken when the pass
    // starts); found is 0 when a new pass finds none.
    virtual bool GetNextToTest(SiteRecord& rec, int32_t& found) = 0;
    // Marks the row of rec.RecNumber tested and copies its RefCount into rec; false
    // (silently) when the row is missing.
    virtual bool SiteRecTested(SiteRecord& rec) = 0;
    // Whether the row of rec.RecNumber is tested.
    virtual bool SiteRecTestStatus(const SiteRecord& rec, bool& tested) = 0;
    // Finds or inserts the Host row of rec's server and exchanges Method and
    // CheckedRobot with rec (see the database module for the rules).
    virtual bool CheckHostRecord(URLRecord& rec, bool checkedRobot) = 0;
    // Finds or inserts the MiscErr row of one HTML warning of a page; added tells whether
    // the row is new (a repeat changes no count).
    virtual bool UpdateMiscErrTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                                    const std::string& resultCode, int32_t resultType,
                                    const std::string& resultMsg, bool& added) = 0;
    // The run state rows of the Stats table: State ("Running", "InProgress", "Finished"),
    // Elapsed (h:m:s), and Start or Stop (the current date and time).
    virtual bool UpdateState(const std::string& state) = 0;
    virtual bool UpdateTime(const std::string& elapsed) = 0;
    virtual bool SetStartStopTime(const std::string& key) = 0;
    // Makes every write so far part of the stored test (a store that holds writes back writes
    // them out now); false when they could not be stored, which the store has reported.
    virtual bool CommitPosts() { return true; }
    // Closes every table and query; the store can be used again afterwards.
    virtual void CloseAndFree() = 0;

    // The run's database mutex, which every caller holds while the run lasts; nullptr outside
    // a run. A store that hands the calls on to another hands this on too.
    virtual void SetRunMutex(std::shared_ptr<plat::Mutex> mutex) { runMutex_ = std::move(mutex); }

protected:
    // Whether the calling thread holds the run's database mutex; true outside a run.
    bool RunMutexHeld() const;

private:
    std::shared_ptr<plat::Mutex> runMutex_;
};

} // namespace ot
