// Stopping and starting services while requests pour in on live
// connections, over raw sockets: every request is answered by its service or
// its connection closed.
#include <gtest/gtest.h>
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

// Clients that keep their connection and send one request after another to
// a port; a closed connection is opened again.
class Flood {
 public:
  Flood(int port, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port] { Run(port); });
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
  std::string first_foreign() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_foreign_;
  }

 private:
  void Run(int port) {
    std::unique_ptr<SlowClient> client;
    while (!done_) {
      if (!client) client = std::make_unique<SlowClient>(port);
      if (!client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) {
        client.reset();
        continue;
      }
      const HttpReply reply = client->ReceiveReply(30000);
      // No reply, or one cut short: the connection was closed.
      if (reply.status == 0 || reply.body.size() < std::stoul("0" + reply.Header("content-length"))) {
        client.reset();
        continue;
      }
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
  std::mutex mutex_;
  std::string first_foreign_;
  std::vector<std::thread> threads_;
};

// A request that comes while its service stops or starts is answered by the
// service, or its connection is closed: never answered by the listener
// itself, without the service's headers.
TEST_F(ListenerStop, RequestsDuringStopAndStartAreTheServicesOrClosed) {
  constexpr int kCycles = 30;
  Flood flood(port_, 8);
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

}  // namespace
}  // namespace rkservice
