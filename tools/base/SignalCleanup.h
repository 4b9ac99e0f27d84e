// SignalCleanup: removes the tool's temporary files when SIGINT, SIGTERM or SIGHUP arrives,
// then lets the signal end the process as it would have.
//
// Install blocks the three signals in the calling thread before any other thread exists, so
// every thread inherits the mask and none is interrupted; a dedicated thread waits for them
// with sigwait. On a signal it takes the registry lock, removes every registered file, empties
// and removes every registered directory (again and again while workers are still creating
// files in it, until the directory is gone), and re-raises the signal with its default action.
//
// Code that creates or removes a temporary path holds the registry lock (Hold) from before it
// creates the path until it is registered, and from before it removes the path until it is
// unregistered, so that no path is ever created unseen by the cleanup. Thread-safe.
#pragma once

#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

namespace QZSortTool {

//! The signals on which the tool cleans up and ends: SIGINT, SIGTERM and SIGHUP.
sigset_t CleanupSignals();

class SignalCleanup {
 public:
  //! The one instance of the process.
  static SignalCleanup& Instance();

  //! Blocks the signals and starts the waiting thread; later calls do nothing. REQUIRES: no
  //! other thread has been made yet. False when the thread could not be started.
  bool Install();

  //! Holds the registry lock: while it is held, a signal's cleanup waits.
  std::unique_lock<std::mutex> Hold();

  //! Registers or forgets a file that is removed on a signal. REQUIRES: `held` holds Hold().
  void AddFile(const std::string& path, const std::unique_lock<std::mutex>& held);
  void RemoveFile(const std::string& path, const std::unique_lock<std::mutex>& held);
  //! Registers or forgets a directory whose files are removed, and then itself, on a signal.
  //! REQUIRES: `held` holds Hold().
  void AddDirectory(const std::string& path, const std::unique_lock<std::mutex>& held);
  void RemoveDirectory(const std::string& path, const std::unique_lock<std::mutex>& held);

 private:
  SignalCleanup() = default;
  //! The waiting thread: never returns.
  [[noreturn]] void WaitForSignals();
  //! Removes every registered path. REQUIRES: the registry lock is held.
  void RemoveAll();

  std::mutex mutex_;                      //!< the registry lock
  std::vector<std::string> files_;        //!< guarded by mutex_
  std::vector<std::string> directories_;  //!< guarded by mutex_
  bool installed_ = false;                //!< guarded by mutex_
};

}  // namespace QZSortTool
