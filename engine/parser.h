#pragma once
// The worker's reader of one HTTP response in its temp file: status line and headers,
// robots.txt rules, and the HTML scan of a page for its references, name anchors, title
// and HTML warnings. Each worker owns one parser.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pagetext.h"
#include "engine/records.h"
#include "engine/runlock.h"
#include "engine/urlparse.h"

namespace plat {
class File;
}

namespace ot {

class TCFGDataModule;
class ITestStore;
class IRunDisplay;

// What ParseResponseHeader reads.
struct ResponseHeader {
    std::string StatusCode, StatusText, ContentType, LastModified, Location, ContentLength;
    std::string Charset; // the Content-Type's charset parameter, "" when none
};

// Structural tags whose order the scan checks.
enum StructTag : int {
    stDoctype,
    stHtml,
    stHtmlEnd,
    stHead,
    stHeadEnd,
    stBody,
    stBodyEnd,
    stFrameset,
    stFramesetEnd,
    stNoframes,
    stNoframesEnd,
    kStructTagCount
};
inline constexpr int32_t kTagNotSeen = 10000;

class TobParser {
public:
    // The robots.txt product token.
    static constexpr const char* kAgentToken = "orbistarnel";
    // Longest tag (and title) the scan reads.
    static constexpr size_t kTagLimit = 1275;
    static constexpr size_t kBufferSize = 10000;

    TobParser();
    ~TobParser();
    TobParser(const TobParser&) = delete;
    TobParser& operator=(const TobParser&) = delete;

    // Binds the parser to the run: run data (select options, robots exclusions), the test
    // tables, and the display (counters, the worker's grid row, the run's mutexes). The
    // display may be null: then nothing is shown or locked.
    void SetLinks(TCFGDataModule* runData, ITestStore* db, IRunDisplay* display);
    // Binds the parser to one response: the temp file, the request method and the slot
    // (its index for the grid row, its URL for robots.txt rules). With inMemory the response
    // is read from there instead of the file; it must stay unchanged until CloseTempFile.
    void Prepare(const std::string& fileName, const std::string& method, int slotIndex,
                 const URLRecord& slotURL, const std::string* inMemory = nullptr);

    bool OpenTempFile(std::string& reason);
    bool RefillBuffer(std::string& reason);
    // The text before the next CR LF, removed from the buffer with it. False when the buffer
    // ran out before a CR LF (a CR last in the buffer is left there when more is to be read).
    bool ReadLine(std::string& line);
    void CloseTempFile();

    // Reads the status line and the headers; failures become codes 2003, 2004, 2005 and
    // 2009 in StatusCode with their texts.
    void ParseResponseHeader(ResponseHeader& h);
    // Reads a robots.txt body and adds its rules for the slot's server to the run data's
    // exclusions and the Exclude table. False when a table write failed.
    bool ParseRobotsTxt();
    // The absolute URL of a reference (text of the page, its character references already
    // resolved), percent-encoded. A reference that starts with a scheme is kept as
    // written; "//host/path" takes the page's scheme.
    std::string ResolveURL(const URLRecord& page, const std::string& reference) const;
    // Stores one reference of a page: the URLs row of the resolved URL, the Site row, and
    // one count (Left when the URL is untested, else its result's counters).
    bool AddReference(int32_t pageLink, const std::string& refType, const std::string& refURL,
                      const std::string& refDesc, bool fromBase, const std::string& resolvedURL);
    // Scans the HTML page after the headers. url is the page's record with its result;
    // false only when a table write failed.
    bool ParseDocument(const SiteRecord& site, const URLRecord& url);

    // Called after each reference AddReference stored (the page's URL, the resolved URL),
    // with no lock held; empty unless a test sets it.
    std::function<void(const std::string& page, const std::string& url)> ReferenceStored;

    // Scan state, for tests.
    const std::string& Title() const { return title_; }
    PageCharset Charset() const { return charset_; }
    int32_t TagPosition(StructTag t) const { return tagPositions_[t]; }

    // Control characters become blanks and runs of blanks shrink to one.
    static std::string CleanText(std::string_view s);
    // Text of the page being scanned as UTF-8, its character references resolved as they
    // are where the text stands (content or attribute value).
    std::string PageText(std::string_view raw, TextPlace place = TextPlace::Content) const;

private:
    struct ScanState;
    class Scanner;
    friend class Scanner;

    size_t Length() const { return buf_.size() - pos_; }
    // The response is open and has bytes beyond the buffer.
    bool MoreToRead() const { return bytesLeft_ != 0 && (stream_ || memoryOpen_); }
    // A line of a text file: ended by CR LF, LF or CR. False when the buffer ran out before
    // the line's end (a CR last in the buffer, perhaps the start of a CR LF, is left there).
    bool ReadTextLine(std::string& line);
    // What the buffer holds of a line whose end it does not hold (rest, from pos_), taken
    // as line and removed; a CR last in it stays while more is to be read. Returns false.
    bool TakeUnendedLine(std::string_view rest, std::string& line);
    // A whole line however long, read on over refills (beyond kLineLimit characters the
    // rest of the line is read and dropped): with anyBreak a text file's line, else one
    // ended by CR LF. False when a refill failed.
    bool ReadWholeLine(std::string& line, bool anyBreak, std::string& reason);
    static constexpr size_t kLineLimit = 65536;
    void ShowParsing();
    bool AddMiscError(const std::string& refType, const std::string& refURL, const std::string& message,
                      int32_t resultType, int32_t code);

    // The database mutex around one write of the parser. During a page scan it is kept from
    // one write to the next (let go at the end of the scan, after kWritesPerHold writes, and
    // before ReferenceStored), so that a page's references pass it on between the threads
    // once rather than once each.
    class DatabaseTurn {
    public:
        explicit DatabaseTurn(TobParser& p);
        ~DatabaseTurn();
        DatabaseTurn(const DatabaseTurn&) = delete;
        DatabaseTurn& operator=(const DatabaseTurn&) = delete;

    private:
        TobParser& p_;
    };
    static constexpr int kWritesPerHold = 32;
    void LetDatabaseGo();
    bool holdDatabase_ = false; // inside a page scan
    std::optional<RunLock> database_;
    int heldWrites_ = 0;

    TCFGDataModule* runData_ = nullptr;
    ITestStore* db_ = nullptr;
    IRunDisplay* display_ = nullptr;

    std::string fileName_, method_;
    int slotIndex_ = 0;
    URLRecord slotURL_;
    std::unique_ptr<plat::File> stream_;
    const std::string* memory_ = nullptr; // the response when it is not read from the file
    bool memoryOpen_ = false;
    // The buffer is buf_ from pos_ on; text before pos_ has been read and is kept only
    // until the next refill (at most kKeepBehind characters of it), so that a tag can be
    // read again from its start.
    std::string buf_;
    size_t pos_ = 0;
    uint64_t filePos_ = 0;
    uint64_t bytesLeft_ = 0;
    uint64_t bufStartAbs_ = 0; // position in the data of buf_[0]

    std::array<int32_t, kStructTagCount> tagPositions_{};
    int32_t tagOrder_ = 0;
    int32_t framesetCount_ = 0, framesetEndCount_ = 0;
    std::string title_;
    // The page whose references, title and warnings the scan records: the document
    // without the name part of the URL it was requested by.
    int32_t pageLink_ = 0;
    std::string headerCharset_; // from the last response header
    PageCharset charset_ = PageCharset::Windows1252;
};

} // namespace ot
