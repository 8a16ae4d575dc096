#include "engine/masterthread.h"

#include <algorithm>

#include "engine/cfgdata.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "engine/runlock.h"
#include "engine/teststore.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

const char* const kNoMethod = "-";

bool PortsEqual(const std::string& a, const std::string& b) {
    auto norm = [](const std::string& p) { return p.empty() ? std::string(":80") : p; };
    return norm(a) == norm(b);
}

bool SameURLText(const TSlot& a, const TSlot& b) {
    return a.URL.Part1 == b.URL.Part1 && a.URL.Part2 == b.URL.Part2 && a.URL.Part3 == b.URL.Part3 &&
           a.URL.Part4 == b.URL.Part4 && a.URL.Part5 == b.URL.Part5;
}

bool SameDocument(const TSlot& a, const TSlot& b) {
    const URLRecord &x = a.URL, &y = b.URL;
    return x.Service == y.Service && x.Host == y.Host && x.IP == y.IP && x.Port == y.Port &&
           x.WholePath() == y.WholePath() && x.File == y.File && x.Query == y.Query;
}

bool SameServer(const TSlot& a, const TSlot& b) {
    const URLRecord &x = a.URL, &y = b.URL;
    return plat::LowerCase(x.Service) == plat::LowerCase(y.Service) &&
           plat::LowerCase(x.Host) == plat::LowerCase(y.Host) && x.Port == y.Port && x.IP == y.IP;
}

bool SameSiteRow(const TSlot& a, const TSlot& b) {
    return a.Site.RecNumber == b.Site.RecNumber;
}

// Whether the document of a URL with a name part is skipped; the URL then takes the
// document's skip result. It is what the URL is answered with when the document is taken
// first, and the document is not asked for through its anchors.
bool DocumentSkipped(const TobURLParse& parser, URLRecord& u, const TCFGDataModule& rd) {
    if (u.Name.empty()) return false;
    URLRecord doc = u;
    doc.Name.clear();
    SetURLParts(doc, doc.DocumentURL());
    if (!parser.CheckSkipURL(doc, rd)) return false;
    u.ResultCode = doc.ResultCode;
    u.ResultMsg = doc.ResultMsg;
    u.ResultType = doc.ResultType;
    return true;
}

} // namespace

void MakeHeaderSets(const TCFGDataModule& rd, std::string& headerSet1, std::string& headerSet2) {
    switch (rd.RequestFormat) {
    case RequestFormatKind::OwnAgent:
        headerSet1 = "Accept: */*\r\n";
        headerSet2 = "User-Agent: OrbisTarnel/3.0 alpha 15";
        if (!rd.Anonymous) headerSet2 += " (" + rd.EmailHeader + ")";
        headerSet2 += "\r\n\r\n";
        break;
    case RequestFormatKind::IE:
        headerSet1 = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
                     "application/x-shockwave-flash, */*\r\nAccept-Language: en-us\r\n";
        headerSet2 = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n\r\n";
        break;
    case RequestFormatKind::Netscape:
        headerSet1 = "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.7.2) Gecko/20040804 "
                     "Netscape/7.2 (ax)\r\n";
        headerSet2 =
            "Accept: text/xml,application/xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,"
            "image/png,*/*;q=0.5\r\nAccept-Language: en-us,en;q=0.5\r\n"
            "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n\r\n";
        break;
    }
}

bool CheckHomeSite(const URLRecord& u, const TCFGDataModule& rd) {
    if (u.Service != "http://") return false;
    const std::string path = u.WholePath();
    for (const HomeSiteEntry& e : rd.HomeSites) {
        if (u.Host != e.Host || u.IP != e.IP || !PortsEqual(u.Port, e.Port)) continue;
        if (rd.TestType == TestTypeKind::StartPages) {
            // Every starting page of the host counts, not only the first.
            if (path == e.Path && u.File == e.File && u.Name == e.Name && u.Query == e.Query) return true;
            continue;
        }
        const std::string whole = path + u.File + u.Name + u.Query;
        if (whole.compare(0, e.Path.size(), e.Path) == 0) return true;
    }
    return false;
}

