/*
 * Turns numeric result codes into text: a code padded to five characters, the fixed message of a
 * known code, and a stored message without its bracketed code. It also sorts URL error codes into
 * the can't-check and broken result types. The functions share no state and can be called in any
 * order.
 */
#include "engine/resultcodes.h"

namespace ot {

std::string FormatResultCode(int64_t code) {
    return PadResultCode(std::to_string(code));
}

// Right-aligns a code in five characters with leading blanks: "42" becomes "   42", and
// FormatResultCode(-7) gives "   -7"; a code of five or more characters is returned unchanged.
std::string PadResultCode(std::string code) {
    if (code.size() < 5) code.insert(0, 5 - code.size(), ' ');
    return code;
}

// Gives the fixed message of each code listed here; any other code, such as 3002, gives an empty
// string.
const char* ResultCodeText(int32_t code) {
    switch (code) {
    case 1001:
        return "The URL is empty";
    case 1002:
        return "Scheme (such as http://) not found in URL";
    case 1003:
        return "Scheme (such as http://) misformed in URL (possibly missing \"/\")";
    case 1004:
        return "Cannot check \"https:\" - not supported";
    case 1005:
        return "Cannot check \"ftp:\" - not supported";
    case 1006:
        return "Cannot check \"gopher:\" - not supported";
    case 1007:
        return "Cannot check \"mail:\" - not supported";
    case 1008:
        return "Cannot check \"news:\" - not supported";
    case 1009:
        return "Cannot check \"nntp:\" - not supported";
    case 1010:
        return "Cannot check \"telnet:\" (or \"tn3270:\")- not supported";
    case 1011:
        return "Cannot check \"wais:\" - not supported";
    case 1012:
        return "Cannot check \"file:\" - not supported";
    case 1013:
        return "Cannot check \"prospero:\" - not supported";
    case 1014:
        return "Cannot check \"javascript:\" - not supported";
    case 1015:
        return "Unidentifiable scheme found in the URL";
    case 1016:
        return "No host was found in the URL";
    case 1017:
        return "The port number in this URL is not numeric";
    case 1018:
        return "The host portion of this URL is bad";
    case 1019:
        return "The host IP address format in this URL is bad";
    case 1020:
        return "The ID/PW before the host name in this URL is bad";
    case 1021:
        return "The host name in this URL contains invalid characters";
    case 1022:
        return "The email address format is incorrect";
    case 2001:
        return "Cannot connect to host";
    case 2002:
        return "No response from host";
    case 2003:
        return "Cannot identify response from server or no data returned";
    case 2004:
        return "Error reading temp file for parsing: ";
    case 2005:
        return "Appears to be HTTP/0.9 response - test manually";
    case 2006:
        return "URL skipped as selected in test configuration";
    case 2007:
        return "URL excluded by \"robots.txt\" file for this site";
    case 2008:
        return "Not a \"home\" site URL";
    case 2009:
        return "Invalid \"301 or 302 Document Moved\" response from server";
    case 2010:
        return "Connection closed before the whole document was received";
    case 2011:
        return "Redirect loop - the new location leads back to a URL of its own redirects";
    case 2012:
        return "Cannot connect to proxy server";
    case 3001:
        return "Document found, but name anchor not found";
    // The 1275-character limit quoted here is the same number as TobParser::kTagLimit, the longest
    // tag the scan reads.
    case 3014:
        return "Reference URL is too long (more than 1275 characters) for checking.";
    default:
        return "";
    }
}

std::string ErrorResultMessage(int32_t code, const std::string& text) {
    const std::string prefix = "[" + std::to_string(code) + "] ";
    // Drops a leading "[code] " only when it holds this very code: for 2001, "[2001] Cannot
    // connect to host" gives "Cannot connect to host". A text shorter than the prefix, or one with
    // another code, comes back whole.
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

ResultType UrlErrorResultType(int32_t code) {
    // Codes from ueHttps to ueJavascript, both ends included, are rtCantCheck; every other code
    // counts as rtBroken.
    return code >= ueHttps && code <= ueJavascript ? rtCantCheck : rtBroken;
}

} // namespace ot
