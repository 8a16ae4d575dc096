/*
 * Tests the file mailer core end to end against a loopback SMTP receiver, and the SMTP client
 * layer on its own. Mailer wraps a FileMailerCore and records what its callback reports into
 * trace, errors and transfer, so a test can set the server, sender, recipients and text, call
 * Send, wait for the receiver and then compare the commands and message bytes it got. Smtp
 * subclasses SmtpClient over one shared static WinsockState and records errors and transfer counts
 * from its overridden event hooks. MailerTest gives each test a Watchdog, and tests that point
 * TMPDIR at a temporary folder unset it when they end.
 */
#include "net/mailer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "net/smtp.h"
#include "net/tests/mail_helpers.h"
#include "platform/sockets/winsock.h"
#include "tests/support/smtp_server.h"

namespace net {
namespace {

using namespace mailerid;
using ot::testsupport::SmtpReceiver;
using ot::testsupport::SmtpScript;
using testing::BodyPart;
using testing::Decode;
using testing::ParseMultipart;
using testing::TempDir;
using testing::WriteFile;

// A mailer core with its events recorded.
struct Mailer {
    // The callback captures this, so events land in the vectors of the object built here; a copy
    // or move of a Mailer would leave the core reporting to the original.
    Mailer() : core(FileMailerCore::Create()) {
        core->SetCallback([this](int id, std::span<const CoreValue> a) {
            switch (id) {
            case evtProtocolTrace:
                // Each entry is the event's number, a blank and its text; in the expectations
                // below 0 comes before a command sent, 1 before a reply line and 2 before a status
                // message, e.g. "1 250 SIZE 10000000".
                trace.push_back(std::to_string(CoreInt(a[0])) + " " + CoreText(a[1]));
                // onTrace gets only the text and runs inside the callback while the action is
                // still going, which the interrupt test relies on.
                if (onTrace) onTrace(CoreText(a[1]));
                break;
            case evtError:
                errors.push_back(std::to_string(CoreInt(a[0])) + " " + CoreText(a[1]));
                break;
            // transfer marks a start with -1 and an end with -2, with the byte counts in between,
            // e.g. {-1, 22, -2} for one piece of 22 bytes.
            case evtStartTransfer:
                transfer.push_back(-1);
                break;
            case evtTransfer:
                transfer.push_back(CoreInt(a[0]));
                break;
            case evtEndTransfer:
                transfer.push_back(-2);
                break;
            }
        });
    }
    // Every test server listens on loopback, so only the port changes between tests.
    void Server(std::uint16_t port) {
        Set(attMailServer, "127.0.0.1");
        Set(attMailPort, int64_t(port));
        Set(attTimeout, int64_t(20));
    }
    // ASSERT_EQ inside a void helper returns from Set only; the test goes on after a refused
    // attribute, with the failure recorded.
    void Set(int id, CoreValue v) {
        ASSERT_EQ(core->SetAttribute(id, v), 0) << id << " " << core->LastErrorText();
    }
    std::string Text(int id) { return CoreText(core->GetAttribute(id)); }
    int64_t Int(int id) { return CoreInt(core->GetAttribute(id)); }
    // The result is the action's code: 0 when sent, 161 for a server refusal, 164 or 165 for a
    // missing sender or recipient, 301 for an interrupt.
    int Send() { return core->Do(actSend); }
    // The match is on the whole entry, number prefix included.
    bool Traced(const std::string& line) const {
        return std::find(trace.begin(), trace.end(), line) != trace.end();
    }

