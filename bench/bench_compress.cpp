// Throughput and ratio of the BLOB compression algorithms and modes on a generated text corpus
// (English-like prose in HTML pages), a generated binary corpus (record-structured data) and,
// for decompression, a repetitive corpus (a short piece of the text over and over).
// The input is cut into blocks of the mode's default BLOB block size, as the engine stores it.
// Counters: "ratio" is compressed / original size; bytes_per_second is over the original size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/base/compress.h"

using namespace zdb;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTextSize = 4 << 20;
constexpr std::size_t kBinarySize = 4 << 20;

const char* const kWords[] = {
    "the",      "of",       "and",        "to",        "a",         "in",          "is",          "that",
    "for",      "it",       "as",         "was",       "with",      "be",          "by",          "on",
    "not",      "he",       "this",       "are",       "or",        "his",         "from",        "at",
    "which",    "but",      "have",       "an",        "had",       "they",        "you",         "were",
    "their",    "one",      "all",        "we",        "can",       "her",         "has",         "there",
    "been",     "if",       "more",       "when",      "will",      "would",       "who",         "so",
    "no",       "she",      "other",      "its",       "may",       "these",       "about",       "time",
    "people",   "into",     "only",       "new",       "some",      "could",       "them",        "than",
    "first",    "like",     "over",       "also",      "after",     "did",         "many",        "most",
    "should",   "through",  "where",      "before",    "between",   "under",       "years",       "world",
    "page",     "link",     "server",     "request",   "response",  "document",    "checker",     "network",
    "report",   "database", "table",      "record",    "result",    "broken",      "redirect",    "host",
    "address",  "protocol", "connection", "timeout",   "message",   "content",     "browser",     "website",
    "village",  "river",    "morning",    "garden",    "history",   "government",  "important",   "country",
    "question", "children", "business",   "company",   "something", "development", "national",    "interest",
    "general",  "possible", "different",  "following", "political", "community",   "information", "education",
    "although", "however",  "therefore",  "because",   "without",   "against",     "during",      "another",
};

// English-like prose: words drawn with a Zipf-like weight and a bias towards a few followers of
// the previous word, sentences with capitals and punctuation, paragraphs wrapped in HTML pages
// with links, headings and lists.
Bytes MakeText() {
    constexpr int n = int(sizeof kWords / sizeof *kWords);
    std::mt19937 rng(20261212);
    std::vector<double> weights(n);
    for (int i = 0; i < n; ++i)
        weights[i] = 1.0 / std::pow(i + 1.0, 0.9);
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    std::string s;
    s.reserve(kTextSize + 4096);
    int page = 0, prev = 0;
    auto word = [&] {
        const int w = (rng() % 3 == 0) ? (prev * 7 + int(rng() % 5)) % n : zipf(rng);
        prev = w;
        return std::string(kWords[w]);
    };
    while (s.size() < kTextSize) {
        s += "<html>\n<head><title>" + word() + " " + word() + " " + std::to_string(++page) +
             "</title></head>\n<body>\n";
        s += "<h1>" + word() + " " + word() + " " + word() + "</h1>\n";
        const int paragraphs = 3 + int(rng() % 6);
        for (int p = 0; p < paragraphs; ++p) {
            s += "<p>";
            const int sentences = 2 + int(rng() % 6);
            for (int k = 0; k < sentences; ++k) {
                std::string sentence = word();
                sentence[0] = char(sentence[0] - 'a' + 'A');
                const int len = 4 + int(rng() % 14);
                for (int w = 1; w < len; ++w) {
                    if (rng() % 11 == 0)
                        sentence += " <a href=\"http://www." + word() + ".example/" + word() + "/" +
                                    std::to_string(rng() % 1000) + ".html\">" + word() + "</a>";
                    else
                        sentence += " " + word();
                    if (rng() % 13 == 0) sentence += ",";
                }
                sentence += (rng() % 9 == 0) ? "? " : ". ";
                s += sentence;
            }
            s += "</p>\n";
        }
        if (rng() % 2 == 0) {
            s += "<ul>\n";
            for (int i = 0, items = 2 + int(rng() % 5); i < items; ++i)
                s += "  <li><a href=\"/" + word() + ".html\">" + word() + " " + word() + "</a></li>\n";
            s += "</ul>\n";
        }
        s += "</body>\n</html>\n";
    }
    s.resize(kTextSize);
    return Bytes(s.begin(), s.end());
}

