#pragma once
// SmtpClient: the SMTP layer of the mailer core. It sends one message (envelope, header
// block, body text and an optional body file) over a TCP client component in line mode,
// blocking the owning thread while it pumps that thread's messages, so its events fire from
// inside its waits.
//
// Every action runs under one deadline (Timeout seconds, 0 = none) and ends with 0 or a code
// whose text is ErrorText(): 161 with the server's reply line for a refusal, 164/165 for a
// missing sender or recipient, 166 while another action runs, 301 for an ended wait
// ("Interrupted", "Timeout."), 302 for a body file that can't be opened, the TCP
// component's codes (e.g. 10061) for a connection that fails.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "net/ipport.h"
#include "net/socket_object.h"

namespace net {

enum SmtpError : int {
    smtpRefused = 161,      // the reply line
    smtpConnection = 162,   // "Failed to connect: ..." / "Disconnected ..." (Error event only)
    smtpNoSender = 164,     // "Please specify a sender (From)."
    smtpNoRecipient = 165,  // "Please specify a recipient (To)."
    smtpBusy = 166,         // "Busy performing current action."
    smtpCantOpenFile = 302, // "Can't open file for reading."
};

// ProtocolTrace directions.
enum SmtpTrace : int { traceSent = 0, traceReceived = 1, traceNote = 2 };

// A copy of the text with one more "." before every "." that begins the text or follows LF.
std::string DotStuff(std::string_view text);

class SmtpClient {
public:
    explicit SmtpClient(WinsockState& state);
    virtual ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // The actions; only one runs at a time (166 otherwise), Interrupt excepted.
    int Connect();
    int Send();
    int Disconnect();
    // Makes a running wait end with 301.
    void Interrupt();
    // Closes the connection without QUIT.
    void Close();
    bool Running() const { return action_ != Action::Idle; }

    // The message. The header lines are sent dot-stuffed; the body text as it stands (the
    // caller dot-stuffs it); the body file, when named, follows it dot-stuffed.
    std::string from, sendTo, cc, bcc, replyTo, date, subject;
    std::string otherHeaders; // brought to end in exactly one CR LF when a message is sent
    std::string bodyText;
    std::string bodyFile;

    const std::string& LastReply() const { return lastReply_; }
    const std::string& ErrorText() const { return errorText_; }
    SocketObject& Runtime() { return so_; }
    TnetIPPort& Port() { return *port_; }

protected:
    // The events, for the layer above.
    virtual void EvProtocolTrace(int direction, const std::string& message) = 0;
    virtual void EvError(int code, const std::string& description) = 0;
    virtual void EvStartTransfer() = 0;
    virtual void EvTransfer(std::int64_t bytes) = 0;
    virtual void EvEndTransfer() = 0;

private:
    enum class Action { Idle, Connect, Send, Disconnect };
    int Run(Action a, int (SmtpClient::*body)());
    int DoConnect();
    int DoSend();
    int DoDisconnect();
    int ConnectAndGreet();
    int Exchange(std::string_view command);
    int ReadLine();
    int SendRaw(std::string_view data);
    int SendRecipients(const std::string& field, bool bccField);
    int SendBodyFile();
    int Wait();
    int Fail(int code, std::string text);

    SocketObject so_;
    std::unique_ptr<TnetIPPort> port_;
    Action action_ = Action::Idle;
    bool interrupted_ = false;
    bool inBody_ = false;
    std::string helo_;
    std::string lastReply_;
    std::string errorText_;
    std::deque<std::string> lines_; // reply lines received and not read yet
    std::string partial_;           // the start of the next line
    bool connectDone_ = false;
    int connectCode_ = 0;
    std::string connectText_;
};

} // namespace net