TMasterThread::TMasterThread() = default;

TMasterThread::~TMasterThread() {
    Shutdown();
}

void TMasterThread::Setup(TCFGDataModule& runData, IRunDisplay& display, ITestStore& store,
                          const TRunTiming& timing) {
    runData_ = &runData;
    display_ = &display;
    db_ = &store;
    timing_ = timing;
    MakeHeaderSets(runData, headerSet1_, headerSet2_);
    const int32_t n = std::clamp(runData.MaxConnections, kMinConnections, kMaxConnections);
    redirectsInFlight_.Resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        auto slot = std::make_unique<TSlot>();
        slot->Index = i;
        auto worker = std::make_unique<TTestThread>();
        worker->Setup(
            slot.get(), headerSet1_, db_, runData_, headerSet2_, display_, timing_, [this] { Wake(); },
            &redirectsInFlight_);
        slots_.push_back(std::move(slot));
        workers_.push_back(std::move(worker));
    }
    if (runData.UseProxy && urlParser_.CheckHostName(runData.ProxyHost) == hnIP) {
        runData.ProxyIP = runData.ProxyHost;
        runData.ProxyHost.clear();
    }
    runData.ClearProxyFailure();
    auto databaseMutex = std::make_shared<plat::Mutex>();
    display.SetMutexes(std::make_shared<plat::Mutex>(), databaseMutex);
    store.SetRunMutex(std::move(databaseMutex));
    storeHasRunMutex_ = true;
    running_ = false;
    active_ = false;
    activeTests_ = 0;
}

void TMasterThread::SetRunning(bool flag) {
    if (flag) {
        running_ = true;
        active_ = true;
        {
            RunLock lock(display_, RunLock::Database);
            if (!db_->UpdateState("Running")) failed_ = true;
        }
        RunLock lock(display_, RunLock::Display);
        display_->SetStatusPanel(1, "Running");
    } else {
        running_ = false;
        RunLock lock(display_, RunLock::Display);
        display_->SetStatusPanel(1, "Stopping .. please wait");
    }
    Wake();
}

void TMasterThread::Shutdown() {
    if (Started()) {
        Terminate();
        Wake();
        WaitFor();
    }
    if (!workersEnded_) EndWorkers();
    // The run is over: its store is called without the run's mutex from here on. Only the
    // first Shutdown touches the store: the scheduler may outlive it once it has ended.
    if (storeHasRunMutex_) db_->SetRunMutex(nullptr);
    storeHasRunMutex_ = false;
}

void TMasterThread::Wake() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    ++wakeCount_;
    wakeCv_.notify_all();
}

void TMasterThread::WaitForChange(uint32_t ms) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeCv_.wait_for(lock, std::chrono::milliseconds(ms),
                     [this] { return wakeCount_ != seenWake_ || Terminated(); });
    seenWake_ = wakeCount_;
    idleVisits_ = 0;
}

void TMasterThread::Execute() {
    current_ = -1;
    if (!runData_->NoSpeedLimit) {
        runData_->SetRate(plat::StrToIntDef(plat::Trim(runData_->SpeedLimit), 0) / 60.0);
        runData_->SetBucket(1.0);
    }
    State state = sNextSlot;
    const int n = int(slots_.size());
    while (!Terminated()) {
        if (failed_ && state < sFailure) state = sFailure;
        switch (state) {
        case sNextSlot:
            current_ = (current_ + 1) % n;
            state = NextSlot(*slots_[current_]);
            break;
        case sReadURL:
            state = ReadURL(*slots_[current_]);
            break;
        case sRecord:
            state = Record(*slots_[current_]);
            break;
        case sDecide:
            state = Decide(*slots_[current_]);
            break;
        case sStartWorker:
            state = StartWorker(*slots_[current_]);
            break;
        case sCollect:
            state = Collect(*slots_[current_]);
            break;
        case sAfterRobots:
            state = AfterRobots(*slots_[current_]);
            break;
        case sAfterTest:
            state = AfterTest(*slots_[current_]);
            break;
        case sFailure:
        case sStopped:
        case sFinished:
            EndRun(state);
            state = sIdle;
            break;
        case sIdle:
            WaitForChange(timing_.IdleWaitMs);
            break;
        }
    }
    // Told to end in the middle of a run: no worker may outlive the scheduler.
    if (!workersEnded_) EndWorkers();
    active_ = false;
}

