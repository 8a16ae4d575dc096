/*
 * Parses URL text into its parts, sorts it by scheme into a result code and decides whether a URL
 * is to be skipped. CheckScheme is the entry point: IdentifyScheme splits off the lower-cased
 * scheme, then ParseURL cuts the rest into user info, host or IP address, port and path, checking
 * the host with CheckHostName. For http and https it also splits off the query, the anchor and the
 * file. Each failure sets the ParsedURL's Message to the code's text and returns the code; only an
 * http URL that parses returns 0. CheckSkipURL applies the home-site rule and the run's
 * exclusions, matching wildcard entries with MatchWildcardPattern, and writes a skip result into
 * the URLRecord.
 */
#include "engine/urlparse.h"

#include <optional>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/pagetext.h"
#include "engine/teststore.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Ports are kept with their leading colon (see ParseURL), so an empty port and ":80" compare equal
// here.
std::string_view PortOr80(std::string_view port) {
    return port.empty() ? std::string_view(":80") : port;
}

// True for an empty text, which lets ParseURL accept a URL without a port.
bool AllDigits(std::string_view s) {
    for (char c : s)
        if (!IsDigit(c)) return false;
    return true;
}

// Value of a run of digits, capped so that a long run cannot overflow.
int64_t DigitsValue(std::string_view s) {
    // An empty run gives 0. Once the value passes 1000000 it stays at that cap, which is still
    // above every limit the callers test (65535 for a port, 255 for an address group). So
    // "99999999" still fails those tests.
    int64_t v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        if (v > 1000000) return 1000000;
    }
    return v;
}

// Only blanks are escaped; "/my page/" becomes "/my%20page/" and every other character is kept as
// it is.
std::string BlanksEscaped(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        if (c == ' ')
            r += "%20";
        else
            r += c;
    }
    return r;
}

// The text includes the colon because IdentifyScheme compares it with the lower-cased name up to
// and including the first colon.
struct SchemeName {
    const char* text;
    int32_t number;
};
const SchemeName kSchemes[] = {
    {"ftp:", snFtp},
    {"http:", snHttp},
    {"https:", snHttps},
    {"gopher:", snGopher},
    {"mailto:", snMailto},
    {"news:", snNews},
    {"nntp:", snNntp},
    {"telnet:", snTelnet},
    {"tn3270:", snTn3270},
    {"wais:", snWais},
    {"file:", snFile},
    {"prospero:", snProspero},
    {"javascript:", snJavascript},
};

// Returns the code so that callers can write "return Fail(out, code)" and leave the matching
// message behind in one step.
int32_t Fail(ParsedURL& out, int32_t code) {
    out.Message = ResultCodeText(code);
    return code;
}

// The pattern cut into tokens: each "*", each "?" and each run of other characters.
std::vector<std::string_view> PatternTokens(std::string_view pattern) {
    // For example, "a*b?c" gives "a", "*", "b", "?", "c"; consecutive wildcards each become a
    // token of their own.
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == '*' || pattern[i] == '?') {
            tokens.push_back(pattern.substr(i, 1));
            ++i;
        } else {
            size_t j = pattern.find_first_of("*?", i);
            if (j == std::string_view::npos) j = pattern.size();
            tokens.push_back(pattern.substr(i, j - i));
            i = j;
        }
    }
    return tokens;
}

// The URL with its scheme and server part (up to its path, query or name) in lower case,
// as the entries without wildcards compare them.
std::string ServerInLowerCase(std::string_view url) {
    const size_t scheme = url.find("://");
    size_t end = scheme == std::string_view::npos ? url.find(':') : url.find_first_of("/?#", scheme + 3);
    if (end == std::string_view::npos) end = scheme == std::string_view::npos ? 0 : url.size();
    return plat::LowerCase(url.substr(0, end)) + std::string(url.substr(end));
}

} // namespace

// Works through the tokens from left to right without backtracking. A "*" moves to the first place
// in the rest where the following literal occurs, and the match goes on from there. "?" takes
// exactly one character, and a literal must match at the current position.
bool MatchWildcardPattern(std::string_view pattern, std::string_view subject) {
    const std::vector<std::string_view> tokens = PatternTokens(pattern);
    std::string_view rest = subject;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const std::string_view tok = tokens[t];
        const bool last = t + 1 == tokens.size();
        if (tok == "?") {
            if (rest.empty()) return false;
            if (last) return rest.size() == 1;
            if (rest.size() == 1) return false;
            rest.remove_prefix(1);
        } else if (tok == "*") {
            // A trailing "*" accepts whatever is left, including nothing.
            if (last) return true;
            const std::string_view next = tokens[t + 1];
            // "**" and "*?" are refused where patterns are entered; here "*" then simply
            // leaves the rest to the wildcard that follows it.
            if (next == "*" || next == "?") continue;
            const size_t at = rest.find(next);
            if (at == std::string_view::npos) return false;
            rest.remove_prefix(at);
        } else {
            if (rest.substr(0, tok.size()) != tok) return false;
            rest.remove_prefix(tok.size());
            // A literal that ends the pattern must also end the subject, so "abc" does not match
            // "abcd".
            if (last) return rest.empty();
        }
    }
    // Reached only when there are no tokens, so an empty pattern matches nothing, not even an
    // empty subject.
    return false;
}

