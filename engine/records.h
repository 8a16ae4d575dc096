#pragma once
// Rows of the test tables as the scheduler's slots and the parsers carry them in memory.
#include <cstdint>
#include <string>

namespace ot {

// One Site row: a reference found on a page.
struct SiteRecord {
    int32_t RecNumber = 0;
    int32_t URLLink = 0; // the page
    std::string RefType;
    std::string RefURL;
    int32_t RefURLLink = 0; // the referenced URL
    std::string RefDesc;
    bool FromBase = false;
    int32_t RefCount = 0;
    bool Tested = false;
    bool DoTest = false;
};

// One URLs row, with the referrer's URL text and the state of the URL's host. An empty
// Host is "" in memory (the table stores it as one blank).
struct URLRecord {
    std::string Referrer; // whole URL of the page holding the reference
    int32_t URLLink = 0;
    std::string Part1, Part2, Part3, Part4, Part5; // the whole URL text, 255 characters each
    std::string Service, Host, IP, Port;
    std::string Path1, Path2, Path3, Path4, Path5;
    std::string File, Name, Query;
    std::string DocType;
    int32_t DocSize = 0;
    bool HomeSite = false;
    bool NameAnchors = false;
    std::string UserID, PW;
    std::string LastModDate;
    std::string ResultCode;
    int32_t ResultType = 0;
    std::string ResultMsg;
    std::string SaveDate, SaveCode;
    int32_t SaveType = 0;
    std::string SaveMsg;
    bool ReTested = false;
    // The host's row.
    std::string Method;
    uint8_t MethodLearned = 0; // used by the scheduler only
    bool CheckedRobot = false;

    std::string WholeURL() const { return Part1 + Part2 + Part3 + Part4 + Part5; }
    std::string WholePath() const { return Path1 + Path2 + Path3 + Path4 + Path5; }
    // The URL of the document, without the name part.
    std::string DocumentURL() const { return Service + Host + IP + Port + WholePath() + File + Query; }
};

// A URL or URL pattern that the run does not test: from the skip list, from a robots.txt
// file or from the Exclude table.
struct Exclusion {
    std::string Service, Host, IP, Port;
    std::string Path;       // a path prefix, or the whole URL pattern when WildCards is set
    bool WildCards = false; // Path holds a pattern with "*" or "?"
    bool FromRobot = false;

    bool operator==(const Exclusion&) const = default;
};

} // namespace ot
