/*
 * Tests TnetNetCode, which encodes and decodes data as UU, base64, quoted-printable or URL text,
 * either between strings or between files. A caller sets the format and the input properties, and
 * then SetAction (or Do with a numbered action) runs the codec at once and leaves the result in
 * EncodedData or DecodedData. For the file actions, those two properties hold paths instead of
 * data. Failures are raised as EnetNetCode, whose text starts with its numeric code. The helpers
 * below each wrap one encode or decode and supply random data and CR LF splitting for the checks.
 */
#include "net/netcode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "net/tests/raised.h"
#include "tests/support/tempfolder.h"

namespace net {
namespace {

namespace fs = std::filesystem;

// Each call uses a fresh component so no property carries over between checks; fileName defaults
// to a non-empty name because UU encoding refuses an empty one.
std::string Encode(TnetnetcodeFormats f, std::string_view data, std::string_view fileName = "f.bin") {
    TnetNetCode nc;
    nc.SetFormat(f);
    nc.SetFileName(fileName);
    nc.SetDecodedData(data);
    nc.SetAction(netcodeEncodeToString);
    return nc.EncodedData();
}

// intelliCode defaults to true, the component's own default, so tests pass false only to see plain
// UU decoding.
std::string Decode(TnetnetcodeFormats f, std::string_view data, bool intelliCode = true) {
    TnetNetCode nc;
    nc.SetFormat(f);
    nc.SetIntelliCode(intelliCode);
    nc.SetEncodedData(data);
    nc.SetAction(netcodeDecodeToString);
    return nc.DecodedData();
}

// The same seed always gives the same bytes, so a failing size can be rerun exactly.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng() & 255);
    return s;
}

// A string ending in CR LF yields an empty last piece, which the base64 line test relies on.
std::vector<std::string> Lines(const std::string& s) { // split at CR LF, the last piece included
    std::vector<std::string> out;
    size_t pos = 0, e;
    while ((e = s.find("\r\n", pos)) != std::string::npos) {
        out.push_back(s.substr(pos, e - pos));
        pos = e + 2;
    }
    out.push_back(s.substr(pos));
    return out;
}

using TempDir = ot::testsupport::TempFolder;

// If the file can't be opened the stream yields nothing and the result is empty.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

// ---- properties ----

TEST(NetCodeTest, DefaultsAndPropertyRules) {
    // A fresh component starts with the UU format, IntelliCode on, no part size limit, mode 0755,
    // no overwrite and a progress step of 1.
    TnetNetCode nc;
    EXPECT_EQ(nc.Format(), fmtUUEncode);
    EXPECT_TRUE(nc.IntelliCode());
    EXPECT_EQ(nc.MaxFileSize(), 0);
    EXPECT_EQ(nc.Mode(), "0755");
    EXPECT_FALSE(nc.Overwrite());
    EXPECT_EQ(nc.ProgressStep(), 1u);
    EXPECT_EQ(nc.FileCnt(), 0);
    EXPECT_EQ(nc.DecodedData(), "");

    // Mode keeps only its first 9 characters: "012345678912" becomes "012345678".
    nc.SetMode("012345678912");
    EXPECT_EQ(nc.Mode(), "012345678");
    // The step wraps at 65536, so 65541 is stored as 5.
    nc.SetProgressStep(65536 + 5);
    EXPECT_EQ(nc.ProgressStep(), 5u);
    nc.SetDecodedData(std::string("a\0b", 3)); // data keeps its zero bytes
    EXPECT_EQ(nc.DecodedData(), std::string("a\0b", 3));

    // 259 characters is the longest name taken; 260 raises code 16 and leaves the old name in
    // place.
    nc.SetFileName(std::string(259, 'n'));
    auto e = Raised<EnetNetCode>([&] { nc.SetFileName(std::string(260, 'n')); });
    EXPECT_STREQ(e.what(), "16: The given filename doesn't exist");
    EXPECT_EQ(nc.FileName(), std::string(259, 'n'));

    nc.SetFormat(fmtBASE64);
    nc.SetDecodedData("abc");
    nc.SetAction(netcodeEncodeToString);
    // The work is done inside SetAction, so Action is back to idle when it returns.
    EXPECT_EQ(nc.Action(), netcodeIdle);
    EXPECT_EQ(nc.EncodedData(), "YWJj\r\n");
    // The numbered actions reach the same codecs.
    nc.SetEncodedData("");
    nc.Do(netcodeid::actEncodeToString);
    EXPECT_EQ(nc.EncodedData(), "YWJj\r\n");
    // Through the numbered attribute interface, FileCnt and Format given as int64 values are
    // refused with kUnknownId.
    EXPECT_EQ(nc.Core().SetAttribute(netcodeid::attFileCnt, int64_t(3)), kUnknownId);
    EXPECT_EQ(nc.Core().SetAttribute(netcodeid::attFormat, int64_t(4)), kUnknownId);
}

// ---- Base64 ----

TEST(NetCodeBase64Test, KnownAnswers) {
    struct Case {
        std::string plain, line;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"a", "YQ=="},
        {"abc", "YWJj"},
        {std::string("\xff\xfe\0", 3), "//4A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64EncodeLine(c.plain), c.line);
        // Encoding adds CR LF after the single line, except for empty input, which encodes to
        // nothing at all.
        EXPECT_EQ(Encode(fmtBASE64, c.plain), c.plain.empty() ? "" : c.line + "\r\n") << c.line;
        EXPECT_EQ(Decode(fmtBASE64, c.line), c.plain) << c.line;
    }
}

TEST(NetCodeBase64Test, LinesOf72AndSingleLineForm) {
    // 54 bytes fill one 72-character line, so these sizes sit just below, at and above one and two
    // full lines.
    for (size_t n : {53u, 54u, 55u, 108u, 109u, 1000u}) {
        std::string data = RandomBytes(n, unsigned(n));
        std::string enc = Encode(fmtBASE64, data);
        ASSERT_EQ(enc.substr(enc.size() - 2), "\r\n");
        std::vector<std::string> lines = Lines(enc);
        ASSERT_EQ(lines.back(), ""); // the output ends with CR LF
        lines.pop_back();
        // The line count rounds up: 55 bytes need (55 + 53) / 54 = 2 lines, 108 need 2 and 109
        // need 3.
        EXPECT_EQ(lines.size(), (n + 53) / 54) << n;
        std::string joined;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i].size(), 72u) << n;
            }
            joined += lines[i];
        }
        // Length of the last line: 55 bytes leave 1, giving (1 + 2) / 3 * 4 = 4 characters; 108
        // bytes fill it, giving 54 / 3 * 4 = 72.
        EXPECT_EQ(Lines(enc)[lines.size() - 1].size(), (n % 54 == 0 ? 54 : n % 54 + 2) / 3 * 4) << n;
        std::string line = Base64EncodeLine(data);
        EXPECT_EQ(line, joined);
        // Base64EncodeLine gives the same characters with no line breaks.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(Decode(fmtBASE64, enc), data);
    }
}