int32_t TobURLParse::IdentifyScheme(std::string_view url, std::string& scheme, std::string& rest) const {
    scheme.clear();
    rest.clear();
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return snNotFound;
    if (colon + 1 == url.size()) return snMisformed;
    const std::string name = plat::LowerCase(url.substr(0, colon + 1));
    std::string_view after = url.substr(colon + 1);
    int32_t number = snUnknown;
    for (const auto& s : kSchemes) {
        if (name == s.text) {
            number = s.number;
            break;
        }
    }
    // These schemes, and any unlisted one, take the text right after the colon; every listed
    // scheme except these must continue with "//".
    if (number == snMailto || number == snNews || number == snJavascript || number == snUnknown) {
        scheme = name;
        rest = after;
        return number;
    }
    if (after.size() < 3 || after.substr(0, 2) != "//") return snMisformed;
    scheme = name + "//";
    rest = after.substr(2);
    return number;
}

void CopyParsedURL(const ParsedURL& p, URLRecord& rec) {
    rec.Service = p.Service;
    rec.UserID = p.UserID;
    rec.PW = p.PW;
    rec.Host = p.Host;
    rec.IP = p.IP;
    rec.Port = p.Port;
    // The path goes into the record's five path fields through SplitURL; the file, anchor and
    // query are copied as parsed.
    URLParts parts;
    SplitURL(p.Path, parts);
    rec.Path1 = parts[0];
    rec.Path2 = parts[1];
    rec.Path3 = parts[2];
    rec.Path4 = parts[3];
    rec.Path5 = parts[4];
    rec.File = p.File;
    rec.Name = p.Name;
    rec.Query = p.Query;
}

// Clears out first, so a failed check leaves no parts from an earlier call.
int32_t TobURLParse::CheckScheme(std::string_view url, ParsedURL& out, bool allowWildcards) const {
    out = ParsedURL{};
    if (url.empty()) return ueEmpty; // no message for an empty text
    std::string scheme, rest;
    const int32_t number = IdentifyScheme(url, scheme, rest);
    switch (number) {
    case snNotFound:
    case snMisformed:
        // An unrecognised text is kept whole in Path so that it can still be shown.
        out.Path = url;
        return Fail(out, number == snNotFound ? ueSchemeNotFound : ueSchemeMisformed);
    case snFtp:
    case snHttp:
    case snHttps:
    case snGopher:
    case snNntp:
    case snTelnet:
    case snTn3270:
    case snWais:
    case snProspero: {
        out.Service = scheme;
        // A parse failure returns its own code. If the parse succeeds, every listed scheme but
        // http still returns its scheme's code, with the parts already filled in.
        const int32_t rc = ParseURL(rest, out, allowWildcards);
        if (rc != 0) return rc;
        switch (number) {
        case snHttp:
            out.Message.clear();
            return 0;
        case snFtp:
            return Fail(out, ueFtp);
        case snHttps:
            return Fail(out, ueHttps);
        case snGopher:
            return Fail(out, ueGopher);
        case snNntp:
            return Fail(out, ueNntp);
        case snTelnet:
        case snTn3270:
            return Fail(out, ueTelnet);
        case snWais:
            return Fail(out, ueWais);
        default:
            return Fail(out, ueProspero);
        }
    }
    default:
        break;
    }
    out.Service = scheme;
    out.Path = rest;
    switch (number) {
    case snMailto:
        // For mailto the address after the colon decides between two codes; ueMail is returned for
        // a valid address as well.
        return Fail(out, CheckEmailAddress(rest) ? ueMail : ueBadEmail);
    case snNews:
        return Fail(out, ueNews);
    case snFile:
        return Fail(out, ueFile);
    case snJavascript:
        return Fail(out, ueJavascript);
    default:
        return Fail(out, ueUnknownScheme);
    }
}

