/*
 * Tests MimeEngine, which builds a multipart message: each part is filled from text or a file,
 * gets a content type and transfer encoding chosen from its bytes or file extension, and
 * EncodeToFile writes all parts under one generated boundary to the target set by
 * SetMessageTarget. SetPartCount must come before any part is filled, since an index at or past
 * the count is refused. The helpers split the written message back into parts and decode their
 * data, so the tests can compare the result with the input.
 */
#include "net/mime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "net/tests/mail_helpers.h"
#include "tests/support/loopback_server.h"

namespace net {
namespace {

using testing::BodyPart;
using testing::Decode;
using testing::ParseMultipart;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The bytes decide the class: 7-bit text with tabs and CR LF stays 7bit, high bytes alone give
// quoted-printable text, and any other control byte or a NUL makes the part base64 octet-stream
// data.
TEST(Mime, TextPartsAreClassifiedByTheirBytes) {
    struct Case {
        std::string text;
        int encoding;
        const char* type;
    } cases[] = {
        {"plain ASCII\r\n\ttabbed", mimeEnc7bit, "text/plain"},
        {"", mimeEnc7bit, "text/plain"},
        {"caf\xE9", mimeEncQuotedPrintable, "text/plain"},
        {"a\x01"
         "b\xE9",
         mimeEncBase64, "application/octet-stream"},
        {std::string("nul\0inside", 10), mimeEncBase64, "application/octet-stream"},
    };
    for (const Case& c : cases) {
        MimeEngine m;
        m.SetPartCount(1);
        // The string carries its own length, so the case with an embedded NUL reaches the engine
        // with all 10 bytes.
        ASSERT_EQ(m.PartFromText(0, c.text), 0);
        EXPECT_EQ(m.Part(0).encoding, c.encoding) << c.text;
        EXPECT_EQ(m.Part(0).contentType, c.type) << c.text;
        EXPECT_EQ(m.Part(0).size, c.text.size());
        // A text part's header lines are joined by CR LF with none after the last, unlike the file
        // part's header further down.
        EXPECT_EQ(m.Part(0).headerText, std::string("Content-Type: ") + c.type +
                                            "\r\nContent-Transfer-Encoding: " + MimeEncodingName(c.encoding));
    }
    // A part that already has a type keeps it.
    MimeEngine m;
    m.SetPartCount(1);
    m.SetPartContentType(0, "text/html");
    // In the loop above this control byte gave base64 octet-stream; with a type already set, the
    // expected result is the set type with 7bit.
    m.PartFromText(0, "\x01");
    EXPECT_EQ(m.Part(0).contentType, "text/html");
    EXPECT_EQ(m.Part(0).encoding, mimeEnc7bit);
}

// Extensions match regardless of case: .JPG gives an image type with base64, .Htm gives text/plain
// with quoted-printable, and a missing or unknown extension gives application/octet-stream with
// base64.
TEST(Mime, FilePartsTakeTypeAndNamesFromThePath) {
    TempDir dir;
    WriteFile(dir / "PHOTO.JPG", "\xFF\xD8jpeg");
    WriteFile(dir / "notes", "x");
    WriteFile(dir / "data.xyz", "x");
    WriteFile(dir / "page.Htm", "x");
    MimeEngine m;
    m.SetPartCount(4);
    ASSERT_EQ(m.PartFromFile(0, dir / "PHOTO.JPG"), 0);
    const MimePart& p = m.Part(0);
    EXPECT_EQ(p.name, "PHOTO.JPG");
    EXPECT_EQ(p.fileName, "PHOTO.JPG");
    // Size counts the file's bytes: two marker bytes plus "jpeg" make 6.
    EXPECT_EQ(p.size, 6u);
    EXPECT_EQ(p.headerText, "Content-Type: image/jpg; name=\"PHOTO.JPG\"\r\n"
                            "Content-Disposition: attachment; name=\"PHOTO.JPG\"; filename=\"PHOTO.JPG\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n");
    ASSERT_EQ(m.PartFromFile(1, dir / "notes"), 0);
    ASSERT_EQ(m.PartFromFile(2, dir / "data.xyz"), 0);
    for (int i : {1, 2}) {
        EXPECT_EQ(m.Part(i).contentType, "application/octet-stream");
        EXPECT_EQ(m.Part(i).encoding, mimeEncBase64);
    }
    ASSERT_EQ(m.PartFromFile(3, dir / "page.Htm"), 0);
    EXPECT_EQ(m.Part(3).contentType, "text/plain");
    EXPECT_EQ(m.Part(3).encoding, mimeEncQuotedPrintable);
    // A Windows-style path: the name is what follows the last backslash.
    WriteFile(dir / "C:\\docs\\Report.TXT", "x");
    // The same index is filled a second time and takes the new file's name.
    ASSERT_EQ(m.PartFromFile(3, dir / "C:\\docs\\Report.TXT"), 0);
    EXPECT_EQ(m.Part(3).name, "Report.TXT");
}

TEST(Mime, FileNamesWithQuotesOrLineBreaksStayInsideTheirQuotes) {
    // An unescaped quote ended the name early for the reader of the message; a line break in
    // the name cut the header line, so the rest of the headers (the encoding) and the start
    // of the data were lost to the reader.
    struct Case {
        std::string file, quoted;
    } cases[] = {
        {"say \"hi\".bin", "\"say \\\"hi\\\".bin\""},
        {"new\nline.bin", "\"new line.bin\""},
        {"cr\rname.bin", "\"cr name.bin\""},
        {"plain name.bin", "\"plain name.bin\""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(dir / c.file, "data");
        MimeEngine m;
        m.SetPartCount(2);
        m.PartFromText(0, "text");
        ASSERT_EQ(m.PartFromFile(1, dir / c.file), 0);
        EXPECT_EQ(m.Part(1).name, c.file);
        m.SetMessageTarget(dir / "out.eml");
        ASSERT_EQ(m.EncodeToFile(), 0) << m.LastErrorText();
        // The second part's header lines are compared one by one, so a name that broke its line
        // would show up here as an extra or a cut line.
        std::vector<BodyPart> parts = ParseMultipart(ReadFile(dir / "out.eml"), m.Boundary());
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].headers,
                  (std::vector<std::string>{"Content-Type: application/octet-stream; name=" + c.quoted,
                                            "Content-Disposition: attachment; name=" + c.quoted +
                                                "; filename=" + c.quoted,
                                            "Content-Transfer-Encoding: base64"}));
        // The data still decodes, which fails if a stray line break in the name moved the end of
        // the headers.
        EXPECT_EQ(Decode(parts[1].data, fmtBASE64), "data");
    }
}

// Errors are returned as codes and LastErrorText holds the message: 280 for a part index out of
// range, 283 for a path that is missing, empty, a folder or a pipe.
TEST(Mime, IndexAndFileErrors) {
    MimeEngine m;
    m.SetPartCount(1);
    EXPECT_EQ(m.PartFromText(1, "x"), 280);
    EXPECT_EQ(m.LastErrorText(), "Invalid PartIdx");
    EXPECT_EQ(m.SetPartEncoding(5, 1), 280);
    EXPECT_EQ(m.PartFromFile(0, "/nonexistent/file.txt"), 283);
    EXPECT_EQ(m.LastErrorText(), "No file given");
    EXPECT_EQ(m.PartFromFile(0, ""), 283);
    {
        // Only a regular file is taken; a pipe without a writer does not hold the caller.
        ot::testsupport::Watchdog dog(10000, "file part from a pipe");
        TempDir d;
        ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
        for (const std::string& path : {d.Path(), d / "pipe"})
            EXPECT_EQ(m.PartFromFile(0, path), 283) << path;
    }
    m.SetMessageTarget("/nonexistent/dir/out.eml");
    m.PartFromText(0, "x");
    // A target in a folder that does not exist fails with 3 and the netcode error text for that
    // code.
    EXPECT_EQ(m.EncodeToFile(), 3);
    EXPECT_EQ(m.LastErrorText(), NetCodeErrorText(3));
    // A part whose file went away after it was set up.
    TempDir dir;
    WriteFile(dir / "gone.bin", "x");
    m.SetPartCount(2);
    ASSERT_EQ(m.PartFromFile(1, dir / "gone.bin"), 0);
    std::filesystem::remove(dir / "gone.bin");
    m.SetMessageTarget(dir / "out.eml");
    // The file is read only when the message is encoded, so its removal surfaces at this point as
    // 4.
    EXPECT_EQ(m.EncodeToFile(), 4);
}

TEST(Mime, MessageLayoutIsExact) {
    TempDir dir;
    WriteFile(dir / "a.txt", "abc");
    MimeEngine m;
    m.SetPartCount(3);
    // Text mode: CR LF becomes a plain line break; the Ctrl-Z and the lone CR are kept.
    ASSERT_EQ(m.PartFromText(0, "Hello\r\nWorld\x1A\r\nend\rx\x1A"), 0);
    m.SetPartEncoding(0, mimeEncQuotedPrintable);
    m.SetPartContentType(0, "text/plain");
    // The .txt extension gives this part text/plain and quoted-printable, as the expected layout
    // below shows.
    ASSERT_EQ(m.PartFromFile(1, dir / "a.txt"), 0);
    // A part without a source writes no data.
    m.SetMessageTarget(dir / "out.eml");
    ASSERT_EQ(m.EncodeToFile(), 0) << m.LastErrorText();
    const std::string b = m.Boundary();
    // The boundary begins with a fixed prefix and the rest varies, so the expected text is built
    // from the value read back.
    EXPECT_EQ(b.rfind("Boundary.generator.NetComponents.MIME.", 0), 0u);
    EXPECT_EQ(m.HeaderText(), "MIME-Version: 1.0 (produced by the OrbisTarnel MIME engine)\r\n"
                              "Content-Type: multipart/mixed; boundary=\"" +
                                  b + "\"\r\n");
    const std::string expected = "--" + b +
                                 "\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "Content-Transfer-Encoding: quoted-printable\r\n"
                                 "\r\n"
                                 "Hello\r\nWorld=1A\r\nend=0Dx=1A"
                                 "\r\n--" +
                                 b +
                                 "\r\n"
                                 "Content-Type: text/plain; name=\"a.txt\"\r\n"
                                 "Content-Disposition: attachment; name=\"a.txt\"; filename=\"a.txt\"\r\n"
                                 "Content-Transfer-Encoding: quoted-printable\r\n"
                                 "\r\n"
                                 "abc"
                                 "\r\n--" +
                                 b +
                                 "\r\n"
                                 "\r\n" // a new part has no header lines yet
                                 "\r\n--" +
                                 b + "--\r\n";
    EXPECT_EQ(ReadFile(dir / "out.eml"), expected);

    // The boundary stays until a reset.
    ASSERT_EQ(m.EncodeToFile(), 0);
    EXPECT_EQ(m.Boundary(), b);
    // Reset drops the parts and the boundary together.
    m.Reset();
    EXPECT_EQ(m.PartCount(), 0u);
    EXPECT_EQ(m.Boundary(), "");
    EXPECT_EQ(m.EncodeToFile(), 0); // nothing to write
}

// The fixed seed 7 makes the data repeatable; the text mixes CR LF and bare LF, Ctrl-Z bytes and
// blanks before line ends, and ends with one 70000-byte line.
TEST(Mime, LargePartsSurviveTheirEncodingWhole) {
    TempDir dir;
    std::mt19937 rng(7);
    std::string binary(300000, '\0');
    for (char& c : binary)
        c = char(rng());
    WriteFile(dir / "blob.bin", binary);
    std::string text;
    while (text.size() < 200000) {
        text += std::string(rng() % 300, 'a' + char(rng() % 26));
        text += (rng() % 5 == 0) ? "\x1A" : " \t";
        text += (rng() % 2) ? "\r\n" : "\n";
    }
    text += std::string(70000, 'z'); // one long line at the end
    WriteFile(dir / "big.txt", text);

    MimeEngine m;
    m.SetPartCount(3);
    m.PartFromText(0, "see attachments");
    ASSERT_EQ(m.PartFromFile(1, dir / "blob.bin"), 0);
    ASSERT_EQ(m.PartFromFile(2, dir / "big.txt"), 0);
    m.SetMessageTarget(dir / "out.eml");
    ASSERT_EQ(m.EncodeToFile(), 0) << m.LastErrorText();
    std::vector<BodyPart> parts = ParseMultipart(ReadFile(dir / "out.eml"), m.Boundary());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].data, "see attachments");
    EXPECT_EQ(Decode(parts[1].data, fmtBASE64), binary);
    // Every base64 line, the last one included, must end with CR LF and hold at most 72
    // characters.
    for (std::size_t pos = 0; pos < parts[1].data.size();) {
        std::size_t e = parts[1].data.find("\r\n", pos);
        ASSERT_NE(e, std::string::npos);
        ASSERT_LE(e - pos, 72u);
        pos = e + 2;
    }
    // The expected text drops the CR of each CR LF pair, since text mode turns each pair into one
    // line break; at the last index text[i+1] is the string's terminating NUL, so no pair matches
    // there.
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && text[i + 1] == '\n')) lf += text[i];
    EXPECT_EQ(Decode(parts[2].data, fmtQP), lf);
    // Each CR in this text comes before an LF, so none may appear as an escaped CR.
    EXPECT_EQ(parts[2].data.find("=0D"), std::string::npos);
}

} // namespace
} // namespace net
