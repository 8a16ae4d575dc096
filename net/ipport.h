#pragma once
// TnetIPPort: the TCP client component.
//
// One component is one IPv4 TCP connection, used on the thread that created it. Its socket's
// notifications arrive as messages to a hidden window of that thread, so its events are raised
// while the thread pumps its messages (plat::ProcessMessages, a blocking write of this
// component, or the DoEvents action).
//
// Asynchronous use (Timeout 0, the default): writing Connected True only starts the
// connection and OnConnected reports the outcome (0, or the Winsock code of the failure, e.g.
// 10061 for a refusal, with its text "[10061] Connection refused"); DataToSend makes one send
// attempt and raises EnetIPPort 10035 when the socket took only part of the bytes (the count
// it took is the bytes-sent attribute): resend the rest after OnReadyToSend.
// Blocking use (Timeout > 0 seconds): the writes of Connected and DataToSend wait, pumping the
// thread's messages, until done; a wait that runs out raises 301 "Interrupted.".
//
// Received bytes arrive as OnDataIn: with EOL empty every delivery is what has arrived (at most
// MaxLineLength bytes, EOL argument True); with EOL set, every complete line without its EOL
// bytes (EOL argument True), and bytes without a complete line when the buffer is full or the
// connection ends (EOL argument False); a full buffer keeps the start of an EOL at its end for
// the bytes that follow. One delivery carries at most 65535 bytes; a full 65536-byte buffer is
// handed over in two.
//
// Firewall traversal: with FirewallType other than fwNone the connection goes to
// FirewallHost:FirewallPort, which is asked for RemoteHost:RemotePort (HTTP CONNECT tunnel,
// SOCKS 4 or SOCKS 5; for SOCKS 5 a RemoteHost beginning with "*" is passed on by name, the
// rest of the text being the name). OnConnected comes when the firewall has agreed; a refusal
// raises OnError(118, reason), OnConnected(118, "[118] (no description available)") and closes
// the connection (OnDisconnected). Connected reads False while the negotiation runs. Bytes the
// firewall sends after its reply are delivered as OnDataIn with EOL False.
//
// Events may close the connection or free the component from inside a handler: a close asked
// for inside OnDataIn is carried out once the handler returns.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/core_frame.h"

namespace net {

enum TnetipportFirewallTypes : uint8_t { fwNone = 0, fwTunnel = 1, fwSOCKS4 = 2, fwSOCKS5 = 3 };

// Numbers of the core's attributes, actions and events.
namespace ipportid {
enum Attribute : int {
    attReadEnable = 1, // Boolean, default True: reading and delivery stop while False
    attBytesSent = 2,  // read: bytes the last send handed to the socket
    attConnected = 3,
    attDataToSend = 4,
    attEOL = 5,
    attFirewallHost = 7,
    attFirewallPassword = 8,
    attFirewallPort = 9,
    attFirewallType = 10,
    attFirewallUser = 11,
    attInBufferSize = 12,
    attKeepAlive = 13,
    attLinger = 14,
    attLocalHost = 15,
    attLocalPort = 16,
    attMaxLineLength = 17,
    attOutBufferSize = 18,
    attRemoteHost = 19,
    attRemotePort = 20,
    attSocket = 21, // read: the socket handle, -1 when none
    attTimeout = 22,
    attWinsockInfo = 23,
    attWinsockLoaded = 24,
    attMaxDatagram = 25, // read
    attMaxSockets = 26,  // read
    attWinsockPath = 27, // the socket library's name
    attWinsockStatus = 28,
};
// Connect(host text, port), Disconnect(), DoEvents() (one pump with a 20 ms wait),
// Send(data[, length]).
enum Action : int { actConnect = 1, actDisconnect = 2, actDoEvents = 3, actSend = 4 };
enum Event : int {
    evtConnected = 1,    // StatusCode, Description
    evtDataIn = 2,       // Text (bytes), EOL (Boolean)
    evtDisconnected = 3, // StatusCode, Description
    evtError = 4,        // ErrorCode, Description
    evtReadyToSend = 5,  // none
};
} // namespace ipportid

// Result codes of the TCP core besides the Winsock numbers (10000-11004), 200 "Out of
// memory." and 301 "Interrupted.".
enum IPPortError : int {
    ippRemotePortBusy = 100,   // RemotePort written while a socket exists
    ippRemoteHostBusy = 101,   // RemoteHost written while a socket exists (no firewall)
    ippInvalidAddress = 102,   // connect without a resolved target address
    ippAlreadyConnected = 104, // Connected True while a socket exists
    ippLocalPortBusy = 106,    // LocalPort written while a socket exists
    ippMaxLineBusy = 112,      // MaxLineLength written while a socket exists
    ippZeroPort = 116,         // connect to port 0
    ippFirewallFailed = 118,   // the firewall negotiation failed (events only)
};

// Refused port numbers (outside 0-65535) and firewall types (outside 0-3) give this code.
inline constexpr int kInvalidArgument = 10022;

class TnetIPPort : public TnetCore {
public:
    // Writes the defaults: EOL "", FirewallHost "", FirewallPassword "", FirewallPort 0,
    // FirewallType fwNone (FirewallPort 80), FirewallUser "", InBufferSize 2048, KeepAlive
    // False, Linger True, LocalPort 0, MaxLineLength 2048, OutBufferSize 2048, RemoteHost "",
    // RemotePort 0, Timeout 0, WinsockLoaded True.
    TnetIPPort();

