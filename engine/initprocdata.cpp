/*
 * Loads the run's configured lists into the data module and the store before a run: credentials
 * from the ID/password list and the start URLs, the start URLs as URL and Site rows, the skip list
 * as exclusions, then the counters, the state and the elapsed time. Credentials and exclusions
 * that were there before the load are kept after the configured ones unless a configured entry has
 * the same target. Each phase first shows its step in status panel 0 and lets the display process
 * messages. The first failing step ends the load, and InitProcData closes the store whatever the
 * outcome.
 */
#include <exception>

#include "engine/cfgdata.h"
#include "engine/msgs.h"
#include "engine/pagetext.h"
#include "engine/rundatastore.h"
#include "engine/rundisplay.h"
#include "engine/urlparse.h"

namespace ot {

namespace {

// The entry takes the target fields of the parsed URL, the user ID, the decoded password and the
// Basic credential built from those two.
CredentialEntry MakeCredential(const ParsedURL& p, const std::string& id, const std::string& pw) {
    return CredentialEntry{p.Service, p.Host, p.IP, p.Port, p.Path, id, pw, MakeBasicCredential(id, pw)};
}

// The user ID and password are not compared, so a credential kept from before the load is dropped
// when a configured one has the same target.
bool SameCredentialTarget(const CredentialEntry& a, const CredentialEntry& b) {
    return a.Service == b.Service && a.Host == b.Host && a.IP == b.IP && a.Port == b.Port && a.Path == b.Path;
}

// Only the target fields are compared; the WildCards flag and the last field are not.
bool SameExclusionTarget(const Exclusion& a, const Exclusion& b) {
    return a.Service == b.Service && a.Host == b.Host && a.IP == b.IP && a.Port == b.Port && a.Path == b.Path;
}

// The status steps of the count loading, in the order the counters are loaded.
const struct {
    RunCounter counter;
    const char* step;
} kCountSteps[] = {
    {RunCounter::Unique, "Get Unique URL count"},  {RunCounter::Left, "Get Left count"},
    {RunCounter::Checked, "Get Checked count"},    {RunCounter::Good, "Get Good count"},
    {RunCounter::Redirects, "Get Redirect count"}, {RunCounter::Skipped, "Get Skipped count"},
    {RunCounter::Broken, "Get Broken count"},      {RunCounter::Cant, "Get Can't Check count"},
    {RunCounter::Warnings, "Get Warnings count"},
};

class Loader {
public:
    Loader(TCFGDataModule& data, IRunDataStore& store, IRunDisplay* display)
        : data_(data), store_(store), display_(display) {}

