/*
 * Turns URL text, hosts, page titles and elapsed times into their stored forms, and gives
 * ITestStore the operations it builds from its own pure ones. GetResultType reads through
 * GetURLRecord and AddURLCopy goes through UpdateRawURL then UpdateURLRecord, each after checking
 * the run mutex.
 */
#include "engine/teststore.h"

#include "db/base/checks.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/threads.h"

namespace ot {

// Parts are cleared first, so a 600-character text gives parts of 255, 255 and 90 characters and
// two empty ones.
bool SplitURL(const std::string& text, URLParts& parts) {
    for (std::string& p : parts)
        p.clear();
    std::string s = text;
    bool fitted = true;
    // A cut text is 1272 + 3 = 1275 characters, exactly what the five parts hold.
    if (s.size() > kMaxURLLength) {
        s = s.substr(0, kMaxURLLength - 3) + "...";
        fitted = false;
    }
    for (size_t i = 0; i < parts.size() && i * kURLPartLength < s.size(); ++i)
        parts[i] = s.substr(i * kURLPartLength, kURLPartLength);
    return fitted;
}

void SetURLParts(URLRecord& rec, const std::string& text) {
    URLParts parts;
    SplitURL(text, parts);
    rec.Part1 = parts[0];
    rec.Part2 = parts[1];
    rec.Part3 = parts[2];
    rec.Part4 = parts[3];
    rec.Part5 = parts[4];
}

std::string CutWithEllipsis(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    return std::string(plat::CutUTF8(text, max - 3)) + "...";
}

std::string FitToField(const std::string& text, size_t size) {
    return std::string(plat::CutUTF8(text, size));
}

std::string StoredHost(const std::string& host) {
    return host.empty() ? std::string(" ") : FitToField(plat::LowerCase(host), 255);
}

std::string MemoryHost(const std::string& stored) {
    return stored == " " ? std::string() : stored;
}

std::string StoredPageTitle(const std::string& title) {
    std::string t = plat::Trim(title);
    if (t.empty()) t = "***untitled***";
    return CutWithEllipsis(t, 255);
}

// For "1:02:03", c1 is 1 and c2 is 4, giving 1, 2 and 3. Text without a colon is all hours, with
// minutes and seconds 0.
void ParseElapsedTime(const std::string& t, int32_t& hours, int32_t& minutes, int32_t& seconds) {
    const size_t c1 = t.find(':');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : t.find(':', c1 + 1);
    hours = plat::StrToInt(t.substr(0, c1));
    minutes = c1 == std::string::npos ? 0 : plat::StrToInt(t.substr(c1 + 1, c2 - c1 - 1));
    seconds = c2 == std::string::npos ? 0 : plat::StrToInt(t.substr(c2 + 1));
}

// With no mutex handed over (outside a run), the check passes.
bool ITestStore::RunMutexHeld() const {
    return !runMutex_ || runMutex_->OwnedByCaller();
}

bool ITestStore::GetResultType(int32_t urlLink, int32_t& resultType) {
    ZDB_CHECK(RunMutexHeld());
    URLRecord rec;
    // The row's own link serves as referrer, as only ResultType is read.
    if (!GetURLRecord(urlLink, urlLink, rec)) return false;
    resultType = rec.ResultType;
    return true;
}

bool ITestStore::AddURLCopy(const std::string& url, const URLRecord& tmpl, int32_t& urlLink, bool& added) {
    ZDB_CHECK(RunMutexHeld());
    if (!UpdateRawURL(url, urlLink, added)) return false;
    // The copy keeps the template's result but takes the found or inserted row's link, so
    // UpdateURLRecord writes onto that row.
    URLRecord copy = tmpl;
    copy.URLLink = urlLink;
    return UpdateURLRecord(copy);
}

} // namespace ot
