/*
 * Builds and decodes the Base64 texts used for credentials, splits tab-separated list entries, and
 * merges into the run data the exclusions and user IDs a stopped test recorded. A recorded entry
 * is skipped when its location (service, host, IP, port, path) is already present. Each added
 * entry gets its service and host lowered.
 */
#include "engine/cfgdata.h"

#include <set>
#include <tuple>

#include "engine/pagetext.h"
#include "net/netcode.h"
#include "platform/kernel/strings.h"

namespace ot {

// Encodes "user:pw" with the line encoder, strips any line ends it added, and appends exactly one
// CR LF; "a" and "b" give "YTpi" followed by CR LF.
std::string MakeBasicCredential(std::string_view userID, std::string_view pw) {
    std::string plain;
    plain.reserve(userID.size() + 1 + pw.size());
    plain.append(userID).append(":").append(pw);
    std::string line = net::Base64EncodeLine(plain);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line + "\r\n";
}

std::string EncodeBase64(std::string_view data) {
    net::TnetNetCode codec;
    codec.SetFormat(net::fmtBASE64);
    codec.SetDecodedData(data);
    codec.SetAction(net::netcodeEncodeToString);
    return codec.EncodedData();
}

std::string DecodeBase64(std::string_view text) {
    // Empty input returns at once, without building a codec.
    if (text.empty()) return std::string();
    net::TnetNetCode codec;
    codec.SetFormat(net::fmtBASE64);
    codec.SetEncodedData(text);
    codec.SetAction(net::netcodeDecodeToString);
    return codec.DecodedData();
}

// Splits url TAB userID TAB pw64. "u" gives only url; "u\tid" gives url "u", hasTab and userID
// "id" with no pw64. A third tab and anything after it stay inside pw64.
ListEntry SplitListEntry(const std::string& text) {
    ListEntry e;
    const size_t t1 = text.find('\t');
    e.url = text.substr(0, t1);
    if (t1 == std::string::npos) return e;
    e.hasTab = true;
    const size_t t2 = text.find('\t', t1 + 1);
    e.userID = text.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    if (t2 != std::string::npos) e.pw64 = text.substr(t2 + 1);
    return e;
}

void TCFGDataModule::MakeProxyCredential() {
    // No user ID means no proxy credential, even when ProxyPW is set.
    ProxyCredential = ProxyID.empty() ? std::string() : MakeBasicCredential(ProxyID, ProxyPW);
}

namespace {

template <typename Entry> bool SameLocation(const Entry& a, const Entry& b) {
    return a.Service == b.Service && a.Host == b.Host && a.IP == b.IP && a.Port == b.Port && a.Path == b.Path;
}

} // namespace

void AddRecordedExclusions(TCFGDataModule& runData, const std::vector<Exclusion>& recorded) {
    // The locations in the list so far, looked up rather than searched for each entry.
    using Location = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    const auto where = [](const Exclusion& x) { return Location{x.Service, x.Host, x.IP, x.Port, x.Path}; };
    std::set<Location> known;
    for (const Exclusion& x : *runData.Exclusions())
        known.insert(where(x));
    std::vector<Exclusion> added;
    for (Exclusion e : recorded) {
        // A robots.txt rule recorded as the file wrote it (by an earlier version) is met with
        // request targets: it is held encoded as one. An encoded rule stays as it is.
        if (e.FromRobot && !e.WildCards) e.Path = RobotsTarget(e.Path);
        // Each added entry also goes into the set, so duplicates within recorded are dropped too,
        // not only those already in the run data.
        if (known.count(where(e)) != 0) continue;
        e.Service = plat::LowerCase(e.Service);
        e.Host = plat::LowerCase(e.Host);
        known.insert(where(e));
        added.push_back(std::move(e));
    }
    runData.AddExclusions(added);
}

void AddRecordedCredential(TCFGDataModule& runData, CredentialEntry c) {
    // The comparison comes before the lowering, so it uses the recorded case of Service and Host.
    for (const CredentialEntry& x : runData.Credentials)
        if (SameLocation(x, c)) return;
    c.Service = plat::LowerCase(c.Service);
    c.Host = plat::LowerCase(c.Host);
    c.Base64 = MakeBasicCredential(c.UserID, c.PW);
    runData.Credentials.push_back(std::move(c));
}

} // namespace ot
