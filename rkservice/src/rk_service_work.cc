#include "rk_service_work.h"

#include <set>
#include <thread>
#include <utility>

#include "platform/rk_exit_close.h"

namespace rkservice {
namespace {

thread_local std::shared_ptr<RkServiceWork> t_work;
thread_local RkServiceWork::Running* t_running = nullptr;

// Calls into the browser's main library in progress, process-wide, and the
// threads that make them. Never destroyed: the exit-time close waits on it,
// and a thread that exit left behind comes back to it late.
struct OutsideCalls {
  std::mutex mutex;
  std::condition_variable none;
  std::multiset<std::thread::id> threads;
  // Exit waited long enough: whoever comes back now parks for good.
  bool given_up = false;
};

OutsideCalls& Outsiders() {
  static OutsideCalls* const calls = new OutsideCalls();
  return *calls;
}

// Under the lock: exit cannot give up between the check and the count.
void ParkIfGivenUp(const OutsideCalls& calls, std::unique_lock<std::mutex>& lock) {
  if (!calls.given_up) return;
  lock.unlock();
  platform::RkExitClose::ParkForGood();
}

}  // namespace

RkServiceWork::Running& RkServiceWork::Running::operator=(Running&& other) noexcept {
  if (this != &other) {
    Release();
    work_ = std::move(other.work_);
  }
  return *this;
}

void RkServiceWork::Running::Release() {
  // The count drops last: once it is zero the service may be torn down.
  if (std::shared_ptr<RkServiceWork> work = std::move(work_)) work->Leave();
}

void RkServiceWork::PoolShare::Release() {
  if (std::shared_ptr<RkServiceWork> work = std::move(work_)) work->ReturnShare(user_);
}

RkServiceWork::Scope::Scope(std::shared_ptr<RkServiceWork> work, Running* running)
    : saved_work_(std::move(t_work)), saved_running_(t_running) {
  t_work = std::move(work);
  t_running = running;
}

RkServiceWork::Scope::~Scope() {
  t_work = std::move(saved_work_);
  t_running = saved_running_;
}

RkServiceWork::Outside::Outside() : work_(t_work), running_(t_running) {
  // A thread may be inside the main library when the host unloads the
  // service: it must find the code it returns into.
  platform::RkExitClose::KeepLoaded();
  {
    OutsideCalls& calls = Outsiders();
    std::lock_guard<std::mutex> lock(calls.mutex);
    calls.threads.insert(std::this_thread::get_id());
  }
  if (running_ != nullptr && *running_) {
    running_->Release();
    left_ = true;
  }
}

bool RkServiceWork::Outside::Reenter() {
  {
    OutsideCalls& calls = Outsiders();
    std::unique_lock<std::mutex> lock(calls.mutex);
    ParkIfGivenUp(calls, lock);
  }
  if (!left_) return !work_ || !work_->stopping();
  if (!reentered_) {
    *running_ = work_->Enter();
    reentered_ = true;
  }
  return static_cast<bool>(*running_);
}

RkServiceWork::Outside::~Outside() {
  OutsideCalls& calls = Outsiders();
  std::unique_lock<std::mutex> lock(calls.mutex);
  ParkIfGivenUp(calls, lock);
  calls.threads.erase(calls.threads.find(std::this_thread::get_id()));
  if (calls.threads.empty()) calls.none.notify_all();
}

bool RkServiceWork::WaitNoCallOutside(std::chrono::milliseconds bound) {
  OutsideCalls& calls = Outsiders();
  std::unique_lock<std::mutex> lock(calls.mutex);
  if (calls.none.wait_for(lock, bound, [&] { return calls.threads.empty(); })) return true;
  // The process is ending: the threads still inside are left there, and
  // park when they come back, touching nothing that exit frees.
  calls.given_up = true;
  for (const std::thread::id thread : calls.threads) platform::RkExitClose::LeaveBehind(thread);
  return false;
}

size_t RkServiceWork::CallsOutside() {
  OutsideCalls& calls = Outsiders();
  std::lock_guard<std::mutex> lock(calls.mutex);
  return calls.threads.size();
}

RkServiceWork::Running RkServiceWork::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return Running();
  ++running_;
  return Running(shared_from_this());
}

RkServiceWork::PoolShare RkServiceWork::TakePoolShare(const std::string& user, size_t max_shares, bool* at_bound) {
  *at_bound = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return PoolShare();
  size_t& shares = pool_shares_[user];
  if (shares >= max_shares) {
    *at_bound = true;
    return PoolShare();
  }
  ++shares;
  return PoolShare(shared_from_this(), user);
}

void RkServiceWork::ReturnShare(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = pool_shares_.find(user);
  if (found != pool_shares_.end() && --found->second == 0) pool_shares_.erase(found);
}

void RkServiceWork::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

bool RkServiceWork::stopping() const { return !open_.load(); }

void RkServiceWork::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

void RkServiceWork::BeginStop() {
  // Under the lock: a wait that removes its waker is sure it will not run
  // after, on what the wait is about to free.
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  for (auto& waker : wakers_) waker.second();
}

void RkServiceWork::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

size_t RkServiceWork::RunningCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

int RkServiceWork::AddWaker(std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
      const int id = next_waker_++;
      wakers_.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  return 0;
}

void RkServiceWork::RemoveWaker(int id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  wakers_.erase(id);
}

const std::shared_ptr<RkServiceWork>& RkServiceWork::Current() { return t_work; }

bool RkServiceWork::CurrentStopping() { return t_work && t_work->stopping(); }

}  // namespace rkservice
