// What one client may hold of a service, over raw sockets: time (the real
// limits, so each case runs for tens of seconds, the connections of one
// case side by side), memory, and connections. Any local process can reach
// the port, inside the browser's process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rk_handler_registry.h"
#include "rk_in_process_service.h"
#include "rk_logger.h"
#include "rk_rest_handler.h"
#include "rk_test_http.h"
#include "rk_test_log.h"
#include "rk_test_memory.h"
#include "rk_test_wait.h"
#include "rkservice.h"

namespace rkservice {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using rktest::HttpReply;
using rktest::SlowClient;
using web::http::http_request;

constexpr size_t kMiB = 1u << 20;

// Echoes the size of the body it was given; answers a reply of the size asked.
class SizedHandler : public RkRestHandler {
 public:
  SizedHandler() { InitRoutes(); }
  void InitRoutes() override {
    post_routes_["/sized/body"] = [this](http_request& r) {
      Reply(r, 200, std::to_string(ReadBody(r).size()));
      return true;
    };
    get_routes_["/sized/hit"] = [this](http_request& r) {
      Reply(r, 200, "hit");
      return true;
    };
    get_routes_["/sized/reply"] = [this](http_request& r) {
      const auto query = ReadQuery(r);
      const auto mib = query.find("mib");
      Reply(r, 200, std::string(std::strtoull(mib != query.end() ? mib->second.c_str() : "1", nullptr, 10) * kMiB, 'r'));
      return true;
    };
  }
  void HandleGet(http_request request) override { RouteRequest(get_routes_, request); }
  void HandlePost(http_request request) override { RouteRequest(post_routes_, request); }
};

std::string CountedHead(uint64_t length) {
  return "POST /sized/body HTTP/1.1\r\nHost: x\r\nUserName: ann\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}
const std::string kChunkedHead =
    "POST /sized/body HTTP/1.1\r\nHost: x\r\nUserName: ann\r\nContent-Type: text/plain\r\nTransfer-Encoding: "
    "chunked\r\n\r\n";
std::string ReplyRequest(int mib) {
  return "GET /sized/reply?mib=" + std::to_string(mib) + " HTTP/1.1\r\nHost: x\r\nUserName: ann\r\n\r\n";
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One connection of a table case: it acts, then the peer must end it within
// [earliest, latest] seconds of `from`, which the case sets. Nothing ends it
// past `latest` but the wait's own bound.
struct TimedCase {
  const char* what;
  double earliest;
  double latest;
  // Sets up the connection, sets `from`, and acts on it until it ends; true
  // when the peer ended it.
  std::function<bool(SlowClient&, Clock::time_point&)> run;
};

// The peer ends the connection within `bound` seconds, while the client,
// every `every`, sends `step` (nothing when empty).
bool EndsWhileSending(SlowClient& client, const std::string& step, std::chrono::milliseconds every,
                      std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (client.EndedByPeer(static_cast<int>(every.count()))) return true;
    if (!step.empty() && !client.Send(step)) return true;
  }
  return false;
}

// The service's side of its connections, from /proc/net/tcp: how many are
// established, and how many of those still have bytes the service has not read.
// The table is not read atomically: while sockets come and go a line may show
// twice, so only a condition waited for, not one checked once, rests on it.
struct ServerSide {
  int established = 0;
  int unread = 0;
};
ServerSide ServerSideOf(int port) {
  ServerSide side;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char local_port[8];
  std::snprintf(local_port, sizeof(local_port), ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || local.size() < 5 || local.compare(local.size() - 5, 5, local_port) != 0) continue;
    ++side.established;
    if (std::strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16) != 0) ++side.unread;
  }
  return side;
}

// `count` connections are established and the service has read all they
// sent, in two reads of the table in a row.
bool AllRead(int port, int count) {
  for (int read = 0; read < 2; ++read) {
    const ServerSide side = ServerSideOf(port);
    if (side.established != count || side.unread != 0) return false;
  }
  return true;
}

