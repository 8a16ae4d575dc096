#pragma once
// TTestThread: the worker of one scheduler slot. For each URL it is given it fetches the
// host's robots.txt when the host has not been checked yet, otherwise it sends HEAD (or
// GET) requests, retries failed connections with a visible countdown, repeats a HEAD as
// GET where the server refuses HEAD or where the page must be read, writes the result into
// the slot's URL fields, hands HTML pages to its parser and records redirect targets as
// new references. Between URLs it parks on its gate; the scheduler gives it the next URL
// with Reset and Go.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/httpmodule.h"
#include "engine/parser.h"
#include "engine/records.h"
#include "platform/kernel/threads.h"

namespace ot {

class TCFGDataModule;
class ITestStore;
class IRunDisplay;

// The waits of a run. The defaults are the program's; tests shorten them.
struct TRunTiming {
    THTTPTiming HTTP;
    uint32_t RetryStepMs = 1000; // one step of the countdown before a retry
    int32_t RetryWait = 5;       // steps of that countdown
    uint32_t IdleWaitMs = 100;   // longest wait of the scheduler when it has nothing to do
    // Called on a worker's thread each time its parser has stored a reference (the page's
    // URL, the reference's resolved URL), with no lock held. Empty in the program; tests
    // hold a page's parse back there to make threads meet in a chosen order.
    std::function<void(const std::string& page, const std::string& url)> ReferenceStored;
};

// The work of one worker, shared by the scheduler and the slot's worker. The scheduler
// fills Site and URL before it starts the worker and reads them only after Done; the worker
// writes the result fields and then sets Done.
struct TSlot {
    int Index = 0; // grid row Index + 1
    SiteRecord Site;
    URLRecord URL;                        // the referenced URL, its referrer and its host's state
    std::atomic<bool> Done{false};        // the worker has finished the URL
    std::atomic<bool> InUse{false};       // the slot is being handled
    std::atomic<bool> StopRequest{false}; // the worker is to give up

    // Empties the records and the flags.
    void Clear();
};

// The redirects the workers have met and the scheduler has not yet recorded, one a slot: a
// worker that checks a redirect for a loop sees the other ends still in flight, so a loop
// whose URLs are tested at once is broken by the later of them, as when they are tested one
// after the other. Used under the run's database mutex only.
class TRedirectsInFlight {
public:
    void Resize(size_t count) { entries_.assign(count, Entry{}); }
    // Slot slot's URL from redirects to the resolved URL to.
    void Set(int slot, std::string from, std::string to);
    void Clear(int slot) { Set(slot, {}, {}); }
    // Where a redirect met by a worker leads from url; nullptr when none is in flight.
    const std::string* TargetOf(const std::string& url) const;

private:
    struct Entry {
        std::string From, To;
    };
    std::vector<Entry> entries_;
};

// The request method of one exchange (the host's Method text is another thing).
inline constexpr const char* kHEAD = "HEAD";
inline constexpr const char* kGET = "GET";

class TTestThread : public plat::TThread {
public:
    TTestThread();
    ~TTestThread() override;

    // Binds the worker to its slot, the header blocks, the test tables, the run data and the
    // display; creates its exchange module and its parser. onDone is called on the worker's
    // thread after Done has been set (the scheduler's wake-up). inFlight, when given, holds
    // the redirects of the run's other workers not yet recorded.
    void Setup(TSlot* slot, const std::string& headerSet1, ITestStore* db, TCFGDataModule* runData,
               const std::string& headerSet2, IRunDisplay* display, const TRunTiming& timing,
               std::function<void()> onDone = {}, TRedirectsInFlight* inFlight = nullptr);
    // Prepares the next URL: tries as the run data allows (at least one).
    void Reset();
    // Starts the thread the first time, then lets it take the slot's URL.
    void Go();
    // Asks the thread to end and waits for it (it finishes the URL it holds first).
    void End();

    // The request text after the method, for the slot's URL as it stands (also sets where
    // the connection goes); public for tests.
    std::string BuildRequest();
    bool UsesProxy() const { return useProxy_; }
    const std::string& Method() const { return method_; }
    const std::string& StatusWord() const { return statusWord_; }

protected:
    void Execute() override;

private:
    enum State { sSetup = 0, sRequest = 10, sExchange = 20, sGivenUp = 998, sFinished = 999 };

    void TestURL();
    State BuildAndCheck();
    State ExchangeAndEvaluate();
    State Evaluate(const ResponseHeader& h);
    State RetryAsGet();
    State Broken(const std::string& code, const std::string& msg);
    State ProxyDown(); // answered with the proxy's recorded failure
    // Whether a redirect of u to target closes a loop: the target is u itself, or the
    // redirects recorded or in flight from the target lead back to u. failed: a store read
    // failed. A redirect that closes none is put in flight, in the same turn of the lock.
    bool RedirectLoops(const URLRecord& u, std::string target, bool& failed);
    bool Stopping() const;
    void ShowProgress();
    void ShowStatus();
    void Wait(uint32_t ms);
    // Takes a token of the speed limit for a request, waiting until the bucket has one;
    // false when the worker is to give up first.
    bool TakeRequestToken();

    TSlot* slot_ = nullptr;
    ITestStore* db_ = nullptr;
    TCFGDataModule* runData_ = nullptr;
    IRunDisplay* display_ = nullptr;
    TRedirectsInFlight* inFlight_ = nullptr;
    std::string headerSet1_, headerSet2_;
    TRunTiming timing_;
    std::function<void()> onDone_;
    plat::ParkGate gate_;

    std::unique_ptr<THTTPModule> http_;
    std::unique_ptr<TobParser> parser_;
    std::string tempFile_;

    int32_t triesLeft_ = 0;
    int32_t triesCount_ = 0;
    int32_t requestsSent_ = 0; // exchanges started for the current URL
    int64_t bytes_ = 0;
    bool robotsFetch_ = false;
    bool useProxy_ = false;
    std::string method_;
    std::string request_;
    std::string connectHost_, connectIP_, connectPort_;
    std::string errorText_;
    int32_t errorCode_ = 0;
    std::string scheme_, shownURL_, baseURL_;
    std::string statusWord_;
};

} // namespace ot
