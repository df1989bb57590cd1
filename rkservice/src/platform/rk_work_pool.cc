#include "platform/rk_work_pool.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/rk_exit_close.h"

namespace rkservice {
namespace platform {

RkWorkPool& RkWorkPool::Shared() {
  static RkWorkPool pool(kMaxThreads, kMaxQueued, kReserveThreads);
  return pool;
}

RkWorkPool::RkWorkPool(size_t max_threads, size_t max_queued, size_t reserve_threads)
    : max_threads_(max_threads), max_queued_(max_queued), reserve_(std::min(reserve_threads, max_threads)) {}

RkWorkPool::~RkWorkPool() {
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  // Threads finish what is queued before they go; a thread that leaves
  // meanwhile moves itself to left_, so both are taken after each join.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
      left.swap(left_);
    }
    if (threads.empty() && left.empty()) break;
    for (auto& thread : threads) {
      // One that exit left inside the browser's main library never comes
      // back to the pool (RkExitClose).
      if (RkExitClose::LeftBehind(thread.first)) {
        thread.second.detach();
      } else {
        thread.second.join();
      }
    }
    for (auto& thread : left) thread.join();
    threads.clear();
    left.clear();
  }
}

bool RkWorkPool::TrySubmit(std::function<void()> work, const void* owner, const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  JoinLeftThreads();
  User key(owner, user);
  const bool newcomer = held_.count(key) == 0;
  // A newcomer may take the reserve too. Work of users that hold some never
  // passes waiting work: waiting work exists only while the threads but the
  // reserve are all given.
  const size_t threads_open = newcomer ? max_threads_ : max_threads_ - reserve_;
  if (given_ < threads_open) {
    ready_.push_back(Piece{key, std::move(work)});
    ++given_;
    if (StartOne()) {
      ++held_[key];
      return true;
    }
    work = std::move(ready_.back().work);
    ready_.pop_back();
    --given_;
  }
  // Behind other users' work a newcomer might wait for minutes: refused now,
  // it can ask again.
  if (newcomer || queued_ >= max_queued_ || threads_.empty()) return false;
  std::deque<std::function<void()>>& queue = waiting_[key];
  if (queue.empty()) turns_.push_back(key);
  queue.push_back(std::move(work));
  ++queued_;
  ++held_[key];
  return true;
}

bool RkWorkPool::StartOne() {
  // Idle threads, those just started included, each take one piece of work.
  if (ready_.size() <= idle_) {
    work_ready_.notify_one();
    return true;
  }
  // Idle from its start: it takes the work just given.
  ++idle_;
  try {
    std::thread thread(&RkWorkPool::Work, this);
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
    return true;
  } catch (const std::system_error&) {
    --idle_;
    return false;
  }
}

void RkWorkPool::AdmitWaiting() {
  while (queued_ > 0 && given_ + reserve_ < max_threads_) {
    const User key = turns_.front();
    turns_.pop_front();
    auto queue = waiting_.find(key);
    ready_.push_back(Piece{key, std::move(queue->second.front())});
    queue->second.pop_front();
    --queued_;
    ++given_;
    if (!StartOne()) {
      // No thread to be had: it waits, first in its user's turn, for one
      // that ends its work.
      queue->second.push_front(std::move(ready_.back().work));
      ready_.pop_back();
      ++queued_;
      --given_;
      turns_.push_front(key);
      return;
    }
    if (queue->second.empty()) {
      waiting_.erase(queue);
    } else {
      turns_.push_back(key);
    }
  }
}

void RkWorkPool::Forget(const User& user) {
  const auto held = held_.find(user);
  if (held != held_.end() && --held->second == 0) held_.erase(held);
}

size_t RkWorkPool::Drop(const void* owner) {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = ready_.begin(); it != ready_.end();) {
      if (it->user.first == owner) {
        dropped.push_back(std::move(it->work));
        Forget(it->user);
        --given_;
        it = ready_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->first.first == owner) {
        for (auto& work : it->second) {
          dropped.push_back(std::move(work));
          Forget(it->first);
          --queued_;
        }
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = turns_.begin(); it != turns_.end();) {
      it = it->first == owner ? turns_.erase(it) : it + 1;
    }
    AdmitWaiting();
  }
  // Out of the lock: the work's state may take its time to go.
  return dropped.size();
}

RkWorkPool::Load RkWorkPool::CurrentLoad() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {threads_.size(), given_, queued_};
}

#ifdef RKSERVICE_TEST_HOOKS
void RkWorkPool::SetLimitsForTesting(size_t max_threads, size_t max_queued) {
  SetLimitsForTesting(max_threads, max_queued, max_threads * kReserveThreads / kMaxThreads);
}

void RkWorkPool::SetLimitsForTesting(size_t max_threads, size_t max_queued, size_t reserve_threads) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_threads_ = max_threads;
  max_queued_ = max_queued;
  reserve_ = std::min(reserve_threads, max_threads);
  AdmitWaiting();
}
#endif

void RkWorkPool::JoinLeftThreads() {
  // A thread in left_ has released the lock for good: joining it here waits
  // at most for its last few instructions.
  for (std::thread& thread : left_) thread.join();
  left_.clear();
}

void RkWorkPool::Work() {
  // The crypto library keeps per-thread state (its random generators) that
  // only a thread-stop call frees; after the lock is let go.
  struct CryptoThreadStop {
    ~CryptoThreadStop() { OPENSSL_thread_stop(); }
  } crypto_thread_stop;
  pthread_setname_np(pthread_self(), "rkservice-work");
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted idle while it waits: by StartOne for its first wait, by itself
  // after each piece of work.
  for (;;) {
    work_ready_.wait_for(lock, kIdleExit, [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (!ready_.empty()) {
      User user;
      {
        Piece piece = std::move(ready_.front());
        ready_.pop_front();
        user = std::move(piece.user);
        lock.unlock();
        try {
          piece.work();
        } catch (...) {
          // Work is made not to throw; whatever does must not end the thread.
        }
        // The work's state (a request, its share of a router) goes here,
        // before the thread counts as idle again.
      }
      lock.lock();
      --given_;
      Forget(user);
      ++idle_;
      AdmitWaiting();
      continue;
    }
    if (stopping_) return;
    // Neither work nor a stop: idle for long enough.
    const auto self = threads_.find(std::this_thread::get_id());
    left_.push_back(std::move(self->second));
    threads_.erase(self);
    return;
  }
}

}  // namespace platform
}  // namespace rkservice