// Each line is decoded on its own: in the case split across a line end, "YW" gives 'a', and "Jj"
// gives (9 << 2) | (35 >> 4) = 38, the character &.
TEST(NetCodeBase64Test, DecodingRules) {
    struct Case {
        std::string enc, plain;
    } cases[] = {
        {"YWJj\r\n", "abc"},
        {"  \t YWJj", "abc"},      // leading blanks and tabs skipped
        {"YWJj==\r\n\r\n", "abc"}, // trailing bytes outside the alphabet dropped
        {"YW\r\nJj\r\n", "a&"},    // groups do not run over a line end
        {"Zm9vYg", "foob"},        // a last group of 2 gives 1 byte, of 3 gives 2
        {"Zm9vYmE", "fooba"},
        {"Zm9vY", "foo"}, // a single leftover character gives nothing
        {"YW-j", "ap#"},  // a byte outside the alphabet is worth 64
        {"YQ==YWJj", std::string("a\x10@abc")},
        {"====", ""},
        {std::string("YWJj\0\0", 6), "abc"},
        {"YWJj\nYWJj", "abcabc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode(fmtBASE64, c.enc), c.plain) << c.enc;
}

TEST(NetCodeBase64Test, LongUnbrokenLinesDecodeWhole) {
    // Single-line input far longer than any read piece, with line ends of other encoders too.
    std::string data = RandomBytes(30000, 7);
    std::string line = Base64EncodeLine(data);
    EXPECT_EQ(Decode(fmtBASE64, line), data);
    EXPECT_EQ(Decode(fmtBASE64, line + "\r\n"), data);
    std::string wrapped;
    // Lines of 76 characters, wider than the 72 this encoder writes, must decode the same.
    for (size_t i = 0; i < line.size(); i += 76)
        wrapped += line.substr(i, 76) + "\r\n";
    EXPECT_EQ(Decode(fmtBASE64, wrapped), data);
}

// ---- quoted-printable ----

TEST(NetCodeQPTest, EncodingRules) {
    // Runs of 72 to 75 'a's put the next character right at the points where a soft break or an
    // escape must still fit in 76 columns.
    const std::string a72(72, 'a'), a73(73, 'a'), a74(74, 'a'), a75(75, 'a');
    // As a worked case, 73 a's plus "=20" make 76 and fit, while 74 a's plus "=20" would make 77,
    // so a soft break comes first.
    struct Case {
        std::string plain, enc;
    } cases[] = {
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"caf\xe9", "caf=E9"},
        {"a \nb\t", "a=20\r\nb=09"}, // a blank or tab before a line end
        {"a b\tc", "a b\tc"},
        {"a\r\nb", "a=0D\r\nb"}, // CR is escaped, LF becomes CR LF
        {std::string("\0\x7f", 2), "=00=7F"},
        {a75 + "b", a75 + "=\r\nb"},      // soft break once the column reaches 75
        {a73 + "\xff", a73 + "=\r\n=FF"}, // an escape past column 72 breaks first
        {a72 + "\xff" + "b", a72 + "=FF=\r\nb"},
        {a75 + " \n", a75 + "=\r\n=20\r\n"},
        {a75 + "\n", a75 + "=\r\n\r\n"},
        {a73 + " \n", a73 + "=20\r\n"}, // an escaped blank that ends a line fits in 76
        {a74 + " \n", a74 + "=\r\n=20\r\n"},
        {a74 + "\t", a74 + "=\r\n=09"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode(fmtQP, c.plain), c.enc) << c.plain;

    // No output line is longer than 76 characters plus the soft break's "=".
    for (const std::string& l : Lines(Encode(fmtQP, RandomBytes(5000, 3))))
        EXPECT_LE(l.size(), 78u);
}

TEST(NetCodeQPTest, DecodingRules) {
    struct Case {
        std::string enc, plain;
    } cases[] = {
        {"a=3Db=3d", "a=b="},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak\n", "softbreak\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"=4Z=ZZ", "=4Z=ZZ"}, // "=" not followed by two hex digits stands as it is
        {"x=4\n", "x=4\n"},
        {"==41", "==41"},
        {"end=", "end"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode(fmtQP, c.enc), c.plain) << c.enc;

    // Escapes and CR LF pairs split across read pieces in every position.
    std::string esc;
    for (int i = 0; i < 5000; ++i)
        esc += "=41";
    EXPECT_EQ(Decode(fmtQP, esc + "\n"), std::string(5000, 'A') + "\n");
    // Lengths around 4096 put the CR LF pair on both sides of that point, and each time it must
    // still become one LF.
    for (size_t n : {4094u, 4095u, 4096u, 4097u})
        EXPECT_EQ(Decode(fmtQP, std::string(n, 'a') + "\r\nb"), std::string(n, 'a') + "\nb") << n;
}

// ---- URL ----

TEST(NetCodeURLTest, EncodingAndDecoding) {
    struct Case {
        std::string plain, enc;
    } cases[] = {
        {"a b&c", "a+b%26c"},
        {"~", "%7E"},
        {"*-./09@AZ_az", "*-./09@AZ_az"},
        {"!\"#$%&'()+,:;<=>?[\\]^`{|}",
         "%21%22%23%24%25%26%27%28%29%2B%2C%3A%3B%3C%3D%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
        {std::string("\0\r\n\xff", 4), "%00%0D%0A%FF"},
    };
    for (const Case& c : cases) {
        // Letters, digits and *-./@_ stay, a blank becomes +, and each other byte, the tilde and
        // NUL included, becomes % with two upper-case hex digits.
        EXPECT_EQ(Encode(fmtURL, c.plain), c.enc) << c.plain;
        EXPECT_EQ(Decode(fmtURL, c.enc), c.plain) << c.enc;
    }
    struct DecodeCase {
        std::string enc, plain;
    } decodes[] = {
        {"%7e%7E", "~~"}, {"100%", "100%"}, {"%4", "%4"},
        {"%4G%", "%4G%"}, {"%%41", "%A"},   {"a+b\r\nc", "a bc"}, // lines are joined
    };
    // Decoding takes lower-case hex too, leaves a % without two hex digits as it stands (so "%%41"
    // gives "%A"), and drops CR LF.
    for (const DecodeCase& c : decodes)
        EXPECT_EQ(Decode(fmtURL, c.enc), c.plain) << c.enc;

    std::string esc;
    for (int i = 0; i < 5000; ++i)
        esc += "%41";
    EXPECT_EQ(Decode(fmtURL, esc), std::string(5000, 'A'));
}

// ---- UU ----

TEST(NetCodeUUTest, EncodingLayout) {
    TnetNetCode nc;
    nc.SetFileName("cat.txt");
    nc.SetMode("644");
    nc.SetDecodedData("Cat");
    nc.SetAction(netcodeEncodeToString);
    // "Cat" fits on one line: the count character '#' is 32 + 3, then four characters for the
    // three bytes; a zero-count "`" line and "end" close the data, and a single blank follows the
    // last CR LF.
    EXPECT_EQ(nc.EncodedData(), "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n ");

    nc.SetDecodedData(std::string(3, '\0')); // zero values are written as "`"
    nc.SetAction(netcodeEncodeToString);
    EXPECT_EQ(nc.EncodedData(), "begin 644 cat.txt\r\n#````\r\n`\r\nend\r\n ");

    // 46 bytes fill one 45-byte line (count 'M' = 32 + 45, 1 + 60 characters) and leave one byte
    // for a line counted '!' = 32 + 1 with one group of 4; with begin, "`", end and the trailing
    // blank that makes 6 pieces.
    nc.SetDecodedData(std::string(46, 'x'));
    nc.SetAction(netcodeEncodeToString);
    std::vector<std::string> l = Lines(nc.EncodedData());
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[1].size(), 61u);
    EXPECT_EQ(l[1][0], 'M');
    EXPECT_EQ(l[2].size(), 5u);
    EXPECT_EQ(l[2][0], '!');

    // With no file name the begin line can't be written, so encoding raises code 7.
    nc.SetFileName("");
    auto e = Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToString); });
    EXPECT_STREQ(e.what(), "7: Please supply a filename for uuencoded data");
}

