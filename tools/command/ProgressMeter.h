// ProgressMeter: a progress line on standard error, redrawn a few times a second by a thread
// of its own while the sort reads its input, merges its runs and the tool writes the output.
//
// It reads only counters that are safe to read while the sort runs: the records the input
// iterator has handed out, a fraction of the input read supplied by the caller, and the bytes
// through the temporary storages (QZFileStorageFactory::Counts); never the sort's Statistics.
// The merge's share is estimated from the bytes of the initial runs and their number: two-way
// merging reads all the data about log2(runs) times.
//
// Start, StartWriting and Stop are called from one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "input/InputRecordIter.h"
#include "qzfilesort931r/QZFileStorage.h"

namespace QZSortTool {

class ProgressMeter {
 public:
  //! The share of the input read so far, from 0 to 1, or none when the size is unknown.
  using ReadFraction = std::function<std::optional<double>()>;

  //! Draws on `out`. `input` and `storages` must outlive the meter.
  ProgressMeter(std::FILE* out, const InputRecordIter* input, ReadFraction readFraction,
                const QZCommon_931::QZFileStorageFactory* storages);
  //! Stops the thread and clears the line.
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  //! Starts the drawing thread.
  void Start();
  //! The sort has ended: from now on, show `written` of `total` records written.
  void StartWriting(std::uint64_t total, const std::atomic<std::uint64_t>* written);
  //! Stops the thread and clears the line; further calls do nothing.
  void Stop();

  //! A bar of `width` characters for `fraction` (0 to 1), e.g. "[#####-----]".
  static std::string Bar(double fraction, int width);

 private:
  //! The thread: draws until stopped.
  void Run();
  //! The line for the current phase.
  std::string Line();

  std::FILE* out_;                                      //!< where the line goes
  const InputRecordIter* input_;                        //!< not owned
  ReadFraction readFraction_;                           //!< share of the input read
  const QZCommon_931::QZFileStorageFactory* storages_;  //!< not owned
  std::uint64_t mergeReadBase_ = 0;   //!< bytes read from storages when the input ended
  std::uint64_t mergeReadTotal_ = 0;  //!< estimated bytes the merge reads; 0 for no merge
  bool mergeEstimated_ = false;       //!< mergeReadBase_ is set (drawing thread only)
  std::atomic<const std::atomic<std::uint64_t>*> written_{nullptr};  //!< set by StartWriting
  std::atomic<std::uint64_t> writeTotal_{0};                         //!< set by StartWriting
  std::mutex mutex_;                                                 //!< guards stop_
  std::condition_variable wake_;                                     //!< wakes the thread to stop
  bool stop_ = false;                                                //!< guarded by mutex_
  std::thread thread_;                                               //!< the drawing thread
};

}  // namespace QZSortTool