class ListenerBounds : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    RkAddTestHandlerKind(
        {"sized", "Sized", true, RkHandlerKind::Data::kUnderRoot, [](const std::string&, const fs::path&) {
           return new SizedHandler();
         }});
  }

  void SetUp() override {
    // The connection tests open some two thousand sockets on both ends; the
    // service's cap is taken from this limit as it opens.
    ASSERT_TRUE(rktest::RaiseDescriptorLimit());
    root_ = fs::path(testing::TempDir()) / ("rk_bounds_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    log_ = root_ / "test.log";
    ASSERT_TRUE(RkServiceManager::GetInstance()->StartLogger(log_.string(), kRkLogInfo));
    port_ = rktest::FreeLoopbackPort();
    ASSERT_TRUE(rktest::StartInProcessService("bounds", port_, root_.string(), "http://127.0.0.1:9/notify"));
  }
  void TearDown() override {
    RkServiceManager::GetInstance()->RemoveAllService();
    fs::remove_all(root_);
  }

  // Runs the cases side by side, each on a connection of its own.
  void RunSideBySide(const std::vector<TimedCase>& cases) {
    std::vector<double> took(cases.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] {
        SlowClient client(port_);
        Clock::time_point from = Clock::now();
        if (cases[i].run(client, from)) took[i] = SecondsSince(from);
      });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_GE(took[i], cases[i].earliest) << cases[i].what << (took[i] < 0 ? ": never ended" : "");
      EXPECT_LE(took[i], cases[i].latest) << cases[i].what;
    }
  }

  std::string Log() { return rktest::FlushedLog(log_); }

  HttpReply Hit(int timeout_ms = 10000) {
    return rktest::Exchange(port_, rktest::BuildRequest("GET", "/sized/hit", {{"UserName", "ann"}}), timeout_ms);
  }

  fs::path root_;
  fs::path log_;
  int port_ = 0;
};

// The listener's own limits, as they are: 60 s idle between requests, 30 s
// for a head from its first byte and for a body's silence, however the
// connection began.
TEST_F(ListenerBounds, EachWaitForTheClientHasItsOwnLimit) {
  RunSideBySide({
      {"idle from the connect", 55, 85,
       [](SlowClient& client, Clock::time_point&) { return client.EndedByPeer(100000); }},
      {"idle after a request", 55, 85,
       [](SlowClient& client, Clock::time_point& from) {
         if (!client.Send("GET /sized/hit HTTP/1.1\r\nHost: x\r\nUserName: ann\r\n\r\n")) return false;
         if (client.ReceiveReply(30000).body != "hit") return false;
         from = Clock::now();
         return client.EndedByPeer(100000);
       }},
      {"a head begun at once and never finished", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         return client.Send("GET /sized/hit HTTP/1.1\r\n") && client.EndedByPeer(100000);
       }},
      {"a head trickled a byte every 2 s", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         return client.Send("GET /sized/hit HTTP/1.1\r\n") &&
                EndsWhileSending(client, "X", std::chrono::seconds(2), std::chrono::seconds(100));
       }},
      {"a head begun after 10 s idle", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         if (client.EndedByPeer(10000)) return false;
         from = Clock::now();
         return client.Send("GET /sized/hit HTTP/1.1\r\n") && client.EndedByPeer(100000);
       }},
      {"a body that stops right after its head", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         return client.Send(CountedHead(100)) && client.EndedByPeer(100000);
       }},
      {"a large body silent after 10 s of it", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         if (!client.Send(CountedHead(64 * kMiB) + "a")) return false;
         if (client.EndedByPeer(10000) || !client.Send("b")) return false;
         from = Clock::now();
         return client.EndedByPeer(100000);
       }},
      {"a chunked body silent after its head", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         return client.Send(kChunkedHead + "10\r\nab") && client.EndedByPeer(100000);
       }},
  });
  EXPECT_EQ(Hit().body, "hit");
}

// However steadily it trickles, a body must come within 30 s plus 1 s per
// MiB: of its declared length, or for a chunked one of what has come.
TEST_F(ListenerBounds, ABodyMustArriveAtItsPace) {
  RunSideBySide({
      {"16 MiB declared, 1 MiB sent, then a byte every 5 s", 40, 62,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         return client.Send(CountedHead(16 * kMiB) + std::string(kMiB, 'a')) &&
                EndsWhileSending(client, "a", std::chrono::seconds(5), std::chrono::seconds(100));
       }},
      {"chunked, 1 MiB come, then a byte every 5 s", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         return client.Send(kChunkedHead + "1000000\r\n" + std::string(kMiB, 'a')) &&
                EndsWhileSending(client, "a", std::chrono::seconds(5), std::chrono::seconds(100));
       }},
  });
  // One at a steady, fair pace is taken whole.
  SlowClient steady(port_);
  ASSERT_TRUE(steady.Send(CountedHead(8 * kMiB)));
  const std::string second(kMiB / 4, 's');
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(steady.Send(second)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(steady.ReceiveReply(30000).body, std::to_string(8 * kMiB));
}