TEST(NetCodeUUTest, PartsInOneString) {
    TnetNetCode nc;
    nc.SetFileName("p.bin");
    // MaxFileSize splits the single output string into parts, each framed by part lines.
    nc.SetMaxFileSize(1000);
    nc.SetDecodedData(RandomBytes(2000, 11));
    nc.SetAction(netcodeEncodeToString);
    std::string enc = nc.EncodedData();
    // estimate 2000*63/45 + 5 + 157 = 2962; (2962 - 135) / 756 + 1 = 4 parts
    EXPECT_EQ(enc.rfind("------------ Part 1d of 4d ------------\r\nbegin 0755 p.bin\r\n", 0), 0u);
    EXPECT_NE(enc.find("-------- End of part 1d of 4d --------\r\n------------ Part 2d of 4d"),
              std::string::npos);
    EXPECT_EQ(enc.substr(enc.size() - 41), "-------- End of part 4d of 4d --------\r\n ");
    EXPECT_NE(enc.find("`\r\nend\r\n-------- End of part"), std::string::npos);
    EXPECT_EQ(Decode(fmtUUEncode, enc), nc.DecodedData()); // IntelliCode skips the part lines

    // A part size at or below the fixed overhead neither divides by zero nor loops.
    nc.SetMaxFileSize(244);
    nc.SetAction(netcodeEncodeToString);
    EXPECT_EQ(Decode(fmtUUEncode, nc.EncodedData()), nc.DecodedData());
}

