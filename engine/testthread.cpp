#include "engine/testthread.h"

#include <exception>
#include <string_view>

#include "engine/cfgdata.h"
#include "engine/globals.h"
#include "engine/pagetext.h"
#include "engine/msgs.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "engine/runlock.h"
#include "engine/teststore.h"
#include "platform/kernel/strings.h"
#include "platform/messages/messages.h"

namespace ot {

namespace {

const char* const kCRLF = "\r\n";

// A response up to this size (as written) is parsed from memory; a larger one goes through
// the slot's temp file.
constexpr size_t kResponseMemoryLimit = 256 * 1024;

// Content-Length as DocSize: 0 when empty, not a number or beyond 32 bits.
int32_t DocSizeOf(const std::string& contentLength) {
    int64_t n = 0;
    if (contentLength.empty() || !plat::TryStrToInt64(contentLength, n) || n < 0 || n > INT32_MAX) return 0;
    return int32_t(n);
}

bool IsRedirect(int n) {
    return n == 301 || n == 302 || n == 303 || n == 307 || n == 308;
}

// A URL without the user ID and password its server part may carry ("http://id:pw@h/" gives
// "http://h/"): they are for that server alone, never for the servers its page links to.
std::string WithoutUserInfo(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    // A password may hold "@": the host follows the last one.
    const size_t at = url.rfind('@', end == std::string::npos ? end : end - 1);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

} // namespace

void TSlot::Clear() {
    Site = SiteRecord();
    URL = URLRecord();
    Done.store(false);
    InUse.store(false);
    StopRequest.store(false);
}

TTestThread::TTestThread() = default;

TTestThread::~TTestThread() {
    End();
}

void TTestThread::Setup(TSlot* slot, const std::string& headerSet1, ITestStore* db, TCFGDataModule* runData,
                        const std::string& headerSet2, IRunDisplay* display, const TRunTiming& timing,
                        std::function<void()> onDone, TRedirectsInFlight* inFlight) {
    slot_ = slot;
    inFlight_ = inFlight;
    headerSet1_ = headerSet1;
    headerSet2_ = headerSet2;
    db_ = db;
    runData_ = runData;
    display_ = display;
    timing_ = timing;
    onDone_ = std::move(onDone);
    http_ = std::make_unique<THTTPModule>(display);
    http_->Timing = timing.HTTP;
    http_->MemoryLimit = kResponseMemoryLimit;
    parser_ = std::make_unique<TobParser>();
    parser_->SetLinks(runData, db, display);
    parser_->ReferenceStored = timing.ReferenceStored;
    tempFile_ = WorkTempFileName(slot->Index);
}

void TTestThread::Reset() {
    method_ = kHEAD;
    triesLeft_ = runData_ != nullptr && runData_->MaxTries > 1 ? runData_->MaxTries : 1;
}

void TTestThread::Go() {
    Resume();
    gate_.Open();
}

void TTestThread::End() {
    if (!Started() || Finished()) {
        if (Started()) WaitFor();
        return;
    }
    Terminate();
    gate_.Open();
    WaitFor();
}

void TTestThread::Execute() {
    for (;;) {
        gate_.Park();
        if (Terminated()) break;
        try {
            TestURL();
        } catch (const std::exception& e) {
            slot_->URL.ResultCode = kResultAbort;
            ShowModuleError(1, e.what(), "TestThread", "Execute");
        } catch (...) {
            slot_->URL.ResultCode = kResultAbort;
            ShowModuleError(1, "Unknown exception", "TestThread", "Execute");
        }
        parser_->CloseTempFile();
        slot_->Done.store(true, std::memory_order_release);
        if (onDone_) onDone_();
    }
    // The exchange's component belongs to this thread: it goes with it.
    http_.reset();
}

bool TTestThread::Stopping() const {
    return slot_->StopRequest.load() || Terminated();
}

void TTestThread::ShowProgress() {
    if (display_ == nullptr) return;
    RunLock lock(display_, RunLock::Display);
    display_->SetGridCell(slot_->Index, GridCell::Scheme, scheme_);
    display_->SetGridCell(slot_->Index, GridCell::URL, shownURL_);
    display_->SetGridTry(slot_->Index, triesCount_);
    display_->SetGridCell(slot_->Index, GridCell::Status, statusWord_);
    display_->SetGridBytes(slot_->Index, bytes_);
}

void TTestThread::ShowStatus() {
    if (display_ == nullptr) return;
    RunLock lock(display_, RunLock::Display);
    display_->SetGridTry(slot_->Index, triesCount_);
    display_->SetGridCell(slot_->Index, GridCell::Status, statusWord_);
    display_->SetGridBytes(slot_->Index, bytes_);
}

void TTestThread::Wait(uint32_t ms) {
    plat::ProcessMessages();
    const uint64_t end = plat::GetTickCount64() + ms;
    for (;;) {
        const uint64_t now = plat::GetTickCount64();
        if (now >= end || Stopping()) break;
        plat::MsgWaitForInput(uint32_t(end - now));
        plat::ProcessMessages();
    }
}

bool TTestThread::TakeRequestToken() {
    if (runData_->NoSpeedLimit) return true;
    while (!runData_->TakeFromBucket()) {
        if (Stopping()) return false;
        Wait(timing_.IdleWaitMs);
    }
    return true;
}

void TTestThread::TestURL() {
    URLRecord& u = slot_->URL;
    // Set up.
    if (u.Service != "http://") return;
    scheme_ = "http";
    const std::string host = u.Host.empty() ? u.IP : plat::Trim(u.Host);
    robotsFetch_ = !u.CheckedRobot;
    baseURL_ = "http://" + host + u.Port +
               (robotsFetch_ ? std::string("/robots.txt") : u.WholePath() + u.File + WireTarget(u.Query));
    triesCount_ = 0;
    bytes_ = 0;
    requestsSent_ = 0;
    method_ = kHEAD;
    u.MethodLearned = 0;
    statusWord_ = "Setup test";
    shownURL_.clear();
    ShowProgress();

    State state = sRequest;
    while (state != sFinished) {
        plat::ProcessMessages();
        if (Terminated() && state != sGivenUp) state = sGivenUp;
        switch (state) {
        case sRequest:
            state = BuildAndCheck();
            break;
        case sExchange:
            state = ExchangeAndEvaluate();
            break;
        case sGivenUp:
            u.ResultCode = kResultNotDone;
            statusWord_ = "Not done";
            bytes_ = 0;
            ShowStatus();
            state = sFinished;
            break;
        default:
            state = sFinished;
            break;
        }
    }
}

std::string TTestThread::BuildRequest() {
    URLRecord& u = slot_->URL;
    const TCFGDataModule& rd = *runData_;
    robotsFetch_ = !u.CheckedRobot;
    useProxy_ = rd.UseProxy && rd.CheckSkipProxy(u.Host, u.IP, u.Port);
    const std::string hostName = u.Host.empty() ? u.IP : u.Host;
    const std::string path = u.WholePath() + u.File;
    const std::string target = robotsFetch_ ? std::string("/robots.txt") : WireTarget(path + u.Query);
    std::string req;
    if (!useProxy_) {
        connectHost_ = u.Host;
        connectIP_ = u.IP;
        connectPort_ = u.Port;
        if (robotsFetch_)
            method_ = kGET;
        else if (u.Method == kGET)
            method_ = kGET;
        req = " " + target + " HTTP/1.0" + kCRLF;
    } else {
        connectHost_ = rd.ProxyHost;
        connectIP_ = rd.ProxyIP;
        connectPort_ = rd.ProxyPort;
        method_ = kGET;
        u.Method = kGET;
        req = " http://" + hostName + u.Port + target + " HTTP/1.0" + kCRLF;
    }
    req += headerSet1_;
    req += "Host: " + hostName;
    if (!u.Port.empty() && u.Port != ":" && u.Port != ":80") req += u.Port;
    req += kCRLF;
    if (useProxy_ && !rd.ProxyCredential.empty()) req += "Proxy-Authorization: Basic " + rd.ProxyCredential;
    // Credentials are chosen by the request's own path, so that those of a sub-folder are
    // sent for the pages under it.
    const std::string withCredential =
        rd.CheckIDPW(req, "http://", u.Host, u.IP, u.Port, robotsFetch_ ? std::string("/robots.txt") : path);
    // A URL that names its own user ID and password ("http://id:pw@h/x.htm") is asked with
    // them when no configured entry is for it, as a continued run asks it; they go to that
    // URL's own server alone, and not with its robots.txt request.
    if (withCredential == req && !robotsFetch_ && !u.UserID.empty())
        req += "Authorization: Basic " + MakeBasicCredential(u.UserID, u.PW);
    else
        req = withCredential;
    if (!plat::Trim(u.Referrer).empty()) req += "Referer: " + WireTarget(WithoutUserInfo(u.Referrer)) + kCRLF;
    req += useProxy_ ? "Proxy-Connection: close" : "Connection: close";
    req += kCRLF;
    req += headerSet2_;
    return req;
}

TTestThread::State TTestThread::BuildAndCheck() {
    URLRecord& u = slot_->URL;
    --triesLeft_;
    ++triesCount_;
    ShowStatus();
    request_ = BuildRequest();
    if (useProxy_ && runData_->AnswerFromProxyFailure(u)) return ProxyDown();
    if (u.Method.empty() || u.Method == "-" || u.Method == kHEAD || u.Method == kGET) return sExchange;
    // A failure stored for the host: every URL of it is broken without a request.
    const size_t comma = u.Method.find(',');
    statusWord_ = "Broken";
    u.ResultCode = PadResultCode(u.Method.substr(0, comma));
    u.ResultMsg = comma == std::string::npos ? std::string() : u.Method.substr(comma + 1);
    u.ResultType = rtBroken;
    ShowStatus();
    return sFinished;
}

TTestThread::State TTestThread::ExchangeAndEvaluate() {
    URLRecord& u = slot_->URL;
    shownURL_ = "(" + method_ + ") " + baseURL_;
    ShowProgress();
    if (Stopping()) return sGivenUp;
    // Every request counts against the speed limit: the scheduler took the token of the
    // first one when it started this worker; each further one (the GET after a HEAD, a
    // retry) waits for its own.
    if (requestsSent_++ > 0 && !TakeRequestToken()) return sGivenUp;

    THTTPRequest r;
    r.Host = connectHost_;
    r.IP = connectIP_;
    r.Port = connectPort_;
    r.Request = method_ + request_;
    r.TempFile = tempFile_;
    r.SlotIndex = slot_->Index;
    r.MaxWaitConnect = runData_->MaxWaitConnect;
    r.MaxWaitResponse = runData_->MaxWaitResponse;
    r.StopRequest = &slot_->StopRequest;
    bytes_ = http_->DoRequest(r, errorText_, errorCode_);
    if (Stopping()) return sGivenUp;

    if (bytes_ == 0) {
        // The proxy cannot be reached: it is recorded once this URL has had its tries (at
        // once when another worker has recorded it meanwhile), and the URL is answered
        // with it. Neither the URL nor its host is taken for down.
        if (useProxy_ && http_->ConnectFailed() && (triesLeft_ <= 0 || runData_->ProxyFailed())) {
            runData_->RecordProxyFailure(errorText_);
            runData_->AnswerFromProxyFailure(u);
            return ProxyDown();
        }
        if (triesLeft_ > 0) {
            for (int32_t wait = timing_.RetryWait; wait >= 1 && !Stopping(); --wait) {
                statusWord_ = "Wait to retry(" + std::to_string(wait) + ")";
                ShowStatus();
                Wait(timing_.RetryStepMs);
            }
            return sRequest;
        }
        statusWord_ = "Broken";
        ShowStatus();
        if (!robotsFetch_) {
            u.ResultCode = FormatResultCode(errorCode_);
            u.ResultMsg = ErrorResultMessage(errorCode_, errorText_);
            u.ResultType = rtBroken;
        } else {
            u.Method = std::to_string(errorCode_) + "," + ErrorResultMessage(errorCode_, errorText_);
        }
        return sFinished;
    }

    parser_->Prepare(tempFile_, method_, slot_->Index, u, http_->InMemory());
    ResponseHeader h;
    parser_->ParseResponseHeader(h);
    if (robotsFetch_) {
        // Only a 200 answer has rules; every other outcome leaves the host without any.
        if (h.StatusCode == "200" && !parser_->ParseRobotsTxt()) u.ResultCode = kResultAbort;
        parser_->CloseTempFile();
        statusWord_ = "OK";
        ShowStatus();
        return sFinished;
    }
    return Evaluate(h);
}

TTestThread::State TTestThread::ProxyDown() {
    statusWord_ = "Broken";
    bytes_ = 0;
    ShowStatus();
    return sFinished;
}

TTestThread::State TTestThread::RetryAsGet() {
    parser_->CloseTempFile();
    statusWord_ = "Retry GET";
    method_ = kGET;
    triesLeft_ = runData_->MaxTries > 1 ? runData_->MaxTries : 1;
    triesCount_ = 0;
    bytes_ = 0;
    ShowProgress();
    return sExchange;
}

TTestThread::State TTestThread::Broken(const std::string& code, const std::string& msg) {
    URLRecord& u = slot_->URL;
    parser_->CloseTempFile();
    statusWord_ = "Broken";
    bytes_ = 0;
    ShowStatus();
    if (u.HomeSite || !u.Name.empty()) u.NameAnchors = true;
    u.ResultCode = PadResultCode(code);
    u.ResultMsg = msg;
    u.ResultType = rtBroken;
    return sFinished;
}

void TRedirectsInFlight::Set(int slot, std::string from, std::string to) {
    if (slot < 0 || size_t(slot) >= entries_.size()) return;
    entries_[size_t(slot)] = {std::move(from), std::move(to)};
}

const std::string* TRedirectsInFlight::TargetOf(const std::string& url) const {
    for (const Entry& e : entries_)
        if (!e.From.empty() && e.From == url) return &e.To;
    return nullptr;
}

bool TTestThread::RedirectLoops(const URLRecord& u, std::string target, bool& failed) {
    static constexpr int kMaxChain = 32; // a longer chain is not followed further
    static constexpr std::string_view kNewLocation = "(New location: ";
    failed = false;
    const std::string self = u.WholeURL();
    RunLock lock(display_, RunLock::Database);
    const std::string first = target;
    const auto none = [&] {
        if (inFlight_) inFlight_->Set(slot_->Index, self, first);
        return false;
    };
    for (int step = 0; step < kMaxChain; ++step) {
        if (target == self) return true;
        // The target's redirect met by another worker and not recorded yet.
        if (const std::string* next = inFlight_ ? inFlight_->TargetOf(target) : nullptr) {
            target = *next;
            continue;
        }
        // The target's own redirect, as recorded when it was tested.
        int32_t link = 0;
        bool added = false;
        URLRecord next;
        if (!db_->UpdateRawURL(target, link, added) || !db_->GetURLRecord(0, link, next)) {
            failed = true;
            return false;
        }
        const std::string& msg = next.ResultMsg;
        const size_t at = msg.rfind(kNewLocation);
        if (next.ResultType != rtRedirected || at == std::string::npos || msg.back() != ')') return none();
        const size_t from = at + kNewLocation.size();
        target = parser_->ResolveURL(next, msg.substr(from, msg.size() - 1 - from));
    }
    return none();
}

TTestThread::State TTestThread::Evaluate(const ResponseHeader& h) {
    URLRecord& u = slot_->URL;
    int n = 0;
    if (!plat::TryStrToInt(h.StatusCode, n)) n = 0;
    const bool isHTML = plat::SameText(h.ContentType, "text/html");
    const bool readPage = u.HomeSite || !u.Name.empty();

    if ((n >= 200 && n <= 299) || n == 304) {
        if (n == 200 && method_ == kHEAD && (u.Method.empty() || u.Method == "-")) {
            u.Method = kHEAD;
            u.MethodLearned = 1;
        }
        if (n != 304 && method_ == kHEAD && readPage && isHTML) {
            // The page has to be read: ask for it whole.
            method_ = kGET;
            parser_->CloseTempFile();
            bytes_ = 0;
            ShowStatus();
            return sExchange;
        }
        u.DocType = h.ContentType;
        u.DocSize = DocSizeOf(h.ContentLength);
        u.LastModDate = h.LastModified;
        u.ResultCode = PadResultCode(h.StatusCode);
        u.ResultMsg = h.StatusText;
        u.ResultType = rtGood;
        if (isHTML && readPage) {
            u.NameAnchors = true;
            if (!parser_->ParseDocument(slot_->Site, u)) u.ResultCode = kResultAbort;
        }
        parser_->CloseTempFile();
        statusWord_ = "OK";
        ShowStatus();
        return sFinished;
    }

    if (IsRedirect(n)) {
        if (h.Location.empty()) return Broken(std::to_string(rcBadMoved), ResultCodeText(rcBadMoved));
        const std::string newLocation = parser_->ResolveURL(u, h.Location);
        // A loop is broken; its target is already in the chain and is not referenced again.
        bool failed = false;
        if (RedirectLoops(u, newLocation, failed)) {
            return Broken(std::to_string(rcRedirectLoop),
                          ResultCodeText(rcRedirectLoop) + ("(New location: " + h.Location + ")"));
        }
        parser_->CloseTempFile();
        statusWord_ = "Redirect";
        bytes_ = 0;
        ShowStatus();
        if (failed) {
            u.ResultCode = kResultAbort;
            return sFinished;
        }
        u.ResultCode = PadResultCode(h.StatusCode);
        u.ResultMsg = h.StatusText + "(New location: " + h.Location + ")";
        u.ResultType = rtRedirected;
        const std::string desc = ("Redirection of " + baseURL_).substr(0, 80);
        if (!parser_->AddReference(u.URLLink, slot_->Site.RefType, h.Location, desc, false, newLocation))
            u.ResultCode = kResultAbort;
        return sFinished;
    }

    if ((n >= 400 && n <= 599) || n == rcUnidentifiedResponse) {
        if (method_ == kHEAD) return RetryAsGet();
        return Broken(h.StatusCode, h.StatusText);
    }
    if (n == rcBadMoved || n == rcTempFileRead || (n >= 100 && n <= 399))
        return Broken(h.StatusCode, h.StatusText);
    if (n == rcHttp09) {
        parser_->CloseTempFile();
        statusWord_ = "OK";
        bytes_ = 0;
        ShowStatus();
        u.ResultCode = PadResultCode(h.StatusCode);
        u.ResultMsg = h.StatusText;
        u.ResultType = rtCantCheck;
        return sFinished;
    }
    // A status number outside 100 to 599: the URL keeps its result.
    parser_->CloseTempFile();
    statusWord_ = "OK";
    bytes_ = 0;
    ShowStatus();
    return sFinished;
}

} // namespace ot