TMasterThread::State TMasterThread::NextSlot(TSlot& s) {
    if (s.InUse && s.Done.load(std::memory_order_acquire)) return sCollect;
    if (!WriteElapsed()) return sFailure;
    if (!running_) {
        if (activeTests_ == 0) return sStopped;
        for (auto& slot : slots_)
            slot->StopRequest = true;
        WaitForChange(timing_.IdleWaitMs);
        return sNextSlot;
    }
    if (s.InUse) return Idle(); // busy: when every slot is, wait for a worker rather than spin
    s.Clear();
    int32_t found = 0;
    {
        RunLock lock(display_, RunLock::Database);
        if (!db_->GetNextToTest(s.Site, found)) return sFailure;
    }
    if (found == 0) {
        if (activeTests_ == 0) return sFinished;
        WaitForChange(timing_.IdleWaitMs);
        return sNextSlot;
    }
    if (OtherSlot(s, SameSiteRow)) return Idle();
    bool tested = false;
    {
        RunLock lock(display_, RunLock::Database);
        if (!db_->SiteRecTestStatus(s.Site, tested)) return sFailure;
    }
    if (tested) {
        // A row read as tested that is still marked to test (a file changed by another tool)
        // would be handed out on every pass and the run would never end: it is marked tested
        // alone, and its references, counted as checked already, are no longer left.
        if (s.Site.Tested) {
            {
                RunLock lock(display_, RunLock::Database);
                if (!db_->SiteRecTested(s.Site)) return sFailure;
            }
            RunLock lock(display_, RunLock::Display);
            display_->UpdateLeftCounter(-s.Site.RefCount);
        }
        return sNextSlot;
    }
    s.InUse = true;
    return sReadURL;
}

TMasterThread::State TMasterThread::Idle() {
    // A visit that changed nothing. After two rounds of them nothing can change until a
    // worker finishes (or the run is told something): wait for that.
    if (++idleVisits_ >= 2 * int(slots_.size())) WaitForChange(timing_.IdleWaitMs);
    return sNextSlot;
}

TMasterThread::State TMasterThread::PutBack(TSlot& s) {
    FreeSlot(s);
    return Idle();
}

TMasterThread::State TMasterThread::ReadURL(TSlot& s) {
    RunLock lock(display_, RunLock::Database);
    if (!db_->GetURLRecord(s.Site.URLLink, s.Site.RefURLLink, s.URL)) return sFailure;
    return s.URL.ResultType == rtNotTested ? sDecide : sRecord;
}

TMasterThread::State TMasterThread::Record(TSlot& s) {
    const bool done = s.URL.ResultCode != kResultNotDone;
    if (done) {
        RunLock lock(display_, RunLock::Database);
        if (!db_->SiteRecTested(s.Site)) return sFailure;
    }
    if (done) {
        RunLock lock(display_, RunLock::Display);
        const int32_t type = s.URL.ResultType, count = s.Site.RefCount;
        display_->CountTested(type, count);
        // The row was still to test, whatever its URL's result (a starting URL too long to
        // check is a warning): its references are no longer left.
        display_->UpdateLeftCounter(-count);
    }
    ClearSlot(s);
    idleVisits_ = 0;
    --current_; // the same slot is filled next
    return sNextSlot;
}

