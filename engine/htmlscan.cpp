// The HTML scan of a page: tags, comments, scripts, titles and select lists, the
// references they hold, name anchors, and the page's HTML warnings.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/msgs.h"
#include "engine/parser.h"
#include "engine/resultcodes.h"
#include "engine/runlock.h"
#include "engine/teststore.h"
#include "platform/kernel/scopeexit.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

// Tags the scan knows, by the prefix of their lower-case text.
enum TagKind {
    tkNone,
    tkDoctype,
    tkHtmlEnd,
    tkHeadEnd,
    tkBodyEnd,
    tkFramesetEnd,
    tkScriptEnd,
    tkSelectEnd,
    tkNoframesEnd,
    tkHtml,
    tkHead,
    tkA,
    tkArea,
    tkBase,
    tkBody,
    tkEmbed,
    tkFrame,
    tkFrameset,
    tkImg,
    tkIframe,
    tkLink,
    tkMap,
    tkMeta,
    tkNoframes,
    tkObject,
    tkScript,
    tkSelect,
    tkTitle,
};

const struct {
    std::string_view prefix;
    TagKind kind;
} kTagPrefixes[] = {
    {"<!doctype", tkDoctype},
    {"</html>", tkHtmlEnd},
    {"</head>", tkHeadEnd},
    {"</body>", tkBodyEnd},
    {"</frameset>", tkFramesetEnd},
    {"</script>", tkScriptEnd},
    {"</select>", tkSelectEnd},
    {"</noframes>", tkNoframesEnd},
    {"<html>", tkHtml},
    {"<html ", tkHtml},
    {"<head>", tkHead},
    {"<head ", tkHead},
    {"<a ", tkA},
    {"<area ", tkArea},
    {"<base ", tkBase},
    {"<body>", tkBody},
    {"<body ", tkBody},
    {"<embed ", tkEmbed},
    {"<frame>", tkFrame},
    {"<frame ", tkFrame},
    {"<frameset>", tkFrameset},
    {"<frameset ", tkFrameset},
    {"<img ", tkImg},
    {"<iframe>", tkIframe},
    {"<iframe ", tkIframe},
    {"<link ", tkLink},
    {"<map ", tkMap},
    {"<meta ", tkMeta},
    {"<noframes>", tkNoframes},
    {"<object ", tkObject},
    {"<script>", tkScript},
    {"<script ", tkScript},
    {"<select>", tkSelect},
    {"<select ", tkSelect},
    {"<title>", tkTitle},
    {"<title ", tkTitle},
};

TagKind ClassifyTag(std::string_view tag) {
    for (const auto& t : kTagPrefixes)
        if (plat::StartsText(t.prefix, tag)) return t.kind;
    return tkNone;
}

int StructTagOf(TagKind k) {
    switch (k) {
    case tkDoctype:
        return stDoctype;
    case tkHtml:
        return stHtml;
    case tkHtmlEnd:
        return stHtmlEnd;
    case tkHead:
        return stHead;
    case tkHeadEnd:
        return stHeadEnd;
    case tkBody:
        return stBody;
    case tkBodyEnd:
        return stBodyEnd;
    case tkFrameset:
        return stFrameset;
    case tkFramesetEnd:
        return stFramesetEnd;
    case tkNoframes:
        return stNoframes;
    case tkNoframesEnd:
        return stNoframesEnd;
    default:
        return -1;
    }
}

// The texts of a second occurrence, by structural tag (none for the frameset tags,
// which are counted).
const char* const kMoreThanOne[kStructTagCount] = {
    "Document has more than one <!doctype tag!",
    "Document has more than one <html> tag!",
    "Document has more than one </html> tag!",
    "Document has more than one <head> tag!",
    "Document has more than one </head> tag!",
    "Document has more than one <body> tag!",
    "Document has more than one </body> tag!",
    nullptr,
    nullptr,
    "Document has more than one <noframes> tag!",
    "Document has more than one </noframes> tag!",
};

// One attribute of a tag as written.
struct Attribute {
    std::string_view name;
    bool hasEquals = false;
    char quote = 0;      // the opening quote of the value, 0 for none
    bool closed = false; // the quote was closed
    std::string_view value;
};

bool IsBlank(char c) {
    return c == ' ';
}

bool IsLineBreak(char c) {
    return c == '\t' || c == '\r' || c == '\n';
}

bool IsWhite(char c) {
    return c == ' ' || IsLineBreak(c);
}

// Text of a tag with each run of line breaks and tabs as one blank, as the scan keeps a tag
// outside its quoted values.
std::string OnOneLine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (!IsLineBreak(s[i]))
            out += s[i];
        else if (i == 0 || !IsLineBreak(s[i - 1]))
            out += ' ';
    }
    return out;
}

// Whether the quote that ends a tag text opens a value: only its "=" (and blanks) stand
// before it. A quote inside an unquoted value ("title=it's") is a letter of the value.
bool QuoteOpensValue(std::string_view tag) {
    size_t i = tag.size() - 1;
    while (i > 0 && IsWhite(tag[i - 1]))
        --i;
    return i > 0 && tag[i - 1] == '=';
}

// Blanks an end tag may hold before its ">" ("</title >"); the buffer keeps more than
// this behind the read position.
constexpr uint64_t kMaxBlanksInEndTag = 8;

