#pragma once
// A parser bound to an in-memory store, a headless display and run data, reading
// responses the test writes into a temp file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/msgs.h"
#include "engine/parser.h"
#include "engine/rundisplay.h"
#include "engine/tests/support/memteststore.h"
#include "engine/tests/url_records.h"
#include "engine/teststore.h"

namespace ot {

// One stored reference: its Site row with the text of the referenced URL.
struct StoredRef {
    std::string RefType, RefURL, URL, RefDesc;
    bool FromBase = false;
    int32_t RefCount = 0;
};

class ParserTest : public ::testing::Test {
protected:
    ParserTest() : sink_(&messages) {
        display.SetRunData(&runData);
        display.SetMutexes(std::make_shared<plat::Mutex>(), std::make_shared<plat::Mutex>());
        parser.SetLinks(&runData, &store, &display);
        static int counter = 0;
        file = ::testing::TempDir() + "parser_test_" + std::to_string(::getpid()) + "_" +
               std::to_string(++counter) + ".tmp";
    }
    ~ParserTest() override { std::remove(file.c_str()); }

    void Write(const std::string& content) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // The record of a page with its stored row and a good result.
    URLRecord Page(const std::string& url, bool homeSite = true) {
        URLRecord page = RecordFor(url);
        page.HomeSite = homeSite;
        bool added = false;
        EXPECT_TRUE(store.UpdateRawURL(url, page.URLLink, added));
        page.ResultCode = "  200";
        page.ResultMsg = "OK";
        page.ResultType = 2;
        page.NameAnchors = true;
        page.DocType = "text/html";
        EXPECT_TRUE(store.UpdateURLRecord(page));
        return page;
    }

    // Reads a response into the parser: Prepare and the header.
    ResponseHeader Respond(const std::string& response, const URLRecord& slot = URLRecord()) {
        Write(response);
        parser.Prepare(file, "GET", 0, slot);
        ResponseHeader h;
        parser.ParseResponseHeader(h);
        return h;
    }

    // Scans body as the HTML page of page.
    bool Scan(const std::string& body, const URLRecord& page) {
        const ResponseHeader h = Respond("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + body, page);
        EXPECT_EQ(h.StatusCode, "200");
        const bool ok = parser.ParseDocument(SiteRecord(), page);
        parser.CloseTempFile();
        return ok;
    }
    bool Scan(const std::string& body) { return Scan(body, Page(kPageURL)); }

    std::vector<StoredRef> Refs() const {
        std::vector<StoredRef> out;
        for (const SiteRecord& s : store.SiteRows())
            out.push_back({s.RefType, s.RefURL, store.URLRows()[s.RefURLLink - 1].WholeURL(), s.RefDesc,
                           s.FromBase, s.RefCount});
        return out;
    }
    std::vector<std::string> RefURLs() const {
        std::vector<std::string> out;
        for (const StoredRef& r : Refs())
            out.push_back(r.URL);
        return out;
    }
    // Warnings as "code|type|message".
    std::vector<std::string> Warnings() const {
        std::vector<std::string> out;
        for (const auto& m : store.MiscErrRows())
            out.push_back(m.ResultCode + "|" + std::to_string(m.ResultType) + "|" + m.ResultMsg);
        return out;
    }
    bool HasWarning(const std::string& text) const {
        for (const auto& m : store.MiscErrRows())
            if (m.ResultMsg == text) return true;
        return false;
    }

    static constexpr const char* kPageURL = "http://www.example.com/dir/page.htm";

    RecordingMessageSink messages;
    ScopedMessageSink sink_;
    TCFGDataModule runData;
    HeadlessRunDisplay display;
    MemoryTestStore store{&display};
    TobParser parser;
    std::string file;
};

} // namespace ot