TEST(NetCodeUUTest, DecodingRulesAndErrors) {
    std::string body = "#0V%T\r\n`\r\nend\r\n";
    EXPECT_EQ(Decode(fmtUUEncode, "junk\nbegin 600 c.txt\n" + body), "Cat");
    // IntelliCode skips lines that do not fit their count; without it they are decoded.
    std::string noisy = "begin 600 c.txt\r\n-- separator --\r\n" + body;
    EXPECT_EQ(Decode(fmtUUEncode, noisy), "Cat");
    EXPECT_NE(Decode(fmtUUEncode, noisy, false), "Cat");
    // An "end" line ends the data with IntelliCode.
    EXPECT_EQ(Decode(fmtUUEncode, "begin 600 c\n#0V%T\nend\n"), "Cat");
    // Count characters taken mod 64: a blank and "`" both end the data.
    EXPECT_EQ(Decode(fmtUUEncode, "begin 600 c\n#0V%T\n \nend\n"), "Cat");

    TnetNetCode nc;
    // A name with blanks and trailing blanks does not stop the decode.
    nc.SetEncodedData("begin 0640 name with blanks.txt  \r\n" + body);
    nc.SetAction(netcodeDecodeToString);
    EXPECT_EQ(nc.Mode(), "0640"); // the mode of the begin line is taken

    struct Case {
        std::string enc;
        const char* message;
    } errors[] = {
        {"no uu data here\n", "18: The starting `begin' was not found. Is it uuencoded data?"},
        {"", "18: The starting `begin' was not found. Is it uuencoded data?"},
        {"begin 600 c\n#0V%T\n", "1: Short uuencoded file"},
        {"begin 600 c\n#0V%T\n`\n", "2: The closing `end' was not found"},
        {"begin 600 c\n#0V%T\n`\nsomething else\nend\n", "2: The closing `end' was not found"},
    };
    // A missing begin gives 18, data that stops before the zero-count line gives 1, and anything
    // but "end" on the line after the zero-count line gives 2.
    for (const Case& c : errors) {
        nc.SetEncodedData(c.enc);
        EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeDecodeToString); }).what(), c.message)
            << c.enc;
    }
}

