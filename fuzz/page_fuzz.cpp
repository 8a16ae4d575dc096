// A server's response as the worker saves it: status line, headers and body, scanned as an
// HTML page or read as robots.txt. The first byte's low bit picks which; its other bits put
// up to some 10000 blanks before the status line (which the reader skips), so that the
// buffer's refills fall at other places in the body.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "engine/cfgdata.h"
#include "engine/msgs.h"
#include "engine/parser.h"
#include "engine/rundisplay.h"
#include "engine/tests/support/memteststore.h"
#include "engine/urlparse.h"
#include "fuzz/urlrecord.h"

namespace {

const std::string& responseFile() {
    static const std::string path = "/tmp/ot_page_fuzz_" + std::to_string(::getpid()) + ".tmp";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    {
        std::ofstream out(responseFile(), std::ios::binary | std::ios::trunc);
        out << std::string(size_t(data[0] >> 1) * 83, ' ');
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    ot::RecordingMessageSink messages;
    ot::ScopedMessageSink sink(&messages);
    ot::TCFGDataModule runData;
    ot::HeadlessRunDisplay display;
    display.SetRunData(&runData);
    display.SetMutexes(std::make_shared<plat::Mutex>(), std::make_shared<plat::Mutex>());
    ot::MemoryTestStore store{&display};
    ot::TobParser parser;
    parser.SetLinks(&runData, &store, &display);
    const bool robots = data[0] & 1;
    const std::string url =
        robots ? "http://www.example.com:8080/robots.txt" : "http://www.example.com/dir/page.htm";
    ot::URLRecord page = fuzzsupport::HomeRecordFor(url);
    try {
        if (!robots) {
            bool added = false;
            store.UpdateRawURL(url, page.URLLink, added);
            page.ResultCode = "  200";
            page.ResultType = 2;
            page.NameAnchors = true;
            page.DocType = "text/html";
            store.UpdateURLRecord(page);
        }
        parser.Prepare(responseFile(), "GET", 0, page);
        ot::ResponseHeader h;
        parser.ParseResponseHeader(h);
        if (robots) {
            runData.SetExclusions({});
            parser.ParseRobotsTxt();
        } else {
            parser.ParseDocument(ot::SiteRecord(), page);
        }
    } catch (const std::exception&) {
    }
    parser.CloseTempFile();
    return 0;
}
