// The service's stand-in for the system thread pool that the browser's own
// platform gives its work: a thread is added whenever work arrives and every
// thread is busy, so work that waits on something slow (a notify host, an
// image server, the browser's main library) never holds up other work.
// Both the threads and the work waiting for one are bounded: past the bounds
// work is refused, never queued without limit. Idle threads leave after a
// while.
//
// Work held outside by a few users must not hold up everyone else: users are
// served fairly. A user with no work in the pool takes a thread at once, from
// a reserve that users already holding work cannot take, or is refused at
// once; it never waits behind other users' work. Work of users that hold
// some waits, when all threads but the reserve are busy, in one queue per
// user, served round robin.
#ifndef RKSERVICE_SRC_PLATFORM_RK_WORK_POOL_H_
#define RKSERVICE_SRC_PLATFORM_RK_WORK_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rkservice {
namespace platform {

class RkWorkPool {
 public:
  // Threads at most: each holds one waiting route, such as a notification
  // the notify host has not answered yet (up to 30 s).
  static constexpr size_t kMaxThreads = 128;
  // Of them, those only users with no work in the pool may take: a newcomer
  // finds one while other users' work is held outside.
  static constexpr size_t kReserveThreads = 16;
  // Work waiting for a thread once all of them but the reserve are busy.
  static constexpr size_t kMaxQueued = 256;
  // A thread with nothing to do for this long leaves.
  static constexpr std::chrono::seconds kIdleExit{20};

  struct Load {
    size_t threads = 0;
    size_t busy = 0;  // work given a thread: running, or about to
    size_t queued = 0;
  };

  // The one pool of the process. Made on first use; its destructor, at
  // exit or unload, waits for its threads.
  static RkWorkPool& Shared();

  RkWorkPool(size_t max_threads, size_t max_queued, size_t reserve_threads);
  ~RkWorkPool();
  RkWorkPool(const RkWorkPool&) = delete;
  RkWorkPool& operator=(const RkWorkPool&) = delete;

  // Runs `work` on a pool thread, now or in its user's turn; false, without
  // running it, when it can have neither (or the pool is stopping). `work`
  // must not throw. `owner` names whose work it is, for Drop; `owner` and
  // `user` together are the user it is served as.
  bool TrySubmit(std::function<void()> work, const void* owner = nullptr, const std::string& user = {});
  // Destroys, unrun, the work of `owner` that has not started; returns how
  // many there were.
  size_t Drop(const void* owner);

  Load CurrentLoad();

#ifdef RKSERVICE_TEST_HOOKS
  // Tests reach the bounds with a handful of requests. The reserve keeps
  // its share of the threads unless given.
  void SetLimitsForTesting(size_t max_threads, size_t max_queued);
  void SetLimitsForTesting(size_t max_threads, size_t max_queued, size_t reserve_threads);
#endif

 private:
  using User = std::pair<const void*, std::string>;
  struct Piece {
    User user;
    std::function<void()> work;
  };

  void Work();
  // Hands the newest of ready_ to an idle thread or a new one; false when no
  // thread could be had.
  bool StartOne();
  // Gives threads to waiting work, user by user, while the threads but the
  // reserve allow. Runs with mutex_ held.
  void AdmitWaiting();
  void Forget(const User& user);
  // Joins threads that have left; runs with mutex_ held.
  void JoinLeftThreads();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  // Work given a thread, until the thread takes it.
  std::deque<Piece> ready_;
  // Work waiting for its user's turn, and the users whose turn comes, in order.
  std::map<User, std::deque<std::function<void()>>> waiting_;
  std::deque<User> turns_;
  // Each user's work in the pool, waiting or given a thread.
  std::map<User, size_t> held_;
  size_t given_ = 0;   // work given a thread and not ended
  size_t queued_ = 0;  // work waiting
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> left_;
  size_t idle_ = 0;
  size_t max_threads_;
  size_t max_queued_;
  size_t reserve_;
  bool stopping_ = false;
};

}  // namespace platform
}  // namespace rkservice

#endif  // RKSERVICE_SRC_PLATFORM_RK_WORK_POOL_H_