    // Returns false at the first failure. A URL that cannot be parsed also shows a message box; a
    // failing store call returns without one.
    bool Run() {
        Step("Load initial processing data");
        // Entries added before this call (a continued run) are kept after the configured ones.
        const std::vector<CredentialEntry> addedCredentials = data_.Credentials;
        const auto addedExclusions = data_.Exclusions();
        data_.HomeSites.clear();
        data_.Credentials.clear();

        // An entry lacking either the user ID or the password fails the whole load.
        for (const std::string& text : data_.IDPWURLs) {
            const ListEntry e = SplitListEntry(text);
            // The entry's user ID and password are not for the message box.
            if (e.userID.empty() || e.pw64.empty()) return UrlFailed(e.url);
            ParsedURL p;
            // The password is held in Base64 in the list and is decoded before the credential is
            // built.
            if (parser_.CheckScheme(PercentEncodeURL(e.url), p) != 0) return UrlFailed(p.Message);
            data_.Credentials.push_back(MakeCredential(p, e.userID, DecodeBase64(e.pw64)));
        }

        int32_t referrerLink = 0;
        bool added = false;
        // The empty URL's link becomes the referrer of every start URL's Site row.
        if (!store_.UpdateRawURL("", referrerLink, added)) return false;
        for (const std::string& text : data_.StartURLs) {
            const ListEntry e = SplitListEntry(text);
            // URLs are kept and requested percent-encoded, as the pages' references are.
            const std::string url = PercentEncodeURL(e.url);
            ParsedURL p;
            if (parser_.CheckScheme(url, p) != 0) return UrlFailed(p.Message);
            data_.HomeSites.push_back(HomeSiteEntry{p.Host, p.IP, p.Port, p.Path, p.File, p.Name, p.Query});
            if (!e.userID.empty())
                data_.Credentials.push_back(MakeCredential(p, e.userID, DecodeBase64(e.pw64)));
            int32_t link = 0;
            if (!store_.UpdateRawURL(url, link, added)) return false;
            // A Site row is written only when the store reports the URL as newly added, so a start
            // URL listed twice, or already stored, gets no second row.
            if (added) {
                int32_t refCount = 0;
                bool tested = false, doTest = true;
                if (!store_.UpdateSiteTable(referrerLink, "Start URL", e.url, link, "Starting URL", false,
                                            refCount, tested, doTest))
                    return false;
            }
        }
        // Each earlier credential whose target matches none of the configured ones is appended;
        // otherwise the configured entry wins.
        for (const CredentialEntry& c : addedCredentials) {
            bool known = false;
            for (const CredentialEntry& k : data_.Credentials)
                known = known || SameCredentialTarget(c, k);
            if (!known) data_.Credentials.push_back(c);
        }

        Step("Get URLs to skip");
        std::vector<Exclusion> exclusions;
        for (const std::string& text : data_.SkipURLs) {
            Exclusion x;
            // An entry with wildcards is not parsed; it is kept as its percent-encoded text in
            // Path.
            if (HasWildcards(text)) {
                x.Path = PercentEncodeURL(text);
                x.WildCards = true;
            } else {
                ParsedURL p;
                const int32_t rc = parser_.CheckScheme(PercentEncodeURL(text), p);
                // Codes from ueSchemeNotFound through ueBadEmail do not end the load: the
                // exclusion is stored with whatever fields the parser filled.
                if (rc != 0 && (rc < ueSchemeNotFound || rc > ueBadEmail)) return UrlFailed(p.Message);
                // The exclusion's Path joins the URL's path, file and name.
                x = Exclusion{p.Service, p.Host, p.IP, p.Port, p.Path + p.File + p.Name, false, false};
            }
            if (!store_.InsertIntoExclude(x)) return false;
            exclusions.push_back(x);
        }
        // Earlier exclusions are added to the list only; they are not inserted into the store
        // again.
        for (const Exclusion& x : *addedExclusions) {
            bool known = false;
            for (const Exclusion& k : exclusions)
                known = known || SameExclusionTarget(x, k);
            if (!known) exclusions.push_back(x);
        }
        data_.SetExclusions(std::move(exclusions));

        data_.MakeProxyCredential();

        // What a run that ended without stopping left of the pages it was reading goes, so
        // that the counts and the run carried on count every reference once.
        if (!store_.DropUnfinishedPages()) return false;
        // The status word is shown before each read, so a failure leaves the failing step on
        // display.
        for (const auto& s : kCountSteps) {
            Step(s.step);
            int32_t count = 0;
            if (!store_.GetCount(s.counter, count)) return false;
            data_.SetCounter(s.counter, count);
        }

        Step("Get State");
        std::string state;
        if (!store_.GetState(state)) return false;
        if (display_) {
            // The stored state is shown with "InProgress" as "Test in progress", "Running" as
            // "Aborted test", and any other text unchanged.
            display_->SetStatusPanel(1, state == "InProgress" ? "Test in progress"
                                        : state == "Running"  ? "Aborted test"
                                                              : state);
            display_->SetStatusPanel(0, "");
        }

        int32_t h = 0, m = 0, s = 0;
        if (!store_.GetElapsedTime(h, m, s)) return false;
        data_.SetElapsed(h, m, s);
        return true;
    }

private:
    // Processing messages here lets the panel repaint during a long load.
    void Step(const char* text) {
        if (display_) {
            display_->SetStatusPanel(0, text);
            display_->ProcessMessages();
        }
    }

    bool UrlFailed(const std::string& message) {
        ShowErrorMsgText(2, message);
        return false;
    }

    TCFGDataModule& data_;
    IRunDataStore& store_;
    IRunDisplay* display_;
    TobURLParse parser_;
};

} // namespace

// An exception from the load is reported and leaves the result false. The store is closed and the
// hourglass cleared on every path.
bool TCFGDataModule::InitProcData(IRunDataStore& store, IRunDisplay* display) {
    if (display) display->SetHourglass(true);
    bool ok = false;
    try {
        ok = Loader(*this, store, display).Run();
    } catch (const std::exception& e) {
        // Anything the store or the decoder raises ends the load like a failed step.
        ShowModuleError(0, e.what(), "CFGDataModule", "InitProcData");
    }
    store.CloseAndFree();
    if (display) display->SetHourglass(false);
    return ok;
}

} // namespace ot
