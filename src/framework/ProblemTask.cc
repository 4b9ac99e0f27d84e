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
