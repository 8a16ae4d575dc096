#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ot::testsupport {

namespace {
bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}
} // namespace

std::string HttpRequest::Header(const std::string& name) const {
    for (const auto& h : Headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
}

HttpResponse HttpResponse::Ok(std::string body, std::string contentType) {
    HttpResponse r;
    r.Body = std::move(body);
    r.Headers.push_back({"Content-Type", std::move(contentType)});
    return r;
}

HttpResponse HttpResponse::Redirect(int status, std::string location) {
    HttpResponse r;
    r.Status = status;
    r.Reason = status == 301 ? "Moved Permanently" : "Found";
    if (!location.empty()) r.Headers.push_back({"Location", std::move(location)});
    return r;
}

HttpResponse HttpResponse::Plain(int status, std::string reason) {
    HttpResponse r;
    r.Status = status;
    r.Reason = std::move(reason);
    r.Body = r.Reason;
    r.Headers.push_back({"Content-Type", "text/plain"});
    return r;
}

std::string HttpResponse::Wire(bool head) const {
    if (!Raw.empty()) return Raw;
    std::string s = "HTTP/1.0 " + std::to_string(Status) + " " + Reason + "\r\n";
    for (const auto& h : Headers)
        s += h.first + ": " + h.second + "\r\n";
    s += "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n";
    if (!head) s += Body;
    return s;
}

ScriptedHttpServer::ScriptedHttpServer(std::string ip, uint16_t port) : ip_(std::move(ip)) {
    in_addr a{};
    if (inet_pton(AF_INET, ip_.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        throw std::runtime_error("test servers listen on 127.0.0.0/8 only");
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(port);
    if (::bind(listenFd_, (sockaddr*)&sa, sizeof sa) != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("cannot listen on " + ip_);
    }
    socklen_t len = sizeof sa;
    getsockname(listenFd_, (sockaddr*)&sa, &len);
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fallback_ = [](const HttpRequest&) { return HttpResponse::Plain(404, "Not Found"); };
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    Stop();
}

std::string ScriptedHttpServer::Base() const {
    return "http://" + ip_ + ":" + std::to_string(port_);
}

void ScriptedHttpServer::Route(const std::string& target, HttpResponse response, const std::string& method) {
    std::lock_guard<std::mutex> g(m_);
    routes_[{method, target}] = std::move(response);
}

void ScriptedHttpServer::SetFallback(std::function<HttpResponse(const HttpRequest&)> handler) {
    std::lock_guard<std::mutex> g(m_);
    fallback_ = std::move(handler);
}

std::vector<HttpRequest> ScriptedHttpServer::Log() const {
    std::lock_guard<std::mutex> g(m_);
    return log_;
}

size_t ScriptedHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> g(m_);
    return log_.size();
}

size_t ScriptedHttpServer::CountFor(const std::string& target) const {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const auto& r : log_)
        if (r.Target == target) ++n;
    return n;
}

void ScriptedHttpServer::Stop() {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> g(m_);
        stopCv_.notify_all();
    }
    if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(m_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int& fd : wakeFd_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    listenFd_ = -1;
}

bool ScriptedHttpServer::WaitStop(int ms) {
    std::unique_lock<std::mutex> g(m_);
    return stopCv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

void ScriptedHttpServer::AcceptLoop() {
    while (!stopping_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        int r = ::poll(p, 2, 200);
        if (r <= 0) continue;
        if (p[1].revents) break;
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> g(m_);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }
}

HttpResponse ScriptedHttpServer::Pick(const HttpRequest& req) {
    std::function<HttpResponse(const HttpRequest&)> fallback;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = routes_.find({req.Method, req.Target});
        if (it == routes_.end()) it = routes_.find({"*", req.Target});
        if (it != routes_.end()) return it->second;
        fallback = fallback_;
    }
    // Outside the lock: a handler may hold its answer back while other connections go on.
    return fallback(req);
}

void ScriptedHttpServer::Serve(int fd) {
    // Read the request block (up to the empty line), bounded in size and time.
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MaxStallMs);
    size_t from = 0; // the end of the block is looked for only in what arrived since
    auto blockEnded = [&] {
        const bool ended =
            buf.find("\r\n\r\n", from) != std::string::npos || buf.find("\n\n", from) != std::string::npos;
        from = buf.size() < 3 ? 0 : buf.size() - 3;
        return ended;
    };
    while (!blockEnded() && buf.size() < MaxRequestBytes && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) break;
        int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        char tmp[4096];
        ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
        if (k <= 0) break;
        buf.append(tmp, size_t(k));
    }
    HttpRequest req;
    req.Raw = buf;
    size_t eol = buf.find('\n');
    std::string line = buf.substr(0, eol == std::string::npos ? buf.size() : eol);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 != std::string::npos) {
        req.Method = line.substr(0, s1);
        if (s2 > s1) {
            req.Target = line.substr(s1 + 1, s2 - s1 - 1);
            req.Version = line.substr(s2 + 1);
        } else {
            req.Target = line.substr(s1 + 1);
        }
    }
    size_t pos = eol == std::string::npos ? buf.size() : eol + 1;
    while (pos < buf.size()) {
        size_t e = buf.find('\n', pos);
        if (e == std::string::npos) e = buf.size();
        std::string h = buf.substr(pos, e - pos);
        if (!h.empty() && h.back() == '\r') h.pop_back();
        pos = e + 1;
        if (h.empty()) break;
        size_t c = h.find(':');
        if (c == std::string::npos) continue;
        std::string v = h.substr(c + 1);
        while (!v.empty() && v.front() == ' ')
            v.erase(0, 1);
        req.Headers.push_back({h.substr(0, c), v});
    }
    {
        std::lock_guard<std::mutex> g(m_);
        log_.push_back(req);
    }
    HttpResponse resp = Pick(req);
    if (resp.DelayBeforeAnswerMs > 0 && WaitStop(resp.DelayBeforeAnswerMs)) {
        ::close(fd);
        return;
    }
    if (resp.CloseWithoutAnswer) {
        ::close(fd);
        return;
    }
    if (resp.NeverAnswer) {
        // hold until the client goes away or the server stops
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(MaxStallMs);
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char tmp[512];
                if (::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
            }
        }
        ::close(fd);
        return;
    }
    std::string wire = resp.Wire(req.Method == "HEAD");
    size_t at = 0;
    bool ok = true;
    for (size_t cut : resp.Splits) {
        if (cut <= at || cut >= wire.size()) continue;
        ok = SendAll(fd, wire.data() + at, cut - at);
        at = cut;
        if (!ok || WaitStop(resp.ChunkPauseMs)) break;
    }
    if (ok && !stopping_ && at < wire.size()) SendAll(fd, wire.data() + at, wire.size() - at);
    if (resp.ResetAfterSend) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        return;
    }
    if (resp.StallAfterSend) WaitStop(MaxStallMs);
    ::shutdown(fd, SHUT_WR);
    // drain what the client still sends so that the close is orderly
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char tmp[512];
        if (::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
    }
    ::close(fd);
}

} // namespace ot::testsupport