    std::shared_ptr<FileMailerCore> core;
    std::vector<std::string> trace, errors;
    std::vector<int64_t> transfer;
    std::function<void(const std::string&)> onTrace;
};

class MailerTest : public ::testing::Test {
protected:
    // A Watchdog per test, built with a name to report by.
    ot::testsupport::Watchdog dog{30000, "mailer test"};
};

TEST_F(MailerTest, PlainMessageArrivesWhole) {
    SmtpReceiver rx;
    Mailer m;
    m.Server(rx.Port());
    m.Set(attFrom, "Sender Name <sender@a.test>");
    m.Set(attSendTo, "one@b.test, \"Doe, John\" <john@b.test>");
    m.Set(attCc, "cc@b.test (Boss, the) more words");
    m.Set(attBCc, "hidden@b.test");
    m.Set(attSubject, "Greetings");
    // The trailing empty line is trimmed, as the check of attOtherHeaders further down shows, so
    // the header block still ends with exactly one empty line.
    m.Set(attOtherHeaders, "X-Test: 1\r\n\r\n");
    const std::string text = ".start\r\nline\r\n.\r\nend";
    m.Set(attMessageText, text);
    ASSERT_EQ(m.Send(), 0) << m.core->LastErrorText();
    ASSERT_TRUE(rx.WaitFinished(1, 5000));

    std::vector<std::string> cmds = rx.Commands();
    ASSERT_GE(cmds.size(), 9u);
    EXPECT_EQ(cmds[0].rfind("EHLO ", 0), 0u);
    // RSET comes before MAIL FROM, and the recipients go in the order To, Cc, BCc.
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + 1, cmds.end()),
              (std::vector<std::string>{"RSET", "MAIL FROM:<sender@a.test>", "RCPT TO:<one@b.test>",
                                        "RCPT TO:<john@b.test>", "RCPT TO:<cc@b.test>",
                                        "RCPT TO:<hidden@b.test>", "DATA", "QUIT"}));
    ASSERT_EQ(rx.Messages().size(), 1u);
    const std::string data = rx.Messages()[0];
    const std::string head =
        "To: one@b.test, \"Doe, John\" <john@b.test>\r\nFrom: Sender Name <sender@a.test>\r\n"
        "Subject: Greetings\r\nCc: cc@b.test (Boss, the) more words\r\nX-Test: 1\r\n\r\n";
    // Lines of the text that begin with a dot get a second one, and a CR LF is added because the
    // text does not end with one.
    EXPECT_EQ(data, head + "..start\r\nline\r\n..\r\nend\r\n");
    EXPECT_EQ(SmtpReceiver::Unstuff(data), head + text + "\r\n");
    EXPECT_EQ(data.find("hidden"), std::string::npos); // never in the headers

    // The stored value itself lost the extra CR LF, not only the copy that was sent.
    EXPECT_EQ(m.Text(attOtherHeaders), "X-Test: 1\r\n");
    // The last reply is the server's answer to QUIT.
    EXPECT_EQ(m.Text(attLastReply), "221 2.0.0 bye");
    EXPECT_EQ(m.Int(attAction), 0);
    EXPECT_EQ(m.Int(attSocket), -1);
    EXPECT_TRUE(m.Traced("2 Connecting to mail server."));
    EXPECT_TRUE(m.Traced("2 Connected."));
    EXPECT_TRUE(m.Traced("1 250-receiver.test greets you")); // a continued reply: both lines
    EXPECT_TRUE(m.Traced("1 250 SIZE 10000000"));
    EXPECT_TRUE(m.Traced("0 QUIT"));
    EXPECT_TRUE(m.Traced("2 Disconnected."));
    // The count covers the dot-stuffed text only: 20 bytes of text plus 2 added dots give 22, and
    // the headers and the closing CR LF are not counted.
    EXPECT_EQ(m.transfer, (std::vector<int64_t>{-1, int64_t(DotStuff(text).size()), -2}));
    EXPECT_TRUE(m.errors.empty());
}

TEST_F(MailerTest, HeaderLinesBeginningWithADotAreStuffed) {
    // A header line of its own reading "." would end the data early and leave the rest of the
    // message to be taken as commands.
    SmtpReceiver rx;
    Mailer m;
    m.Server(rx.Port());
    // With width 0 the CR LF inside the values below reach the headers as they stand.
    m.Set(attHeaderLineWidth, int64_t(0)); // values kept as they stand, line breaks included
    m.Set(attFrom, "a@a.test");
    m.Set(attSendTo, "b@b.test");
    m.Set(attSubject, "one\r\n.two");
    m.Set(attOtherHeaders, "X-A: 1\r\n.\r\nX-B: 2");
    m.Set(attMessageText, "body");
    ASSERT_EQ(m.Send(), 0) << m.core->LastErrorText();
    ASSERT_TRUE(rx.WaitFinished(1, 5000));
    const std::string head =
        "To: b@b.test\r\nFrom: a@a.test\r\nSubject: one\r\n.two\r\nX-A: 1\r\n.\r\nX-B: 2\r\n\r\n";
    ASSERT_EQ(rx.Messages().size(), 1u);
    // DotStuff(head) doubles the dot before "two" and the lone "." line; unstuffed, that line
    // would end the data before the body.
    EXPECT_EQ(rx.Messages()[0], DotStuff(head) + "body\r\n");
    std::vector<std::string> cmds = rx.Commands();
    EXPECT_EQ(
        std::vector<std::string>(cmds.begin() + 1, cmds.end()),
        (std::vector<std::string>{"RSET", "MAIL FROM:<a@a.test>", "RCPT TO:<b@b.test>", "DATA", "QUIT"}));
}