    // Read: connected and no firewall negotiation running. Write True: opens the connection
    // (104 when a socket exists; 102/116 for a target address or port of 0; Winsock codes);
    // with Timeout > 0 waits for the outcome and raises its code. Write False: closes it,
    // raising OnDisconnected(0, "") before it returns.
    bool Connected() const { return ReadBool(ipportid::attConnected); }
    void SetConnected(bool v) { WriteBool(ipportid::attConnected, v); }
    // Sends the bytes (see the top of this file for the two modes). 10057 when not connected.
    void SetDataToSend(std::string_view data) { WriteText(ipportid::attDataToSend, data); }

    // The line end, bytes compared case-sensitively; "" = deliver raw chunks. A change while
    // connected delivers what is buffered under the new rule.
    std::string EOL() const { return ReadText(ipportid::attEOL); }
    void SetEOL(std::string_view v) { WriteText(ipportid::attEOL, v); }

    // Resolved when written; reads the dotted address, "" when none.
    std::string FirewallHost() const { return ReadText(ipportid::attFirewallHost); }
    void SetFirewallHost(std::string_view v) { WriteText(ipportid::attFirewallHost, v); }
    // Both cut to 255 characters.
    std::string FirewallPassword() const { return ReadText(ipportid::attFirewallPassword); }
    void SetFirewallPassword(std::string_view v) { WriteText(ipportid::attFirewallPassword, v); }
    std::string FirewallUser() const { return ReadText(ipportid::attFirewallUser); }
    void SetFirewallUser(std::string_view v) { WriteText(ipportid::attFirewallUser, v); }
    // 0-65535; other values raise 10022.
    int FirewallPort() const { return int(ReadInt(ipportid::attFirewallPort)); }
    void SetFirewallPort(int v) { WriteInt(ipportid::attFirewallPort, v); }
    // Also sets FirewallPort: 1080 for the SOCKS types, 80 for the others.
    TnetipportFirewallTypes FirewallType() const {
        return TnetipportFirewallTypes(ReadInt(ipportid::attFirewallType));
    }
    void SetFirewallType(TnetipportFirewallTypes v) { WriteInt(ipportid::attFirewallType, v); }

    // Socket options, applied at once while a socket exists.
    int InBufferSize() const { return int(ReadInt(ipportid::attInBufferSize)); }
    void SetInBufferSize(int v) { WriteInt(ipportid::attInBufferSize, v); }
    int OutBufferSize() const { return int(ReadInt(ipportid::attOutBufferSize)); }
    void SetOutBufferSize(int v) { WriteInt(ipportid::attOutBufferSize, v); }
    bool KeepAlive() const { return ReadBool(ipportid::attKeepAlive); }
    void SetKeepAlive(bool v) { WriteBool(ipportid::attKeepAlive, v); }
    bool Linger() const { return ReadBool(ipportid::attLinger); }
    void SetLinger(bool v) { WriteBool(ipportid::attLinger, v); }

    // Connected: the socket's local address / port. Otherwise the address set for bind (or
    // the machine's name when none is set) / the port set for bind. "" = any address; the
    // port is refused (106) while a socket exists and must lie in 0-65535 (10022).
    std::string LocalHost() const { return ReadText(ipportid::attLocalHost); }
    void SetLocalHost(std::string_view v) { WriteText(ipportid::attLocalHost, v); }
    int LocalPort() const { return int(ReadInt(ipportid::attLocalPort)); }
    void SetLocalPort(int v) { WriteInt(ipportid::attLocalPort, v); }

    // Size of the receive buffer, the longest line: 1 to 65536 (values outside are brought
    // into that range). Refused (112) while a socket exists.
    unsigned MaxLineLength() const { return unsigned(ReadInt(ipportid::attMaxLineLength)); }
    void SetMaxLineLength(unsigned v) { WriteInt(ipportid::attMaxLineLength, v); }

    // Without a firewall the text is resolved when written and reads back as the dotted
    // address ("" when none); with one it is stored as given. Refused (101) while a socket
    // exists without a firewall.
    std::string RemoteHost() const { return ReadText(ipportid::attRemoteHost); }
    void SetRemoteHost(std::string_view v) { WriteText(ipportid::attRemoteHost, v); }
    // 0-65535 (10022 otherwise); refused (100) while a socket exists.
    int RemotePort() const { return int(ReadInt(ipportid::attRemotePort)); }
    void SetRemotePort(int v) { WriteInt(ipportid::attRemotePort, v); }

    // Seconds; 0 = asynchronous.
    int Timeout() const { return int(ReadInt(ipportid::attTimeout)); }
    void SetTimeout(int v) { WriteInt(ipportid::attTimeout, v); }

    std::string WinsockInfo() const { return ReadText(ipportid::attWinsockInfo); }
    std::string WinsockStatus() const { return ReadText(ipportid::attWinsockStatus); }
    // False closes a connection still open, then releases this component's hold.
    bool WinsockLoaded() const { return ReadBool(ipportid::attWinsockLoaded); }
    void SetWinsockLoaded(bool v) { WriteBool(ipportid::attWinsockLoaded, v); }

    // Events (called only when assigned; a handler may replace itself or free the component).
    std::function<void(int StatusCode, const std::string& Description)> OnConnected;
    std::function<void(const std::string& Text, bool EOL)> OnDataIn;
    std::function<void(int StatusCode, const std::string& Description)> OnDisconnected;
    std::function<void(int ErrorCode, const std::string& Description)> OnError;
    std::function<void()> OnReadyToSend;

    std::exception_ptr CreateException(int code, const std::string& text) const override;

protected:
    void DispatchEvent(int eventId, std::span<const CoreValue> args) override;
};

} // namespace net
