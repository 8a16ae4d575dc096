#pragma once
// The run data: the loaded test configuration, the tables derived from it, the run
// counters, the run clock and the speed-limit bucket, shared by the main window, the
// scheduler and its workers.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"

namespace ot {

class IRunDataStore;
class IRunDisplay;

enum class TestTypeKind { Normal, Home, StartPages };
enum class RequestFormatKind { OwnAgent, IE, Netscape };
enum class SortByKind { Page, Reference, Result };
enum class GroupsKind { Separate, Together };

// One entry per starting URL.
struct HomeSiteEntry {
    std::string Host, IP, Port, Path, File, Name, Query;
};

// One entry per URL that needs a user ID and password.
struct CredentialEntry {
    std::string Service, Host, IP, Port, Path;
    std::string UserID, PW;
    std::string Base64; // Base64 of UserID ":" PW on one line, followed by CR LF
};

// The run counters in the order the main window shows them.
enum class RunCounter : int {
    Left,
    Checked,
    Unique,
    Skipped,
    Good,
    Redirects,
    Broken,
    Cant,
    Warnings,
    ActiveTests,
};
inline constexpr int kRunCounterCount = 10;

// The value of an Authorization or Proxy-Authorization header for a user ID and password:
// the Base64 of ID ":" password on one line, followed by one CR LF.
std::string MakeBasicCredential(std::string_view userID, std::string_view pw);
// Base64 as the encoding component writes it (every line, the last included, ends with
// CR LF), and back (line ends and bytes after the encoded text are ignored).
std::string EncodeBase64(std::string_view data);
std::string DecodeBase64(std::string_view text);

// A stored list entry: URL, or URL TAB user ID TAB Base64 password; missing parts are empty.
struct ListEntry {
    std::string url, userID, pw64;
    bool hasTab = false;
};
ListEntry SplitListEntry(const std::string& text);

class TCFGDataModule {
public:
    TCFGDataModule() = default;
    TCFGDataModule(const TCFGDataModule&) = delete;
    TCFGDataModule& operator=(const TCFGDataModule&) = delete;

    // --- Configuration: set before a run starts, read-only while it runs.
    std::vector<std::string> StartURLs; // URL, or URL TAB user ID TAB Base64 password
    TestTypeKind TestType = TestTypeKind::Normal;
    std::vector<std::string> SkipURLs; // URLs or wildcard patterns
    std::vector<std::string> IDPWURLs; // URL TAB user ID TAB Base64 password
    int32_t MaxConnections = 4;
    int32_t MaxWaitConnect = 30;  // seconds
    int32_t MaxWaitResponse = 30; // seconds
    int32_t MaxTries = 3;
    bool SelectAbsolute = false;
    bool SelectRelative = false;
    bool SelectIgnoreEmpty = false;
    bool UseProxy = false;
    std::string ProxyHost, ProxyIP, ProxyPort, ProxyID, ProxyPW;
    std::string ProxyCredential;      // Proxy-Authorization value, see MakeBasicCredential
    std::vector<std::string> ProxyNo; // hosts, optionally with ":" port and wildcards
    RequestFormatKind RequestFormat = RequestFormatKind::OwnAgent;
    std::string EmailHeader;
    bool Anonymous = false;
    bool NoSpeedLimit = false;
    std::string SpeedLimit; // requests per minute
    bool IgnoreRobots = false;
    // Report options.
    std::string Title;
    bool HTMLReports = false;
    bool PrintedReports = false;
    std::string ReportsDir;
    bool MultipleReports = false;
    SortByKind SortBy = SortByKind::Page;
    GroupsKind Groups = GroupsKind::Separate;
    bool NoCant = false;
    bool NoSkippedConfig = false;
    bool NoSkippedRobots = false;
    bool NoBadHTML = false;

    // --- Tables derived from the configuration, built before a run.
    std::vector<HomeSiteEntry> HomeSites;
    std::vector<CredentialEntry> Credentials;

    // Exclusions grow during a run (robots.txt rules) while the scheduler reads them:
    // readers get an immutable snapshot, writers replace the list.
    std::shared_ptr<const std::vector<Exclusion>> Exclusions() const;
    void AddExclusion(const Exclusion& e);
    // Adds several at once: the list is copied once for all of them rather than once each.
    void AddExclusions(const std::vector<Exclusion>& more);
    void SetExclusions(std::vector<Exclusion> list);

    // Sets ProxyCredential from ProxyID and ProxyPW (empty when there is no ID).
    void MakeProxyCredential();