// With allowWildcards (patterns) the host ends only at "/", because "?" may be a wildcard inside a
// host pattern.
int32_t TobURLParse::ParseURL(std::string_view rest, ParsedURL& out, bool allowWildcards) const {
    if (rest.empty()) return Fail(out, ueEmpty);
    // The host part ends at the path; in a URL to test also at the query or the anchor.
    const size_t end = rest.find_first_of(allowWildcards ? "/" : "/?#");
    std::string_view hostPart;
    if (end == 0) {
        out.Path = rest;
        return Fail(out, ueNoHost);
    }
    if (end == std::string_view::npos) {
        hostPart = rest;
        out.Path = "/";
    } else {
        hostPart = rest.substr(0, end);
        out.Path = rest.substr(end);
        // A host part cut off at "?" or "#" leaves a path without a slash: "a.b?x=1" gives Path
        // "/?x=1".
        if (out.Path[0] != '/') out.Path.insert(0, "/");
    }

    std::string host;
    const int32_t userRc = SplitUserInfo(hostPart, host, out.UserID, out.PW, out.Message);
    if (userRc != 0) return userRc;

    std::string port;
    // The host is lower-cased before the port is split off; the port keeps only digits, so its
    // case does not matter.
    SplitHostPort(plat::LowerCase(host), host, port);
    // "a.b:99999" fails because 99999 > 65535; "a.b:" has an empty port and passes with no port
    // stored.
    if (!AllDigits(port) || DigitsValue(port) > 65535) return Fail(out, uePortNotNumeric);
    if (!port.empty()) out.Port = ":" + port;
    if (host.empty()) return Fail(out, ueNoHost);

    if (!allowWildcards && host.find('*') != std::string::npos) return Fail(out, ueHostCharacters);
    switch (CheckHostName(host)) {
    case hnName:
        out.Host = host;
        break;
    case hnIP:
        out.IP = host;
        break;
    case hnTooLong:
        return Fail(out, ueBadHost);
    case hnBadCharacter:
        return Fail(out, ueHostCharacters);
    default:
        return Fail(out, ueBadIP);
    }

    // The query is cut off before the anchor, so in "/a/b.html?x#y" Query is "?x#y". Then Path
    // "/a/b.html" has no "#" and splits into Path "/a/" and File "b.html".
    if (out.Service == "http://" || out.Service == "https://") {
        const size_t q = out.Path.find('?');
        if (q != std::string::npos) {
            out.Query = out.Path.substr(q);
            out.Path.erase(q);
        }
        const size_t n = out.Path.find('#');
        if (n != std::string::npos) {
            out.Name = out.Path.substr(n);
            out.Path.erase(n);
        }
        const size_t dot = out.Path.rfind('.');
        if (dot != std::string::npos) {
            const size_t slash = out.Path.rfind('/', dot);
            if (slash != std::string::npos) {
                out.File = out.Path.substr(slash + 1);
                out.Path.erase(slash + 1);
            }
        }
    }
    out.Path = BlanksEscaped(out.Path);
    out.File = BlanksEscaped(out.File);
    // When any of the file, anchor or query is longer than 255 characters, all of them are folded
    // back into Path.
    if (out.File.size() > 255 || out.Name.size() > 255 || out.Query.size() > 255) {
        out.Path += out.File + out.Name + out.Query;
        out.File.clear();
        out.Name.clear();
        out.Query.clear();
    }
    out.Message.clear();
    return 0;
}

int32_t TobURLParse::SplitUserInfo(std::string_view hostPart, std::string& host, std::string& userID,
                                   std::string& pw, std::string& message) const {
    host.clear();
    userID.clear();
    pw.clear();
    // A password may hold "@": the host follows the last one.
    const size_t at = hostPart.rfind('@');
    if (at == std::string_view::npos) {
        host = hostPart;
        return 0;
    }
    if (at == 0) {
        message = ResultCodeText(ueBadHost);
        return ueBadHost;
    }
    host = hostPart.substr(at + 1);
    const std::string_view info = hostPart.substr(0, at);
    const size_t colon = info.find(':');
    // User info needs a colon with text on both sides: "user@host" and ":pw@host" are both
    // refused.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == info.size()) {
        message = ResultCodeText(ueBadUserInfo);
        return ueBadUserInfo;
    }
    userID = info.substr(0, colon);
    pw = info.substr(colon + 1);
    return 0;
}

void TobURLParse::SplitHostPort(std::string_view text, std::string& host, std::string& port) const {
    // A bracketed (IPv6) address holds colons of its own: the port follows its "]".
    const size_t close = text.starts_with('[') ? text.find(']') : std::string_view::npos;
    const size_t colon = text.find(':', close == std::string_view::npos ? 0 : close);
    if (colon == std::string_view::npos) {
        host = text;
        port.clear();
    } else {
        port = text.substr(colon + 1);
        host = text.substr(0, colon);
    }
}

