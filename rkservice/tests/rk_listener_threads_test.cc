// The listener's added threads, on an io_context of the test's own with one
// thread of its own: a call of ours that holds that thread gets the
// io_context a thread more, and a stop ends every added thread, again and
// again.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/rk_listener_threads.h"
#include "rk_test_wait.h"

namespace rkservice {
namespace {

using platform::RkListenerThreads;

class ListenerThreads : public testing::Test {
 protected:
  ListenerThreads() : work_(boost::asio::make_work_guard(service_)), own_([this] { service_.run(); }) {}
  ~ListenerThreads() override {
    RkListenerThreads::Shared().Stop();
    Release();
    work_.reset();
    own_.join();
  }

  // A call of ours that holds its thread until the test lets it go.
  void PostHolding() {
    boost::asio::post(service_, [this] {
      RkListenerThreads::Inside inside;
      std::unique_lock<std::mutex> lock(mutex_);
      ++holding_;
      changed_.wait(lock, [this] { return released_; });
      --holding_;
    });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  // Whether the io_context still runs what is posted to it.
  bool Serves() {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(service_, [ran] { *ran = true; });
    return rktest::WaitUntil([&] { return ran->load(); });
  }

  boost::asio::io_context service_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread own_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

TEST_F(ListenerThreads, ACallHoldingEveryThreadGetsOneMoreUntilTheStop) {
  RkListenerThreads& threads = RkListenerThreads::Shared();
  for (int round = 0; round < 3; ++round) {
    threads.Start(service_, 1);
    if (round == 0) {
      PostHolding();
      ASSERT_TRUE(rktest::WaitUntil([this] { return Holding() == 1; }));
    }
    EXPECT_TRUE(Serves()) << round;
    EXPECT_GE(threads.AddedThreads(), 1u) << round;
    threads.Stop();
    EXPECT_EQ(threads.AddedThreads(), 0u) << round;
    threads.Stop();  // a second stop finds nothing to do
  }
  Release();
  EXPECT_TRUE(Serves());
}

TEST_F(ListenerThreads, TheLastReleaseStops) {
  RkListenerThreads& threads = RkListenerThreads::Shared();
  threads.Start(service_, 1);
  threads.Start(service_, 1);
  PostHolding();
  ASSERT_TRUE(Serves());
  threads.Release();
  // One service still runs: the added thread serves on.
  EXPECT_TRUE(Serves());
  EXPECT_GE(threads.AddedThreads(), 1u);
  threads.Release();
  EXPECT_EQ(threads.AddedThreads(), 0u);
  threads.Release();  // past the last: nothing
  Release();
}

}  // namespace
}  // namespace rkservice
