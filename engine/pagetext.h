#pragma once
// The text of a crawled page as the program keeps it: decoded once, from the character
// set the page declares, into UTF-8 with its character references resolved. URLs are kept
// with every byte outside printable ASCII percent-encoded, and requested and linked to with
// the further bytes browsers encode.
#include <string>
#include <string_view>

namespace ot {

enum class PageCharset { Windows1252, UTF8 };

// The character set a label names ("UTF-8", "iso-8859-1", "windows-1252", "us-ascii"...;
// the Latin-1 and ASCII labels read as Windows-1252, as browsers read them). False for
// a label the program does not decode.
bool CharsetFromLabel(std::string_view label, PageCharset& charset);
// The charset parameter of a Content-Type value ("text/html; charset=UTF-8"); "" when none.
std::string ContentTypeCharset(std::string_view contentType);
// The charset that a meta tag in the start of a page declares (<meta charset="...">, or
// the charset parameter of a <meta http-equiv="Content-Type" content="...">): the first
// that the program decodes, tags in comments left out; "" when none.
std::string MetaCharset(std::string_view start);
// The character set of a page: UTF-8 when it starts with the UTF-8 byte order mark, else
// the Content-Type's, else its meta tag's, else Windows-1252 (a label the program does not
// decode counts as none).
PageCharset PageCharsetOf(std::string_view headerLabel, std::string_view start);

// Where a text stands in a page: in its content (titles, link texts) or in an attribute value.
enum class TextPlace { Content, Attribute };

// Page bytes as UTF-8, the character references ("&amp;", "&eacute;", "&#233;", "&#xE9;")
// resolved as browsers resolve them. A reference to no character (0, a surrogate, beyond
// U+10FFFF) becomes U+FFFD, and so does, in a UTF-8 page, a byte that is not UTF-8 with the
// start of a well-formed sequence that follows it (a character cut short is one U+FFFD, as
// browsers read it); &#128; to &#159; stand for the Windows-1252 characters. A numeric
// reference may lack its ";", and so may the named references of the Latin-1 characters
// and "&amp", "&lt", "&gt", "&quot" (and "&AMP", "&LT", "&GT", "&QUOT", "&COPY", "&REG"):
// "&amp &lt" reads "& <", except in an attribute value where a letter, a digit or "="
// follows ("?a=1&lt=2" stays). An unknown named reference stays as written.
std::string DecodePageText(std::string_view bytes, PageCharset charset, TextPlace place = TextPlace::Content);
// Page bytes as UTF-8, the character references left as written (markup quoted as the
// page holds it).
std::string DecodePageBytes(std::string_view bytes, PageCharset charset);

// A URL with each byte outside printable ASCII (controls, DEL, bytes of non-ASCII
// characters) written as "%" and two upper-case hex digits; blanks stay.
std::string PercentEncodeURL(std::string_view url);
// A URL as browsers send it and link to it: the bytes PercentEncodeURL encodes and, besides
// them, in the path a blank, '"', '<', '>', '`', '{' and '}'; in the query (from the first
// "?") a blank, '"', '<', '>' and "'"; in the fragment (from the first "#") a blank, '"',
// '<', '>' and '`'. A "%" is never encoded, so a %XX the URL holds stays as it is.
std::string BrowserEncodeURL(std::string_view url);
// A name part ("#..."), or an anchor's name, in the one form the anchors of a page are
// stored and looked up by: each %XX read as the byte it stands for (either case of hex
// digits), then every byte outside printable ASCII, a blank, '"', '<', '>', '`', '%' and a
// '#' after the first written as "%" and two upper-case hex digits. A link finds an anchor
// as browsers find it, by its name percent-decoded: "#a%20b" finds name="a b", and
// "#caf%c3%a9" finds id="caf\u00e9".
std::string AnchorKey(std::string_view name);
// A URL, or a request target (path and query), as it goes on the wire: without its
// fragment (from the first "#": a stored query may carry one), percent-encoded as browsers
// send it (BrowserEncodeURL: "%20", "%22", "%3C", "%0A", "%E9"; an existing %XX as it is).
std::string WireTarget(const std::string& text);
// A request target as robots.txt rules and the URLs they are met with are compared: the
// wire form (WireTarget) with each %XX of a letter, digit, "-", ".", "_" or "~" decoded and
// every other %XX in capitals, so that "/%7ejoe/" and "/~joe/" are the same path while
// "%2F" stays apart from "/".
std::string RobotsTarget(const std::string& text);

} // namespace ot
