#pragma once
// Result types and result codes of a tested URL, a skipped reference or an HTML warning,
// with the texts the test database stores and the reports show.
#include <cstdint>
#include <string>

namespace ot {

// ResultType values of URLs and MiscErr rows.
enum ResultType : int32_t {
    rtReferrer = 0,  // the empty referrer row of the starting URLs
    rtNotTested = 1, // every new URLs row starts with it
    rtGood = 2,
    rtSkipped = 3,
    rtBroken = 4,
    rtCantCheck = 5,
    rtWarning = 6,
    rtRedirected = 7, // counted as good as well
};

// URL errors found when a URL is parsed.
enum UrlError : int32_t {
    ueEmpty = 1001,
    ueSchemeNotFound = 1002,
    ueSchemeMisformed = 1003,
    ueHttps = 1004,
    ueFtp = 1005,
    ueGopher = 1006,
    ueMail = 1007,
    ueNews = 1008,
    ueNntp = 1009,
    ueTelnet = 1010,
    ueWais = 1011,
    ueFile = 1012,
    ueProspero = 1013,
    ueJavascript = 1014,
    ueUnknownScheme = 1015,
    ueNoHost = 1016,
    uePortNotNumeric = 1017,
    ueBadHost = 1018,
    ueBadIP = 1019,
    ueBadUserInfo = 1020,
    ueHostCharacters = 1021,
    ueBadEmail = 1022,
};

// Connection, response and skip codes.
enum RunCode : int32_t {
    rcCannotConnect = 2001,
    rcNoResponse = 2002,
    rcUnidentifiedResponse = 2003,
    rcTempFileRead = 2004, // the message is followed by the reason
    rcHttp09 = 2005,
    rcSkippedByConfig = 2006,
    rcSkippedByRobots = 2007,
    rcNotHomeSite = 2008,
    rcBadMoved = 2009,
    rcResponseCutShort = 2010, // the connection ended before the document the headers announced
    rcRedirectLoop = 2011,     // a redirect leads back to a URL of its own chain of redirects
    rcProxyFailed = 2012,      // the proxy that would carry the request cannot be reached
    rcNameAnchorMissing = 3001,
    rcLongReference = 3014,
};

// Slot markers that travel between worker and scheduler and are never stored.
inline constexpr const char* kResultNotDone = "NOT DONE";
inline constexpr const char* kResultAbort = "ABORT";

// The ResultCode text: the decimal number with blanks put in front until it is at least
// five characters long (404 -> "  404"); a longer number is kept whole.
std::string FormatResultCode(int64_t code);
// The same padding for a code that is already text.
std::string PadResultCode(std::string code);

// The fixed message of a URL error (1001-1022) or of a connection, response or skip code
// (2001-2012, 3001, 3014); empty for any other number. 2004 is the text before the reason.
const char* ResultCodeText(int32_t code);

// The message stored beside the code of a connection error: its text without the "[code] "
// that the network components' texts begin with, since the code stands beside it
// ("[10061] Connection refused" under code 10061 gives "Connection refused"); any other
// text as it is.
std::string ErrorResultMessage(int32_t code, const std::string& text);

// The ResultType a URL error gives: 5 (can't check) for 1004-1014, else 4 (broken).
ResultType UrlErrorResultType(int32_t code);

} // namespace ot