TMasterThread::State TMasterThread::Decide(TSlot& s) {
    if (OtherSlot(s, SameURLText)) return PutBack(s);
    URLRecord& u = s.URL;
    ParsedURL p;
    const int32_t code = urlParser_.CheckScheme(u.WholeURL(), p);
    CopyParsedURL(p, u);
    if (OtherSlot(s, SameDocument)) return PutBack(s);
    u.HomeSite = CheckHomeSite(u, *runData_);
    if (urlParser_.CheckSkipURL(u, *runData_) || DocumentSkipped(urlParser_, u, *runData_)) {
        RunLock lock(display_, RunLock::Database);
        return db_->UpdateURLRecord(u) ? sRecord : sFailure;
    }
    if (code != 0) {
        u.ResultType = UrlErrorResultType(code);
        u.ResultCode = FormatResultCode(code);
        u.ResultMsg = p.Message;
        RunLock lock(display_, RunLock::Database);
        return db_->UpdateURLRecord(u) ? sRecord : sFailure;
    }
    if (!u.Name.empty()) {
        RunLock lock(display_, RunLock::Database);
        bool held = false;
        if (!db_->CheckReNameAnchors(u, held)) return sFailure;
        if (u.NameAnchors) {
            // The page has been read for its anchors and this one is not among them.
            if (u.ResultType == rtGood && !held) {
                u.ResultType = rtBroken;
                u.ResultCode = FormatResultCode(rcNameAnchorMissing);
                u.ResultMsg = ResultCodeText(rcNameAnchorMissing);
            }
            return db_->UpdateURLRecord(u) ? sRecord : sFailure;
        }
    }
    const bool viaProxy = runData_->UseProxy && runData_->CheckSkipProxy(u.Host, u.IP, u.Port);
    if (viaProxy && runData_->AnswerFromProxyFailure(u)) {
        // The proxy that would carry the request is down: no request, no host row.
        RunLock lock(display_, RunLock::Database);
        return db_->UpdateURLRecord(u) ? sRecord : sFailure;
    }
    {
        RunLock lock(display_, RunLock::Database);
        if (!db_->CheckHostRecord(u, runData_->IgnoreRobots)) return sFailure;
    }
    if (u.Method != kNoMethod || viaProxy) return sStartWorker;
    // The host's robots.txt is still being read, or its request method not yet known:
    // one request to it at a time.
    if (OtherSlot(s, SameServer)) return PutBack(s);
    return sStartWorker;
}

TMasterThread::State TMasterThread::StartWorker(TSlot& s) {
    if (!runData_->NoSpeedLimit && !runData_->TakeFromBucket()) {
        FreeSlot(s);
        WaitForChange(timing_.IdleWaitMs);
        return sNextSlot;
    }
    s.Done = false;
    s.StopRequest = false;
    s.InUse = true;
    ++activeTests_;
    {
        RunLock lock(display_, RunLock::Display);
        display_->UpdateActiveTests(1);
    }
    TTestThread& w = *workers_[size_t(s.Index)];
    w.Reset();
    w.Go();
    idleVisits_ = 0;
    return sNextSlot;
}

TMasterThread::State TMasterThread::Collect(TSlot& s) {
    s.InUse = false;
    --activeTests_;
    {
        RunLock lock(display_, RunLock::Display);
        display_->UpdateActiveTests(-1);
    }
    idleVisits_ = 0;
    if (s.URL.ResultCode == kResultNotDone) return sRecord;
    return s.URL.CheckedRobot ? sAfterTest : sAfterRobots;
}

TMasterThread::State TMasterThread::AfterRobots(TSlot& s) {
    if (s.URL.ResultCode == kResultAbort) return sFailure;
    if (s.URL.ResultCode == FormatResultCode(rcProxyFailed)) {
        // The proxy that was to carry the fetch is down: the host stays unread, and the
        // reference is answered with the proxy's failure when it is taken again.
        ClearSlot(s);
        return sNextSlot;
    }
    if (s.URL.Method.empty()) s.URL.Method = kNoMethod;
    s.URL.CheckedRobot = true;
    {
        RunLock lock(display_, RunLock::Database);
        if (!db_->CheckHostRecord(s.URL, false)) return sFailure;
    }
    ClearSlot(s);
    return sNextSlot;
}

