// Whole test runs over a generated site on loopback: 2,000, 10,000 or 30,000 pages of one shape,
// each with 10 links (one of them to a name anchor of another page, which every page
// defines), every page on the home site (read with HEAD, then GET, then parsed), no speed
// limit, with the test tables in memory or in a test database file on disk (at 4
// connections both, one beside the other, at both sizes). Reported per run: references
// checked and URLs tested per second, the CPU time of the engine (the process less the
// site's server thread and the benchmark's own thread) per URL and per reference, split into
// user and system time, the engine's system calls and context switches per HTTP request,
// and the most memory the process held during the run above what it held before: peak_mb its
// private memory (anonymous resident memory, sampled every 10 ms), resident_peak_mb all of its
// resident memory (the peak the kernel keeps, file pages mapped into the process included: what a
// system monitor shows). Neither the cost per URL nor the memory held for the test database
// should grow with the size of the site. Sizes at 30,000 pages run once per process (a run on
// disk takes minutes).
//
// Runs at 1, 4, 8, 32 and 64 connections, each free to use every processor and pinned to
// one processor as the program pins itself at start (the site's server stays free).
//
// System calls are counted with the kernel's raw_syscalls:sys_enter trace point, which needs
// tracefs (as root: mount -t tracefs nodev /sys/kernel/tracing) and the right to open trace
// points (root, or perf_event_paranoid <= -1); without it sys_per_req reads -1.
//
// Run from a Release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOT_SANITIZE=OFF -DOT_TESTS=OFF
//         -DOT_GUI=OFF -DOT_BENCH=ON
//   cmake --build build/bench --target bench_run && build/bench/bench/bench_run
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "db/sql/dbengine.h"
#include "engine/cfgdata.h"
#include "engine/dbtestdatabase.h"
#include "engine/globals.h"
#include "engine/masterthread.h"
#include "engine/rundisplay.h"
#include "engine/tests/support/memteststore.h"
#include "platform/kernel/threads.h"

using namespace ot;
using benchsupport::KernelCounter;

