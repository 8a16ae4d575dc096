#pragma once
// THTTPModule: one HTTP/1.0 exchange of a worker over its own TCP component.
//
// DoRequest opens the connection, waits until the socket is ready to send, sends the request
// text, and writes everything the server sends into the worker's temp file (line breaks
// written as CR LF) until the server closes the connection, an error event arrives, a
// deadline passes or the worker is asked to stop. Meanwhile the worker's grid row shows the
// phase as a status word with a seconds countdown, and the byte count.
//
// The component's events arrive only while the calling thread processes its messages, which
// DoRequest does in every round of its waits. The component is created on the thread that
// first calls DoRequest (and again should a later call come from another thread), so the
// module itself may be created anywhere.
//
// Every failure ends in the returned count 0 (or the bytes received, where noted) with an
// error code and text: the codes of the component's events and exceptions (Winsock numbers
// such as 10061, 11001, and the component's own such as 116) with their bracketed texts
// ("[10061] Connection refused"), or the exchange's own. An error event that comes after
// bytes have arrived (a reset after a whole response) returns the bytes with its code. A
// response cut short (inside its header block, or inside a body shorter than its
// Content-Length or before the last chunk of a body sent in chunks, where the method and
// status carry a body) is never returned: 0 with the code of whatever ended it.
// The exchange's own codes:
//   2001 "Cannot connect to host": no connection in time, not ready to send in time, the
//        connection lost before the request went out, no byte in time after sending, or a
//        stop request in any phase;
//   2002 "No response from host": the server went quiet after sending part of its answer;
//        the bytes received are returned when the header block had fully arrived, else 0;
//   2003 "Cannot identify response from server or no data returned": closed without a byte,
//        or closed inside the header block of a response that began with a status line;
//   2010 "Connection closed before the whole document was received": closed before the body
//        had all the bytes its Content-Length announced, or before its last chunk;
//   2004 "Error reading temp file for parsing: " + the reason: the temp file could not be
//        created or written.
//
// With MemoryLimit set, a response is kept in memory while its written form stays within
// that many bytes, and the temp file is created only for a larger one (then holding the
// whole response); InMemory tells which. Either way the bytes are the same.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace net {
class TnetIPPort;
}

namespace ot {

class IRunDisplay;

// Writes received bytes with every line break (CR LF, a bare LF, a bare CR) as CR LF. A CR
// that ends one piece and the LF that starts the next stay one line break. Also tells when
// the header block of a response (up to the first empty line after some text) has arrived,
// keeps its text and counts the bytes received after it.
//
// A body that its header block says is sent in chunks ("Transfer-Encoding: chunked") is
// written without the framing: the chunk sizes, their extensions, the line breaks that end
// the chunks, the last chunk and its trailer lines are left out, and whatever follows the
// last chunk too. A body whose framing cannot be read from some byte on is written from
// that byte as it came.
class TLineBreakNormaliser {
public:
    // The longest header block kept; a longer one is kept cut.
    static constexpr size_t kMaxHeaderText = 65536;

    void Reset();
    // The normalised form of the next piece of the stream.
    std::string Feed(std::string_view piece);
    bool HeaderBlockComplete() const { return headerDone_; }
    // The header block received so far, every line break as one LF.
    const std::string& HeaderText() const { return head_; }
    // Bytes received after the header block, as the server sent them.
    int64_t BodyBytes() const { return headerDone_ ? fed_ - headerEnd_ : 0; }
    // The body is sent in chunks and its last chunk has not come yet (false as well when the
    // framing could not be read).
    bool ChunksOutstanding() const {
        return chunks_ != Chunks::Off && chunks_ != Chunks::Ended && chunks_ != Chunks::Unreadable;
    }

private:
    enum class Chunks : uint8_t {
        Off,              // not a body in chunks (or no body yet)
        Size,             // in the size of a chunk
        Extension,        // after the size, up to the end of its line
        Data,             // in a chunk's bytes
        DataEnd,          // the line break after a chunk's bytes
        TrailerLineStart, // after the last chunk: a trailer line or the closing empty line
        TrailerLine,      // in a trailer line
        Ended,            // the body is complete; later bytes are not the response's
        Unreadable,       // framing that cannot be read: the rest is written as it came
    };
    void Put(char c, std::string& out); // one byte of the response as received or unframed
    void Unframe(char c, std::string& out);
    void Track(char c);
    bool pendingCR_ = false; // the last piece ended in CR (already written as CR LF)
    bool seenText_ = false;  // a byte other than blank or line break was written
    int emptyRun_ = 0;       // consecutive CR LF pairs written since the last text byte
    bool headerDone_ = false;
    std::string head_;
    int64_t fed_ = 0;       // bytes received
    int64_t headerEnd_ = 0; // bytes received up to the end of the header block
    Chunks chunks_ = Chunks::Off;
    uint64_t chunkLeft_ = 0; // bytes of the current chunk still to come, or its size so far
    std::string sizeText_;   // the size as received so far (written as it came if unreadable)
};

// The status of a status line, given the text after its version ("HTTP/1.1"): its three
// digits after any blanks (control characters count as blanks), when a blank or the end of
// the line follows them; empty otherwise ("2000", "20", "$C8", "+200").
std::string_view StatusDigits(std::string_view afterVersion);

// What one exchange needs from the worker.
struct THTTPRequest {
    std::string Host;    // used when IP is empty
    std::string IP;      // dotted address; preferred when not empty
    std::string Port;    // ":8080", ":" or "" (the default port)
    std::string Request; // the whole request text, sent as it stands
    std::string TempFile;
    int SlotIndex = 0;                              // the worker's slot: grid row SlotIndex + 1
    int32_t MaxWaitConnect = 30;                    // seconds
    int32_t MaxWaitResponse = 30;                   // seconds
    const std::atomic<bool>* StopRequest = nullptr; // the slot's stop flag; null = never
};

// The exchange's waits. The defaults are the program's; tests shorten them.
struct THTTPTiming {
    uint32_t MsPerSecond = 1000;   // length of one "second" of MaxWaitConnect/MaxWaitResponse
    uint32_t PollMs = 10;          // longest pause between two rounds of a wait
    uint32_t DroppedWaitMs = 2000; // pause after "Connect Dropped"
};

class THTTPModule {
public:
    // display: where the grid row is written (null: nothing is shown).
    explicit THTTPModule(IRunDisplay* display = nullptr);
    ~THTTPModule();
    THTTPModule(const THTTPModule&) = delete;
    THTTPModule& operator=(const THTTPModule&) = delete;

