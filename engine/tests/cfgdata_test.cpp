#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "engine/cfgdata.h"
#include "engine/resultcodes.h"

using namespace ot;

TEST(RunData, ElapsedTimeText) {
    TCFGDataModule data;
    EXPECT_EQ(data.GetElapsedTime(), "0:00:00");
    data.SetElapsed(1, 5, 9);
    EXPECT_EQ(data.GetElapsedTime(), "1:05:09");
    data.SetElapsed(123, 59, 10);
    EXPECT_EQ(data.GetElapsedTime(), "123:59:10");
}

TEST(RunData, ElapsedSecondsCarry) {
    TCFGDataModule data;
    data.SetElapsed(0, 59, 30);
    data.AddElapsedSeconds(90);
    EXPECT_EQ(data.Hours(), 1);
    EXPECT_EQ(data.Minutes(), 1);
    EXPECT_EQ(data.Seconds(), 0);
    data.SetElapsed(0, 0, 0);
    data.AddElapsedSeconds(7322);
    EXPECT_EQ(data.GetElapsedTime(), "2:02:02");
    data.AddElapsedSeconds(0);
    EXPECT_EQ(data.GetElapsedTime(), "2:02:02");

    // A clock read from a file that another tool wrote may hold the largest numbers: it
    // carries without overflowing, and the hours stay at the largest kept.
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    data.SetElapsed(0, kMax, kMax);
    data.AddElapsedSeconds(0);
    EXPECT_EQ(data.Hours(), (kMax + int64_t(kMax / 60)) / 60);
    EXPECT_EQ(data.Minutes(), (kMax + int64_t(kMax / 60)) % 60);
    EXPECT_EQ(data.Seconds(), kMax % 60);
    data.SetElapsed(kMax, 59, 59);
    data.AddElapsedSeconds(1);
    EXPECT_EQ(data.GetElapsedTime(), std::to_string(kMax) + ":00:00");
}

TEST(RunData, CountersAndClear) {
    TCFGDataModule data;
    EXPECT_EQ(data.AddToCounter(RunCounter::Left, 5), 5);
    EXPECT_EQ(data.AddToCounter(RunCounter::Left, -2), 3);
    data.SetCounter(RunCounter::Warnings, 9);
    data.SetElapsed(1, 2, 3);
    data.ClearRunCounters();
    for (int c = 0; c < kRunCounterCount; ++c)
        EXPECT_EQ(data.Counter(RunCounter(c)), 0);
    EXPECT_EQ(data.GetElapsedTime(), "0:00:00");
}

TEST(RunData, SharedValuesFromSeveralThreads) {
    TCFGDataModule data;
    data.SetBucket(0);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                data.AddToCounter(RunCounter::Checked, 1);
                data.AddToBucket(1.0);
                if (data.TakeFromBucket()) ++taken;
                if (i % 20 == 0)
                    data.AddExclusion(Exclusion{"http://", "h", "", "", "/" + std::to_string(i)});
                (void)data.Exclusions()->size();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(data.Counter(RunCounter::Checked), 4000);
    EXPECT_DOUBLE_EQ(data.Bucket() + taken.load(), 4000.0);
    EXPECT_EQ(data.Exclusions()->size(), 200u);
}

TEST(RunData, BucketTakesWholeStarts) {
    TCFGDataModule data;
    data.SetBucket(1.0);
    EXPECT_TRUE(data.TakeFromBucket());
    EXPECT_FALSE(data.TakeFromBucket());
    data.AddToBucket(0.5);
    EXPECT_FALSE(data.TakeFromBucket());
    data.AddToBucket(0.5);
    EXPECT_TRUE(data.TakeFromBucket());
    EXPECT_DOUBLE_EQ(data.Bucket(), 0.0);
}

namespace {

CredentialEntry Cred(std::string service, std::string host, std::string ip, std::string port,
                     std::string path, std::string b64) {
    return CredentialEntry{service, host, ip, port, path, "id", "pw", b64 + "\r\n"};
}

} // namespace

