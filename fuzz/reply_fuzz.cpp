// A server's reply as the worker reads it from its temp file: the status line and headers,
// and with the first byte's low bit set (always in the robots target, built with
// OT_FUZZ_ROBOTS) the robots.txt body after them. The reply is read
// twice, once as it stands and once behind leading white space of a length the input picks,
// so that the buffer's refills fall elsewhere in its lines; both readings must agree, and no
// header value may be longer than a kept line.
//
// Input: flags (bit 0 robots.txt, bit 1 long runs), two bytes of padding length, the reply.
// With long runs a byte 0x01 followed by a count n stands for n * 300 'x' characters, so
// that lines longer than the reader keeps can be built from a small input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/msgs.h"
#include "engine/parser.h"
#include "engine/urlparse.h"
#include "fuzz/urlrecord.h"

namespace {

constexpr size_t kKeptLine = 65536;

struct Reading {
    ot::ResponseHeader header;
    std::vector<ot::Exclusion> rules;
};

Reading read(const std::string& reply, bool robots) {
    static const ot::URLRecord slot = fuzzsupport::HomeRecordFor("http://www.example.com:8080/robots.txt");
    Reading r;
    ot::TCFGDataModule runData;
    runData.SetExclusions({});
    ot::TobParser parser;
    parser.SetLinks(&runData, nullptr, nullptr);
    parser.Prepare("", "GET", 0, slot, &reply);
    parser.ParseResponseHeader(r.header);
    if (robots) {
        parser.ParseRobotsTxt();
        r.rules = *runData.Exclusions();
    }
    parser.CloseTempFile();
    return r;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "reply_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
#ifdef OT_FUZZ_ROBOTS
    const bool robots = true;
#else
    const bool robots = data[0] & 1;
#endif
    const bool longRuns = data[0] & 2;
    const size_t pad = (size_t(data[1]) << 8 | data[2]) % 24000;
    std::string reply;
    for (size_t i = 3; i < size; ++i) {
        if (longRuns && data[i] == 0x01 && i + 1 < size) {
            reply.append(size_t(data[++i]) * 300, 'x');
            continue;
        }
        reply += char(data[i]);
    }
    ot::RecordingMessageSink messages;
    ot::ScopedMessageSink sink(&messages);
    try {
        const Reading plain = read(reply, robots);
        const Reading padded = read(std::string(pad, pad % 3 == 0 ? ' ' : '\n') + reply, robots);
        const ot::ResponseHeader& a = plain.header;
        const ot::ResponseHeader& b = padded.header;
        if (a.StatusCode != b.StatusCode || a.StatusText != b.StatusText || a.ContentType != b.ContentType ||
            a.LastModified != b.LastModified || a.Location != b.Location ||
            a.ContentLength != b.ContentLength || a.Charset != b.Charset)
            fail("the header reads differently behind leading white space");
        if (plain.rules != padded.rules) fail("robots.txt rules read differently behind leading white space");
        for (const std::string* s :
             {&a.StatusText, &a.ContentType, &a.LastModified, &a.Location, &a.ContentLength})
            if (s->size() > kKeptLine) fail("a header value longer than a kept line");
    } catch (const std::exception&) {
    }
    return 0;
}
