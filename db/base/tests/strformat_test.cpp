#include <gtest/gtest.h>

#include <string>

#include "db/base/strformat.h"

using namespace zdb;

namespace {

std::string To(const std::string& bytes, int id) {
    return ConvertStringTo(bytes.data(), int(bytes.size()), id);
}
std::string From(const std::string& text, int id) {
    return ConvertStringFrom(text.data(), int(text.size()), id);
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EStringFormat& e) {
        return e.Message;
    }
    return "";
}

const int AllFormats[] = {fmtCOPY, fmtHEX, fmtHEXL, fmtMIME64, fmtUU, fmtXX};

} // namespace

TEST(StringFormat, RegistryNamesAndIds) {
    struct Row {
        int id;
        const char* name;
    };
    const Row rows[] = {{1, "copy Input to Output"}, {16, "Hexadecimal"},  {1016, "Hexadecimal lowercase"},
                        {4196, "MIME Base 64"},      {21845, "UU Coding"}, {22616, "XX Coding"}};
    for (const Row& r : rows) {
        const TStringFormat* f = GetStringFormat(r.id);
        ASSERT_NE(f, nullptr) << r.id;
        EXPECT_EQ(f->Format(), r.id);
        EXPECT_EQ(f->Name(), r.name);
    }
    EXPECT_EQ(GetStringFormat(0), nullptr);
    EXPECT_EQ(GetStringFormat(fmtDefault)->Name(), "MIME Base 64");
    EXPECT_EQ(GetStringFormat(fmtCOPY)->CharTable(), nullptr);
    EXPECT_EQ(std::string(GetStringFormat(fmtHEX)->CharTable()).substr(0, 17), "0123456789ABCDEFX");
}

TEST(StringFormat, KnownEncodings) {
    struct Row {
        const char* bytes;
        int id;
        const char* text;
    };
    const Row rows[] = {
        {"abc", fmtHEX, "616263"},     {"abc", fmtHEXL, "616263"}, {"\xAB\x0F", fmtHEX, "AB0F"},
        {"\xAB\x0F", fmtHEXL, "ab0f"}, {"abc", fmtMIME64, "YWJj"}, {"ab", fmtMIME64, "YWI="},
        {"a", fmtMIME64, "YQ=="},      {"Man", fmtUU, "#36%N"}, // length character "#" = 3
        {"abc", fmtCOPY, "abc"},       {"", fmtMIME64, ""},        {"", fmtUU, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + " " + r.text);
        EXPECT_EQ(To(r.bytes, r.id), r.text);
        EXPECT_EQ(From(r.text, r.id), r.bytes);
    }
    // Size < 0 takes the zero-terminated length.
    EXPECT_EQ(ConvertStringTo("abc", -1, fmtMIME64), "YWJj");
    EXPECT_EQ(ConvertStringFrom("YWJj", -1, fmtMIME64), "abc");
}

TEST(StringFormat, EveryFormatRoundTripsEveryByteValueAndLength) {
    std::string data;
    for (int i = 0; i < 300; ++i)
        data += char((i * 89 + 7) & 0xFF);
    for (int id : AllFormats)
        for (int len : {0, 1, 2, 3, 4, 44, 45, 46, 89, 90, 91, 100, 256, 300}) {
            std::string bytes = data.substr(0, std::size_t(len));
            std::string text = To(bytes, id);
            ASSERT_EQ(From(text, id), bytes) << id << " length " << len;
        }
}

TEST(StringFormat, UULinesAreAtMost45BytesWithoutBreaks) {
    std::string bytes(100, 'x');
    std::string text = To(bytes, fmtUU);
    // 45 + 45 + 10 bytes: each line is a length character and 4 characters per 3 bytes.
    ASSERT_EQ(text.size(), 1 + 60 + 1 + 60 + 1 + 16u);
    EXPECT_EQ(text[0], 'M'); // table index 45
    EXPECT_EQ(text[61], 'M');
    EXPECT_EQ(text[122], '*'); // table index 10
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    std::string xx = To(bytes, fmtXX);
    EXPECT_EQ(xx[0], 'h'); // XX table index 45
    EXPECT_EQ(From(xx, fmtXX), bytes);
}