TEST(RunData, CheckIDPWChoosesLongestMatchingPath) {
    TCFGDataModule data;
    data.Credentials = {
        Cred("http://", "www.a.com", "", "", "/", "ROOT"),
        Cred("http://", "www.a.com", "", "", "/private/", "PRIV"),
        Cred("http://", "www.a.com", "", "", "/private/deep/", "DEEP"),
        Cred("http://", "www.a.com", "", "", "/private/", "PRIV2"), // same length: the first stays
        Cred("http://", "www.b.com", "", ":8080", "/", "B8080"),
        Cred("http://", "www.c.com", "", ":80", "/", "C80"),
        Cred("http://", "", "10.0.0.1", "", "/", "IP"),
    };
    const std::string req = "GET / HTTP/1.0\r\n";
    const struct {
        const char* host;
        const char* ip;
        const char* port;
        const char* path;
        const char* expect; // Base64 chosen, "" for none
    } cases[] = {
        {"www.a.com", "", "", "/", "ROOT"},
        {"WWW.A.COM", "", "", "/index.htm", "ROOT"},
        {"www.a.com", "", "", "/private/x.htm", "PRIV"},
        {"www.a.com", "", "", "/private/deep/x.htm", "DEEP"},
        {"www.a.com", "", "", "/Private/x.htm", "ROOT"},
        {"www.a.com", "", ":80", "/private/", "PRIV"},
        {"www.a.com", "", ":81", "/", ""},
        {"www.b.com", "", "", "/", ""},
        {"www.b.com", "", ":8080", "/x", "B8080"},
        {"www.c.com", "", "", "/", "C80"},
        {"", "10.0.0.1", "", "/robots.txt", "IP"},
        {"", "10.0.0.2", "", "/", ""}, // a host entry is not sent to an IP, nor the other way
        {"www.d.com", "", "", "/", ""},
    };
    for (const auto& c : cases) {
        const std::string out = data.CheckIDPW(req, "http://", c.host, c.ip, c.port, c.path);
        if (*c.expect == 0)
            EXPECT_EQ(out, req) << c.host << c.ip << c.port << c.path;
        else
            EXPECT_EQ(out, req + "Authorization: Basic " + c.expect + "\r\n")
                << c.host << c.ip << c.port << c.path;
    }
    EXPECT_EQ(data.CheckIDPW(req, "ftp://", "www.a.com", "", "", "/"), req);
    EXPECT_EQ(data.CheckIDPW(req, "HTTP://", "www.a.com", "", "", "/"),
              req + "Authorization: Basic ROOT\r\n");
}

