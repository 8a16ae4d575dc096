/*
 * Shared run data behind separate locks: the first proxy failure as a ready result text, a
 * copy-on-write exclusion list, the run clock, and a request bucket for the speed limit. The
 * counters need no lock because each is atomic. The read-only parts compare configurations, pick
 * the credential for a request and decide whether a host bypasses the proxy.
 */
#include "engine/cfgdata.h"

#include <algorithm>
#include <limits>

#include "engine/resultcodes.h"
#include "engine/urlparse.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

std::string_view PortOr80(std::string_view port) {
    // An empty port becomes ":80", so an empty port and ":80" compare equal.
    return port.empty() ? std::string_view(":80") : port;
}

// Port digits as a number; an empty port is 80, anything not a port number is -1.
int64_t PortNumber(std::string_view digits) {
    // ":8080" and "8080" both give 8080, and "" or ":" gives 80.
    if (!digits.empty() && digits[0] == ':') digits.remove_prefix(1);
    if (digits.empty()) return 80;
    int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        // Stops as soon as the value passes the port range: "70000" gives -1. Leading zeros pass,
        // so "080" gives 80.
        if (v > 65535) return -1;
    }
    return v;
}

std::string TwoDigits(int32_t v) {
    std::string s = std::to_string(v);
    // 5 gives "05", 12 gives "12", and -3 stays "-3".
    return v >= 0 && v < 10 ? "0" + s : s;
}

} // namespace

void TCFGDataModule::RecordProxyFailure(const std::string& errorText) {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    // Only the first failure is kept; later ones are ignored until ClearProxyFailure.
    if (!proxyFailure_.empty()) return;
    // The proxy as host:port ("localhost:8199"), its port as typed ("8199") or stored with
    // its colon (":8199"); none means port 80.
    std::string_view port = ProxyPort;
    if (!port.empty() && port.front() == ':') port.remove_prefix(1);
    // With ProxyHost "localhost", ProxyPort ":8199" and error "x", the text is the code's text,
    // then " localhost:8199 (x)". Without a host name, ProxyIP is used.
    proxyFailure_ = std::string(ResultCodeText(rcProxyFailed)) + " " +
                    (ProxyHost.empty() ? ProxyIP : ProxyHost) + ":" +
                    std::string(port.empty() ? "80" : port) + " (" + errorText + ")";
}

bool TCFGDataModule::ProxyFailed() const {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    return !proxyFailure_.empty();
}

bool TCFGDataModule::AnswerFromProxyFailure(URLRecord& u) const {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    if (proxyFailure_.empty()) return false;
    u.ResultType = rtCantCheck;
    u.ResultCode = FormatResultCode(rcProxyFailed);
    u.ResultMsg = proxyFailure_;
    return true;
}

void TCFGDataModule::ClearProxyFailure() {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    proxyFailure_.clear();
}

std::shared_ptr<const std::vector<Exclusion>> TCFGDataModule::Exclusions() const {
    std::lock_guard<std::mutex> lock(exclusionsMutex_);
    // Readers get the shared pointer, so a list they hold stays unchanged after writers replace
    // it.
    return exclusions_;
}

void TCFGDataModule::AddExclusion(const Exclusion& e) {
    AddExclusions({e});
}

void TCFGDataModule::AddExclusions(const std::vector<Exclusion>& more) {
    if (more.empty()) return;
    std::lock_guard<std::mutex> lock(exclusionsMutex_);
    // Builds a new list instead of editing the shared one, so no snapshot changes. The lock is
    // held through the copy, so two concurrent adds cannot drop each other's entries.
    auto list = std::make_shared<std::vector<Exclusion>>();
    list->reserve(exclusions_->size() + more.size());
    list->insert(list->end(), exclusions_->begin(), exclusions_->end());
    list->insert(list->end(), more.begin(), more.end());
    exclusions_ = std::move(list);
}

void TCFGDataModule::SetExclusions(std::vector<Exclusion> list) {
    // Built before taking the lock, so the lock covers only the pointer swap.
    auto p = std::make_shared<const std::vector<Exclusion>>(std::move(list));
    std::lock_guard<std::mutex> lock(exclusionsMutex_);
    exclusions_ = std::move(p);
}

int32_t TCFGDataModule::Hours() const {
    std::lock_guard<std::mutex> lock(clockMutex_);
    return hours_;
}

int32_t TCFGDataModule::Minutes() const {
    std::lock_guard<std::mutex> lock(clockMutex_);
    return minutes_;
}

int32_t TCFGDataModule::Seconds() const {
    std::lock_guard<std::mutex> lock(clockMutex_);
    return seconds_;
}

void TCFGDataModule::SetElapsed(int32_t hours, int32_t minutes, int32_t seconds) {
    std::lock_guard<std::mutex> lock(clockMutex_);
    hours_ = hours;
    minutes_ = minutes;
    seconds_ = seconds;
}

void TCFGDataModule::AddElapsedSeconds(int32_t seconds) {
    std::lock_guard<std::mutex> lock(clockMutex_);
    // A stored clock may hold any numbers: carry with division, not step by step, in wide
    // numbers; the hours stop at the largest that is kept.
    int64_t s = int64_t(seconds_) + seconds, m = minutes_, h = hours_;
    // Only positive overflow carries; a negative sum stays in the seconds.
    if (s >= 60) {
        m += s / 60;
        s %= 60;
    }
    if (m >= 60) {
        h += m / 60;
        m %= 60;
    }
    constexpr int64_t kLow = std::numeric_limits<int32_t>::min(), kHigh = std::numeric_limits<int32_t>::max();
    hours_ = int32_t(std::clamp(h, kLow, kHigh));
    minutes_ = int32_t(std::clamp(m, kLow, kHigh));
    seconds_ = int32_t(std::clamp(s, kLow, kHigh));
}

