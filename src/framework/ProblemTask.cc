// The task loop of the several-thread driver.
#include "framework/ProblemTask.h"

#include "framework/LockGuard.h"

namespace QZMath_931 {
namespace {

//! Runs one stage and turns an exception into failure: on a pool thread it would otherwise
//! end the process.
template <class Stage>
bool StageSucceeded(Stage&& stage) {
  try {
    return !stage().IsError();
  } catch (...) {
    return false;
  }
}

}  // namespace

ProblemTask::~ProblemTask() {
  if (!part) return;
  LockGuard guard(*control->inputLock);
  part.reset();
}

bool ProblemTask::Run() {
  if (control->failed.load()) return true;
  for (;;) {
    if (control->inputExhausted.load()) break;
    bool moreInput = true;
    bool proceed = false;
    {
      // Leaves the queue of tasks at the input lock after the lock is released.
      struct QueueSeat {
        std::atomic<std::int32_t>& queue;
        ~QueueSeat() { queue.fetch_sub(1); }
      } seat{control->inputQueue};
      // While another task loads (or waits to), this one does what its next load can do
      // without the lock. Every step is short and the steps are finite, so the lock is always
      // taken in the end.
      if (control->inputQueue.fetch_add(1) > 0) {
        bool more = true;
        while (more && control->inputQueue.load() > 1 && !control->inputExhausted.load() &&
               !control->failed.load()) {
          if (!StageSucceeded([&] { return part->PrepareLoad(more); })) {
            control->failed.store(true);
          }
        }
      }
      LockGuard guard(*control->inputLock);
      // A task that finished its cycle before a failure, and waited here meanwhile, must not
      // begin another: the failure is checked again under the lock.
      if (!control->inputExhausted.load() && !control->failed.load()) {
        const bool ok = StageSucceeded([&] { return part->LoadInput(moreInput); });
        if (!moreInput) control->inputExhausted.store(true);
        if (!ok) control->failed.store(true);
        proceed = ok;
      }
    }
    if (proceed) {
      if (!StageSucceeded([&] { return part->Solve(); })) {
        control->failed.store(true);
      } else {
        LockGuard guard(*control->outputLock);
        if (!StageSucceeded([&] { return part->StoreResult(); })) control->failed.store(true);
      }
    }
    if (control->failed.load()) break;
  }
  return true;
}

}  // namespace QZMath_931