// ---- all formats ----

TEST(NetCodeRoundTripTest, EveryFormatGivesBackAnyData) {
    // The text has blanks before line ends, bare LF, CR LF, a tab and "=", which quoted-printable
    // must escape and give back.
    const std::string text = "Line one\r\nline two  \nthird\tline=end \r\n\r\n" + std::string(200, 'x');
    for (TnetnetcodeFormats f : {fmtUUEncode, fmtBASE64, fmtQP, fmtURL}) {
        // Sizes sit around 45 bytes, one full UU line, and reach 70000.
        for (size_t n : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 270u, 271u, 5000u, 70000u}) {
            // The seed mixes in the format, so each format gets different bytes.
            std::string data = RandomBytes(n, unsigned(n * 4 + f));
            EXPECT_EQ(Decode(f, Encode(f, data)), data) << "format " << int(f) << " size " << n;
        }
        EXPECT_EQ(Decode(f, Encode(f, text)), text) << "format " << int(f);
    }
}

// ---- progress ----

std::vector<int> ProgressOf(unsigned step, const std::string& data) {
    TnetNetCode nc;
    std::vector<int> seen;
    nc.OnProgress = [&](int p) { seen.push_back(p); };
    nc.SetFormat(fmtBASE64);
    nc.SetProgressStep(step);
    nc.SetDecodedData(data);
    nc.SetAction(netcodeEncodeToString);
    return seen;
}

