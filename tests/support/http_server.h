#pragma once
// A scripted HTTP server for tests, listening on a loopback address (127.0.0.x) on a
// port of its own choosing. Each route answers with a scripted response: status,
// headers and body, or raw bytes; delivered whole or in chunks split at chosen
// offsets; optionally closed without an answer, stalled, or reset. Every request is
// logged. Requests whose target is an absolute URI ("http://host/path") are routed by
// that URI, which lets the same server play a proxy.
//
// Every connection is bounded: a stall ends at the server's Stop() or after
// MaxStallMs, whichever comes first; the server never waits on a client forever.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ot::testsupport {

struct HttpRequest {
    std::string Method;  // "GET", "HEAD", ...
    std::string Target;  // as sent in the request line
    std::string Version; // "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Raw;                                   // the whole request block as received
    std::string Header(const std::string& name) const; // case-insensitive, "" when absent
};

struct HttpResponse {
    int Status = 200;
    std::string Reason = "OK";
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // When set, sent verbatim instead of the status line, headers and body above.
    std::string Raw;
    // Send the bytes in pieces cut at these offsets, pausing ChunkPauseMs between them.
    std::vector<size_t> Splits;
    int ChunkPauseMs = 20;
    // Behaviours instead of (or after) the answer.
    bool CloseWithoutAnswer = false; // accept, read the request, close
    bool NeverAnswer = false;        // read the request, then hold the connection open
    bool ResetAfterSend = false;     // send, then reset (RST) instead of closing
    bool StallAfterSend = false;     // send, then hold the connection open
    int DelayBeforeAnswerMs = 0;

    static HttpResponse Ok(std::string body, std::string contentType = "text/html");
    static HttpResponse Redirect(int status, std::string location);
    static HttpResponse Plain(int status, std::string reason);
    // The bytes this response puts on the wire (Raw, or the built message). A HEAD
    // request gets the same without the body.
    std::string Wire(bool head) const;
};

class ScriptedHttpServer {
public:
    // Listens on ip (a 127.0.0.0/8 address) at an ephemeral port, or at port when given.
    explicit ScriptedHttpServer(std::string ip = "127.0.0.1", uint16_t port = 0);
    ~ScriptedHttpServer(); // Stop()
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t Port() const { return port_; }
    const std::string& Ip() const { return ip_; }
    // "http://ip:port" with no trailing slash.
    std::string Base() const;

    // Answers requests for this target (and method, "*" = any).
    void Route(const std::string& target, HttpResponse response, const std::string& method = "*");
    // Called for requests no route matches; the default answers 404 "Not Found". It runs on
    // the connection's own thread, beside the other connections', and may hold its answer
    // back for a while (a test's gate).
    void SetFallback(std::function<HttpResponse(const HttpRequest&)> handler);

    std::vector<HttpRequest> Log() const;
    size_t RequestCount() const;
    // Requests for a target (exact match), any method.
    size_t CountFor(const std::string& target) const;

    void Stop();

    int MaxStallMs = 10000;
    // The longest request block read; a longer one is answered from what was read.
    size_t MaxRequestBytes = 65536;

private:
    void AcceptLoop();
    void Serve(int fd);
    HttpResponse Pick(const HttpRequest& req);
    bool WaitStop(int ms);

    std::string ip_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex m_;
    std::condition_variable stopCv_;
    std::map<std::pair<std::string, std::string>, HttpResponse> routes_; // (method, target)
    std::function<HttpResponse(const HttpRequest&)> fallback_;
    std::vector<HttpRequest> log_;
    std::vector<std::thread> workers_;
};

} // namespace ot::testsupport