// The attributes of a tag text ("<name attr=value ...>", blanks collapsed).
void SplitAttributes(std::string_view tag, std::vector<Attribute>& out) {
    out.clear();
    size_t n = tag.size();
    if (n > 0 && tag[n - 1] == '>') --n;
    size_t i = 1;
    while (i < n && !IsBlank(tag[i]))
        ++i;
    for (;;) {
        while (i < n && (IsBlank(tag[i]) || tag[i] == '/'))
            ++i;
        if (i >= n) break;
        Attribute a;
        const size_t start = i;
        while (i < n && !IsBlank(tag[i]) && tag[i] != '=')
            ++i;
        a.name = tag.substr(start, i - start);
        size_t j = i;
        while (j < n && IsBlank(tag[j]))
            ++j;
        if (j < n && tag[j] == '=') {
            a.hasEquals = true;
            i = j + 1;
            while (i < n && IsBlank(tag[i]))
                ++i;
            if (i < n && (tag[i] == '"' || tag[i] == '\'')) {
                a.quote = tag[i];
                const size_t close = tag.find(a.quote, i + 1);
                if (close != std::string_view::npos && close < n) {
                    a.closed = true;
                    a.value = tag.substr(i + 1, close - i - 1);
                    i = close + 1;
                } else {
                    a.value = tag.substr(i + 1, n - i - 1);
                    i = n;
                }
            } else {
                const size_t s = i;
                while (i < n && !IsBlank(tag[i]))
                    ++i;
                a.value = tag.substr(s, i - s);
            }
        }
        out.push_back(a);
    }
}

const Attribute* FindAttribute(const std::vector<Attribute>& attrs, std::string_view name) {
    for (const Attribute& a : attrs)
        if (a.name.size() == name.size() && plat::StartsText(name, a.name)) return &a;
    return nullptr;
}

std::string Cut50(std::string_view s) {
    return std::string(plat::CutUTF8(s, 50));
}

// An anchor text (content) or ALT text (attribute value) as a reference description.
std::string Description(std::string_view raw, PageCharset charset, TextPlace place) {
    return CutWithEllipsis(plat::Trim(TobParser::CleanText(DecodePageText(raw, charset, place))), 80);
}

} // namespace

// The scan of one page.
class TobParser::Scanner {
public:
    Scanner(TobParser& p, const URLRecord& page) : p_(p), page_(page), home_(page.HomeSite) {}

    bool Run();

private:
    enum class Found { Ok, NotFound, Bad };
    enum class Empty { Broken, Warning, Option };
    enum class TagEnd { Tag, Skip, Stop };

    // --- Reading.
    // The character at a position of the data: -1 at its end, -2 when reading failed.
    int Peek(uint64_t abs);
    uint64_t PosAbs() const { return p_.bufStartAbs_ + p_.pos_; }
    // Text already in the buffer, by position in the data.
    char At(uint64_t abs) const { return p_.buf_[size_t(abs - p_.bufStartAbs_)]; }
    std::string_view Raw(uint64_t abs, size_t n) const {
        return {p_.buf_.data() + size_t(abs - p_.bufStartAbs_), n};
    }
    void SetPosAbs(uint64_t abs) { p_.pos_ = size_t(abs - p_.bufStartAbs_); }
    bool FindHTTPTagStart();
    TagEnd FindHTTPTagEnd(std::string& tag);
    // Reads a comment, script or title body to its end marker. Returns false when the
    // scan must stop (end of the data, read failure).
    bool SkipComment();
    bool FindSequenceEnd(std::string_view marker, const char* garbage, const char* missing, bool limited,
                         std::string* text);
    bool ReadSelect(std::string& content);

    // --- Tags.
    void HandleTag(const std::string& tag);
    void AnchorTag(const std::string& tag);
    void ImageTag(const std::string& tag);
    void MetaTag(const std::string& tag);
    void BaseTag(const std::string& tag);
    void SelectTag(const std::string& tag);
    void SimpleReference(const std::string& tag, const char* label, std::string_view attr);
    void NameAnchor(const std::string& name);
    void IdAnchor(const std::string& tag);
    Found CheckAttributeValue(const char* label, std::string_view attr, std::string& value,
                              const std::string& tag, Empty empty = Empty::Broken);
    void AddTagReference(const char* label, const std::string& value, const std::string& desc);
    std::string AnchorDescription();

    // --- Structure.
    void CheckDocumentStructure(int tag);
    void CheckStructureAtEnd();
    bool Seen(int t) const { return p_.tagPositions_[t] != kTagNotSeen; }
    bool After(int a, int b) const { return Seen(a) && Seen(b) && p_.tagPositions_[a] > p_.tagPositions_[b]; }

    // --- Warnings.
    void Warn(const std::string& refType, const std::string& refURL, const std::string& message, int32_t type,
              int32_t code);
    void TagProblem(const std::string& message, int32_t code, std::string_view tag) {
        Warn("???", Cut50(tag), message, rtWarning, code);
    }
    void Placement(const std::string& message) { Warn("", "", message, rtWarning, 3004); }
    void Failed() { dbFailed_ = stop_ = true; }

    TobParser& p_;
    const URLRecord& page_;
    const bool home_;
    bool stop_ = false, dbFailed_ = false, readFailed_ = false;
    bool baseSet_ = false;
    bool titleRead_ = false; // the first title is the page's, as in browsers
    URLRecord base_;
    const char* readingIn_ = "FindHTTPTagEnd"; // named in a read failure's message
    // The attributes of the tag last split (attrsTag_ is its text; ForgetAttributes
    // before a new text is handled in the same string).
    void ForgetAttributes() { attrsTag_ = nullptr; }
    const std::vector<Attribute>& AttributesOf(const std::string& tag);
    std::vector<Attribute> attrs_;
    const std::string* attrsTag_ = nullptr;
    size_t attrsTagSize_ = 0;
    // The last look for an anchor's end tag, from endTagFrom_ on (positions in the data):
    // the first "</a>" at endTagAt_, or (endTagSeen_ false) none starting before
    // noEndTagBefore_.
    bool endTagSeen_ = false;
    uint64_t endTagFrom_ = UINT64_MAX, endTagAt_ = 0, noEndTagBefore_ = 0;
};