namespace {

constexpr int kLinksPerPage = 10;

// The site: page i links to pages i+1, i+1+197, ... (mod the page count), its last link to
// the name anchor "top" of its page, which every page defines; so every page is reachable
// from page 0 and no page links one target twice. Served by one thread with poll(),
// HTTP/1.0, one request per connection.
class GeneratedSite {
public:
    explicit GeneratedSite(int pages) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listenFd_, 256);
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        for (int i = 0; i < pages; ++i) {
            std::string body = "<html><head><title>Page " + std::to_string(i) +
                               "</title></head><body>\n<a name=\"top\">Top</a>\n";
            for (int k = 0; k < kLinksPerPage; ++k)
                body += "<a href=\"p" + std::to_string((i + 1 + k * 197) % pages) +
                        (k == kLinksPerPage - 1 ? ".htm#top" : ".htm") + "\">Link " + std::to_string(k) +
                        "</a>\n";
            body += "</body></html>\n";
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n";
            heads_["/p" + std::to_string(i) + ".htm"] = head;
            pages_["/p" + std::to_string(i) + ".htm"] = head + body;
        }
        thread_ = std::thread([this] { Loop(); });
    }
    ~GeneratedSite() {
        stop_ = true;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    uint16_t Port() const { return port_; }
    // The server thread's CPU time so far (as of its last round).
    double UserSeconds() const { return user_.load(); }
    double SystemSeconds() const { return system_.load(); }
    int64_t Requests() const { return requests_.load(); }
    pid_t ThreadId() const { return tid_.load(); }

private:
    struct Conn {
        int fd;
        std::string in, out;
        size_t sent = 0;
    };

    std::string Answer(const std::string& request) {
        const size_t sp1 = request.find(' ');
        const size_t sp2 = request.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return "HTTP/1.0 400 Bad Request\r\n\r\n";
        const std::string method = request.substr(0, sp1), target = request.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto& table = method == "HEAD" ? heads_ : pages_;
        const auto it = table.find(target);
        if (it == table.end()) return "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\n";
        return it->second;
    }

    void Loop() {
        tid_.store(pid_t(::syscall(SYS_gettid)));
        std::vector<Conn> conns;
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.clear();
            fds.push_back({listenFd_, POLLIN, 0});
            fds.push_back({wake_[0], POLLIN, 0});
            for (const Conn& c : conns)
                fds.push_back({c.fd, short(c.out.empty() ? POLLIN : POLLOUT), 0});
            if (::poll(fds.data(), fds.size(), 200) < 0) continue;
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                const short ev = fds[i + 2].revents;
                if (ev == 0) continue;
                if (c.out.empty()) {
                    char buf[4096];
                    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                    if (n <= 0) {
                        ::close(c.fd);
                        c.fd = -1;
                        continue;
                    }
                    c.in.append(buf, size_t(n));
                    if (c.in.find("\r\n\r\n") != std::string::npos) {
                        c.out = Answer(c.in);
                        requests_.fetch_add(1);
                    }
                }
                if (!c.out.empty()) {
                    const ssize_t n =
                        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                    if (n > 0) c.sent += size_t(n);
                    if (n < 0 && errno != EAGAIN) c.sent = c.out.size();
                    if (c.sent == c.out.size()) {
                        ::close(c.fd);
                        c.fd = -1;
                    }
                }
            }
            std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
            for (;;) {
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                conns.push_back(Conn{fd, {}, {}, 0});
            }
            rusage u{};
            ::getrusage(RUSAGE_THREAD, &u);
            user_.store(double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6);
            system_.store(double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6);
        }
        for (const Conn& c : conns)
            ::close(c.fd);
    }

    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::map<std::string, std::string> heads_, pages_;
    std::atomic<bool> stop_{false};
    std::atomic<double> user_{0.0}, system_{0.0};
    std::atomic<int64_t> requests_{0};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// The engine's system calls and context switches: those of the calling thread and every
// thread it starts from now on, less those of the calling thread itself (the benchmark
// polls the run).
class EngineCounters {
public:
    EngineCounters()
        : sysAll_(PERF_TYPE_TRACEPOINT, uint64_t(std::max<int64_t>(KernelCounter::SyscallEnterId(), 0)),
                  true),
          sysOwn_(PERF_TYPE_TRACEPOINT, uint64_t(std::max<int64_t>(KernelCounter::SyscallEnterId(), 0)),
                  false),
          cswAll_(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, true),
          cswOwn_(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, false) {
        if (KernelCounter::SyscallEnterId() < 0) noSyscalls_ = true;
    }
    int64_t Syscalls() const { return noSyscalls_ ? -1 : Diff(sysAll_, sysOwn_); }
    int64_t ContextSwitches() const { return Diff(cswAll_, cswOwn_); }

private:
    static int64_t Diff(const KernelCounter& all, const KernelCounter& own) {
        const int64_t a = all.Read(), o = own.Read();
        return a < 0 || o < 0 ? -1 : a - o;
    }
    bool noSyscalls_ = false;
    KernelCounter sysAll_, sysOwn_, cswAll_, cswOwn_;
};

// The allowed processors of every thread of the process, set again after a pinned run.
class Affinity {
public:
    Affinity() { ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0; }
    // Pins the process as the program does, then frees the site's server thread again.
    bool Pin(pid_t server) {
        if (!ok_ || !plat::PinToOneProcessor()) return false;
        return server == 0 || ::sched_setaffinity(server, sizeof saved_, &saved_) == 0;
    }
    void Restore() {
        if (!ok_) return;
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(tasks))
                if (e->d_name[0] != '.')
                    ::sched_setaffinity(pid_t(std::atoi(e->d_name)), sizeof saved_, &saved_);
            ::closedir(tasks);
        }
    }

private:
    cpu_set_t saved_{};
    bool ok_ = false;
};

