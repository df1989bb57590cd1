#include "platform/rk_exit_close.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

// The toolchain's handle of this module: cleanups registered with it run when
// the module is unloaded, or at exit.
extern "C" void* __dso_handle __attribute__((visibility("hidden")));

extern "C" {
// Linked with --wrap=__cxa_atexit: every exit-time registration made from the
// module's own code, the HTTP library's and header-only libraries' included,
// comes here.
int __real___cxa_atexit(void (*cleanup)(void*), void* arg, void* dso);
int __wrap___cxa_atexit(void (*cleanup)(void*), void* arg, void* dso);
}

namespace rkservice {
namespace platform {
namespace {

// All of this is trivially destructible: it stays usable through the whole
// exit, whatever runs when.
std::atomic<RkExitClose::Close> g_close{nullptr};
std::atomic<bool> g_closed{false};
std::mutex g_register_mutex;

void RunCloseOnce() {
  if (g_closed.exchange(true)) return;
  if (const RkExitClose::Close close = g_close.load()) close();
}

void RunCloseAtExit(void*) { RunCloseOnce(); }

// Destroyed when the main thread ends, that is when the process exits from
// it, before any exit-time cleanup of anyone.
struct MainThreadExit {
  ~MainThreadExit() { RunCloseOnce(); }
};

bool OnMainThread() {
  static thread_local const bool main = syscall(SYS_gettid) == getpid();
  return main;
}

// Threads the close left behind. Never destroyed: threads that come back
// late look here.
struct LeftThreads {
  std::mutex mutex;
  std::set<std::thread::id> ids;
};

LeftThreads& Left() {
  static LeftThreads* const left = new LeftThreads();
  return *left;
}

}  // namespace

void RkExitClose::Set(Close close) {
  g_close = close;
  ArmIfMainThread();
  Renew();
}

void RkExitClose::Renew() {
  if (g_close.load() == nullptr || g_closed.load()) return;
  std::lock_guard<std::mutex> lock(g_register_mutex);
  __real___cxa_atexit(&RunCloseAtExit, nullptr, &__dso_handle);
}

void RkExitClose::ArmIfMainThread() {
  if (g_close.load() == nullptr || !OnMainThread()) return;
  thread_local MainThreadExit armed;
  (void)armed;
}

void RkExitClose::KeepLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&RunCloseOnce), &info) == 0 || info.dli_fname == nullptr) return;
    // A reference of its own that no unload drops. (Linked into a program,
    // there is nothing to find and nothing to keep.)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

void RkExitClose::LeaveBehind(std::thread::id thread) {
  LeftThreads& left = Left();
  std::lock_guard<std::mutex> lock(left.mutex);
  left.ids.insert(thread);
}

bool RkExitClose::LeftBehind(std::thread::id thread) {
  LeftThreads& left = Left();
  std::lock_guard<std::mutex> lock(left.mutex);
  return left.ids.count(thread) != 0;
}

void RkExitClose::ParkForGood() {
  for (;;) pause();
}

}  // namespace platform
}  // namespace rkservice

extern "C" int __wrap___cxa_atexit(void (*cleanup)(void*), void* arg, void* dso) {
  const int result = __real___cxa_atexit(cleanup, arg, dso);
  if (result == 0) rkservice::platform::RkExitClose::Renew();
  return result;
}