// Binary records as a database page file might hold them: little-endian counters, slowly
// changing timestamps, small enumerations, doubles with few distinct values and a noisy field.
Bytes MakeBinary() {
    std::mt19937 rng(4711);
    Bytes b;
    b.reserve(kBinarySize + 64);
    std::uint32_t id = 1000;
    std::uint64_t stamp = 0x0005F3A2B1C00000ull;
    auto put = [&](const void* p, std::size_t n) {
        const auto* c = static_cast<const std::uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    };
    while (b.size() < kBinarySize) {
        id += 1 + rng() % 3;
        stamp += rng() % 5000;
        const std::uint16_t kind = std::uint16_t(rng() % 7);
        const double price = double(rng() % 200) * 0.25;
        const std::uint32_t noise = std::uint32_t(rng());
        const std::uint8_t flags = std::uint8_t(rng() % 4 == 0 ? 0x81 : 0x01);
        put(&id, 4);
        put(&stamp, 8);
        put(&kind, 2);
        put(&price, 8);
        put(&noise, 4);
        put(&flags, 1);
        const std::uint8_t pad[5] = {0, 0, 0, 0, std::uint8_t(kind * 3)};
        put(pad, 5);
    }
    b.resize(kBinarySize);
    return b;
}

// The first 8 KiB of the text over and over: blocks that decode to far more than a few times
// their compressed size, where the output buffer grows while decoding.
const Bytes& Corpus(int which);

Bytes MakeRepetitive() {
    const Bytes& text = Corpus(0);
    Bytes b;
    b.reserve(kTextSize);
    while (b.size() < kTextSize)
        b.insert(b.end(), text.begin(), text.begin() + 8192);
    b.resize(kTextSize);
    return b;
}

const Bytes& Corpus(int which) {
    static const Bytes text = MakeText();
    static const Bytes binary = MakeBinary();
    if (which == 2) {
        static const Bytes repetitive = MakeRepetitive();
        return repetitive;
    }
    return which == 0 ? text : binary;
}

struct Packed {
    std::vector<Bytes> blocks;
    std::vector<int> sizes;
    std::size_t total = 0;
};

Packed CompressAll(TZDBCompressionAlgorithm alg, int mode, const Bytes& in) {
    Packed p;
    const std::size_t block = DefaultCompressionBlockSize(std::uint8_t(mode));
    for (std::size_t pos = 0; pos < in.size(); pos += block) {
        const int n = int(std::min(block, in.size() - pos));
        int outSize = 0;
        HeapBlock out;
        if (!CompressBuffer(alg, std::uint8_t(mode), in.data() + pos, outSize, out, n)) return {};
        p.blocks.emplace_back(out.get(), out.get() + outSize);
        p.sizes.push_back(n);
        p.total += std::size_t(outSize);
    }
    return p;
}

void BM_Compress(benchmark::State& state) {
    const auto alg = TZDBCompressionAlgorithm(state.range(0));
    const int mode = int(state.range(1));
    const Bytes& in = Corpus(int(state.range(2)));
    std::size_t total = 0;
    for (auto _ : state) {
        const Packed p = CompressAll(alg, mode, in);
        if (p.blocks.empty()) {
            state.SkipWithError("compression failed");
            return;
        }
        total = p.total;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
    state.counters["ratio"] = double(total) / double(in.size());
}

void BM_Decompress(benchmark::State& state) {
    const auto alg = TZDBCompressionAlgorithm(state.range(0));
    const int mode = int(state.range(1));
    const Bytes& in = Corpus(int(state.range(2)));
    const Packed p = CompressAll(alg, mode, in);
    if (p.blocks.empty()) {
        state.SkipWithError("compression failed");
        return;
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < p.blocks.size(); ++i) {
            int outSize = p.sizes[i];
            HeapBlock out;
            if (!DecompressBuffer(alg, p.blocks[i].data(), int(p.blocks[i].size()), outSize, out) ||
                outSize != p.sizes[i]) {
                state.SkipWithError("decompression failed");
                return;
            }
            benchmark::DoNotOptimize(out.get());
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
    state.counters["ratio"] = double(p.total) / double(in.size());
}

// Arguments: algorithm (1 ZLIB, 2 BZIP, 3 PPM), mode, corpus (0 text, 1 binary, 2 repetitive).
void Modes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"alg", "mode", "corpus"});
    for (int corpus = 0; corpus <= 1; ++corpus)
        for (int alg = 1; alg <= 3; ++alg)
            for (int mode = 1; mode <= 9; ++mode)
                b->Args({alg, mode, corpus});
    b->Unit(benchmark::kMillisecond);
    b->MinTime(0.5);
}

// The repetitive corpus (2) with a small, a middle and the largest mode of each algorithm.
void RepetitiveModes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"alg", "mode", "corpus"});
    for (int alg = 1; alg <= 3; ++alg)
        for (int mode : {1, 6, 9})
            b->Args({alg, mode, 2});
    b->Unit(benchmark::kMillisecond);
    b->MinTime(0.5);
}

} // namespace

BENCHMARK(BM_Compress)->Apply(Modes);
BENCHMARK(BM_Decompress)->Apply(Modes);
BENCHMARK(BM_Decompress)->Apply(RepetitiveModes);
