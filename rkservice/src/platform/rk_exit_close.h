// Runs the service library's close at process exit, before anything the close
// or the work it ends still uses is torn down.
//
// Exit-time cleanups run in the reverse order of their registration, and a
// static registers its cleanup when it is first used: a static of the library
// (or of the HTTP library linked into it) first used on a request thread
// after the start registers later than the close would be if it were
// registered once. So every registration made from the library's own code
// goes through here (the link wraps __cxa_atexit), and once the close is set
// it is registered again after each: it runs before all of them, whichever
// thread started the services and whichever thread exits. The libraries the
// service loads at run time get the same after their load (Renew).
//
// Exit first runs the thread-local destructors of the thread that exits:
// when the process leaves from its main thread, a thread-local of that
// thread runs the close before any exit-time cleanup at all, the host's own
// and the shared libraries' included. It is armed by any start or flat call
// made on the main thread.
//
// The close runs once. A thread that the close had to leave behind (a call
// into the browser's main library that exit gave up waiting for) parks for
// good when it comes back: nothing it returns into is freed, and nothing
// waits for it.
#ifndef RKSERVICE_SRC_PLATFORM_RK_EXIT_CLOSE_H_
#define RKSERVICE_SRC_PLATFORM_RK_EXIT_CLOSE_H_

#include <thread>

namespace rkservice {
namespace platform {

class RkExitClose {
 public:
  using Close = void (*)();

  // What runs at exit; registers it. Called on the main thread, it also arms
  // the main thread's thread-local.
  static void Set(Close close);
  // Registers the close again (nothing when none is set, or once it ran), so
  // that it runs before every cleanup registered up to now.
  static void Renew();
  // Arms the main thread's thread-local when called on the main thread and a
  // close is set; cheap after the first call on a thread.
  static void ArmIfMainThread();

  // The library stays mapped until the process ends, whatever the host
  // unloads: a thread may return into it from the browser's main library.
  static void KeepLoaded();

  // The calling thread is left behind by the close; ParkForGood then keeps
  // it from running anything more. Threads left behind are never joined.
  static void LeaveBehind(std::thread::id thread);
  static bool LeftBehind(std::thread::id thread);
  [[noreturn]] static void ParkForGood();
};

}  // namespace platform
}  // namespace rkservice

#endif  // RKSERVICE_SRC_PLATFORM_RK_EXIT_CLOSE_H_