TMasterThread::State TMasterThread::AfterTest(TSlot& s) {
    URLRecord& u = s.URL;
    if (u.ResultCode == kResultAbort) return sFailure;
    RunLock lock(display_, RunLock::Database);
    // The redirect the worker met is recorded below, in this turn of the lock.
    redirectsInFlight_.Clear(s.Index);
    if (u.MethodLearned) {
        if (!db_->CheckHostRecord(u, false)) return sFailure;
        u.MethodLearned = 0;
    }
    if (!u.Name.empty()) {
        // The document without its name anchor takes the result.
        const std::string name = u.Name;
        u.Name.clear();
        int32_t link = 0;
        bool added = false;
        if (!db_->AddURLCopy(u.DocumentURL(), u, link, added)) return sFailure;
        if (!u.NameAnchors) {
            // The page was not read for anchors (not HTML, or not answered with a page):
            // the URL with its anchor takes the page's result at once.
            u.Name = name;
            return db_->UpdateURLRecord(u) ? sRecord : sFailure;
        }
        ClearSlot(s);
        return sNextSlot;
    }
    return db_->UpdateURLRecord(u) ? sRecord : sFailure;
}

void TMasterThread::EndWorkers() {
    for (auto& slot : slots_)
        slot->StopRequest = true;
    for (auto& w : workers_)
        w->End();
    workersEnded_ = true;
}

void TMasterThread::EndRun(State how) {
    // Every worker is stopped and joined before the tables are closed, also after a failure.
    EndWorkers();
    // The results the store still holds back reach the file before the run counts as stopped
    // or finished: when they cannot be stored (a full disk) the run has failed, and its test is
    // left to be continued, never shown as finished with its last results missing.
    if (how != sFailure) {
        RunLock lock(display_, RunLock::Database);
        if (!db_->CommitPosts()) how = sFailure;
    }
    const char* state = how == sStopped ? "InProgress" : how == sFinished ? "Finished" : nullptr;
    if (state != nullptr) {
        {
            // The clock as the run ends: a run of a few seconds is never left at 0:0:0, nor a
            // longer one at the last multiple of five seconds.
            RunLock lock(display_, RunLock::Database);
            db_->UpdateTime(runData_->GetStoredElapsedTime());
            if (how == sStopped || !finishedByCaller_) db_->UpdateState(state);
            db_->SetStartStopTime("Stop");
        }
        RunLock lock(display_, RunLock::Display);
        display_->SetStatusPanel(1, how == sStopped ? "Stopped" : "Finished");
        if (how == sStopped) display_->StopRunTimer();
    }
    {
        RunLock lock(display_, RunLock::Database);
        db_->CloseAndFree();
    }
    endState_ = int32_t(how);
    // Finished before inactive: the window's tick never takes a finished run for one
    // that gave up.
    if (how == sFinished) display_->TestFinished = true;
    active_ = false;
}

void TMasterThread::FreeSlot(TSlot& s) {
    s.InUse = false;
}

void TMasterThread::ClearSlot(TSlot& s) {
    s.Clear();
    RunLock lock(display_, RunLock::Display);
    display_->ClearGridRow(s.Index);
}

bool TMasterThread::WriteElapsed() {
    const int32_t seconds = runData_->Seconds();
    if (seconds % 5 != 0) return true;
    const int64_t clock = (int64_t(runData_->Hours()) * 60 + runData_->Minutes()) * 60 + seconds;
    if (clock == lastElapsed_) return true;
    lastElapsed_ = clock;
    RunLock lock(display_, RunLock::Database);
    return db_->UpdateTime(runData_->GetStoredElapsedTime());
}

bool TMasterThread::OtherSlot(const TSlot& s, bool (*same)(const TSlot&, const TSlot&)) const {
    for (const auto& t : slots_)
        if (t.get() != &s && t->InUse && same(s, *t)) return true;
    return false;
}

} // namespace ot