TEST_F(MailerTest, LineBreaksInsideAddressesStayInTheirCommand) {
    // Values kept with their line breaks (width 0) or folded (CR LF TAB at a blank): a line
    // break must not reach the server inside a command, where it reads as a second command and
    // every later reply answers the wrong command (a refused message then counted as sent).
    struct Case {
        // Header line width for the case; 0 keeps line breaks, 10 folds the Cc.
        unsigned width;
        std::string from, cc;
        // Expected commands from the third on, after EHLO and RSET.
        std::vector<std::string> commands;
    } cases[] = {
        {0,
         "\x07"
         "a@a.test\r\nRCPT TO:<extra@x.test>",
         "",
         {"MAIL FROM:a@a.test  RCPT TO:<extra@x.test", "RCPT TO:<b@b.test>", "DATA"}},
        {0, "<a@a.test>\r\n", "", {"MAIL FROM:<a@a.test>  >", "RCPT TO:<b@b.test>", "DATA"}},
        {10,
         "a@a.test",
         "c@x.test d@x.test e@x.test",
         {"MAIL FROM:<a@a.test>", "RCPT TO:<b@b.test>", "RCPT TO:<c@x.test d@x.test  \te@x.test>", "DATA"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " / " + c.cc);
        SmtpScript s;
        // The data is refused, so the send must report 161; a second command leaking out of one
        // line would shift the replies and let a refusal pass as success.
        s.afterData = "552 5.3.4 refused after all";
        SmtpReceiver rx(s);
        Mailer m;
        m.Server(rx.Port());
        m.Set(attHeaderLineWidth, int64_t(c.width));
        m.Set(attFrom, c.from);
        m.Set(attSendTo, "b@b.test");
        m.Set(attCc, c.cc);
        m.Set(attMessageText, "body");
        EXPECT_EQ(m.Send(), 161);
        EXPECT_EQ(m.core->LastErrorText(), "552 5.3.4 refused after all");
        ASSERT_TRUE(rx.WaitFinished(1, 5000));
        std::vector<std::string> cmds = rx.Commands();
        ASSERT_GE(cmds.size(), 2u);
        // cmds[0] and cmds[1] are EHLO and RSET, which these cases do not change.
        EXPECT_EQ(std::vector<std::string>(cmds.begin() + 2, cmds.end()), c.commands);
    }
}

TEST_F(MailerTest, AttachmentsGoAsAMimeMessageAndTheTempFileGoes) {
    TempDir files;
    TempDir dir;
    // The mailer's temporary file goes to this empty folder, so its removal can be checked after
    // the send.
    ASSERT_EQ(::setenv("TMPDIR", dir.Path().c_str(), 1), 0);
    // A fixed seed gives the same binary bytes on every run.
    std::mt19937 rng(3);
    std::string binary(10000, '\0');
    for (char& c : binary)
        c = char(rng());
    binary[5] = '\x1A';
    WriteFile(files / "data.bin", binary);
    const std::string textFile = ".dot first\r\nsecond line \x1A\r\n.\r\n";
    WriteFile(files / "notes.txt", textFile);

    SmtpReceiver rx;
    Mailer m;
    m.Server(rx.Port());
    m.Set(attFrom, "<sender@a.test>");
    m.Set(attSendTo, "one@b.test");
    // Left out of the MIME message, yet still stored and used again once the attachments are gone.
    m.Set(attOtherHeaders, "X-Not-Sent: 1");
    // Bytes above 127 and a lone "." line, which the text part must carry in quoted-printable.
    const std::string text = "Hello \xE9t\xE9\r\n.\r\nbye";
    m.Set(attMessageText, text);
    ASSERT_EQ(m.core->Do(actAddAttachment, std::vector<CoreValue>{files / "data.bin"}), 0);
    ASSERT_EQ(m.core->Do(actAddAttachment, std::vector<CoreValue>{files / "notes.txt"}), 0);
    ASSERT_EQ(m.Send(), 0) << m.core->LastErrorText();
    ASSERT_TRUE(rx.WaitFinished(1, 5000));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())); // the temp file is gone

    ASSERT_EQ(rx.Messages().size(), 1u);
    const std::string data = SmtpReceiver::Unstuff(rx.Messages()[0]);
    std::size_t end = data.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = data.substr(0, end + 2);
    // The MIME-Version header is followed by a blank and a parenthesised comment, so only that
    // prefix is checked.
    EXPECT_NE(head.find("\r\nMIME-Version: 1.0 ("), std::string::npos);
    EXPECT_EQ(head.find("X-Not-Sent"), std::string::npos);
    std::size_t b = head.find("boundary=\"");
    ASSERT_NE(b, std::string::npos);
    // The offset 10 is the length of boundary=" ; the boundary runs from there to the next quote.
    const std::string boundary = head.substr(b + 10, head.find('"', b + 10) - b - 10);
    const std::string body = data.substr(end + 4);
    // The preamble line and an empty line come before the first boundary.
    EXPECT_EQ(body.rfind("\r\nThis is a message encoded in MIME format.\r\n\r\n--" + boundary + "\r\n", 0),
              0u);
    // The body ends with the closing boundary and the CR LF before the final dot.
    ASSERT_GT(body.size(), 2u);
    // ParseMultipart fails on any bytes after the closing boundary, so the trailing CR LF must be
    // cut first.
    std::vector<BodyPart> parts = ParseMultipart(body.substr(0, body.size() - 2), boundary);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].Header("Content-Type"), "text/plain");
    EXPECT_EQ(parts[0].Header("Content-Transfer-Encoding"), "quoted-printable");
    // Each CR LF of the text comes back from the quoted-printable decoder as a single LF.
    EXPECT_EQ(Decode(parts[0].data, fmtQP), "Hello \xE9t\xE9\n.\nbye");
    EXPECT_EQ(parts[1].Header("Content-Disposition"), "attachment; name=\"data.bin\"; filename=\"data.bin\"");
    EXPECT_EQ(Decode(parts[1].data, fmtBASE64), binary);
    // The .txt attachment is sent as text/plain in quoted-printable, unlike data.bin, which is
    // base64.
    EXPECT_EQ(parts[2].Header("Content-Type"), "text/plain; name=\"notes.txt\"");
    EXPECT_EQ(Decode(parts[2].data, fmtQP), ".dot first\nsecond line \x1A\n.\n");
    EXPECT_EQ(m.Text(attOtherHeaders), "X-Not-Sent: 1"); // the user's value stays

    // Without attachments afterwards: only the text, with the user's header lines.
    m.Set(attAttachmentCount, int64_t(0));
    // A count of 0 clears the list, so the second message goes out as plain text.
    ASSERT_EQ(m.Send(), 0) << m.core->LastErrorText();
    // The receiver counts messages across its lifetime, so the second send waits for 2.
    ASSERT_TRUE(rx.WaitFinished(2, 5000));
    ASSERT_EQ(rx.Messages().size(), 2u);
    EXPECT_NE(rx.Messages()[1].find("X-Not-Sent: 1\r\n\r\nHello"), std::string::npos);
    EXPECT_EQ(rx.Messages()[1].find("MIME"), std::string::npos);
    ::unsetenv("TMPDIR");
}

