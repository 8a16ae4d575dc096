#pragma once
// The firewall traversal of the TCP component: once the TCP connection to the firewall is up,
// asks it for a way through to the remote host and reads its answer.
//
// fwTunnel sends "CONNECT host:port HTTP/1.0" (with Basic proxy authorization when a user or a
// password is set; a host text holding a blank or a control byte is refused before anything
// is sent) and accepts a status beginning with "2", up to the empty line; fwSOCKS4
// sends a version 4 request for the resolved address with the user; fwSOCKS5 offers no
// authentication (or user and password when both are set), authenticates when asked, then asks
// for the address, or for the name when RemoteHost begins with '*'. A reply may arrive split
// across any number of deliveries; the bytes after a complete reply are the other side's first
// data.
//
// The negotiation owns no socket: it sends, resolves and reports through the FirewallLink of
// its connection, on that connection's thread. It ends once, either way: Fail reports an error
// only while negotiating, and nothing is reported after the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/ipport.h"

namespace net {

// What the connection lends its negotiation.
class FirewallLink {
public:
    // The remote host as written (a name, an address or '*' and a name) and port; read when
    // they are needed, as the connection holds them then.
    virtual const std::string& FirewallTargetText() const = 0;
    virtual std::uint16_t FirewallTargetPort() const = 0;
    // Sends on the TCP connection: 0 or the error code.
    virtual int FirewallSendBytes(const std::string& bytes) = 0;
    // Resolves a host name or address (0 or the error code; addr in network order).
    virtual int FirewallResolve(std::string_view text, std::uint32_t& addr) = 0;
    // A failure, reported while the negotiation still runs (Negotiating() is true).
    virtual void FirewallError(const std::string& text) = 0;
    // The negotiation has ended in failure (after FirewallError): the connection closes.
    virtual void FirewallFailed() = 0;
    // The negotiation succeeded; rest is what followed the reply.
    virtual void FirewallAgreed(std::string rest) = 0;

protected:
    ~FirewallLink() = default;
};

// The firewall properties of the component.
struct FirewallSettings {
    TnetipportFirewallTypes type = fwNone;
    std::uint16_t port = 0;
    std::uint32_t addr = 0; // network order; 0 when unset
    std::string user;
    std::string password;
};

class FirewallNegotiation {
public:
    explicit FirewallNegotiation(FirewallLink& link) : link_(link) {}
    FirewallNegotiation(const FirewallNegotiation&) = delete;
    FirewallNegotiation& operator=(const FirewallNegotiation&) = delete;

    FirewallSettings settings;

    bool Negotiating() const { return negotiating_; }
    // Begins on a new TCP connection. False when there is no firewall to pass (fwNone): the
    // connection is through at once.
    bool Start();
    // Bytes read from the connection while negotiating.
    void Receive(const std::string& bytes);
    // Ends a running negotiation in failure; nothing when none runs.
    void Fail(const std::string& text);
    // Forgets a running negotiation without a report (the connection went or starts again).
    void Stop() { negotiating_ = false; }

private:
    bool Send(const std::string& bytes);
    void Done(std::size_t consumed);
    bool TunnelReply();
    bool Socks4Reply();
    bool Socks5Reply();
    bool Socks5Connect();

    FirewallLink& link_;
    TnetipportFirewallTypes type_ = fwNone; // settings.type when it began
    bool negotiating_ = false;
    int socks5Phase_ = 0; // 1 method reply, 2 authentication reply, 3 connect reply
    std::string reply_;
};

} // namespace net
