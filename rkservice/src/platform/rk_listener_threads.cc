#include "platform/rk_listener_threads.h"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <system_error>
#include <utility>

namespace rkservice {
namespace platform {
namespace {

// Beats with no call of ours inside before the watcher sleeps: a request
// that follows soon after another finds it awake, at no cost to either.
constexpr int kQuietBeats = 10;
// How often an added thread looks whether it must leave; bounds Stop's wait.
constexpr std::chrono::milliseconds kAddedSlice{200};
// How long a stop waits for the last heartbeat to run, so that none is left
// in the io_context after it. Only a thread that never ends again holds one.
constexpr std::chrono::seconds kLastBeatWait{2};

}  // namespace

RkListenerThreads::Inside::Inside() { Shared().Enter(); }
RkListenerThreads::Inside::~Inside() { Shared().Leave(); }

RkListenerThreads& RkListenerThreads::Shared() {
  static RkListenerThreads* const threads = new RkListenerThreads();
  return *threads;
}

RkListenerThreads::~RkListenerThreads() { Stop(); }

void RkListenerThreads::Enter() {
  // Sequentially consistent with the watcher's going to sleep: either it
  // sees this call, or this call sees it asleep and wakes it.
  if (inside_.fetch_add(1) == 0 && watcher_asleep_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

void RkListenerThreads::Leave() { inside_.fetch_sub(1); }

void RkListenerThreads::Start(boost::asio::io_context& service, size_t own_threads) {
  std::lock_guard<std::mutex> control(control_mutex_);
  ++services_;
  if (watcher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    service_ = &service;
    own_threads_ = own_threads;
    stopping_ = false;
    pulse_ = std::make_shared<Pulse>();
  }
  try {
    watcher_ = std::thread(&RkListenerThreads::Watch, this);
  } catch (const std::system_error&) {
    // No thread to be had: the listener keeps its own threads; the next
    // start tries again.
  }
}

void RkListenerThreads::Release() {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (services_ == 0) return;
  if (--services_ == 0) StopLocked();
}

void RkListenerThreads::Stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  services_ = 0;
  StopLocked();
}

size_t RkListenerThreads::AddedThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_.size();
}

void RkListenerThreads::StopLocked() {
  if (!watcher_.joinable()) return;
  std::shared_ptr<Pulse> pulse;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    pulse = pulse_;
    changed_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(pulse->mutex);
    pulse->stopping = true;
    pulse->ran_changed.notify_all();
  }
  const std::thread::id self = std::this_thread::get_id();
  if (watcher_.get_id() == self) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
  // Only the watcher adds threads; each added one sees the stop within a
  // slice, or when the call it runs returns.
  for (;;) {
    std::map<std::thread::id, std::thread> added;
    std::vector<std::thread> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      added.swap(added_);
      left.swap(left_);
    }
    if (added.empty() && left.empty()) break;
    for (auto& thread : added) {
      // A stop from a call on an added thread cannot wait for itself.
      if (thread.first == self) {
        thread.second.detach();
      } else {
        thread.second.join();
      }
    }
    for (auto& thread : left) thread.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  service_ = nullptr;
  pulse_.reset();
  watcher_asleep_ = false;
}

void RkListenerThreads::Watch() {
  pthread_setname_np(pthread_self(), "rkservice-watch");
  std::unique_lock<std::mutex> lock(mutex_);
  const std::shared_ptr<Pulse> pulse = pulse_;
  boost::asio::io_context& service = *service_;
  uint64_t beat = 0;
  int quiet = 0;
  while (!stopping_) {
    JoinLeftThreads();
    if (inside_.load() != 0) {
      quiet = 0;
    } else if (++quiet > kQuietBeats) {
      watcher_asleep_ = true;
      changed_.wait(lock, [this] { return stopping_ || inside_.load() != 0; });
      watcher_asleep_ = false;
      quiet = 0;
      continue;
    }
    lock.unlock();
    ++beat;
    boost::asio::post(service, [pulse, beat] {
      std::lock_guard<std::mutex> pulse_lock(pulse->mutex);
      pulse->ran = beat;
      pulse->ran_changed.notify_all();
    });
    // Every thread held by a call of ours: one more, and again at each
    // stall until the beat runs.
    while (!BeatRuns(beat)) AddThread();
    lock.lock();
    changed_.wait_for(lock, kStall, [this] { return stopping_; });
  }
  lock.unlock();
  // Nothing of ours stays queued in the io_context after the stop.
  std::unique_lock<std::mutex> pulse_lock(pulse->mutex);
  pulse->ran_changed.wait_for(pulse_lock, kLastBeatWait, [&] { return pulse->ran >= beat; });
}

bool RkListenerThreads::BeatRuns(uint64_t beat) {
  const std::shared_ptr<Pulse> pulse = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return pulse_;
  }();
  std::unique_lock<std::mutex> lock(pulse->mutex);
  pulse->ran_changed.wait_for(lock, kStall, [&] { return pulse->stopping || pulse->ran >= beat; });
  return pulse->stopping || pulse->ran >= beat;
}

void RkListenerThreads::AddThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t threads = own_threads_ + added_.size();
  if (stopping_ || threads >= kMaxThreads) return;
  // A late beat with a thread outside our calls is only a busy machine or a
  // burst of short work: one more thread would not help.
  if (inside_.load() < threads) return;
  try {
    std::thread thread(&RkListenerThreads::RunAdded, this);
    const std::thread::id id = thread.get_id();
    added_.emplace(id, std::move(thread));
  } catch (const std::system_error&) {
    // No thread to be had now: the next stall tries again.
  }
}

void RkListenerThreads::RunAdded() {
  pthread_setname_np(pthread_self(), "rkservice-http");
  boost::asio::io_context* service = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    service = service_;
  }
  auto last_ran = std::chrono::steady_clock::now();
  for (;;) {
    size_t ran = 0;
    try {
      ran = service->run_one_for(kAddedSlice);
    } catch (...) {
      // Handlers are made not to throw; one that does must not end the thread.
      ran = 1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop joins it where it is.
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    if (ran != 0) {
      last_ran = now;
      continue;
    }
    if (service->stopped() || now - last_ran >= kIdleExit) {
      const auto self = added_.find(std::this_thread::get_id());
      left_.push_back(std::move(self->second));
      added_.erase(self);
      return;
    }
  }
}

void RkListenerThreads::JoinLeftThreads() {
  // A thread in left_ has released the lock for good: joining it waits at
  // most for its last few instructions.
  for (std::thread& thread : left_) thread.join();
  left_.clear();
}

}  // namespace platform
}  // namespace rkservice
