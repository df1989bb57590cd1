// The listener's threads grow as the system pool's do. The HTTP listener
// accepts, reads bodies, writes replies, runs every route that does not wait
// on the outside and runs its continuations, all on one asio io_context with
// a few threads of its own. A route that computes for seconds (a large import)
// holds one of them; enough of them at once hold all, and nobody else is
// answered. So while calls of ours run on those threads, a watcher posts a
// heartbeat to the io_context: one that has not run within kStall while every
// thread is in a call of ours means they are held, and a thread that runs the
// same io_context is added, up to a bound. Added threads leave once idle. With no call of ours on those
// threads (an idle service) the watcher sleeps: it costs nothing.
#ifndef RKSERVICE_SRC_PLATFORM_RK_LISTENER_THREADS_H_
#define RKSERVICE_SRC_PLATFORM_RK_LISTENER_THREADS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost {
namespace asio {
class io_context;
}  // namespace asio
}  // namespace boost

namespace rkservice {
namespace platform {

class RkListenerThreads {
 public:
  // Threads in all, the io_context's own included.
  static constexpr size_t kMaxThreads = 128;
  // A heartbeat that waits this long finds every thread busy.
  static constexpr std::chrono::milliseconds kStall{100};
  // An added thread that ran nothing for this long leaves.
  static constexpr std::chrono::seconds kIdleExit{10};

  // Counts a call of ours on one of the listener's threads while it runs:
  // the watcher beats only while there is one (and a little after).
  class Inside {
   public:
    Inside();
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
  };

  // The listener's, for every service of the process. Never destroyed: its
  // threads are joined by Stop, at the last service's stop and at exit.
  static RkListenerThreads& Shared();

  RkListenerThreads() = default;
  // Stops.
  ~RkListenerThreads();
  RkListenerThreads(const RkListenerThreads&) = delete;
  RkListenerThreads& operator=(const RkListenerThreads&) = delete;

  // A service of `service`, which `own_threads` threads run, has started: the
  // watcher runs from the first one on.
  void Start(boost::asio::io_context& service, size_t own_threads);
  // A service has stopped: after the last one, as Stop.
  void Release();
  // Ends the watcher and the added threads, whatever runs, and returns once
  // they are joined. Safe to call again; Start starts anew.
  void Stop();

  // Threads added and not left yet.
  size_t AddedThreads();

 private:
  // What a heartbeat touches: it may run after the watcher stopped waiting.
  struct Pulse {
    std::mutex mutex;
    std::condition_variable ran_changed;
    uint64_t ran = 0;
    bool stopping = false;
  };

  void Enter();
  void Leave();
  void Watch();
  // Whether the heartbeat `beat` ran within kStall; false also at a stop.
  bool BeatRuns(uint64_t beat);
  void AddThread();
  void RunAdded();
  void JoinLeftThreads();
  void StopLocked();

  // Serialises Start, Release and Stop.
  std::mutex control_mutex_;
  size_t services_ = 0;
  std::thread watcher_;

  // The watcher's and the added threads' state.
  std::mutex mutex_;
  std::condition_variable changed_;
  boost::asio::io_context* service_ = nullptr;
  size_t own_threads_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> added_;
  std::vector<std::thread> left_;
  std::shared_ptr<Pulse> pulse_;

  // Calls of ours running on the io_context's threads; read by the watcher.
  std::atomic<size_t> inside_{0};
  std::atomic<bool> watcher_asleep_{false};
};

}  // namespace platform
}  // namespace rkservice

#endif  // RKSERVICE_SRC_PLATFORM_RK_LISTENER_THREADS_H_