TEST(StringFormat, HexadecimalDecodingRules) {
    struct Row {
        const char* text;
        int id;
        const char* bytes;
    };
    const Row rows[] = {
        // Either case decodes in both formats, including lower case in the lowercase format.
        {"6a", fmtHEXL, "\x6A"},
        {"6A", fmtHEXL, "\x6A"},
        {"AbCd", fmtHEX, "\xAB\xCD"},
        {"abcd", fmtHEXL, "\xAB\xCD"},
        // A prefix drops what came before it; later separators are skipped.
        {"$4142", fmtHEX, "AB"},
        {"0x4142", fmtHEX, "AB"},
        {"41$42", fmtHEX, "B"},
        {"12 34", fmtHEX, "\x34"},
        {"41 42 43", fmtHEXL, "BC"},
        // A trailing lone digit is dropped.
        {"414", fmtHEX, "A"},
        {"", fmtHEX, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string text = r.text;
        EXPECT_EQ(From(text, r.id), r.bytes);
    }
}

TEST(StringFormat, Mime64PaddingRules) {
    struct Row {
        const char* text;
        const char* bytes;
    };
    const Row rows[] = {
        {"YWJj", "abc"},     {"YWI", "ab"},   // completed with "="
        {"YQ", "a"},                          // completed with "=="
        {"Y", ""},                            // a lone character gives no whole byte
        {"====", ""},                         // four pad characters: nothing, never a negative length
        {"YWJj====", "abc"}, {"YW Jj", "a`"}, // an accepted blank counts as padding: "YW J" gives two bytes
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(From(r.text, fmtMIME64), std::string(r.bytes));
    }
}

TEST(StringFormat, InvalidInputAndUnknownFormats) {
    struct Row {
        int id;
        std::string text; // decoded with ConvertStringFrom
        const char* message;
    };
    const Row rows[] = {
        {0, "41", "String Format \"0\" not exists."},
        {17, "41", "String Format \"17\" not exists."},
        {fmtHEX, "41G2", "Input is not an valid Hexadecimal Format."},
        {fmtHEXL, "4\x01", "Input is not an valid Hexadecimal lowercase Format."},
        {fmtMIME64, "YW#j", "Input is not an valid MIME Base 64 Format."},
        {fmtUU, "N", "Input is not an valid UU Coding Format."},      // length 46
        {fmtUU, "#36%", "Input is not an valid UU Coding Format."},   // data cut short
        {fmtUU, "#36%N~", "Input is not an valid UU Coding Format."}, // not in the table
        {fmtUU, "\r#36%N", "Input is not an valid UU Coding Format."},
        {fmtXX, "N", "Input is not an valid XX Coding Format."},
        {fmtXX, "!", "Input is not an valid XX Coding Format."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ErrorOf([&] { From(r.text, r.id); }), r.message);
    }
    EXPECT_EQ(ErrorOf([] { ConvertStringTo("ab", 2, 0); }), "String Format \"0\" not exists.");
    EXPECT_EQ(ErrorOf([] { ConvertStringTo("ab", 2, 99999); }), "String Format \"99999\" not exists.");
}

TEST(StringFormat, UUDecoderRefusesOverlongLinesEvenUnchecked) {
    // StrTo itself, past the validity check, refuses a length character beyond 45.
    const TStringFormat* uu = GetStringFormat(fmtUU);
    std::string text = "N" + std::string(60, '!');
    EXPECT_THROW(uu->StrTo(text.data(), int(text.size())), EStringFormat);
    // Input ending inside a group keeps the bytes its characters complete.
    EXPECT_EQ(uu->StrTo("#36%N", 5), "Man");
    EXPECT_EQ(uu->StrTo("#36%", 4), "Ma");
    EXPECT_EQ(uu->StrTo("#36", 3), "M");
}

TEST(BufferRoutines, XorCompareRotateSwap) {
    unsigned char a[4] = {0x0F, 0xF0, 0x55, 0xAA}, b[4] = {0xFF, 0xFF, 0x00, 0xAA}, d[4];
    XORBuffers(a, b, 4, d);
    EXPECT_EQ(d[0], 0xF0);
    EXPECT_EQ(d[3], 0x00);
    XORBuffers(a, b, 4, a); // in place
    EXPECT_EQ(0, CompareBuffers(a, d, 4));
    unsigned char x[3] = {1, 2, 3}, y[3] = {1, 2, 9};
    EXPECT_EQ(CompareBuffers(x, y, 3), 3 - 9);
    EXPECT_EQ(CompareBuffers(y, x, 3), 6);
    EXPECT_EQ(CompareBuffers(x, y, 2), 0);

    EXPECT_EQ(ROL(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(ROR(0x00000003u, 1), 0x80000001u);
    EXPECT_EQ(ROL(0x12345678u, 0), 0x12345678u);
    EXPECT_EQ(SwapInteger(0x12345678u), 0x78563412u);
    unsigned char w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SwapIntegerBuffer(w, w, 2);
    const unsigned char swapped[8] = {4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(0, CompareBuffers(w, swapped, 8));
}

TEST(BufferRoutines, RandomXorChangesTheBufferAndContinuesItsSequence) {
    unsigned char buf[64] = {0}, twice[64] = {0};
    std::uint32_t s1 = 42, s2 = 42;
    RndXORBuffer(s1, buf, 64);
    int nonzero = 0;
    for (unsigned char c : buf)
        nonzero += c != 0;
    EXPECT_GT(nonzero, 32);
    RndXORBuffer(s2, twice, 32);
    RndXORBuffer(s2, twice + 32, 32);
    EXPECT_EQ(0, CompareBuffers(buf, twice, 64));
    std::uint32_t zero = 0;
    RndXORBuffer(zero, buf, 8); // a zero seed still produces a sequence
    EXPECT_NE(zero, 0u);
}