    // Runs one exchange. Returns the bytes received (as the server sent them, before line
    // breaks were normalised); 0 = failure, with ErrorCode and ErrorText set. ErrorCode is 0
    // and ErrorText empty after an exchange without a fault. Never raises for a failure of
    // the connection or the component.
    int64_t DoRequest(const THTTPRequest& request, std::string& ErrorText, int32_t& ErrorCode);

    THTTPTiming Timing;
    int DefaultPort = 80; // used when the port text has no number
    // Largest response (as written, line breaks normalised) kept in memory rather than in
    // the temp file; 0: every response goes to the temp file.
    size_t MemoryLimit = 0;

    // The last response, when it was kept in memory (null: it is in the temp file). Valid
    // until the next DoRequest.
    const std::string* InMemory() const { return inFile_ ? nullptr : &memory_; }

    // The component's events, bound to the component by DoRequest; public so that the
    // component's behaviour can be simulated.
    void netIPPort1Connected(int code, const std::string& description);
    void netIPPort1DataIn(const std::string& text, bool eol);
    void netIPPort1Disconnected(int code, const std::string& description);
    void netIPPort1Error(int code, const std::string& description);
    void netIPPort1ReadyToSend();

    // Whether the last exchange ended before a connection was made: the remote host's name
    // not found, the connection refused or not made within MaxWaitConnect (or a stop then).
    bool ConnectFailed() const { return connecting_; }

    // The status word shown last (for the worker's own display and for tests).
    const std::string& StatusWord() const { return statusWord_; }

private:
    int64_t Exchange(const THTTPRequest& request);
    void PrepareComponent();
    bool OpenTempFile(const std::string& name);
    void CloseTempFile();
    void Write(const std::string& out); // appends the written form of received bytes
    void Fail(int32_t code, const std::string& text);
    void Fail(int32_t code); // with the code's own text
    void SetDeadline(int64_t seconds);
    bool TimedOut(const char* word);
    bool StopRequested() const;
    void ShowStatus();
    void Show(const char* word);
    int64_t Result(int64_t bytes) const; // 0 when the temp file failed
    void Pause(uint32_t ms);             // processes messages meanwhile
    void Round();                        // one round of a wait: show, wait for input up to PollMs
    void Dropped();                      // "Connect Dropped", then the pause
    bool SendPending();                  // false when the request could not be handed over
    // Whether the response so far stops short of what it announced; inHeader tells that it
    // stops inside the header block.
    bool CutShort(bool& inHeader) const;
    void Cleanup();

    IRunDisplay* display_;
    std::unique_ptr<net::TnetIPPort> netIPPort1;
    std::thread::id portThread_;
    const THTTPRequest* request_ = nullptr;
    std::FILE* tempFile_ = nullptr;
    bool inFile_ = true;     // this response goes to the temp file (else to memory_)
    bool fileOnDisk_ = true; // the temp file may exist from an earlier response (or run)
    std::string memory_;
    TLineBreakNormaliser normaliser_;

    std::string statusWord_;
    int64_t bytes_ = 0;
    std::string lastShownWord_;
    int64_t lastShownBytes_ = -1;
    std::string errorText_;
    int32_t errorCode_ = 0;
    bool done_ = false;
    bool readyToSend_ = false;
    bool dataArrived_ = false; // kept as the component's events leave it
    bool fileFailed_ = false;
    bool connecting_ = false; // the exchange is connecting (and stays so if it ends there)
    bool eventSeen_ = false;  // an event of the component was handled since the last round
    uint64_t deadline_ = 0;   // tick count in ms
    int32_t responseWait_ = 0;
    std::string unsent_; // the part of the request the socket has not taken yet
};

} // namespace ot
