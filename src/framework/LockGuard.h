// LockGuard: holds a host lock for a scope, so that no path out of the scope (a status or an
// exception) leaves it held.
#pragma once

#include "qzfilesort931r/QZThread.h"

namespace QZMath_931 {

class LockGuard {
 public:
  explicit LockGuard(QZThread_931::IQZLock& lock) : lock(lock) { lock.Lock(); }
  ~LockGuard() { lock.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  QZThread_931::IQZLock& lock;  //!< held from construction to destruction
};

}  // namespace QZMath_931