const std::vector<Attribute>& TobParser::Scanner::AttributesOf(const std::string& tag) {
    if (attrsTag_ != &tag || attrsTagSize_ != tag.size()) {
        SplitAttributes(tag, attrs_);
        attrsTag_ = &tag;
        attrsTagSize_ = tag.size();
    }
    return attrs_;
}

int TobParser::Scanner::Peek(uint64_t abs) {
    while (abs >= p_.bufStartAbs_ + p_.buf_.size()) {
        if (!p_.MoreToRead()) return -1;
        // Everything before abs has been looked at: let the buffer move on.
        if (p_.Length() >= kBufferSize - 999)
            SetPosAbs(std::max(PosAbs(), abs - std::min<uint64_t>(abs, 16)));
        std::string reason;
        if (!p_.RefillBuffer(reason)) {
            if (home_) ShowModuleError(0, ResultCodeText(rcTempFileRead) + reason, "Parser", readingIn_);
            readFailed_ = stop_ = true;
            return -2;
        }
        p_.ShowParsing();
    }
    return uint8_t(p_.buf_[size_t(abs - p_.bufStartAbs_)]);
}

bool TobParser::Scanner::FindHTTPTagStart() {
    for (;;) {
        const char* from = p_.buf_.data() + p_.pos_;
        const void* lt = std::memchr(from, '<', p_.Length());
        if (lt != nullptr) {
            p_.pos_ += size_t(static_cast<const char*>(lt) - from);
            return true;
        }
        p_.pos_ = p_.buf_.size();
        if (!p_.MoreToRead()) return false;
        readingIn_ = "FindHTTPTagStart";
        const int c = Peek(PosAbs());
        readingIn_ = "FindHTTPTagEnd";
        if (c < 0) return false;
    }
}

TobParser::Scanner::TagEnd TobParser::Scanner::FindHTTPTagEnd(std::string& tag) {
    tag.clear();
    const uint64_t start = PosAbs();
    bool inRun = false;
    char quote = 0;
    uint64_t gtInQuote = 0; // position of the first ">" inside the open quote, 0 for none
    size_t gtTagLength = 0;
    // A quote that ran over the end of the tag: the tag ends at the first ">" inside it.
    auto cutAtQuotedEnd = [&](const char* message, int32_t code) {
        TagProblem(message, code, tag);
        tag.resize(gtTagLength);
        SetPosAbs(gtInQuote + 1);
        return TagEnd::Tag;
    };
    for (uint64_t abs = start;; ++abs) {
        const int c = Peek(abs);
        if (c == -2) return TagEnd::Stop;
        if (c == -1) {
            if (quote != 0) {
                if (gtInQuote != 0)
                    return cutAtQuotedEnd("Opening quote found, but closing quote not found", 3002);
                TagProblem("Opening quote found, but closing quote not found", 3002, tag);
            } else {
                TagProblem("End of document without finding end of tag", 3002, tag);
            }
            SetPosAbs(abs);
            return TagEnd::Stop;
        }
        // A quoted value keeps its line breaks (a URL drops them, a text reads them as a blank).
        const bool lineBreak = IsLineBreak(char(c));
        if (lineBreak && quote == 0) {
            if (!inRun) tag += ' ';
            inRun = true;
            continue;
        }
        inRun = false;
        if (c < 0x20 && !lineBreak) {
            TagProblem("Non-printable characters found in document", 3003, tag);
            SetPosAbs(abs + 1);
            return TagEnd::Skip;
        }
        tag += char(c);
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '>' && gtInQuote == 0) {
                gtInQuote = abs;
                gtTagLength = tag.size();
            } else if (c == '<' && gtInQuote != 0) {
                return cutAtQuotedEnd("HTML format problem - check for unbalanced quotes", 3009);
            }
        } else if ((c == '"' || c == '\'') && QuoteOpensValue(tag)) {
            quote = char(c);
            gtInQuote = 0;
        } else if (c == '<' && abs > start) {
            // The first "<" opened no tag (text such as "a < b"): the scan goes on
            // from this one.
            tag.pop_back();
            Warn("???", Cut50(tag), "Bad tag encountered - check \"" + Cut50(tag) + "\".", rtWarning, 3004);
            SetPosAbs(abs);
            return TagEnd::Skip;
        } else if (c == '>') {
            SetPosAbs(abs + 1);
            return TagEnd::Tag;
        }
        if (tag.size() > kTagLimit) {
            if (quote != 0 && gtInQuote != 0)
                return cutAtQuotedEnd("HTML format problem - check for unbalanced quotes", 3009);
            TagProblem("Over " + std::to_string(kTagLimit) + " characters scanned without finding end of tag",
                       3002, tag);
            SetPosAbs(abs + 1);
            return TagEnd::Skip;
        }
    }
}

