// The work pool's order of service, on a pool of the test's own: work of
// users that already hold some waits in turns, one piece of each user at a
// time; a user with none takes a thread of the reserve or is refused at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rk_work_pool.h"
#include "rk_test_wait.h"

namespace rkservice {
namespace {

using platform::RkWorkPool;

// Pieces of work that note their start and end when the test lets them.
class Pieces {
 public:
  std::function<void()> Make(const std::string& name) {
    return [this, name] {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.push_back(name);
      changed_.wait(lock, [&] { return released_.count(name) != 0; });
    };
  }
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(name);
    changed_.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  bool StartedCount(size_t count) {
    return rktest::WaitUntil([&] { return Started().size() == count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
};

TEST(WorkPool, WaitingWorkIsServedRoundRobinByUser) {
  Pieces pieces;
  RkWorkPool pool(2, 16, 0);
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a1"), nullptr, "a"));
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("b1"), nullptr, "b"));
  ASSERT_TRUE(pieces.StartedCount(2));
  for (const char* name : {"a2", "a3", "a4"}) ASSERT_TRUE(pool.TrySubmit(pieces.Make(name), nullptr, "a"));
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("b2"), nullptr, "b"));
  EXPECT_EQ(pool.CurrentLoad().queued, 4u);
  // One thread comes free at a time.
  const char* const ends[] = {"a1", "a2", "b1", "b2"};
  for (size_t i = 0; i < 4; ++i) {
    pieces.Release(ends[i]);
    ASSERT_TRUE(pieces.StartedCount(3 + i));
  }
  // "b" waited behind one piece of "a", not behind all of them.
  EXPECT_EQ(pieces.Started(), (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "a4"}));
  for (const char* name : {"a3", "a4"}) pieces.Release(name);
}

TEST(WorkPool, ANewcomerTakesTheReserveOrIsRefusedAtOnce) {
  Pieces pieces;
  RkWorkPool pool(3, 16, 1);
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a1"), nullptr, "a"));
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a2"), nullptr, "a"));
  ASSERT_TRUE(pieces.StartedCount(2));
  // All threads but the reserve are busy: "a" waits for one...
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a3"), nullptr, "a"));
  // ...and "b", with nothing in the pool, takes the reserve.
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("b1"), nullptr, "b"));
  ASSERT_TRUE(pieces.StartedCount(3));
  EXPECT_EQ(pieces.Started().back(), "b1");
  // No thread left for "c": refused, not queued behind the others.
  EXPECT_FALSE(pool.TrySubmit(pieces.Make("c1"), nullptr, "c"));
  // The same user of another owner is another user.
  const int other_owner = 0;
  EXPECT_FALSE(pool.TrySubmit(pieces.Make("b1'"), &other_owner, "b"));
  EXPECT_EQ(pool.CurrentLoad().queued, 1u);

  // The reserve comes free; waiting work of "a" does not take it.
  pieces.Release("b1");
  ASSERT_TRUE(rktest::WaitUntil([&] { return pool.CurrentLoad().busy == 2; }));
  EXPECT_EQ(pool.CurrentLoad().queued, 1u);
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("c1"), nullptr, "c"));
  ASSERT_TRUE(pieces.StartedCount(4));
  EXPECT_EQ(pieces.Started().back(), "c1");

  // The reserve is the last threads free, whoever holds the others: with
  // "a2" and "c1" running it is all that is free, and "a" waits on.
  pieces.Release("a1");
  ASSERT_TRUE(rktest::WaitUntil([&] { return pool.CurrentLoad().busy == 2; }));
  EXPECT_EQ(pool.CurrentLoad().queued, 1u);
  pieces.Release("c1");
  ASSERT_TRUE(pieces.StartedCount(5));
  EXPECT_EQ(pieces.Started().back(), "a3");
  for (const char* name : {"a2", "a3"}) pieces.Release(name);
}

TEST(WorkPool, DroppedWorkNeverRunsAndFreesItsUsersTurn) {
  Pieces pieces;
  RkWorkPool pool(1, 16, 0);
  const int service = 0;
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a1"), &service, "a"));
  ASSERT_TRUE(pieces.StartedCount(1));
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a2"), &service, "a"));
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a3"), &service, "a"));
  EXPECT_EQ(pool.Drop(&service), 2u);
  EXPECT_EQ(pool.CurrentLoad().queued, 0u);
  pieces.Release("a1");
  ASSERT_TRUE(rktest::WaitUntil([&] { return pool.CurrentLoad().busy == 0; }));
  // "a" holds nothing any more: it is a newcomer again.
  ASSERT_TRUE(pool.TrySubmit(pieces.Make("a4"), &service, "a"));
  ASSERT_TRUE(pieces.StartedCount(2));
  EXPECT_EQ(pieces.Started(), (std::vector<std::string>{"a1", "a4"}));
  pieces.Release("a4");
}

}  // namespace
}  // namespace rkservice