TEST(RunData, CheckSkipProxyMatrix) {
    TCFGDataModule data;
    data.UseProxy = true;
    data.ProxyNo = {"intra",  "Local.Example.com", "db.example.com:8080", "10.0.0.1",
                    "*.corp", "*.lan:80*",         "192.168.?.5"};
    const struct {
        const char* host;
        const char* ip;
        const char* port;
        bool viaProxy;
    } cases[] = {
        {"intra", "", "", false},
        {"intra", "", ":8080", false}, // an entry without a port takes every port
        {"local.example.com", "", "", false},
        {"db.example.com", "", ":8080", false},
        {"db.example.com", "", "", true},
        {"db.example.com", "", ":80", true},
        {"", "10.0.0.1", "", false},
        {"", "10.0.0.2", "", true},
        {"www.corp", "", "", false},
        {"WWW.CORP", "", "", false},
        {"www.corp", "", ":8080", true}, // the pattern ends in a literal: the port is left over
        {"a.lan", "", ":8080", false},
        {"a.lan", "", "", true},
        {"", "192.168.1.5", "", false},
        {"", "192.168.10.5", "", true},
        {"www.example.com", "", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(data.CheckSkipProxy(c.host, c.ip, c.port), c.viaProxy) << c.host << c.ip << c.port;

    data.ProxyNo = {"h:80"};
    EXPECT_FALSE(data.CheckSkipProxy("h", "", ""));
    EXPECT_FALSE(data.CheckSkipProxy("h", "", ":80"));
    EXPECT_TRUE(data.CheckSkipProxy("h", "", ":8000"));
    data.ProxyNo.clear();
    EXPECT_TRUE(data.CheckSkipProxy("h", "", ""));
    data.UseProxy = false;
    data.ProxyNo = {"other"};
    EXPECT_FALSE(data.CheckSkipProxy("h", "", ""));
}

// A proxy that cannot be reached is named as host:port, by name or by address, whichever
// form its port was stored in; the first failure of a run is the one kept.
TEST(RunData, UnreachableProxyIsNamedAsHostColonPort) {
    const struct {
        const char* host;
        const char* ip;
        const char* port;
        const char* named;
    } cases[] = {
        {"", "127.0.0.1", "8199", "127.0.0.1:8199"},
        {"localhost", "", "8199", "localhost:8199"},
        {"no-such-proxy.invalid", "", "3128", "no-such-proxy.invalid:3128"},
        {"proxy.test", "", ":8080", "proxy.test:8080"},
        {"proxy.test", "", "", "proxy.test:80"},
    };
    for (const auto& c : cases) {
        TCFGDataModule data;
        data.UseProxy = true;
        data.ProxyHost = c.host;
        data.ProxyIP = c.ip;
        data.ProxyPort = c.port;
        URLRecord u;
        EXPECT_FALSE(data.AnswerFromProxyFailure(u));
        data.RecordProxyFailure("[10061] Connection refused");
        data.RecordProxyFailure("Cannot connect to host");
        ASSERT_TRUE(data.AnswerFromProxyFailure(u));
        EXPECT_EQ(u.ResultMsg,
                  std::string("Cannot connect to proxy server ") + c.named + " ([10061] Connection refused)");
        EXPECT_EQ(u.ResultCode, " 2012");
        EXPECT_EQ(u.ResultType, rtCantCheck);
    }
}

TEST(RunData, CompareConfigIgnoresFormatSpeedAndReports) {
    TCFGDataModule a, b;
    auto fill = [](TCFGDataModule& d) {
        d.StartURLs = {"http://h/"};
        d.SkipURLs = {"http://h/x/*"};
        d.IDPWURLs = {"http://h/p/\tid\tcHc="};
        d.UseProxy = true;
        d.ProxyHost = "proxy";
        d.ProxyPort = "3128";
        d.ProxyNo = {"intra"};
    };
    fill(a);
    fill(b);
    EXPECT_TRUE(a.CompareConfig(b));
    b.RequestFormat = RequestFormatKind::IE;
    b.EmailHeader = "me@example.com";
    b.SpeedLimit = "60";
    b.NoSpeedLimit = true;
    b.Title = "Other";
    b.HTMLReports = true;
    b.SortBy = SortByKind::Page;
    EXPECT_TRUE(a.CompareConfig(b));

    const std::vector<std::function<void(TCFGDataModule&)>> changes = {
        [](TCFGDataModule& d) { d.StartURLs.push_back("http://g/"); },
        [](TCFGDataModule& d) { d.TestType = TestTypeKind::Home; },
        [](TCFGDataModule& d) { d.SkipURLs.clear(); },
        [](TCFGDataModule& d) { d.IDPWURLs[0] += "x"; },
        [](TCFGDataModule& d) { d.MaxConnections = 8; },
        [](TCFGDataModule& d) { d.MaxWaitConnect = 5; },
        [](TCFGDataModule& d) { d.MaxWaitResponse = 5; },
        [](TCFGDataModule& d) { d.MaxTries = 1; },
        [](TCFGDataModule& d) { d.SelectAbsolute = true; },
        [](TCFGDataModule& d) { d.SelectRelative = true; },
        [](TCFGDataModule& d) { d.SelectIgnoreEmpty = true; },
        [](TCFGDataModule& d) { d.UseProxy = false; },
        [](TCFGDataModule& d) { d.ProxyHost = "p2"; },
        [](TCFGDataModule& d) { d.ProxyPort = "8080"; },
        [](TCFGDataModule& d) { d.ProxyID = "u"; },
        [](TCFGDataModule& d) { d.ProxyPW = "p"; },
        [](TCFGDataModule& d) { d.ProxyNo.clear(); },
        [](TCFGDataModule& d) { d.IgnoreRobots = true; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        TCFGDataModule c;
        fill(c);
        changes[i](c);
        EXPECT_FALSE(a.CompareConfig(c)) << "change " << i;
    }
    // Without the proxy its settings are not compared.
    TCFGDataModule p, q;
    p.ProxyHost = "one";
    q.ProxyHost = "two";
    EXPECT_TRUE(p.CompareConfig(q));
}

TEST(RunData, CredentialsAreOneBase64LineWithOneLineEnd) {
    EXPECT_EQ(MakeBasicCredential("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    const std::string longCred = MakeBasicCredential(std::string(60, 'u'), std::string(59, 'p'));
    EXPECT_EQ(longCred.size(), 160u + 2u);
    EXPECT_EQ(longCred.find('\r'), 160u);
    EXPECT_EQ(longCred.find('\n'), 161u);

    TCFGDataModule data;
    data.ProxyID = "user";
    data.ProxyPW = "pass";
    data.MakeProxyCredential();
    EXPECT_EQ(data.ProxyCredential, "dXNlcjpwYXNz\r\n");
    data.ProxyID.clear();
    data.MakeProxyCredential();
    EXPECT_EQ(data.ProxyCredential, "");

    data.Credentials = {CredentialEntry{"http://", "h", "", "", "/", "Aladdin", "open sesame",
                                        MakeBasicCredential("Aladdin", "open sesame")}};
    EXPECT_EQ(data.CheckIDPW("GET / HTTP/1.0\r\n", "http://", "h", "", "", "/"),
              "GET / HTTP/1.0\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
}