// For step 30 this gives 0, 30, 60, 90 and then 100, since 100 is not a multiple; for step 25, 100
// is already in the list and is not added twice.
std::vector<int> Multiples(int step) {
    std::vector<int> v;
    for (int p = 0; p <= 100; p += step)
        v.push_back(p);
    if (100 % step) v.push_back(100);
    return v;
}

TEST(NetCodeProgressTest, EachMultipleOnceThenHundred) {
    std::string data = RandomBytes(1000, 5);
    EXPECT_EQ(ProgressOf(1, data), Multiples(1));
    EXPECT_EQ(ProgressOf(25, data), Multiples(25));
    EXPECT_EQ(ProgressOf(30, data), (std::vector<int>{0, 30, 60, 90, 100}));
    EXPECT_EQ(ProgressOf(150, data), (std::vector<int>{0, 100}));
    // Step 0 turns reports off entirely.
    EXPECT_TRUE(ProgressOf(0, data).empty());
    EXPECT_EQ(ProgressOf(1, ""), Multiples(1)); // empty input: no division by zero
}

TEST(NetCodeProgressTest, HandlerMayChangeTheComponent) {
    TnetNetCode nc;
    nc.SetFormat(fmtBASE64);
    nc.SetDecodedData(RandomBytes(5000, 9));
    std::string original = nc.DecodedData();
    nc.OnProgress = [&](int p) {
        if (p == 50) {
            nc.SetDecodedData("replaced");
            nc.SetFormat(fmtURL);
        }
    };
    nc.SetAction(netcodeEncodeToString);
    EXPECT_EQ(nc.EncodedData(), Encode(fmtBASE64, original)); // the action kept its own input

    // The handler destroys the component while SetAction is still running on it; raw keeps the
    // pointer for the call, since gone is null by the time the action ends.
    auto gone = std::make_unique<TnetNetCode>();
    gone->SetFormat(fmtBASE64);
    gone->SetDecodedData(RandomBytes(5000, 9));
    gone->OnProgress = [&](int p) {
        if (p == 50) gone.reset();
    };
    TnetNetCode* raw = gone.get();
    EXPECT_NO_THROW(raw->SetAction(netcodeEncodeToString));
    // The reset did happen, so the handler ran at 50 before the action returned.
    EXPECT_EQ(gone, nullptr);
}

// ---- files ----

TEST(NetCodeFileTest, EncodeAndDecodeFiles) {
    TempDir dir;
    std::string data = RandomBytes(100000, 21);
    WriteFile(dir / "plain.bin", data);
    for (TnetnetcodeFormats f : {fmtUUEncode, fmtBASE64, fmtQP, fmtURL}) {
        TnetNetCode nc;
        nc.SetFormat(f);
        nc.SetOverwrite(true);
        // For the file actions these two properties hold paths, and the input path also becomes
        // FileName.
        nc.SetDecodedData(dir / "plain.bin");
        nc.SetEncodedData(dir / "coded.txt");
        nc.SetAction(netcodeEncodeToFile);
        EXPECT_EQ(nc.FileName(), dir / "plain.bin"); // taken from DecodedData
        // The file output must equal the string output given the same name, because UU writes the
        // name into its begin line.
        EXPECT_EQ(ReadFile(dir / "coded.txt"), Encode(f, data, dir / "plain.bin")) << int(f);

        nc.SetDecodedData(dir / "back.bin");
        nc.SetAction(netcodeDecodeToFile);
        EXPECT_EQ(nc.FileName(), dir / "back.bin");
        EXPECT_EQ(ReadFile(dir / "back.bin"), data) << int(f);
    }
}