bool TobParser::Scanner::SkipComment() {
    SetPosAbs(PosAbs() + 4);
    // "<!-->" and "<!--->" end where they start, as browsers read them.
    const uint64_t at = PosAbs();
    const int c = Peek(at);
    if (c == '>' || (c == '-' && Peek(at + 1) == '>')) {
        SetPosAbs(at + (c == '>' ? 1 : 2));
        return true;
    }
    return FindSequenceEnd("-->", "Garbage characters found in a comment(<!--) sequence",
                           "Found <!-- but scanned over 1275 characters without finding the --> tag!", false,
                           nullptr);
}

bool TobParser::Scanner::FindSequenceEnd(std::string_view marker, const char* garbage, const char* missing,
                                         bool limited, std::string* text) {
    bool garbageShown = false, inRun = false;
    size_t length = 0;
    const uint64_t start = PosAbs();
    for (uint64_t abs = start;; ++abs) {
        const int c = Peek(abs);
        if (c == -2) return false;
        if (c == -1) {
            Warn("", "", missing, rtWarning, 3004);
            SetPosAbs(abs);
            return false;
        }
        int d = c;
        if (c == '\r' || c == '\n' || c == '\t') {
            d = ' ';
            if (inRun) continue;
            inRun = true;
        } else {
            inRun = false;
            if (c < 0x20) {
                // Reported once; the sequence still runs to its end marker.
                if (!garbageShown) Warn("", "", garbage, rtWarning, 3004);
                garbageShown = true;
                d = ' ';
            }
        }
        if (text) *text += char(d);
        // The marker has no blanks: compare it with the raw text that ends here. An end
        // tag ("</title>") may have blanks before its ">".
        if (c == uint8_t(marker.back())) {
            const bool endTag = marker.size() > 2 && marker.substr(0, 2) == "</";
            const size_t body = endTag ? marker.size() - 1 : marker.size();
            uint64_t end = endTag ? abs : abs + 1; // the end of the marker's text before ">"
            while (endTag && end > start && abs - end < kMaxBlanksInEndTag && IsWhite(At(end - 1)))
                --end;
            if (end - start >= body && plat::StartsText(marker.substr(0, body), Raw(end - body, body))) {
                if (text) {
                    if (endTag) {
                        text->pop_back(); // ">"
                        while (!text->empty() && text->back() == ' ')
                            text->pop_back();
                    }
                    text->resize(text->size() - body);
                }
                SetPosAbs(abs + 1);
                return true;
            }
        }
        if (limited && ++length > kTagLimit + marker.size()) {
            Warn("", "", "Found <title> but scanned over 1275 characters with finding the </title> tag!",
                 rtWarning, 3004);
            if (text) text->clear();
            SetPosAbs(abs + 1);
            return true;
        }
    }
}

bool TobParser::Scanner::ReadSelect(std::string& content) {
    // Quotes count only inside the tags of the list (an option text such as "Don't" is
    // harmless), and not inside "<!" tags such as comments.
    static constexpr std::string_view kEnd = "</select>";
    bool inTag = false, quotesCount = false, garbageShown = false, inRun = false;
    char quote = 0;
    size_t tagStart = 0;
    for (uint64_t abs = PosAbs();; ++abs) {
        const int c = Peek(abs);
        if (c == -2) return false;
        if (c == -1) {
            if (quote != 0)
                Warn("???", Cut50(content.substr(tagStart)),
                     "Opening quote found, but closing quote not found", rtWarning, 3002);
            else
                Warn("", "", "A <select tag was found, but the corresponding </select> tag is missing!",
                     rtWarning, 3004);
            SetPosAbs(abs);
            return false;
        }
        char d = char(c);
        if (c == '\r' || c == '\n' || c == '\t') {
            if (inRun) continue;
            inRun = true;
            d = ' ';
        } else {
            inRun = false;
            if (c < 0x20) {
                if (!garbageShown)
                    Warn("", "", "Garbage characters found within a <select sequence", rtWarning, 3004);
                garbageShown = true;
                d = ' ';
            }
        }
        content += d;
        if (quote != 0) {
            if (d == quote) quote = 0;
        } else if (!inTag) {
            if (d == '<') {
                inTag = true;
                quotesCount = true;
                tagStart = content.size() - 1;
            }
        } else if (d == '>') {
            inTag = false;
            const std::string_view t(content.data() + tagStart, content.size() - tagStart);
            if (t.size() == kEnd.size() && plat::StartsText(kEnd, t)) {
                content.resize(tagStart);
                SetPosAbs(abs + 1);
                return true;
            }
        } else if (d == '!' && content.size() - tagStart == 2) {
            quotesCount = false;
        } else if (quotesCount && (d == '"' || d == '\'')) {
            quote = d;
        }
    }
}

void TobParser::Scanner::Warn(const std::string& refType, const std::string& refURL,
                              const std::string& message, int32_t type, int32_t code) {
    if (!home_ || dbFailed_) return;
    // The tag text in the row and the message is quoted as the page writes it.
    if (!p_.AddMiscError(refType, DecodePageBytes(OnOneLine(refURL), p_.charset_),
                         DecodePageBytes(OnOneLine(message), p_.charset_), type, code))
        Failed();
}

