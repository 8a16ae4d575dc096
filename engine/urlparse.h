#pragma once
// Splitting, classifying and validating URL texts, and the skip test of a URL.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "engine/resultcodes.h"

namespace ot {

class TCFGDataModule;

// The parts of a URL as the test tables store them.
struct ParsedURL {
    std::string Service; // lower case, with ":" and, for hierarchical schemes, "//"
    std::string UserID, PW;
    std::string Host;    // lower case; empty when the host is a dotted IP
    std::string IP;      // dotted IP; empty when the host is a name
    std::string Port;    // ":" + digits, or empty
    std::string Path;    // from the first "/" up to the file name; blanks as "%20"
    std::string File;    // last segment when it holds a "."; blanks as "%20"
    std::string Name;    // the anchor, "#" included
    std::string Query;   // from "?" on, "?" included
    std::string Message; // text of the result code
};

// Puts the parts of a parsed URL into a record (the path split into Path1..Path5).
void CopyParsedURL(const ParsedURL& p, URLRecord& rec);

// Scheme numbers of IdentifyScheme.
enum SchemeNumber : int32_t {
    snNotFound = 0,
    snMisformed = 1,
    snFtp = 2,
    snHttp = 3,
    snHttps = 4,
    snGopher = 5,
    snMailto = 6,
    snNews = 7,
    snNntp = 8,
    snTelnet = 9,
    snTn3270 = 10,
    snWais = 11,
    snFile = 12,
    snProspero = 13,
    snJavascript = 14,
    snUnknown = 99,
};

// Results of CheckHostName.
enum HostNameCheck : int32_t {
    hnName = 0,
    hnIP = 1,
    hnTooLong = 2,
    hnBadCharacter = 3,
    hnDigitsWithoutDot = 4, // all digits without a dot, or starting with "."
    hnNotFourGroups = 5,
    hnGroupTooBig = 6,
    hnBadWildcards = 7,
};

// One of the wildcard patterns of skip and no-proxy entries ("*" any run, "?" one
// character), matched greedily from the left without going back, exact case. A pattern
// that ends in a literal matches when that literal uses up the rest of the subject.
bool MatchWildcardPattern(std::string_view pattern, std::string_view subject);
inline bool HasWildcards(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

// Stateless: every member could be static; kept as an object so callers own one as the
// rest of the program does.
class TobURLParse {
public:
    // Parses a URL; 0 for a testable http:// URL, else a URL error code (1001-1022) with
    // its text in Message. With allowWildcards the text is a skip pattern: its host may
    // hold "*" and "?" and ends only at the first "/"; otherwise the host ends at the
    // first "/", "?" or "#" and a "*" in it is an invalid character.
    int32_t CheckScheme(std::string_view url, ParsedURL& out, bool allowWildcards = false) const;
    // The scheme number; scheme and rest are filled for every number but 0 and 1.
    int32_t IdentifyScheme(std::string_view url, std::string& scheme, std::string& rest) const;
    // 0 or 1001, 1016-1021; fills the parts of out after out.Service.
    int32_t ParseURL(std::string_view rest, ParsedURL& out, bool allowWildcards = false) const;
    // 0, 1018 or 1020 with the host part after the user information and the ID and password.
    int32_t SplitUserInfo(std::string_view hostPart, std::string& host, std::string& userID, std::string& pw,
                          std::string& message) const;
    // Splits at the first ":" into host and port digits (after the "]" of a bracketed address).
    void SplitHostPort(std::string_view text, std::string& host, std::string& port) const;
    int32_t CheckHostName(std::string_view name) const;
    bool CheckEmailAddress(std::string_view text) const;
    // True when the URL is skipped; then ResultCode, ResultMsg and ResultType 3 are set.
    bool CheckSkipURL(URLRecord& rec, const TCFGDataModule& runData) const;
    std::string FormatResultCode(int32_t code) const { return ot::FormatResultCode(code); }
};

} // namespace ot