struct CpuTimes {
    double user = 0, system = 0;
};

// The process's resident memory now and its peak since the last reset, in bytes (-1 when
// /proc cannot tell).
int64_t StatusBytes(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size()) * 1024;
    return -1;
}

// Gives the free heap back and starts a new peak of resident memory (VmHWM) at the
// present size.
void ResetPeakMemory() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

CpuTimes Usage(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6,
            double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6};
}

// The most private (anonymous) resident memory the process holds while it runs, read every
// 10 ms; its own CPU time is told apart so that the run's does not count it.
class PrivatePeak {
public:
    PrivatePeak() : start_(StatusBytes("RssAnon")), peak_(start_) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                peak_.store(std::max(peak_.load(), StatusBytes("RssAnon")));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            own_ = Usage(RUSAGE_THREAD);
        });
    }
    ~PrivatePeak() { Stop(); }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
        peak_.store(std::max(peak_.load(), StatusBytes("RssAnon")));
    }
    // Bytes above what the process held at the start; -1 when /proc cannot tell.
    int64_t Grown() const { return start_ < 0 ? -1 : peak_.load() - start_; }
    // The CPU time of its own thread (after Stop).
    const CpuTimes& Own() const { return own_; }

private:
    const int64_t start_;
    std::atomic<int64_t> peak_;
    std::atomic<bool> stop_{false};
    CpuTimes own_;
    std::thread thread_;
};