// A reply is written out within 30 s of silence and 30 s plus 1 s per MiB
// as a whole; one cut short is reset, and its connection ends.
TEST_F(ListenerBounds, AReplyMustBeTakenAtItsPace) {
  RunSideBySide({
      {"32 MiB never read", 25, 45,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         return client.Send(ReplyRequest(32)) && client.EndedByPeer(100000);
       }},
      {"16 MiB read at 128 KiB/s", 40, 62,
       [](SlowClient& client, Clock::time_point& from) {
         from = Clock::now();
         if (!client.Send(ReplyRequest(16))) return false;
         size_t taken = 0;
         while (SecondsSince(from) < 100) {
           const long got = client.ReceiveSome(32 * 1024, 1000);
           if (got == SlowClient::kNothingYet) continue;
           if (got <= 0) return taken < 16 * kMiB;
           taken += static_cast<size_t>(got);
           std::this_thread::sleep_for(std::chrono::milliseconds(250));
         }
         return false;
       }},
  });
  // Read as it comes, a large reply arrives whole.
  const HttpReply whole = rktest::Exchange(port_, rktest::BuildRequest("GET", "/sized/reply?mib=64", {{"UserName", "ann"}}), 30000);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 64 * kMiB);
}

// The cap is a quarter of the descriptor limit as the service opens, at most
// 1024 (SetUp raised the limit past 4096). Past it, the connection idle
// longest makes room for the new one; the reads of a user already served,
// and GET /, answer at once on new connections.
TEST_F(ListenerBounds, IdleConnectionsPastTheCapMakeRoom) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4 * 1024 + 1024) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " under 5120";
  ASSERT_EQ(Hit().body, "hit");
  constexpr size_t kCap = 1024;
  constexpr size_t kIdle = 1100;
  std::vector<std::unique_ptr<SlowClient>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<SlowClient>(port_));
    // Taken in the order they came, so that which is idle longest is known.
    if (i < kIdle - kCap) {
      ASSERT_TRUE(rktest::WaitUntil([&] { return ServerSideOf(port_).established == static_cast<int>(i) + 1; }));
    }
  }
  ASSERT_TRUE(rktest::WaitUntil([&] {
    for (size_t i = 0; i < kIdle - kCap; ++i) {
      if (!idle[i]->EndedByPeer()) return false;
    }
    return true;
  })) << "the oldest idle connections were not closed";
  // The rest are kept: the service holds the cap, no more, no fewer.
  for (size_t i = kIdle - kCap; i < kIdle; ++i) {
    EXPECT_FALSE(idle[i]->EndedByPeer()) << i;
  }
  for (const std::string target : {"/", "/sized/hit"}) {
    const auto start = Clock::now();
    const HttpReply reply =
        rktest::Exchange(port_, rktest::BuildRequest("GET", target, {{"UserName", "ann"}}), 10000);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_LT(SecondsSince(start), 2.0) << target;
  }
}

// With every connection in the middle of a request, a new one is closed at
// once, and none of theirs.
TEST_F(ListenerBounds, ANewConnectionIsClosedWhenNoneIsIdle) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4 * 1024 + 1024) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " under 5120";
  constexpr size_t kCap = 1024;
  std::vector<std::unique_ptr<SlowClient>> busy;
  for (size_t i = 0; i < kCap; ++i) {
    busy.push_back(std::make_unique<SlowClient>(port_));
    ASSERT_TRUE(busy.back()->Send("GET /sized/hit HTTP/1.1\r\nHost: x\r\n"));
  }
  // All taken, and their first bytes read: each has a request under way.
  ASSERT_TRUE(rktest::WaitUntil([&] {
    return AllRead(port_, static_cast<int>(kCap));
  }));
  SlowClient late(port_);
  EXPECT_TRUE(late.EndedByPeer(10000));
  for (size_t i = 0; i < kCap; ++i) {
    EXPECT_FALSE(busy[i]->EndedByPeer()) << i;
  }
}

