// Scanning throughput of the HTML parser over a generated corpus of realistic pages,
// stored into the in-memory test tables. Each benchmark parses 50 MB of pages of one
// size (10 KB, 100 KB, 1 MB); equal figures show that the scan is linear in page size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/parser.h"
#include "engine/tests/support/memteststore.h"
#include "engine/urlparse.h"

using namespace ot;

namespace {

constexpr int64_t kCorpusBytes = 50LL * 1024 * 1024;
constexpr int kVariants = 8;

// A page of about `size` bytes as a site's pages look: navigation, paragraphs with
// links, images, tables, comments, scripts, a select list and element ids.
std::string MakePage(size_t size, unsigned seed) {
    std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
                       "Content-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    page += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n<head>\r\n"
            "<title>Product catalogue, page " +
            std::to_string(seed) +
            "</title>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n"
            "<link rel=\"stylesheet\" href=\"/styles/site.css\" type=\"text/css\">\r\n"
            "<script type=\"text/javascript\">\r\nfunction go(u) { if (u.length > 0 && u != '#') "
            "{ window.location = u; } }\r\n</script>\r\n</head>\r\n<body bgcolor=\"#ffffff\">\r\n"
            "<table width=\"100%\"><tr><td><a href=\"/index.htm\">Home</a> | <a href=\"/news/\">News</a> | "
            "<a href=\"/contact.htm\">Contact</a></td></tr></table>\r\n";
    unsigned x = seed * 2654435761u + 1;
    auto next = [&](unsigned mod) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % mod;
    };
    int n = 0;
    while (page.size() + 200 < size) {
        ++n;
        page += "<div class=\"item\" id=\"item" + std::to_string(n) + "\">\r\n<h2>Item " + std::to_string(n) +
                "</h2>\r\n<p>Our range covers everything you need for the garden and the house. See\r\n"
                "<a href=\"../section" +
                std::to_string(next(20)) + "/page" + std::to_string(next(100)) +
                ".htm\" title=\"More about item " + std::to_string(n) +
                "\">the details of this item</a>, or compare it with <a href=\"http://www.partner" +
                std::to_string(next(10)) + ".example.com/catalog/item" + std::to_string(next(50)) +
                ".html?ref=site&amp;lang=en\">our partner's offer</a>.</p>\r\n"
                "<img src=\"/images/item" +
                std::to_string(next(200)) + ".gif\" alt=\"Picture of item " + std::to_string(n) +
                "\" width=\"120\" height=\"90\" border=\"0\">\r\n</div>\r\n";
        switch (n % 8) {
        case 0:
            page += "<!-- Price list updated weekly; old entries: <a href=\"old.htm\">old</a> -->\r\n";
            break;
        case 3:
            page += "<table border=\"1\" cellpadding=\"2\"><tr><th>Size</th><th>Price</th></tr>\r\n"
                    "<tr><td>Small</td><td>9.95</td></tr><tr><td>Large</td><td>14.95</td></tr></table>\r\n";
            break;
        case 5:
            page += "<form action=\"/cgi-bin/order\"><select name=\"TarnelJump\" onchange=\"go(this.value)\">"
                    "<option value=\"\">Jump to...</option><option value=\"/a" +
                    std::to_string(next(30)) + ".htm\">Don't miss A</option><option value=\"/b" +
                    std::to_string(next(30)) + ".htm\">B</option></select></form>\r\n";
            break;
        case 6:
            page += "<script type=\"text/javascript\">document.write('<a href=\"/popup.htm\">Pop</a>');"
                    " var counter = " +
                    std::to_string(n) + ";</script>\r\n";
            break;
        default:
            break;
        }
    }
    page += "<p><a href=\"#top\">Back to top</a></p>\r\n</body>\r\n</html>\r\n";
    return page;
}

// Parses 50 MB of pages of one size; with a store, every reference, anchor and title is
// stored, without one the figure is the scan alone.
void Parse(benchmark::State& state, bool withStore) {
    const size_t pageSize = size_t(state.range(0));
    std::vector<std::string> files;
    std::vector<URLRecord> pages;
    TobURLParse urlParser;
    int64_t bytesPerVariantRound = 0;
    for (int v = 0; v < kVariants; ++v) {
        const std::string text = MakePage(pageSize, unsigned(v + 1));
        const std::string name = "/tmp/bench_parser_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(pageSize) + "_" + std::to_string(v) + ".tmp";
        std::ofstream(name, std::ios::binary) << text;
        files.push_back(name);
        bytesPerVariantRound += int64_t(text.size());
        const std::string url = "http://www.example.com/section" + std::to_string(v) + "/page.htm";
        ParsedURL p;
        urlParser.CheckScheme(url, p);
        URLRecord page;
        page.Part1 = url;
        page.Service = p.Service;
        page.Host = p.Host;
        page.Port = p.Port;
        page.Path1 = p.Path;
        page.File = p.File;
        page.HomeSite = true;
        page.ResultType = 2;
        page.ResultCode = "  200";
        page.NameAnchors = true;
        pages.push_back(page);
    }
    TCFGDataModule runData;
    runData.SelectRelative = true;
    MemoryTestStore store;
    for (URLRecord& page : pages) {
        bool added = false;
        store.UpdateRawURL(page.Part1, page.URLLink, added);
    }
    TobParser parser;
    parser.SetLinks(&runData, withStore ? &store : nullptr, nullptr);
    const int rounds = int((kCorpusBytes + bytesPerVariantRound - 1) / bytesPerVariantRound);
    int64_t bytes = 0;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            for (int v = 0; v < kVariants; ++v) {
                parser.Prepare(files[size_t(v)], "GET", 0, pages[size_t(v)]);
                ResponseHeader h;
                parser.ParseResponseHeader(h);
                if (!parser.ParseDocument(SiteRecord(), pages[size_t(v)]))
                    state.SkipWithError("store failed");
                parser.CloseTempFile();
            }
        }
        bytes += int64_t(rounds) * bytesPerVariantRound;
    }
    state.SetBytesProcessed(bytes);
    state.counters["pages"] = double(rounds * kVariants);
    state.counters["site_rows"] = double(store.SiteRows().size());
    for (const std::string& f : files)
        std::remove(f.c_str());
}

} // namespace

void BM_ParseDocument(benchmark::State& state) {
    Parse(state, true);
}

void BM_ScanOnly(benchmark::State& state) {
    Parse(state, false);
}

BENCHMARK(BM_ParseDocument)->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOnly)->Arg(10 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
