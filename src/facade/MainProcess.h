// MainProcess: all state of one sort, as a problem of the solve driver.
//
// It holds what the workers and the merge share: the caller's input and factories, the column
// layout and key list, the settings, the running totals that size the next chunk, every run
// storage, the queue of runs waiting to be merged and the output iterator. QZFileSort owns one.
//
// Threads: while workers run, chunk loading touches inputIter, chunkCounter, rowsRead,
// payloadBytesRead, tempStorages (through CreateRunStorage), the front of runQueue and the
// statistics' totals and chunk list, all under the driver's input lock; chunk storing touches
// runBytes under the output lock; payloadHint is written under the input lock and read by
// waiting workers without it. The settings, layout, sortKeys and output are only read
// while workers run. The merge and the destructor run on the caller's thread alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "facade/ColumnLayout.h"
#include "facade/SortKey.h"
#include "framework/ProblemBase.h"
#include "merge/RunInfo.h"
#include "merge/RunReader.h"
#include "merge/SortIterator.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZFileSort.h"
#include "qzfilesort931r/QZThread.h"

namespace QZMath_931 {

//! The smallest memory target; smaller values given to QZFileSort are raised to it.
inline constexpr std::uint64_t kMinimumMemoryTarget = 0x20000000;
//! Rows of a merge group below which it is merged by one thread.
inline constexpr std::uint64_t kDefaultMinimumSplitRows = 1 << 16;
//! Runs of one merge group unless QZFileSort::SetMergeFanIn says otherwise.
inline constexpr std::uint32_t kDefaultMergeFanIn = 2;

class MainProcess : public ProblemBase {
 public:
  //! Checks the key list and width (a refused list builds no layout and IsValid is false),
  //! normalises the key list, builds the layout, sets the defaults and rewinds the input.
  MainProcess(QZCommon_931::MultiPassRecordIter& input, const std::vector<SortKey>& keys,
              unsigned int recordWidth, QZCommon_931::IQZTempFileStorageFactory& storageFactory,
              QZThread_931::IQZThreadFactory& threadFactory, QZFileSort::Statistics* statistics);
  //! Closes (when open) and destroys every run storage still held, in creation order.
  ~MainProcess() override;
  MainProcess(const MainProcess&) = delete;
  MainProcess& operator=(const MainProcess&) = delete;

  //! A new chunk sorter bound to this problem with its own copy of the key list, or null when
  //! it cannot be allocated. The caller owns it.
  ProblemPartBase* CreatePart() override;

  //! A new storage from the factory, opened "wb" and kept in tempStorages; null when the
  //! factory gives none or it will not open (it is then destroyed at once).
  QZCommon_931::IQZTempFileStorage* CreateRunStorage();

  //! Closes (when open) and destroys a run storage that is no longer needed, and forgets it.
  void DestroyRunStorage(QZCommon_931::IQZTempFileStorage* storage);
  //! Moves the storage of a consumed run from tempStorages to retiredStorages.
  void RetireRunStorage(QZCommon_931::IQZTempFileStorage* storage);
  //! Closes (when open) and destroys the storages in `storages`, and empties it.
  static void DestroyStorages(
      std::vector<std::unique_ptr<QZCommon_931::IQZTempFileStorage>>& storages);

  //! Runs the sort: makes the output iterator, generates runs through the solve driver (timed),
  //! merges them, and closes the output. See QZFileSort::Sort for the statuses.
  QZCommon_931::QZStatus Sort();

  //! Merges the runs of runQueue up to mergeFanIn at a time until the queue is empty; the last
  //! group writes the output. Success when the queue was empty, else the status of the last
  //! group (the end warning 320005 when it succeeded). Caller's thread, after run generation.
  QZCommon_931::QZStatus MergeRuns();

  //! Merges the runs of `group` (at most mergeFanIn) into `outputRun`, or into the output when
  //! the queue is empty (the final group). `group` keeps its entries at fixed addresses
  //! meanwhile.
  QZCommon_931::QZStatus MergeGroup(std::vector<RunReader>& group, RunInfo& outputRun);
  //! MergeGroup with the choices made by the caller: into the output when `final`, else into
  //! `outputRun`, each reader reading `readBufferBytes` at a time. Touches no member but the
  //! output (final only); one thread per group.
  QZCommon_931::QZStatus MergeGroup(std::vector<RunReader>& group, RunInfo& outputRun, bool final,
                                    std::uint64_t readBufferBytes);