std::string TCFGDataModule::GetElapsedTime() const {
    std::lock_guard<std::mutex> lock(clockMutex_);
    return std::to_string(hours_) + ":" + TwoDigits(minutes_) + ":" + TwoDigits(seconds_);
}

std::string TCFGDataModule::GetStoredElapsedTime() const {
    std::lock_guard<std::mutex> lock(clockMutex_);
    return std::to_string(hours_) + ":" + std::to_string(minutes_) + ":" + std::to_string(seconds_);
}

void TCFGDataModule::ClearRunCounters() {
    // Each counter is zeroed on its own, not in one atomic step, and the clock is then reset under
    // its own lock.
    for (auto& c : counters_)
        c.store(0);
    SetElapsed(0, 0, 0);
}

double TCFGDataModule::Bucket() const {
    std::lock_guard<std::mutex> lock(bucketMutex_);
    return bucket_;
}

void TCFGDataModule::SetBucket(double value) {
    std::lock_guard<std::mutex> lock(bucketMutex_);
    bucket_ = value;
}

void TCFGDataModule::AddToBucket(double tokens) {
    std::lock_guard<std::mutex> lock(bucketMutex_);
    bucket_ += tokens;
}

bool TCFGDataModule::TakeFromBucket() {
    std::lock_guard<std::mutex> lock(bucketMutex_);
    // From a bucket of 1.5, one take leaves 0.5; the next take is refused and counted.
    if (bucket_ < 1.0) {
        ++bucketRefusals_;
        return false;
    }
    bucket_ -= 1.0;
    return true;
}

bool TCFGDataModule::CompareConfig(const TCFGDataModule& o) const {
    if (StartURLs != o.StartURLs || TestType != o.TestType || SkipURLs != o.SkipURLs ||
        IDPWURLs != o.IDPWURLs)
        return false;
    if (MaxConnections != o.MaxConnections || MaxWaitConnect != o.MaxWaitConnect ||
        MaxWaitResponse != o.MaxWaitResponse || MaxTries != o.MaxTries)
        return false;
    if (SelectAbsolute != o.SelectAbsolute || SelectRelative != o.SelectRelative ||
        SelectIgnoreEmpty != o.SelectIgnoreEmpty)
        return false;
    if (UseProxy != o.UseProxy) return false;
    // The proxy fields count only when the proxy is used; ProxyIP and ProxyCredential are never
    // compared.
    if (UseProxy && (ProxyHost != o.ProxyHost || ProxyPort != o.ProxyPort || ProxyID != o.ProxyID ||
                     ProxyPW != o.ProxyPW || ProxyNo != o.ProxyNo))
        return false;
    return IgnoreRobots == o.IgnoreRobots;
}

std::string TCFGDataModule::CheckIDPW(const std::string& request, std::string_view service,
                                      std::string_view host, std::string_view ip, std::string_view port,
                                      std::string_view path) const {
    const CredentialEntry* best = nullptr;
    for (const CredentialEntry& c : Credentials) {
        if (!plat::SameText(c.Service, service)) continue;
        // A URL names its server by host name or by IP, never both: an entry for one
        // server never matches a request to another (its password would go there).
        if (!plat::SameText(c.Host, host) || c.IP != ip) continue;
        if (PortOr80(c.Port) != PortOr80(port)) continue;
        // A prefix test: an entry path "/a" matches "/a/b" and also "/abc", and an empty path
        // matches every request.
        if (path.substr(0, c.Path.size()) != c.Path) continue;
        // Strictly longer wins, so the first of equal-length paths is kept.
        if (best == nullptr || c.Path.size() > best->Path.size()) best = &c;
    }
    if (best == nullptr) return request;
    return request + "Authorization: Basic " + best->Base64;
}

bool TCFGDataModule::CheckSkipProxy(std::string_view host, std::string_view ip, std::string_view port) const {
    // False means the request goes directly, not through the proxy.
    if (!UseProxy) return false;
    const std::string lowHost = plat::LowerCase(host);
    for (const std::string& entry : ProxyNo) {
        if (HasWildcards(entry)) {
            // A wildcard entry is matched against the lower-case host, or the IP when there is no
            // host, with the port appended as passed.
            const std::string subject = (lowHost.empty() ? std::string(ip) : lowHost) + std::string(port);
            if (MatchWildcardPattern(plat::LowerCase(entry), subject)) return false;
            continue;
        }
        const size_t colon = entry.find(':');
        const std::string_view entryHost = std::string_view(entry).substr(0, colon);
        const bool hostMatch =
            (!host.empty() && plat::SameText(entryHost, host)) || (!ip.empty() && entryHost == ip);
        if (!hostMatch) continue;
        // An entry without a port matches the host on any port.
        if (colon == std::string::npos) return false;
        const int64_t entryPort = PortNumber(std::string_view(entry).substr(colon + 1));
        // "host:80" matches a request port of "" or ":80"; an entry port that is not a number (-1)
        // never matches.
        if (entryPort >= 0 && entryPort == PortNumber(port)) return false;
    }
    // No entry matched, so the request goes through the proxy.
    return true;
}

} // namespace ot