// Bodies announced but not sent fill what the service may hold: past it a
// body is answered 503 "{}" before any of it is read, and a reply is dropped
// with its connection, each with one log line; small requests go on, and
// once the holders go, large ones are taken again.
TEST_F(ListenerBounds, WhatDoesNotFitIsRefusedWithALine) {
  // 384 MiB: what the service may hold.
  constexpr int kHolders = 6;
  std::vector<std::unique_ptr<SlowClient>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<SlowClient>(port_));
    ASSERT_TRUE(holders.back()->Send(CountedHead(64 * kMiB)));
  }
  // Their heads read, the bound is full.
  ASSERT_TRUE(rktest::WaitUntil([&] {
    return AllRead(port_, kHolders);
  }));
  const std::string body(kMiB, 'b');
  const HttpReply refused = rktest::Exchange(port_, CountedHead(body.size()) + body, 30000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{}");
  EXPECT_EQ(refused.Header("server"), "Rk6Service/v0.1");
  EXPECT_EQ(refused.Header("access-control-allow-origin"), "*");

  SlowClient large(port_);
  ASSERT_TRUE(large.Send(ReplyRequest(1)));
  EXPECT_EQ(large.ReceiveReply(30000).status, 0);
  EXPECT_TRUE(large.EndedByPeer(30000));

  EXPECT_EQ(Hit().body, "hit");
  EXPECT_EQ(rktest::Exchange(port_, CountedHead(1000) + std::string(1000, 's')).body, "1000");
  // The drop is logged once the listener has let the reply go, which may
  // come after its client saw the connection end.
  const std::string dropped =
      "reply dropped with its connection: 1048576 bytes for /sized/reply?mib=1 do not fit in what the service holds";
  EXPECT_TRUE(rktest::WaitUntil([&] { return Log().find(dropped) != std::string::npos; })) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("request body refused: the service holds its most of bodies and replies, for /sized/body"),
            std::string::npos)
      << log;

  holders.clear();
  HttpReply taken;
  ASSERT_TRUE(rktest::WaitUntil([&] {
    taken = rktest::Exchange(port_, CountedHead(body.size()) + body, 30000);
    return taken.status == 200;
  }));
  EXPECT_EQ(taken.body, std::to_string(kMiB));
  EXPECT_EQ(rktest::Exchange(port_, ReplyRequest(1)).body.size(), kMiB);
}

// The measured goal: 300 clients that never read a 4 MiB reply and 40 that
// trickle a 16 MiB body, together. The process grows by less than 600 MiB,
// another user is served throughout, and once they are gone the memory is
// back within 96 MiB.
TEST_F(ListenerBounds, WhatClientsHoldIsBoundedAndGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory and held-back frees make the process's size meaningless here";
#endif
  const std::string body(16 * kMiB - 64 * 1024, 'b');
  ASSERT_EQ(Hit().body, "hit");
  const size_t start = rktest::ResidentBytes();
  std::atomic<size_t> peak{start};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const size_t now = rktest::ResidentBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::atomic<double> slowest{0};
  std::thread other([&] {
    while (!done) {
      const auto begin = Clock::now();
      const HttpReply reply =
          rktest::Exchange(port_, rktest::BuildRequest("GET", "/sized/hit", {{"UserName", "bob"}}), 10000);
      const double took = SecondsSince(begin);
      if (took > slowest) slowest = took;
      if (reply.body == "hit") {
        ++served;
      } else {
        ++failed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::unique_ptr<SlowClient>> readers;
  for (int i = 0; i < 300; ++i) {
    readers.push_back(std::make_unique<SlowClient>(port_));
    EXPECT_TRUE(readers.back()->Send(ReplyRequest(4)));
  }
  std::vector<std::unique_ptr<SlowClient>> senders;
  for (int i = 0; i < 40; ++i) senders.push_back(std::make_unique<SlowClient>(port_));
  std::vector<std::thread> trickles;
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (auto& sender : senders) {
    trickles.emplace_back([&, client = sender.get()] {
      // Apart: the test's own copy of a body would count as the service's.
      if (!client->Send(CountedHead(16 * kMiB)) || !client->Send(body)) return;
      while (Clock::now() < until && !client->EndedByPeer(5000) && client->Send("b")) {
      }
    });
  }
  for (auto& trickle : trickles) trickle.join();
  // Those refused have ended; the rest hold on for the whole spell.
  std::this_thread::sleep_until(until);
  readers.clear();
  senders.clear();
  const bool given_back = rktest::WaitUntil([&] { return rktest::ResidentBytes() < start + 96 * kMiB; });
  done = true;
  sampler.join();
  other.join();

  EXPECT_LT(peak - start, 600 * kMiB) << "grew by " << (peak - start) / kMiB << " MiB";
  EXPECT_TRUE(given_back) << "still " << (rktest::ResidentBytes() - start) / kMiB << " MiB over the start";
  // Each answered within the client's 10 s; the slowest is printed.
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0);
  // More than fits was asked: some was refused, each with its line.
  EXPECT_NE(Log().find("do not fit in what the service holds"), std::string::npos);
  std::printf("peak %zu MiB over the start, %zu MiB after; other user: %d served, slowest %.3f s\n",
              (peak - start) / kMiB, (rktest::ResidentBytes() - start) / kMiB, served.load(), slowest.load());
}

}  // namespace
}  // namespace rkservice