  //! True when `group`, a group merged alone (the final one when `final`), is worth splitting
  //! into key ranges merged side by side on the problem's threads, and can be: several threads,
  //! every run has its index, no row has a NaN key (the key ranges rely on a total order), the
  //! group holds at least minimumSplitRows rows and RangeCount gives at least 2.
  bool CanMergeInRanges(const std::vector<RunReader>& group, bool final) const;
  //! The number of key ranges for `group` (at most one per index entry), or 0 when it cannot
  //! be split.
  std::uint64_t RangeCount(const std::vector<RunReader>& group, bool final) const;
  //! CanMergeInRanges for the group that the one-group loop takes next from runQueue.
  bool NextGroupCanMergeInRanges() const;
  //! MergeGroup on threadNumber threads: the group is cut at keys taken from the runs' indexes
  //! into ranges merged side by side into memory, and the ranges are appended to the output,
  //! or to `outputRun` (whose index it keeps), in key order. Outputs, statuses and figures
  //! are those of MergeGroup; only the order of the storage calls differs, and the storages of
  //! the runs are sought and read from several threads, one call at a time.
  QZCommon_931::QZStatus MergeGroupInRanges(std::vector<RunReader>& group, RunInfo& outputRun,
                                            bool final);

  //! The read buffer of each of `readers` readers that merge at once: a quarter of the memory
  //! target shared among them, at least 4 KiB (more than the share only below the smallest
  //! public target or with over 32768 readers) and at most 1 MiB.
  std::uint64_t ReadBufferBytes(std::uint64_t readers) const;

  //! False when the key list or width was refused.
  bool IsValid() const { return valid; }

  QZCommon_931::MultiPassRecordIter& inputIter;  //!< the records; read by chunk loading only
  std::uint32_t recordWidth;                     //!< values per record
  //! Every live run storage, in creation order; owned.
  std::vector<std::unique_ptr<QZCommon_931::IQZTempFileStorage>> tempStorages;
  //! Storages of runs that a group merged in key ranges has consumed, taken out of
  //! tempStorages and not destroyed yet: a file storage frees its file's disk and cached pages
  //! as it goes, a good part of a second for large runs, so the next group merged in ranges
  //! has one of its threads destroy them while the others merge (or MergeRuns does at its end).
  std::vector<std::unique_ptr<QZCommon_931::IQZTempFileStorage>> retiredStorages;
  //! Runs waiting to be merged. Insertion at either end keeps the other entries at their
  //! addresses, which workers rely on while they write their runs.
  std::deque<RunInfo> runQueue;
  ColumnLayout layout;             //!< read-only after construction
  std::vector<SortKey> sortKeys;   //!< the normalised key list; read-only after construction
  std::uint64_t chunkCounter = 0;  //!< number of the next chunk
  double rowsRead = 0;             //!< records read by all chunks so far
  double payloadBytesRead = 0;     //!< compact payload bytes of all chunks so far
  //! The compact payload bytes per record read so far, rounded up, as chunk loading last
  //! published it (also during a chunk); 0 before any. Read outside the input lock by workers
  //! that guess the size of their next chunk, which only decides how much memory they touch.
  std::atomic<std::uint64_t> payloadHint{0};
  std::uint64_t memoryTarget = kMinimumMemoryTarget;  //!< memory budget in bytes
  std::int32_t threadNumber = 1;                      //!< number of workers, at least 1
  std::uint32_t mergeFanIn = kDefaultMergeFanIn;      //!< most runs of one merge group, at least 2
  //! Rows between the entries of the runs' sparse indexes (a test knob).
  std::uint32_t runIndexStride = RunIndex::kDefaultStride;
  //! The fewest rows of a group that several threads merge in key ranges (a test knob).
  std::uint64_t minimumSplitRows = kDefaultMinimumSplitRows;
  //! Groups merged in key ranges so far, for the tests to see that they were.
  std::uint64_t groupsMergedInRanges = 0;
  QZCommon_931::IQZTempFileStorageFactory& storageFactory;  //!< source of all storages
  QZThread_931::IQZThreadFactory& threadFactory;            //!< handed to the driver
  QZFileSort::Statistics* statistics;                       //!< the caller's figures; may be null
  //! The output; written by the only chunk or by the final merge group. Owned until detached.
  std::unique_ptr<SortIterator> output;
  bool sortStarted = false;  //!< Sort has been called

 private:
  //! RangeCount of the first `count` of `runs` (RunInfo or RunReader values).
  template <class Runs>
  std::uint64_t RangeCountOf(const Runs& runs, std::size_t count, bool final) const;
  //! The groups of the next wave: floor(n / mergeFanIn) of the n queued runs with several
  //! threads, else 0. A wave runs when there are at least 2.
  std::size_t WaveGroupCount() const;
  //! Merges the first WaveGroupCount() groups of mergeFanIn queued runs, up to threadNumber
  //! groups at once, and queues their runs in group order: what as many turns of the one-group
  //! loop would do. The first group that fails, in queue order, gives the status.
  QZCommon_931::QZStatus MergeWave();

  bool valid;  //!< the key list and width were accepted
};

}  // namespace QZMath_931
