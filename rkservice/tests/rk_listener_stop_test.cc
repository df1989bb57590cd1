// Stopping and starting services while requests pour in on live
// connections, over raw sockets: every request is answered by its service or
// its connection closed, and no service holds back another's requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rk_in_process_service.h"
#include "rk_logger.h"
#include "rk_test_http.h"
#include "rk_test_wait.h"
#include "rkservice.h"

namespace rkservice {
namespace {

namespace fs = std::filesystem;
using rktest::HttpReply;
using rktest::SlowClient;

class ListenerStop : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rktest::RaiseDescriptorLimit());
    root_ = fs::path(testing::TempDir()) / ("rk_listener_stop_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(RkServiceManager::GetInstance()->StartLogger((root_ / "test.log").string(), kRkLogWarning));
    port_ = rktest::FreeLoopbackPort();
    ASSERT_TRUE(rktest::StartInProcessService("stopping", port_, root_.string(), "http://127.0.0.1:9/notify"));
  }
  void TearDown() override {
    RkServiceManager::GetInstance()->RemoveAllService();
    fs::remove_all(root_);
  }

  fs::path root_;
  int port_ = 0;
};

// Clients that send one request after another to a port and check each
// answer: on a connection they keep (opened again once closed), each on a new
// connection, or with a body that comes in two parts.
class Flood {
 public:
  enum class Kind { kKeptAlive, kNewConnections, kBodies };

  Flood(int port, const std::vector<Kind>& clients) {
    for (const Kind kind : clients) {
      threads_.emplace_back([this, port, kind] { Run(port, kind); });
    }
  }
  ~Flood() { Stop(); }

  void Stop() {
    done_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  int answered() const { return answered_; }
  int foreign() const { return foreign_; }
  // Requests neither answered nor closed after a wait only a hang reaches.
  int unended() const { return unended_; }
  std::string first_foreign() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_foreign_;
  }

 private:
  void Run(int port, Kind kind) {
    std::unique_ptr<SlowClient> client;
    while (!done_) {
      if (!client) client = std::make_unique<SlowClient>(port);
      bool sent = false;
      switch (kind) {
        case Kind::kKeptAlive:
          sent = client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
          break;
        case Kind::kNewConnections:
          sent = client->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
          break;
        case Kind::kBodies:
          sent = client->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nfour") &&
                 client->Send("more");
          break;
      }
      if (!sent) {
        client.reset();
        continue;
      }
      const HttpReply reply = client->ReceiveReply(rktest::kHangBound.count() * 1000);
      // No reply, or one cut short: the connection was closed, or it waits.
      if (reply.status == 0 || reply.body.size() < std::stoul("0" + reply.Header("content-length"))) {
        if (!client->ClosedByPeer(0)) ++unended_;
        client.reset();
        continue;
      }
      if (kind == Kind::kNewConnections) client.reset();
      ++answered_;
      // The service's answer to "/" is 200 "{}" with its common headers.
      if (reply.status != 200 || reply.body != "{}" || reply.Header("server") != "Rk6Service/v0.1") {
        ++foreign_;
        std::lock_guard<std::mutex> lock(mutex_);
        if (first_foreign_.empty()) {
          first_foreign_ = std::to_string(reply.status) + " " + reply.reason + " body \"" + reply.body + "\"";
        }
      }
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> foreign_{0};
  std::atomic<int> unended_{0};
  std::mutex mutex_;
  std::string first_foreign_;
  std::vector<std::thread> threads_;
};

// A request that comes while its service stops or starts is answered by the
// service, or its connection is closed: never answered by the listener
// itself, without the service's headers.
TEST_F(ListenerStop, RequestsDuringStopAndStartAreTheServicesOrClosed) {
  constexpr int kCycles = 30;
  Flood flood(port_, std::vector<Flood::Kind>(8, Flood::Kind::kKeptAlive));
  int started = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // The flood reaches the service before each stop.
    const int before = flood.answered();
    ASSERT_TRUE(rktest::WaitUntil([&] { return flood.answered() >= before + 16; })) << "cycle " << cycle;
    RkServiceManager::GetInstance()->StopRkService("stopping");
    if (RkServiceManager::GetInstance()->StartRkService("stopping")) ++started;
  }
  flood.Stop();
  EXPECT_EQ(started, kCycles);
  EXPECT_EQ(flood.foreign(), 0) << "of " << flood.answered() << ", first: " << flood.first_foreign();
}

// Many stops while requests of every kind are on their way: each stop ends
// every connection and returns, and nothing of the listener runs on after it
// on what the stop let go. Only the sanitizers see such a use, and only when
// a stop meets a request at the wrong instant, about once in a thousand
// stops: they get the rounds to see it.
TEST_F(ListenerStop, ManyStopsUnderAFloodEndEveryConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCycles = 3000;
#else
  constexpr int kCycles = 300;
#endif
  std::vector<Flood::Kind> clients(6, Flood::Kind::kKeptAlive);
  clients.insert(clients.end(), 3, Flood::Kind::kNewConnections);
  clients.insert(clients.end(), 3, Flood::Kind::kBodies);
  Flood flood(port_, clients);
  int started = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const int before = flood.answered();
    ASSERT_TRUE(rktest::WaitUntil([&] { return flood.answered() >= before + 4; })) << "cycle " << cycle;
    RkServiceManager::GetInstance()->StopRkService("stopping");
    if (RkServiceManager::GetInstance()->StartRkService("stopping")) ++started;
  }
  flood.Stop();
  EXPECT_EQ(started, kCycles);
  EXPECT_EQ(flood.unended(), 0);
  EXPECT_EQ(flood.foreign(), 0) << "of " << flood.answered() << ", first: " << flood.first_foreign();
}

// A port held elsewhere makes a start try its bind for half a second. The
// services already running go on answering meanwhile: the tries hold nothing
// that their requests need.
TEST_F(ListenerStop, AStartWaitingForItsPortHoldsNoRequestBack) {
  // Another program's listening socket on the port.
  const int held_port = rktest::FreeLoopbackPort();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(held_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  RkServiceInfo info;
  info.name = "blocked";
  info.port = std::to_string(held_port);
  info.root_path = root_.string();
  info.notify_host = "http://127.0.0.1:9/notify";
  ASSERT_TRUE(RkServiceManager::GetInstance()->AddRkService(info));

  // While each start tries the port, the running service answers request
  // after request; were the tries to hold them, a start's half second would
  // see about one answer per client.
  constexpr int kStarts = 6;
  constexpr int kClients = 4;
  std::atomic<bool> starting{false};
  std::atomic<bool> done{false};
  std::atomic<int> answered_while_starting{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      SlowClient client(port_);
      while (!done) {
        if (!client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") || client.ReceiveReply(30000).status != 200) {
          ++failed;
          return;
        }
        if (starting) ++answered_while_starting;
      }
    });
  }
  int refused = 0;
  for (int i = 0; i < kStarts; ++i) {
    starting = true;
    if (!RkServiceManager::GetInstance()->StartRkService("blocked")) ++refused;
    starting = false;
  }
  done = true;
  for (auto& client : clients) client.join();
  ::close(holder);

  EXPECT_EQ(refused, kStarts);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(answered_while_starting, 10 * kStarts * kClients);
}

}  // namespace
}  // namespace rkservice