TobParser::Scanner::Found TobParser::Scanner::CheckAttributeValue(const char* label, std::string_view attr,
                                                                  std::string& value, const std::string& tag,
                                                                  Empty empty) {
    value.clear();
    const Attribute* a = FindAttribute(AttributesOf(tag), attr);
    if (a == nullptr) return Found::NotFound;
    const std::string name = plat::UpperCase(attr);
    auto broken = [&](const char* text, int32_t code) {
        Warn(label, tag, name + text, rtBroken, code);
        return Found::Bad;
    };
    auto emptyValue = [&] {
        if (empty == Empty::Option && p_.runData_ && p_.runData_->SelectIgnoreEmpty) return Found::Bad;
        Warn(label, tag, name + " does not contain anything.", empty == Empty::Warning ? rtWarning : rtBroken,
             3010);
        return Found::Bad;
    };
    if (!a->hasEquals) return broken(" is missing the \"=\" sign.", 3005);
    if (a->quote != 0) {
        if (!a->closed) return broken(" is missing the closing quote.", 3007);
        if (a->value.empty()) return emptyValue();
        if (IsWhite(a->value[0])) Warn(label, tag, name + " content starts with a space.", rtWarning, 3011);
        value = a->value;
        return Found::Ok;
    }
    if (a->value.empty()) return emptyValue();
    if (a->value.back() == '"' || a->value.back() == '\'')
        return broken(" is missing the opening quote.", 3006);
    Warn(label, tag, name + " is missing opening and closing quotes.", rtWarning, 3008);
    value = plat::Trim(a->value);
    return Found::Ok;
}

void TobParser::Scanner::AddTagReference(const char* label, const std::string& rawValue,
                                         const std::string& desc) {
    if (dbFailed_) return;
    // Line breaks written in a URL are no part of it, as browsers read it.
    std::string raw = rawValue;
    std::erase_if(raw, IsLineBreak);
    // A value of nothing but tabs and line breaks is a blank one, as the tag shows it: the
    // reference is kept with the text it was written with, never with none.
    if (raw.empty()) raw = OnOneLine(rawValue);
    const std::string value = p_.PageText(raw, TextPlace::Attribute);
    const bool usemap = std::strcmp(label, "<IMG USEMAP") == 0;
    const URLRecord& against = (baseSet_ && !usemap) ? base_ : page_;
    const std::string resolved = p_.ResolveURL(against, value);
    const bool fromBase = baseSet_ && !usemap && resolved != value && plat::StartsText("http://", resolved);
    if (!p_.AddReference(p_.pageLink_, label, value, desc, fromBase, resolved)) Failed();
}

void TobParser::Scanner::NameAnchor(const std::string& name) {
    if (name.empty() || dbFailed_) return;
    // The copy stands for the page's own URL (without its query) with this anchor, named
    // in the form links look anchors up by.
    URLRecord copy = page_;
    copy.Name = AnchorKey("#" + p_.PageText(OnOneLine(name), TextPlace::Attribute));
    copy.Query.clear();
    const std::string url =
        page_.Service + page_.Host + page_.IP + page_.Port + page_.WholePath() + page_.File + copy.Name;
    if (p_.runData_ != nullptr) {
        // An anchor URL the skip list excludes keeps the verdict of the skip test, whether
        // its reference was taken before the page was read or is taken after: the page's
        // result is not written onto it.
        URLRecord subject = copy;
        SetURLParts(subject, url);
        if (TobURLParse().CheckSkipURL(subject, *p_.runData_)) return;
    }
    bool ok = true;
    {
        DatabaseTurn turn(p_);
        int32_t link = 0;
        bool added = false;
        ok = p_.db_ == nullptr || p_.db_->AddURLCopy(url, copy, link, added);
    }
    if (!ok) Failed();
}

void TobParser::Scanner::IdAnchor(const std::string& tag) {
    // Any element's id is a fragment target, as an anchor's name is.
    if (tag.size() < 3 || tag[1] == '/' || tag[1] == '!') return;
    bool mayHave = false;
    for (size_t i = 1; i + 1 < tag.size() && !mayHave; ++i)
        mayHave = (tag[i] | 0x20) == 'i' && (tag[i + 1] | 0x20) == 'd';
    if (!mayHave) return;
    const Attribute* a = FindAttribute(AttributesOf(tag), "id");
    if (a == nullptr || !a->hasEquals || (a->quote != 0 && !a->closed)) return;
    NameAnchor(plat::Trim(a->value));
}

std::string TobParser::Scanner::AnchorDescription() {
    // The text up to the anchor's end tag, looked for in what the buffer holds (topped
    // up once when the end is not in it).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string_view rest(p_.buf_.data() + p_.pos_, p_.Length());
        const uint64_t from = PosAbs();
        // What an earlier anchor's look found stands for this one too: the end tag it found
        // further on, or the text it found none in (anchors without end tags, or many before
        // one, must not each look through the whole buffer).
        if (endTagSeen_ && endTagFrom_ <= from && endTagAt_ >= from)
            return Description(rest.substr(0, size_t(endTagAt_ - from)), p_.charset_, TextPlace::Content);
        const bool noneBefore = !endTagSeen_ && endTagFrom_ <= from && noEndTagBefore_ > from;
        const size_t start = noneBefore ? size_t(noEndTagBefore_ - from) : 0;
        endTagSeen_ = false;
        endTagFrom_ = from;
        for (size_t i = rest.find("</", start); i != std::string_view::npos; i = rest.find("</", i + 2)) {
            if (i + 3 < rest.size() && (rest[i + 2] == 'a' || rest[i + 2] == 'A') && rest[i + 3] == '>') {
                endTagSeen_ = true;
                endTagAt_ = from + i;
                return Description(rest.substr(0, i), p_.charset_, TextPlace::Content);
            }
        }
        // No end tag starts before the last three characters of the buffer.
        noEndTagBefore_ = std::max(from + start, from + rest.size() - std::min<size_t>(rest.size(), 3));
        std::string reason;
        if (attempt > 0 || p_.bytesLeft_ == 0 || !p_.RefillBuffer(reason)) break;
    }
    // No end tag within reach (a text longer than the buffer, or none at all): the text
    // up to the next tag, of which the description keeps the start anyway.
    const std::string_view rest(p_.buf_.data() + p_.pos_, p_.Length());
    return Description(rest.substr(0, rest.find('<')), p_.charset_, TextPlace::Content);
}