    // --- Run counters.
    int32_t Counter(RunCounter c) const { return counters_[int(c)].load(); }
    // Adds delta and returns the new value.
    int32_t AddToCounter(RunCounter c, int32_t delta) { return counters_[int(c)].fetch_add(delta) + delta; }
    void SetCounter(RunCounter c, int32_t value) { counters_[int(c)].store(value); }

    // --- Run clock.
    int32_t Hours() const;
    int32_t Minutes() const;
    int32_t Seconds() const;
    void SetElapsed(int32_t hours, int32_t minutes, int32_t seconds);
    // Adds seconds, carrying seconds into minutes and minutes into hours.
    void AddElapsedSeconds(int32_t seconds);
    // Hours ":" minutes ":" seconds, minutes and seconds as two digits ("1:05:09").
    std::string GetElapsedTime() const;
    // The clock as the Stats table keeps it: the three numbers without leading zeros
    // ("1:5:9").
    std::string GetStoredElapsedTime() const;

    // The nine URL counters, the active tests and the clock set to 0.
    void ClearRunCounters();

    // --- A proxy that could not be reached in this run. The first failure is recorded
    // (error text of the connection); from then on every URL the proxy would carry is
    // answered with a result naming the proxy as host:port (code 2012, can't check) and not
    // requested: "Cannot connect to proxy server localhost:8199 ([10061] Connection refused)".
    void RecordProxyFailure(const std::string& errorText);
    bool ProxyFailed() const;
    // Gives u that result; false (u unchanged) while no failure is recorded.
    bool AnswerFromProxyFailure(URLRecord& u) const;
    // Forgets the failure: each run tries the proxy again.
    void ClearProxyFailure();

    // --- Speed limit: requests per second, and the bucket of requests that may be sent.
    double Rate() const { return rate_.load(); }
    void SetRate(double r) { rate_.store(r); }
    double Bucket() const;
    void SetBucket(double value);
    void AddToBucket(double tokens); // no upper bound
    // Takes one request when at least one is available.
    bool TakeFromBucket();
    // How many takes found the bucket empty so far: a request or start held by the limit.
    uint64_t BucketRefusals() const { return bucketRefusals_.load(); }

    // Prepares a run from the configuration: home sites, credentials and exclusions, the
    // starting URLs' rows, the Exclude rows, the proxy credential, and the counters, state
    // and clock stored in the test tables. Entries added before the call (a continued run)
    // are kept when the configuration has no equal one. Shows its steps in status panel 0
    // when a display is given; false after a failure, which the user has been shown.
    bool InitProcData(IRunDataStore& store, IRunDisplay* display);

    // True when both hold the same test settings (request format, e-mail, speed limit and
    // report options are not compared).
    bool CompareConfig(const TCFGDataModule& other) const;
    // The request with an "Authorization: Basic" line added when a credential matches;
    // path is the request's own path. Of the matching credentials the one with the
    // longest path wins (the first of equal length).
    std::string CheckIDPW(const std::string& request, std::string_view service, std::string_view host,
                          std::string_view ip, std::string_view port, std::string_view path) const;
    // True when a request to this host goes through the proxy.
    bool CheckSkipProxy(std::string_view host, std::string_view ip, std::string_view port) const;

private:
    std::array<std::atomic<int32_t>, kRunCounterCount> counters_{};
    mutable std::mutex clockMutex_;
    int32_t hours_ = 0, minutes_ = 0, seconds_ = 0;
    std::atomic<double> rate_{0.0};
    mutable std::mutex bucketMutex_;
    double bucket_ = 0.0;
    std::atomic<uint64_t> bucketRefusals_{0};
    mutable std::mutex proxyMutex_;
    std::string proxyFailure_; // the result text naming the proxy; empty while it works
    mutable std::mutex exclusionsMutex_;
    std::shared_ptr<const std::vector<Exclusion>> exclusions_ = std::make_shared<std::vector<Exclusion>>();
};

// What a stopped run recorded in its test tables, added back to the run data that continues
// it: an entry equal to one already there in Service, Host, IP, Port and Path is skipped;
// an added one gets Service and Host in lower case (and a credential its Basic value).
// The exclusions come all at once, in the order recorded.
void AddRecordedExclusions(TCFGDataModule& runData, const std::vector<Exclusion>& recorded);
void AddRecordedCredential(TCFGDataModule& runData, CredentialEntry c);

} // namespace ot
