#include "rk_flat_call.h"

#include <atomic>
#include <cstddef>
#include <thread>

#include "platform/rk_exit_close.h"

namespace rkservice {
namespace {

// Plain atomics, never torn down: they answer through the whole exit and
// after it.
std::atomic<bool> g_closed{false};
std::atomic<size_t> g_in_progress{0};

}  // namespace

RkFlatCall::RkFlatCall() {
  // Counted first, then checked: a close that sets the flag and then reads
  // the count cannot miss this call (both sides sequentially consistent).
  g_in_progress.fetch_add(1);
  if (g_closed.load()) {
    g_in_progress.fetch_sub(1);
    return;
  }
  entered_ = true;
  platform::RkExitClose::ArmIfMainThread();
}

RkFlatCall::~RkFlatCall() {
  if (entered_) g_in_progress.fetch_sub(1);
}

void RkFlatCall::CloseInterface() { g_closed.store(true); }

bool RkFlatCall::WaitNoneInProgress(std::chrono::milliseconds bound) {
  // Polled: at exit nothing that could be torn down may be waited on.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (g_in_progress.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace rkservice
