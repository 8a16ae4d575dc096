// Page text and URL forms: the charset a page declares, its bytes decoded to UTF-8, and the
// encoded forms URLs, anchor names and robots.txt targets are kept and compared in. The
// decoded text must be UTF-8, the encoded forms printable ASCII, and encoding a form again
// must leave it as it is.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/pagetext.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "pagetext_fuzz: %s\n", what);
    for (unsigned char c : text)
        std::fprintf(stderr, "%02X ", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

bool WellFormedUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = uint8_t(s[i]);
        size_t n = 0;
        uint32_t cp = 0, least = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 1, cp = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2, cp = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3, cp = b & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto c = uint8_t(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

bool PrintableASCII(std::string_view s) {
    for (char c : s)
        if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7F) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (ot::PageCharset charset : {ot::PageCharset::UTF8, ot::PageCharset::Windows1252}) {
        for (ot::TextPlace place : {ot::TextPlace::Content, ot::TextPlace::Attribute})
            if (!WellFormedUTF8(ot::DecodePageText(text, charset, place)))
                fail("decoded text is not UTF-8", text);
        if (!WellFormedUTF8(ot::DecodePageBytes(text, charset))) fail("decoded bytes are not UTF-8", text);
    }
    const std::string meta = ot::MetaCharset(text);
    ot::PageCharset charset;
    if (!meta.empty() && !ot::CharsetFromLabel(meta, charset))
        fail("a meta charset the program does not decode", text);
    ot::PageCharsetOf(text.substr(0, 40), text);
    ot::ContentTypeCharset(text);

    const std::string percent = ot::PercentEncodeURL(text);
    if (!PrintableASCII(percent) || ot::PercentEncodeURL(percent) != percent) fail("PercentEncodeURL", text);
    const std::string browser = ot::BrowserEncodeURL(text);
    if (!PrintableASCII(browser) || ot::BrowserEncodeURL(browser) != browser) fail("BrowserEncodeURL", text);
    const std::string anchor = ot::AnchorKey(text);
    if (!PrintableASCII(anchor) || ot::AnchorKey(anchor) != anchor) fail("AnchorKey", text);
    const std::string robots = ot::RobotsTarget(std::string(text));
    if (!PrintableASCII(robots)) fail("RobotsTarget", text);
    // A "%" that starts no %XX stays, and may start one with what a decoded %XX left after
    // it ("%3%38" reads "%38"): rules and URLs are compared in the form read once, so only
    // texts without such a "%" must come out of a second reading unchanged.
    bool strayPercent = false;
    for (size_t i = text.find('%'); i != std::string_view::npos && !strayPercent; i = text.find('%', i + 1))
        strayPercent = i + 2 >= text.size() || !std::isxdigit(uint8_t(text[i + 1])) ||
                       !std::isxdigit(uint8_t(text[i + 2]));
    if (!strayPercent && ot::RobotsTarget(robots) != robots) fail("RobotsTarget read again", text);
    return 0;
}
