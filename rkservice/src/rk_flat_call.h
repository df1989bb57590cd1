// One call of the flat interface in progress. The browser may call from any
// thread, also while its process exits: once the exit-time close has begun,
// no call starts any more (each answers as if no service existed), and the
// calls already in progress are waited for before anything they use goes.
#ifndef RKSERVICE_SRC_RK_FLAT_CALL_H_
#define RKSERVICE_SRC_RK_FLAT_CALL_H_

#include <chrono>

namespace rkservice {

class RkFlatCall {
 public:
  // How long the close waits for the calls in progress; they all end within
  // about a second unless the process is stuck.
  static constexpr std::chrono::seconds kDrainBound{5};

  RkFlatCall();
  ~RkFlatCall();
  RkFlatCall(const RkFlatCall&) = delete;
  RkFlatCall& operator=(const RkFlatCall&) = delete;

  // False once the interface is closed: the call must do nothing.
  explicit operator bool() const { return entered_; }

  // No call enters from now on, for good.
  static void CloseInterface();
  // True once no call is in progress; false when `bound` passed first.
  static bool WaitNoneInProgress(std::chrono::milliseconds bound);

 private:
  bool entered_ = false;
};

}  // namespace rkservice

#endif  // RKSERVICE_SRC_RK_FLAT_CALL_H_