TEST_F(MailerTest, RefusalsAtEveryStepGiveTheirCodes) {
    struct Case {
        std::string key, reply;
        bool greeting;
    } cases[] = {
        {"", "554 5.3.2 no service for you", true},
        {"HELO", "501 5.5.4 bad HELO", false}, // EHLO is refused as well below
        {"RSET", "421 4.3.0 closing", false},
        {"MAIL", "553 5.1.8 sender refused", false},
        {"RCPT", "550 5.1.1 no such user", false},
        {"DATA", "554 5.5.1 no valid recipients", false},
        {"afterData", "552 5.3.4 message too big", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        SmtpScript s;
        // Where the scripted reply goes: in place of the greeting, as the answer to the data, or
        // as the answer to the named command.
        if (c.greeting)
            s.greeting = c.reply;
        else if (c.key == "afterData")
            s.afterData = c.reply;
        else
            s.replies[c.key] = c.reply;
        // EHLO is refused too, so the HELO fallback shown in TolerableRefusals has nothing to fall
        // back from.
        if (c.key == "HELO") s.replies["EHLO"] = "502 5.5.2 not implemented";
        SmtpReceiver rx(s);
        Mailer m;
        m.Server(rx.Port());
        m.Set(attFrom, "a@a.test");
        m.Set(attSendTo, "b@b.test");
        m.Set(attMessageText, "x");
        // Whichever step is refused, the send reports 161 with the server's reply as its text.
        EXPECT_EQ(m.Send(), 161);
        EXPECT_EQ(m.core->LastErrorText(), c.reply);
        EXPECT_EQ(m.core->LastErrorCode(), 161);
        EXPECT_EQ(m.Int(attAction), 0);
        EXPECT_EQ(m.Int(attSocket), -1); // closed without QUIT
        // After a refusal the connection is dropped without QUIT.
        for (const std::string& cmd : rx.Commands())
            EXPECT_NE(cmd, "QUIT");
    }
}

TEST_F(MailerTest, TolerableRefusals) {
    SmtpScript s;
    s.replies["EHLO"] = "500 what?";                         // HELO follows and is accepted
    s.replies["RCPT TO:<gone@b.test>"] = "550 no such user"; // a blind copy: only an Error event
    SmtpReceiver rx(s);
    Mailer m;
    m.Server(rx.Port());
    // With the \x07 prefix, the rest of the value goes after MAIL FROM: as it stands, without
    // angle brackets.
    m.Set(attFrom, "\x07raw-sender");
    m.Set(attSendTo, "b@b.test");
    m.Set(attBCc, "gone@b.test, kept@b.test");
    ASSERT_EQ(m.Send(), 0) << m.core->LastErrorText();
    ASSERT_TRUE(rx.WaitFinished(1, 5000));
    std::vector<std::string> cmds = rx.Commands();
    EXPECT_EQ(cmds[1].rfind("HELO ", 0), 0u);
    EXPECT_EQ(cmds[3], "MAIL FROM:raw-sender");
    // Index 6 counts EHLO, HELO, RSET, MAIL, RCPT for b, RCPT for gone and RCPT for kept.
    EXPECT_EQ(cmds[6], "RCPT TO:<kept@b.test>");
    // The refused blind copy raises an Error event with 161 and the reply, while the send still
    // returns 0.
    EXPECT_EQ(m.errors, (std::vector<std::string>{"161 550 no such user"}));
}

TEST_F(MailerTest, MissingSenderOrRecipient) {
    SmtpReceiver rx;
    Mailer m;
    m.Server(rx.Port());
    m.Set(attSendTo, "b@b.test");
    EXPECT_EQ(m.Send(), 164);
    EXPECT_EQ(m.core->LastErrorText(), "Please specify a sender (From).");
    m.Set(attFrom, "a@a.test");
    m.Set(attSendTo, "");
    // Setting attAction to 1 starts a send as Send does, so the recipient check answers with 165.
    EXPECT_EQ(m.core->SetAttribute(attAction, int64_t(1)), 165);
    EXPECT_EQ(m.core->LastErrorText(), "Please specify a recipient (To).");
}

TEST_F(MailerTest, ConnectionFailures) {
    ot::testsupport::RefusedPort refused;
    Mailer m;
    m.Server(refused.Port());
    m.Set(attFrom, "a@a.test");
    m.Set(attSendTo, "b@b.test");
    // The send returns the socket's error number, while the Error event carries 162 with that
    // number in its text.
    EXPECT_EQ(m.Send(), 10061);
    EXPECT_EQ(m.errors, (std::vector<std::string>{"162 Failed to connect: [10061] Connection refused"}));

    // A server that closes instead of answering QUIT: the send still counts as done.
    SmtpScript s;
    // An empty reply closes the connection instead of answering QUIT.
    s.replies["QUIT"] = "";
    SmtpReceiver rx(s);
    Mailer q;
    q.Server(rx.Port());
    q.Set(attFrom, "a@a.test");
    q.Set(attSendTo, "b@b.test");
    EXPECT_EQ(q.Send(), 0) << q.core->LastErrorText();
    ASSERT_EQ(rx.Messages().size(), 1u);

    // A server that takes the message and resets the connection at once: the QUIT finds the
    // connection gone, and the message still counts as sent.
    ot::testsupport::ServerOptions o;
    o.behaviour = ot::testsupport::Behaviour::Custom;
    o.handler = [](ot::testsupport::Connection& c) {
        c.SendAll("220 ready\r\n");
        for (;;) {
            std::string line = c.ReadUntil("\r\n");
            // An empty read means the client closed, which ends the handler.
            if (line.empty()) return;
            if (line.rfind("DATA", 0) != 0) {
                c.SendAll("250 ok\r\n");
                continue;
            }
            c.SendAll("354 go\r\n");
            // The whole message is read up to the final dot line before it is accepted.
            c.ReadUntil("\r\n.\r\n");
            c.SendAll("250 queued\r\n");
            // The connection is reset right after the 250, so the client's QUIT meets a dead
            // socket.
            c.Reset();
            return;
        }
    };
    ot::testsupport::LoopbackServer resetting(o);
    Mailer r;
    r.Server(resetting.Port());
    r.Set(attFrom, "a@a.test");
    r.Set(attSendTo, "b@b.test");
    EXPECT_EQ(r.Send(), 0) << r.core->LastErrorText();
    EXPECT_EQ(r.Int(attSocket), -1);
}

TEST_F(MailerTest, ARefusalOfSeveralLinesBeforeACloseIsReadWhole) {
    // The server gives its reason in several lines and closes at once: every line is read, and
    // the refusal is what the send reports.
    const std::string refusal = "554-5.7.1 one\r\n554-5.7.1 two\r\n554-5.7.1 three\r\n554 5.7.1 last\r\n";
    // The refusal comes once in place of the greeting and once as the answer to EHLO.
    for (bool atGreeting : {true, false}) {
        SCOPED_TRACE(atGreeting ? "greeting" : "EHLO");
        ot::testsupport::ServerOptions o;
        o.behaviour = ot::testsupport::Behaviour::Custom;
        o.handler = [&](ot::testsupport::Connection& c) {
            if (!atGreeting) {
                c.SendAll("220 ready\r\n");
                // Reads the one EHLO line before refusing it.
                c.ReadUntil("\r\n");
            }
            // All four lines go at once and the handler returns, closing the connection.
            c.SendAll(refusal);
        };
        ot::testsupport::LoopbackServer server(o);
        Mailer m;
        m.Server(server.Port());
        m.Set(attFrom, "a@a.test");
        m.Set(attSendTo, "b@b.test");
        EXPECT_EQ(m.Send(), 161);
        // The final line of the reply is the error text, and the continuation lines appear only in
        // the trace.
        EXPECT_EQ(m.core->LastErrorText(), "554 5.7.1 last");
        EXPECT_TRUE(m.Traced("1 554-5.7.1 three"));
    }
}

TEST_F(MailerTest, InterruptFromAHandlerEndsTheWait) {
    // This server never greets, so Send waits until something ends it.
    ot::testsupport::LoopbackServer stall(ot::testsupport::Behaviour::Stall);
    Mailer m;
    m.Server(stall.Port());
    m.Set(attFrom, "a@a.test");
    m.Set(attSendTo, "b@b.test");
    m.onTrace = [&](const std::string& line) {
        // "Connected." arrives while Send is still waiting, so the calls below run in the middle
        // of the action.
        if (line == "Connected.") {
            EXPECT_EQ(m.Int(attAction), 1);
            // A second send while one runs is refused with 166 and leaves the first running.
            EXPECT_EQ(m.core->Do(actSend), 166); // one send at a time
            EXPECT_EQ(m.core->LastErrorText(), "Busy performing current action.");
            // The interrupt makes the waiting Send return 301 with "Interrupted".
            m.core->Do(actInterrupt);
        }
    };
    EXPECT_EQ(m.Send(), 301);
    EXPECT_EQ(m.core->LastErrorText(), "Interrupted");
    EXPECT_EQ(m.Int(attAction), 0);
    EXPECT_EQ(m.Int(attSocket), -1);
}

TEST_F(MailerTest, AttachmentErrorsStopTheSend) {
    TempDir dir;
    ASSERT_EQ(::setenv("TMPDIR", dir.Path().c_str(), 1), 0);
    Mailer m;
    m.Set(attFrom, "a@a.test");
    m.Set(attSendTo, "b@b.test");
    // Raising the count makes index 1 exist, so the path can be set there.
    m.Set(attAttachmentCount, int64_t(1));
    m.core->SetIndexed(attAttachments, 1, "/nonexistent/file.bin");
    // The missing file stops the send with 283 before anything is connected.
    EXPECT_EQ(m.Send(), 283);
    EXPECT_EQ(m.core->LastErrorText(), "No file given");
    // No temporary file is left behind by the failed attempt.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    ::unsetenv("TMPDIR");
}

TEST(MailerAttributes, AttachmentListAndIndexes) {
    Mailer m;
    // Raising the count adds empty entries at indexes 1 to 3.
    m.Set(attAttachmentCount, int64_t(3));
    EXPECT_EQ(m.Int(attAttachmentCount), 3);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(m.core->GetIndexed(attAttachments, i), "");
    EXPECT_EQ(m.core->SetIndexed(attAttachments, 1, "/a/one"), 0);
    EXPECT_EQ(m.core->SetIndexed(attAttachments, 2, "/a/two"), 0);
    // Lowering the count keeps the entries that remain, in their order.
    m.Set(attAttachmentCount, int64_t(1));
    EXPECT_EQ(m.core->GetIndexed(attAttachments, 1), "/a/one");
    // Indexes run from 1 to the count, so 0 and 2 are out of range once the count is 1.
    for (int bad : {0, 2}) {
        EXPECT_EQ(m.core->SetIndexed(attAttachments, bad, "x"), 169);
        EXPECT_EQ(m.core->LastErrorText(), "Invalid attachment index (out of range).");
        EXPECT_EQ(m.core->GetIndexed(attAttachments, bad), "");
        EXPECT_EQ(m.core->CheckIndex(attAttachments, bad), 280);
    }
    EXPECT_EQ(m.core->CheckIndex(attAttachments, 1), 0);
    // CheckIndex passes any index of an attribute that is not a list.
    EXPECT_EQ(m.core->CheckIndex(attFrom, 7), 0);
    // The added path takes the next index, count plus one, here 2.
    ASSERT_EQ(m.core->Do(actAddAttachment, std::vector<CoreValue>{std::string("/a/new")}), 0);
    EXPECT_EQ(m.core->GetIndexed(attAttachments, 2), "/a/new");
}

TEST(MailerAttributes, DefaultsAndPlainAttributes) {
    Mailer m;
    EXPECT_EQ(m.Int(attMailPort), 25);
    EXPECT_EQ(m.Int(attHeaderLineWidth), 72);
    EXPECT_EQ(m.Int(attFirewallPort), 80);
    EXPECT_EQ(m.Int(attSocket), -1);
    EXPECT_EQ(m.Int(attWinsockLoaded), 1);
    EXPECT_EQ(m.Text(attWinsockStatus), "Running");
    EXPECT_FALSE(m.Text(attWinsockInfo).empty());
    // Each firewall type sets its own port: type 2 gives 1080 and type 1 gives 80.
    m.Set(attFirewallType, int64_t(2));
    EXPECT_EQ(m.Int(attFirewallPort), 1080);
    m.Set(attFirewallType, int64_t(1));
    EXPECT_EQ(m.Int(attFirewallPort), 80);
    m.Set(attFirewallHost, "");
    EXPECT_EQ(m.Text(attFirewallHost), "");
    // attDate2 and attDate read back the same value.
    m.Set(attDate2, "Sat, 12 Dec 2026");
    EXPECT_EQ(m.Text(attDate), "Sat, 12 Dec 2026");
    // Bytes after an embedded NUL are kept in the stored value.
    m.Set(attUserData, std::string("a\0b", 3));
    EXPECT_EQ(m.Text(attUserData), std::string("a\0b", 3));
    // Read-only attributes and the ids 0 and 33 are refused with -1.
    for (int ro :
         std::initializer_list<int>{attLastReply, attSocket, attWinsockInfo, attWinsockMaxDatagramSize,
                                    attWinsockMaxSockets, attWinsockStatus, 0, 33})
        EXPECT_EQ(m.core->SetAttribute(ro, int64_t(1)), -1) << ro;
    EXPECT_EQ(m.core->Do(99), -1);
    // Unloading Winsock shows as "Down" with an empty info text.
    m.Set(attWinsockLoaded, int64_t(0));
    EXPECT_EQ(m.Text(attWinsockStatus), "Down");
    EXPECT_EQ(m.Text(attWinsockInfo), "");
}

TEST(MailerAttributes, HeaderFolding) {
    struct Case {
        unsigned width;
        std::string in, out;
    } cases[] = {
        {10, "aaaa@b.cc, bbbb@c.dd", "aaaa@b.cc,\r\n\t bbbb@c.dd"},
        {10, "aaaa@b.ccc bbbb@c.dd", "aaaa@b.ccc\r\n\tbbbb@c.dd"},
        {0, "a\r\nb", "a\r\nb"},
        {72, "a\r\nb", "a  b"},
        {5, "abcdefgh", "abcdefgh"},  // no fold point
        {3, "abc,", "abc,"},          // a fold point at the end ends the value
        {3, "ab c d", "ab\r\n\tc d"}, // the blank that reaches the width is dropped
    };
    for (const Case& c : cases)
        EXPECT_EQ(FoldHeader(c.in, c.width), c.out) << c.in << " / " << c.width;
    Mailer m;
    m.Set(attHeaderLineWidth, int64_t(10));
    m.Set(attSendTo, "aaaa@b.cc, bbbb@c.dd");
    // Setting an attribute folds its value at the current width, so reading it back shows the
    // fold.
    EXPECT_EQ(m.Text(attSendTo), "aaaa@b.cc,\r\n\t bbbb@c.dd");
}

// The SMTP layer alone, for its body handling.
struct Smtp : SmtpClient {
    // Every Smtp in every test shares this one WinsockState.
    Smtp() : SmtpClient(State()) {}
    static WinsockState& State() {
        static WinsockState state;
        return state;
    }
    // Trace lines are dropped; these tests check errors and transfer counts only.
    void EvProtocolTrace(int, const std::string&) override {}
    void EvError(int code, const std::string& d) override {
        errors.push_back(std::to_string(code) + " " + d);
    }
    void EvStartTransfer() override { transfer.push_back(-1); }
    void EvTransfer(std::int64_t n) override { transfer.push_back(n); }
    void EvEndTransfer() override { transfer.push_back(-2); }
    std::vector<std::string> errors;
    std::vector<int64_t> transfer;
};

TEST_F(MailerTest, BodyPiecesFileDotsAndTransferCounts) {
    TempDir dir;
    std::string file = ".first\n";
    // ".first\n" is 7 bytes, so 2040 x and a LF make the first line exactly 2048 bytes, the first
    // transfer count of the file.
    file += std::string(2047 - file.size(), 'x') + "\n"; // a line feed ends the first block
    file += ".second block\r\n.\r\nend";
    WriteFile(dir / "body.txt", file);
    // 16388 bytes of text, reported at 8192, 16384 and 16388.
    const std::string text = std::string(8192 * 2, 'y') + "rest";

    SmtpReceiver rx;
    Smtp s;
    s.Port().SetRemoteHost("127.0.0.1");
    s.Port().SetRemotePort(rx.Port());
    s.Runtime().SetTimeoutSeconds(20);
    s.from = "a@a.test";
    s.sendTo = "b@b.test";
    s.bodyText = text;
    // When both are set, the text goes first and then the file, each with its own start and end
    // events.
    s.bodyFile = dir / "body.txt";
    ASSERT_EQ(s.Send(), 0) << s.ErrorText();
    EXPECT_EQ(s.Disconnect(), 0);
    ASSERT_TRUE(rx.WaitFinished(1, 5000));
    ASSERT_EQ(rx.Messages().size(), 1u);
    const std::string raw = rx.Messages()[0];
    const std::string head = "To: b@b.test\r\nFrom: a@a.test\r\n\r\n";
    EXPECT_EQ(raw,
              head + text + "..first\n" + std::string(2047 - 7, 'x') + "\n..second block\r\n..\r\nend\r\n");
    // Counts add up within each piece and start again at the next one.
    EXPECT_EQ(s.transfer, (std::vector<int64_t>{-1, 8192, 16384, int64_t(text.size()), -2, -1, 2048,
                                                int64_t(file.size()), -2}));

    s.bodyFile = dir / "missing.txt";
    // A missing body file ends the send with 302.
    EXPECT_EQ(s.Send(), 302);
    EXPECT_EQ(s.ErrorText(), "Can't open file for reading.");
    s.Close();
}

TEST_F(MailerTest, RecipientListsGiveOneRcptPerAddress) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a@x.test", {"a@x.test"}},
        {"Name <a@x.test>, b@x.test", {"a@x.test", "b@x.test"}},
        {"a@x.test (Comment, with comma) trailing words", {"a@x.test"}},
        {"\"Doe, J\" <j@x.test>", {"j@x.test"}},
        {"a@x.test,\r\n\t b@x.test", {"a@x.test", "b@x.test"}},
        {"Name (team) <a@x.test>", {"a@x.test"}},
        {"(nobody) a@x.test", {"a@x.test"}},
        {"  , ,a@x.test ,", {"a@x.test"}},
    };
    SmtpReceiver rx;
    Smtp s;
    s.Port().SetRemoteHost("127.0.0.1");
    s.Port().SetRemotePort(rx.Port());
    s.Runtime().SetTimeoutSeconds(20);
    s.from = "a@a.test";
    s.bodyText = "x";
    // The same client and receiver serve every case, one send each.
    for (const auto& [field, want] : cases) {
        s.sendTo = field;
        ASSERT_EQ(s.Send(), 0) << field << ": " << s.ErrorText();
        std::vector<std::string> got;
        for (const std::string& cmd : rx.Commands()) {
            // Each message starts with RSET, so only the RCPT lines of the latest send are kept.
            if (cmd == "RSET") got.clear();
            // 9 is the length of "RCPT TO:<", and the last byte cut is the closing ">".
            if (cmd.rfind("RCPT TO:<", 0) == 0) got.push_back(cmd.substr(9, cmd.size() - 10));
        }
        EXPECT_EQ(got, want) << field;
    }
    s.Close();
}

TEST_F(MailerTest, ActionsEndAtTheirDeadline) {
    ot::testsupport::LoopbackServer stall(ot::testsupport::Behaviour::Stall); // never greets
    Smtp s;
    s.Port().SetRemoteHost("127.0.0.1");
    s.Port().SetRemotePort(stall.Port());
    // The 100 ms deadline ends the wait for a greeting that never comes.
    s.Runtime().SetTimeoutMs(100);
    EXPECT_EQ(s.Connect(), 301);
    EXPECT_EQ(s.ErrorText(), "Timeout.");
    // After the timeout the client has stopped, and Close can follow.
    EXPECT_FALSE(s.Running());
    s.Close();
}

TEST(MailerDotStuff, LinesBeginningWithADot) {
    // A dot is doubled at the start of the text and after each LF, with or without a CR before it;
    // a dot inside a line stays as it is, and ".." becomes "...".
    EXPECT_EQ(DotStuff(".a\n.\r\nb.c\n..d"), "..a\n..\r\nb.c\n...d");
    EXPECT_EQ(DotStuff(""), "");
}

} // namespace
} // namespace net