void TobParser::Scanner::AnchorTag(const std::string& tag) {
    std::string href, name;
    Found hrefFound = Found::NotFound;
    if (home_) {
        hrefFound = CheckAttributeValue("<A HREF", "href", href, tag);
        if (hrefFound == Found::Ok) {
            const std::string v = plat::Trim(href);
            if (v == "#") {
                Warn("<A HREF", tag, "HREF contains only a \"#\" without a \"name\" reference.", rtWarning,
                     3010);
            } else if (!v.empty() && v.back() == '#') {
                Warn("<A HREF", tag,
                     "HREF content ends with a \"#\" but does not include a \"name\" reference.", rtBroken,
                     3015);
            } else {
                AddTagReference("<A HREF", href, AnchorDescription());
            }
        }
    }
    const Found nameFound = CheckAttributeValue("<A NAME", "name", name, tag);
    if (nameFound == Found::Ok) NameAnchor(plat::Trim(name));
    if (hrefFound == Found::NotFound && nameFound == Found::NotFound) {
        if (FindAttribute(AttributesOf(tag), "id") == nullptr)
            Warn("<A HREF", tag, "Anchor does not contain an \"href\" or a \"name\"", rtWarning, 3012);
    }
}

void TobParser::Scanner::ImageTag(const std::string& tag) {
    std::string alt, value;
    CheckAttributeValue("<IMG SRC", "alt", alt, tag, Empty::Warning);
    const std::string desc = Description(alt, p_.charset_, TextPlace::Attribute);
    bool any = false;
    static constexpr struct {
        const char* label;
        std::string_view attr;
    } kImageRefs[] = {{"<IMG SRC", "src"}, {"<IMG LOWSRC", "lowsrc"}, {"<IMG USEMAP", "usemap"}};
    for (const auto& r : kImageRefs) {
        const Found f = CheckAttributeValue(r.label, r.attr, value, tag);
        any = any || f != Found::NotFound;
        if (f == Found::Ok) AddTagReference(r.label, value, desc);
    }
    if (!any)
        Warn("<IMG SRC", tag, "IMG reference does not contain a \"src\", \"lowsrc\" or \"usemap\"", rtWarning,
             3012);
}

void TobParser::Scanner::MetaTag(const std::string& tag) {
    static const char* const kLabel = "<META HTTP_EQUIV=\"refresh\"";
    std::string equiv, content;
    if (CheckAttributeValue(kLabel, "http-equiv", equiv, tag) != Found::Ok) return;
    if (!plat::SameText(plat::Trim(equiv), "refresh")) return;
    if (CheckAttributeValue(kLabel, "content", content, tag) != Found::Ok) return;
    // After the delay and a ";" or ",": the URL, after "url=" when it has one, and in quotes
    // up to the closing one when it stands in quotes ("5; url=next.htm", "0;URL='next.htm'").
    size_t i = 0;
    const auto skipWhite = [&] {
        while (i < content.size() && IsWhite(content[i]))
            ++i;
    };
    skipWhite();
    while (i < content.size() && ((content[i] >= '0' && content[i] <= '9') || content[i] == '.'))
        ++i;
    skipWhite();
    if (i < content.size() && (content[i] == ';' || content[i] == ',')) ++i;
    skipWhite();
    if (plat::StartsText("url", std::string_view(content).substr(i))) {
        const size_t key = i;
        i += 3;
        skipWhite();
        if (i < content.size() && content[i] == '=') {
            ++i;
            skipWhite();
        } else {
            i = key;
        }
    }
    std::string url = content.substr(i);
    if (!url.empty() && (url[0] == '"' || url[0] == '\'')) url = url.substr(1, url.find(url[0], 1) - 1);
    url = plat::Trim(url);
    if (!url.empty()) AddTagReference(kLabel, url, "");
}

void TobParser::Scanner::BaseTag(const std::string& tag) {
    if (!Seen(stHead))
        Placement("<base tag should appear between the <head> and </head> tags - the <head> tag is missing.");
    else if (Seen(stHeadEnd))
        Placement("<base tag should appear between the <head> and </head> tags - this appears after the "
                  "</head> tag.");
    std::string value;
    if (CheckAttributeValue("<BASE HREF", "href", value, tag) != Found::Ok) return;
    std::erase_if(value, IsLineBreak);
    value = p_.PageText(value, TextPlace::Attribute);
    std::string v = plat::Trim(value);
    if (!plat::StartsText("http://", v)) {
        Warn("<BASE HREF", tag, "Complete URL required, including \"http://\"", rtBroken, 3013);
        // A base without a scheme of its own is taken relative to the page, as browsers
        // take it, so that the page's references do not go to the page's own folder.
        const size_t colon = v.find(':');
        if (colon != std::string::npos && colon < v.find_first_of("/?#")) return;
        v = p_.ResolveURL(page_, v);
        if (!plat::StartsText("http://", v)) return;
    }
    TobURLParse parser;
    ParsedURL parsed;
    if (parser.CheckScheme(v, parsed) != 0) {
        Warn("<BASE HREF", tag, "Bad URL: " + value, rtBroken, 3013);
        return;
    }
    // The page has one base, the first it names, as in browsers.
    if (baseSet_) return;
    base_ = URLRecord();
    CopyParsedURL(parsed, base_);
    baseSet_ = true;
}

