// TaskControl: the state that all tasks of one several-thread driver call share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "qzfilesort931r/QZThread.h"

namespace QZMath_931 {

//! Owned by the driver for one call. The flags only ever change from false to true;
//! `inputExhausted` is written under `inputLock`, `failed` under either lock or none, and both
//! are read outside the locks.
struct TaskControl {
  ~TaskControl() {
    inputLock.reset();
    outputLock.reset();
  }

  std::unique_ptr<QZThread_931::IQZLock> inputLock;   //!< around LoadInput and part destruction
  std::unique_ptr<QZThread_931::IQZLock> outputLock;  //!< around StoreResult
  std::atomic<bool> inputExhausted{false};            //!< a LoadInput reported the end of the input
  std::atomic<bool> failed{false};                    //!< a stage returned an error or threw
  //! Tasks that hold the input lock or wait for it, or are about to.
  std::atomic<std::int32_t> inputQueue{0};
};

}  // namespace QZMath_931