TEST(NetCodeFileTest, FileErrors) {
    TempDir dir;
    WriteFile(dir / "in.bin", "data");
    WriteFile(dir / "taken.b64", "old");
    TnetNetCode nc;
    nc.SetFormat(fmtBASE64);
    nc.SetDecodedData(dir / "in.bin");

    nc.SetEncodedData("");
    EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).what(),
                 "11: Please supply a filename for the encoded data");
    nc.SetEncodedData(dir / "taken.b64");
    EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).what(),
                 "8: File exists and `Overwrite' was set to `False'");
    EXPECT_EQ(ReadFile(dir / "taken.b64"), "old");
    nc.SetOverwrite(true);
    nc.SetAction(netcodeEncodeToFile);
    EXPECT_EQ(ReadFile(dir / "taken.b64"), "ZGF0YQ==\r\n");

    nc.SetEncodedData(dir / "no/such/folder/out.b64");
    EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).what(),
                 "3: Can't create the file for write (illegal name ?)");
    nc.SetEncodedData(dir / "in.bin"); // the output would eat its own input
    EXPECT_EQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).Code, 3);
    EXPECT_EQ(ReadFile(dir / "in.bin"), "data");

    nc.SetDecodedData(dir / "missing.bin");
    nc.SetEncodedData(dir / "x.b64");
    EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).what(),
                 "4: Can't open the file for read (doesn't exist?)");
    // A failed read leaves no empty output file behind.
    EXPECT_FALSE(fs::exists(dir / "x.b64"));
    nc.SetDecodedData(dir.Path()); // a folder is not a readable file
    EXPECT_EQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).Code, 4);
    // Pipes without a partner neither hang a read nor a write.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    nc.SetDecodedData(dir / "pipe");
    EXPECT_EQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).Code, 4);
    nc.SetDecodedData(dir / "in.bin");
    nc.SetEncodedData(dir / "pipe");
    // A pipe as output raises 3, the code for a file that can't be created.
    EXPECT_EQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).Code, 3);
    nc.SetEncodedData(dir / "x.b64");
    if (fs::exists("/dev/full")) { // a full disk
        nc.SetEncodedData("/dev/full");
        EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).what(),
                     "6: Can't write to file (disk full?)");
    }

    // Decoding to a file with a missing input file raises 4, as on the encode side.
    nc.SetDecodedData("");
    nc.SetEncodedData(dir / "missing.b64");
    EXPECT_EQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeDecodeToFile); }).Code, 4);
    nc.SetEncodedData(dir / "taken.b64");
    nc.SetFileName("");
    EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeDecodeToFile); }).what(),
                 "16: The given filename doesn't exist");
    // 300 characters pass the 259-character limit, so the result is 16 again.
    nc.SetDecodedData(std::string(300, 'n'));
    EXPECT_EQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeDecodeToFile); }).Code, 16);
}