void TobParser::Scanner::SelectTag(const std::string& tag) {
    const TCFGDataModule* data = p_.runData_;
    bool marked = false;
    if (data && data->SelectRelative) {
        std::string name;
        if (CheckAttributeValue("<SELECT NAME", "name", name, tag) == Found::Ok)
            marked = plat::StartsText("tarnel", plat::Trim(name));
    }
    std::string content;
    if (!ReadSelect(content)) {
        stop_ = true;
        return;
    }
    if (!home_ || !(marked || (data && data->SelectAbsolute))) return;
    // The options of the list, comments left out.
    size_t i = 0;
    while (!stop_ && (i = content.find('<', i)) != std::string::npos) {
        if (content.compare(i, 4, "<!--") == 0) {
            const size_t end = content.find("-->", i + 4);
            if (end == std::string::npos) {
                Warn("", "",
                     "Incomplete comment within a <select - starts with \"" + content.substr(i, 15) +
                         "\" but is missing the --> tag!",
                     rtWarning, 3004);
                return;
            }
            i = end + 3;
            continue;
        }
        size_t end = i + 1;
        char quote = 0;
        while (end < content.size() && (quote != 0 || content[end] != '>')) {
            if (quote != 0 && content[end] == quote)
                quote = 0;
            else if (quote == 0 && (content[end] == '"' || content[end] == '\''))
                quote = content[end];
            ++end;
        }
        const std::string optionTag = content.substr(i, end + 1 - i);
        ForgetAttributes();
        i = end + 1;
        if (!plat::StartsText("<option", optionTag) ||
            (optionTag.size() > 7 && optionTag[7] != ' ' && optionTag[7] != '>'))
            continue;
        std::string value;
        if (CheckAttributeValue("<OPTION VALUE", "value", value, optionTag, Empty::Option) != Found::Ok)
            continue;
        const std::string v = plat::Trim(value);
        if (v.empty()) continue;
        if (marked || (data->SelectAbsolute && plat::StartsText("http://", v)))
            AddTagReference("<OPTION VALUE", value, "");
    }
}

void TobParser::Scanner::SimpleReference(const std::string& tag, const char* label, std::string_view attr) {
    std::string value;
    if (CheckAttributeValue(label, attr, value, tag) == Found::Ok) AddTagReference(label, value, "");
}

void TobParser::Scanner::HandleTag(const std::string& tag) {
    ForgetAttributes();
    const TagKind kind = ClassifyTag(tag);
    if (tag.size() > 1 && tag[1] != '/') IdAnchor(tag);
    if (stop_) return;
    if (!home_) {
        // Another site's page: only its anchors.
        if (kind == tkA) {
            AnchorTag(tag);
        } else if (kind == tkMap) {
            std::string name;
            if (CheckAttributeValue("<MAP NAME", "name", name, tag) == Found::Ok)
                NameAnchor(plat::Trim(name));
        } else if (kind == tkScript) {
            stop_ = !FindSequenceEnd("</script>", "", "", false, nullptr);
        } else if (kind == tkSelect) {
            SelectTag(tag);
        }
        return;
    }
    const int structural = StructTagOf(kind);
    if (structural >= 0) CheckDocumentStructure(structural);
    switch (kind) {
    case tkBody:
        SimpleReference(tag, "<BODY BACKGROUND", "background");
        break;
    case tkA:
        AnchorTag(tag);
        break;
    case tkImg:
        ImageTag(tag);
        break;
    case tkMap: {
        std::string name;
        if (CheckAttributeValue("<MAP NAME", "name", name, tag) == Found::Ok) NameAnchor(plat::Trim(name));
        break;
    }
    case tkArea:
        SimpleReference(tag, "<AREA HREF", "href");
        break;
    case tkFrame:
        SimpleReference(tag, "<FRAME SRC", "src");
        break;
    case tkIframe:
        SimpleReference(tag, "<IFRAME SRC", "src");
        break;
    case tkEmbed:
        SimpleReference(tag, "<EMBED SRC", "src");
        break;
    case tkObject:
        SimpleReference(tag, "<OBJECT CODEBASE", "codebase");
        break;
    case tkLink:
        SimpleReference(tag, "<LINK HREF", "href");
        break;
    case tkMeta:
        MetaTag(tag);
        break;
    case tkBase:
        BaseTag(tag);
        break;
    case tkSelect:
        SelectTag(tag);
        break;
    case tkScript:
        stop_ = !FindSequenceEnd("</script>", "Garbage characters found in a <script> sequence",
                                 "A <script> tag was found but the corresponding </script> tag is missing!",
                                 false, nullptr);
        break;
    case tkTitle: {
        if (!Seen(stHead))
            Placement(
                "<title> tag should appear between the <head> and </head> tags - the <head> tag is missing.");
        else if (Seen(stHeadEnd))
            Placement(
                "<title> tag should appear between the <head> and </head> tags - this appears after the "
                "</head> tag.");
        std::string text;
        if (!FindSequenceEnd("</title>", "Garbage characters found in <title> sequence",
                             "A <title> tag was found but the corresponding </title> tag is missing!", true,
                             &text)) {
            stop_ = true;
        } else if (!titleRead_) {
            titleRead_ = true;
            p_.title_ = CleanText(p_.PageText(text));
        }
        break;
    }
    default:
        break;
    }
}