int32_t TobURLParse::CheckHostName(std::string_view name) const {
    // Wildcard names are accepted as names unless two wildcards stand next to each other; that
    // case is refused with hnBadWildcards.
    if (name.size() >= 256) return hnTooLong;
    if (HasWildcards(name)) {
        const bool bad = name.find("**") != std::string_view::npos ||
                         name.find("*?") != std::string_view::npos ||
                         name.find("?*") != std::string_view::npos;
        return bad ? hnBadWildcards : hnName;
    }
    bool digitsAndDots = true;
    for (char c : name) {
        if (!(c == '-' || c == '.' || IsDigit(c) || IsAsciiLetter(c))) return hnBadCharacter;
        if (!(c == '.' || IsDigit(c))) digitsAndDots = false;
    }
    // Any letter or "-" makes the name a host name. A name of only digits and dots must be a
    // dotted quad.
    if (!digitsAndDots) return hnName;
    if (name.empty() || name[0] == '.' || name.find('.') == std::string_view::npos) return hnDigitsWithoutDot;
    std::vector<std::string_view> groups;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        groups.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (groups.size() != 4) return hnNotFourGroups;
    for (auto g : groups)
        if (g.empty()) return hnNotFourGroups;
    for (auto g : groups)
        if (DigitsValue(g) > 255) return hnGroupTooBig;
    return hnIP;
}

bool TobURLParse::CheckEmailAddress(std::string_view text) const {
    // Only the part after the first "@" is checked, as a host name or an IP address. Any text
    // before it is accepted, so "a@b@c" fails on the "@" in "b@c".
    const size_t at = text.find('@');
    if (at == std::string_view::npos || at + 1 == text.size()) return false;
    const int32_t rc = CheckHostName(text.substr(at + 1));
    return rc == hnName || rc == hnIP;
}

// Returns false and leaves rec unchanged when nothing applies. Otherwise the first rule that
// applies sets the skip code, message and result type.
bool TobURLParse::CheckSkipURL(URLRecord& rec, const TCFGDataModule& runData) const {
    int32_t code = 0;
    if (runData.TestType == TestTypeKind::Home && !rec.HomeSite) {
        code = rcNotHomeSite;
    } else {
        const auto exclusions = runData.Exclusions();
        const std::string service = plat::LowerCase(rec.Service);
        const std::string host = plat::LowerCase(rec.Host);
        const std::string pathText = rec.WholePath() + rec.File + rec.Name + rec.Query;
        // A robots.txt rule is about what is requested: the URL's request target, made when
        // a rule of its server is met.
        std::optional<std::string> target;
        const std::string wholeURL = rec.WholeURL();
        // A pattern is met by the URL as written or with its server part in the case the
        // entries are kept in.
        const std::string lowerServer = ServerInLowerCase(wholeURL);
        // Entries are tried in order, and the first match decides whether the skip is counted as
        // configured or as from robots.txt.
        for (const Exclusion& e : *exclusions) {
            if (e.WildCards) {
                if (MatchWildcardPattern(e.Path, wholeURL) || MatchWildcardPattern(e.Path, lowerServer)) {
                    code = rcSkippedByConfig;
                    break;
                }
                continue;
            }
            if (service != e.Service) continue;
            // The same server: a URL whose server part was refused (neither host nor address)
            // is not one of a named or addressed server's.
            if (host != e.Host || rec.IP != e.IP) continue;
            // An empty port is port 80, as in the home-site rule: an entry for one port
            // does not skip the URLs of another.
            if (PortOr80(rec.Port) != PortOr80(e.Port)) continue;
            // The robots target is built at most once per URL, and only when a robots entry of the
            // same server is reached. It leaves out the anchor, which is never sent to a server.
            if (e.FromRobot && !target) target = RobotsTarget(rec.WholePath() + rec.File + rec.Query);
            // The entry's path is a prefix: "/private" matches both "/private/x.html" and
            // "/privateer".
            if ((e.FromRobot ? *target : pathText).compare(0, e.Path.size(), e.Path) != 0) continue;
            code = e.FromRobot ? rcSkippedByRobots : rcSkippedByConfig;
            break;
        }
    }
    if (code == 0) return false;
    rec.ResultCode = ot::FormatResultCode(code);
    rec.ResultMsg = ResultCodeText(code);
    rec.ResultType = rtSkipped;
    return true;
}

} // namespace ot