TEST(NetCodeFileTest, NumberedSeries) {
    TempDir dir;
    std::string data = RandomBytes(20000, 33);
    WriteFile(dir / "in.bin", data);
    TnetNetCode nc;
    nc.SetFormat(fmtBASE64);
    nc.SetMaxFileSize(2000);
    nc.SetDecodedData(dir / "in.bin");
    // Each "?" is one digit of the part number and ".B64" is appended, giving part01.B64,
    // part02.B64 and so on.
    nc.SetEncodedData(dir / "part??.txt");
    nc.SetAction(netcodeEncodeToFile);

    // 20000 bytes are 371 lines of 74 bytes; a part ends past 1924 bytes: 27 lines a part.
    int parts = nc.FileCnt();
    EXPECT_EQ(parts, 14);
    std::string joined;
    for (int i = 1; i <= parts; ++i) {
        std::string name = dir / ((i < 10 ? "part0" : "part") + std::to_string(i) + ".B64");
        std::string part = ReadFile(name);
        EXPECT_LE(part.size(), 2000u) << name;
        EXPECT_GT(part.size(), 0u) << name;
        joined += part;
    }
    EXPECT_FALSE(fs::exists(dir / "part15.B64")); // no empty part at the end
    // The parts joined in order give exactly the single-string encoding.
    EXPECT_EQ(joined, Encode(fmtBASE64, data));

    nc.SetDecodedData(dir / "out.bin");
    // Decoding from the same pattern reads the whole series back and counts its files in FileCnt.
    nc.SetAction(netcodeDecodeToFile);
    EXPECT_EQ(nc.FileCnt(), parts);
    EXPECT_EQ(ReadFile(dir / "out.bin"), data);

    // One digit gives room for 9 files only.
    nc.SetDecodedData(dir / "in.bin");
    nc.SetEncodedData(dir / "small?");
    EXPECT_STREQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeEncodeToFile); }).what(),
                 "17: There are no more files where to read from or write to");
    // Part 9 is written before the tenth fails, and the files made up to then stay on disk.
    EXPECT_TRUE(fs::exists(dir / "small9.B64"));

    // UU parts carry their own headers and decode back from the series.
    nc.SetFormat(fmtUUEncode);
    nc.SetFileName("in.bin");
    nc.SetEncodedData(dir / "uu???");
    nc.SetAction(netcodeEncodeToFile);
    EXPECT_GT(nc.FileCnt(), 10);
    // Each UU part file starts with its own part line; with three digits the names run uu001.UUE,
    // uu002.UUE and so on.
    EXPECT_EQ(ReadFile(dir / "uu002.UUE").rfind("------------ Part 2d of ", 0), 0u);
    nc.SetDecodedData(dir / "uu.bin");
    nc.SetAction(netcodeDecodeToFile);
    EXPECT_EQ(ReadFile(dir / "uu.bin"), data);
}

TEST(NetCodeFileTest, UUOutputNameStaysInItsFolder) {
    TempDir dir;
    fs::create_directory(dir / "out");
    struct Case {
        std::string dataName, expect;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"../escape.txt", "escape.txt"},
        {"/etc/abs.txt", "abs.txt"},
        {"..\\..\\win.txt", "win.txt"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "in.uue", "begin 644 " + c.dataName + "\n#0V%T\n`\nend\n");
        TnetNetCode nc;
        nc.SetEncodedData(dir / "in.uue");
        // A FileName ending in a slash names the folder the decoded file goes to.
        nc.SetFileName(dir / "out/");
        nc.SetAction(netcodeDecodeToFile);
        EXPECT_EQ(ReadFile(dir / ("out/" + c.expect)), "Cat") << c.dataName;
    }
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    // Four cases give four files, so nothing landed outside out.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 4);

    // Names that leave no file component raise 16.
    for (std::string bad : {"..", ".", "", "dir/"}) {
        WriteFile(dir / "in.uue", "begin 644 " + bad + "\n#0V%T\n`\nend\n");
        TnetNetCode nc;
        nc.SetEncodedData(dir / "in.uue");
        nc.SetFileName(dir / "out/");
        EXPECT_EQ(Raised<EnetNetCode>([&] { nc.SetAction(netcodeDecodeToFile); }).Code, 16) << bad;
    }

    // Without FileName the file lands in the working folder.
    fs::path cwd = fs::current_path();
    // The working folder is changed only around the decode and restored before the checks.
    fs::current_path(dir / "out");
    WriteFile(dir / "in.uue", "begin 644 ../../here.txt\n#0V%T\n`\nend\n");
    TnetNetCode nc;
    nc.SetEncodedData(dir / "in.uue");
    nc.SetAction(netcodeDecodeToFile);
    fs::current_path(cwd);
    EXPECT_EQ(ReadFile(dir / "out/here.txt"), "Cat");

    // A FileName naming a file is used as it stands.
    nc.SetFileName(dir / "chosen.bin");
    nc.SetAction(netcodeDecodeToFile);
    EXPECT_EQ(ReadFile(dir / "chosen.bin"), "Cat");
}

} // namespace
} // namespace net