void BM_Run(benchmark::State& state) {
    const int connections = int(state.range(0));
    const bool pinned = state.range(2) != 0;
    const bool onDisk = state.range(3) != 0;
    const int pages = int(state.range(4));
    TRunTiming timing; // the program's waits, but for the exchange's longest pause per round
    timing.HTTP.PollMs = uint32_t(state.range(1));
    const std::string workDir =
        (std::filesystem::temp_directory_path() / ("ot_bench_run_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(workDir);
    ModifyGlobals([&](GlobalSettings& g) {
        g.WorkDir = workDir;
        g.DatabaseName = "OrbisTarnelDB";
    });
    zdb::EngineContext context;
    double checked = 0, tested = 0, user = 0, system = 0, requests = 0, syscalls = 0, switches = 0;
    double peak = 0, residentPeak = 0;
    bool counted = true;
    for (auto _ : state) {
        GeneratedSite site(pages);
        HeadlessRunDisplay display;
        TCFGDataModule rd;
        MemoryTestStore memory(&display);
        DBTestDatabase file;
        if (onDisk) {
            file.CreateDatabase(workDir + "/bench.zdb");
            if (!file.CreateTables() || !file.ClearProcessingTables()) {
                state.SkipWithError("test database not made");
                break;
            }
            file.SetRunDisplay(&display);
        }
        ITestStore& store = onDisk ? file.RunStore() : static_cast<ITestStore&>(memory);
        IRunDataStore& loadStore = onDisk ? file.LoadStore() : static_cast<IRunDataStore&>(memory);
        display.SetRunData(&rd);
        rd.StartURLs = {"http://127.0.0.1:" + std::to_string(site.Port()) + "/p0.htm"};
        rd.MaxConnections = connections;
        rd.NoSpeedLimit = true;
        rd.Anonymous = true;
        if (!rd.InitProcData(loadStore, &display)) {
            state.SkipWithError("run data not prepared");
            break;
        }
        while (site.ThreadId() == 0)
            std::this_thread::yield();
        Affinity affinity;
        if (pinned && !affinity.Pin(site.ThreadId())) {
            state.SkipWithError("could not pin to one processor");
            break;
        }
        ResetPeakMemory();
        const int64_t resident0 = StatusBytes("VmRSS");
        const CpuTimes self0 = Usage(RUSAGE_SELF), own0 = Usage(RUSAGE_THREAD);
        const double serverUser0 = site.UserSeconds(), serverSystem0 = site.SystemSeconds();
        const int64_t requests0 = site.Requests();
        const auto t0 = std::chrono::steady_clock::now();
        int64_t runSyscalls = -1, runSwitches = -1;
        PrivatePeak privatePeak;
        {
            EngineCounters counters; // from here on, the threads of the run are counted
            TMasterThread master;
            master.Setup(rd, display, store, timing);
            master.SetRunning(true);
            master.Resume();
            while (master.IsActive())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            master.Shutdown();
            runSyscalls = counters.Syscalls();
            runSwitches = counters.ContextSwitches();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        privatePeak.Stop();
        const int64_t peak1 = StatusBytes("VmHWM");
        if (resident0 >= 0 && peak1 >= 0) residentPeak = std::max(residentPeak, double(peak1 - resident0));
        if (privatePeak.Grown() >= 0) peak = std::max(peak, double(privatePeak.Grown()));
        const CpuTimes self1 = Usage(RUSAGE_SELF), own1 = Usage(RUSAGE_THREAD);
        user += (self1.user - self0.user) - (own1.user - own0.user) - (site.UserSeconds() - serverUser0) -
                privatePeak.Own().user;
        system += (self1.system - self0.system) - (own1.system - own0.system) -
                  (site.SystemSeconds() - serverSystem0) - privatePeak.Own().system;
        requests += double(site.Requests() - requests0);
        if (runSyscalls < 0 || runSwitches < 0) counted = false;
        syscalls += double(runSyscalls);
        switches += double(runSwitches);
        if (pinned) affinity.Restore();
        checked += rd.Counter(RunCounter::Checked);
        tested += rd.Counter(RunCounter::Unique);
        if (rd.Counter(RunCounter::Checked) != pages * kLinksPerPage + 1 ||
            rd.Counter(RunCounter::Good) != pages * kLinksPerPage + 1) {
            state.SkipWithError("not every reference was checked good");
            break;
        }
    }
    state.counters["refs_per_s"] = benchmark::Counter(checked, benchmark::Counter::kIsRate);
    state.counters["urls_per_s"] = benchmark::Counter(tested, benchmark::Counter::kIsRate);
    const double cpu = user + system;
    state.counters["cpu_us_per_url"] = tested > 0 ? cpu / tested * 1e6 : 0;
    state.counters["sys_us_per_url"] = tested > 0 ? system / tested * 1e6 : 0;
    state.counters["cpu_us_per_ref"] = checked > 0 ? cpu / checked * 1e6 : 0;
    state.counters["req_per_url"] = tested > 0 ? requests / tested : 0;
    state.counters["sys_per_req"] = counted && requests > 0 ? syscalls / requests : -1;
    state.counters["csw_per_req"] = counted && requests > 0 ? switches / requests : -1;
    state.counters["peak_mb"] = peak / (1024.0 * 1024.0);
    state.counters["resident_peak_mb"] = residentPeak / (1024.0 * 1024.0);
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
}

} // namespace

// Arguments: connections, the exchange's longest pause per round in ms (10 is the
// program's), 1 to pin the run to one processor, 1 for the test tables on disk, and the
// pages of the site.
void runArgs(benchmark::internal::Benchmark* b) {
    for (int pages : {2000, 10000})
        b->Args({4, 10, 0, 0, pages})->Args({4, 10, 0, 1, pages});
    for (int pinned : {0, 1})
        for (int connections : {1, 4, 8, 32, 64})
            if (pinned || connections != 4) b->Args({connections, 10, pinned, 0, 2000});
    b->Args({4, 1, 0, 0, 2000})->Args({32, 1, 0, 0, 2000});
}

BENCHMARK(BM_Run)
    ->Apply(runArgs)
    ->ArgNames({"conn", "poll_ms", "pinned", "disk", "pages"})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)
    ->Args({4, 10, 0, 0, 30000})
    ->Args({4, 10, 0, 1, 30000})
    ->ArgNames({"conn", "poll_ms", "pinned", "disk", "pages"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