void TobParser::Scanner::CheckDocumentStructure(int tag) {
    ++p_.tagOrder_;
    if (tag == stFrameset) ++p_.framesetCount_;
    if (tag == stFramesetEnd) ++p_.framesetEndCount_;
    if (!Seen(tag)) {
        p_.tagPositions_[tag] = p_.tagOrder_;
    } else if (kMoreThanOne[tag] != nullptr) {
        Placement(kMoreThanOne[tag]);
    }
}

void TobParser::Scanner::CheckStructureAtEnd() {
    const bool frameset = Seen(stFrameset);
    if (!Seen(stHtml)) Placement("Document is missing the <html> tag");
    if (!Seen(stHtmlEnd)) Placement("Document is missing the </html> tag");
    if (!Seen(stHead)) Placement("Document is missing the <head> tag");
    if (!Seen(stHeadEnd)) Placement("Document is missing the </head> tag");
    if (!frameset) {
        if (!Seen(stBody)) Placement("Document is missing the <body> tag");
        if (!Seen(stBodyEnd)) Placement("Document is missing the </body> tag");
    }
    bool doctypeLate = false, htmlLate = false;
    for (int t = 0; t < kStructTagCount; ++t) {
        if (t != stDoctype) doctypeLate = doctypeLate || After(stDoctype, t);
        if (t != stDoctype && t != stHtml) htmlLate = htmlLate || After(stHtml, t);
    }
    if (doctypeLate) Placement("<!doctype must be the first tag in the document");
    if (htmlLate) Placement("<html> tag is on the wrong location!");
    const int laterThanHead[] = {stHtmlEnd,  stHeadEnd,     stBody,     stBodyEnd,
                                 stFrameset, stFramesetEnd, stNoframes, stNoframesEnd};
    bool headLate = false, headEndLate = false;
    for (int t : laterThanHead) {
        headLate = headLate || After(stHead, t);
        if (t != stHeadEnd) headEndLate = headEndLate || After(stHeadEnd, t);
    }
    if (headLate) Placement("<head> tag is on the wrong location!");
    if (headEndLate) Placement("<head> tag is on the wrong location!");
    if (frameset) {
        if (After(stFrameset, stHtmlEnd) || After(stFrameset, stFramesetEnd))
            Placement("<frameset> tag is on the wrong location!");
        if (After(stFramesetEnd, stHtmlEnd)) Placement("</frameset> tag is on the wrong location!");
        if (After(stNoframes, stHtmlEnd) || After(stNoframes, stNoframesEnd) ||
            After(stNoframesEnd, stHtmlEnd))
            Placement("<noframes> tag is on the wrong location!");
        if (p_.framesetCount_ != p_.framesetEndCount_)
            Placement("There are " + std::to_string(p_.framesetCount_) + " <frameset> tags and " +
                      std::to_string(p_.framesetEndCount_) + " </frameset> tags. They do not match!!");
    } else {
        if (Seen(stFramesetEnd))
            Placement("</frameset> tag is present but there is no <frameset> tag!");
        else if (Seen(stNoframes))
            Placement("<noframes> tag is present but there is no <frameset> tag!");
        else if (Seen(stNoframesEnd))
            Placement("</noframes> tag is present but there is no <frameset> tag!");
        if (After(stBody, stHtmlEnd) || After(stBody, stBodyEnd))
            Placement("<body> tag is on the wrong location!");
        if (After(stBodyEnd, stHtmlEnd)) Placement("</body> tag is on the wrong location!");
    }
}

bool TobParser::Scanner::Run() {
    std::string tag;
    while (!stop_) {
        if (home_ && Seen(stHtmlEnd)) {
            // Only blank text may follow the end of the document.
            uint64_t abs = PosAbs();
            int c;
            while ((c = Peek(abs)) >= 0 && c <= 0x20)
                ++abs;
            if (c == -2) break;
            if (c >= 0) Placement("Data appears after the </html> tag - data ignored");
            break;
        }
        if (!FindHTTPTagStart()) break;
        if (Peek(PosAbs() + 3) == '-' && Peek(PosAbs() + 2) == '-' && Peek(PosAbs() + 1) == '!') {
            if (!SkipComment()) break;
            continue;
        }
        const TagEnd end = FindHTTPTagEnd(tag);
        if (end == TagEnd::Stop) break;
        if (end == TagEnd::Tag) HandleTag(tag);
    }
    if (home_ && !dbFailed_ && !readFailed_) {
        CheckStructureAtEnd();
        if (!dbFailed_) {
            DatabaseTurn turn(p_);
            if (p_.db_ && !p_.db_->UpdatePageTitle(p_.pageLink_, p_.title_)) dbFailed_ = true;
        }
    }
    return !dbFailed_;
}

bool TobParser::ParseDocument(const SiteRecord&, const URLRecord& url) {
    title_ = "***No Title Yet***";
    pageLink_ = url.URLLink;
    if (!url.Name.empty() && db_ != nullptr) {
        // Requested by a URL with a name part: what the page holds belongs to the page.
        RunLock lock(display_, RunLock::Database);
        bool added = false;
        if (!db_->UpdateRawURL(url.DocumentURL(), pageLink_, added)) return false;
    }
    charset_ = PageCharsetOf(headerCharset_, std::string_view(buf_).substr(pos_));
    ShowParsing();
    holdDatabase_ = true;
    plat::ScopeExit endOfScan([this] {
        holdDatabase_ = false;
        LetDatabaseGo();
    });
    return Scanner(*this, url).Run();
}

std::string TobParser::PageText(std::string_view raw, TextPlace place) const {
    return DecodePageText(raw, charset_, place);
}

} // namespace ot
