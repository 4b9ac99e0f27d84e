// QZFileSort: a stable external sort of fixed-width records of doubles by an ordered list of
// key columns, inside a memory budget.
//
// Use: construct over a rewindable input (it is rewound here, once), change the memory target
// and the thread number if wanted, call Sort once, then take the sorted records with
// DetachSortedIter, Rewind them and read them in as many passes as needed.
//
// Ownership: the caller owns the input iterator, both factories and the statistics record;
// they must outlive the object. The object owns every temporary storage it creates for runs
// and destroys them with itself. The output iterator belongs to the caller once detached; an
// iterator never detached is destroyed with the object. The output iterator owns the storage
// behind it and destroys it with itself. Sort asks the storage factory for that storage first,
// before any run storage; the iterator opens it with "wb" at the first record and appends the
// sorted records to it back to back, each its values as raw 8-byte doubles, with nothing
// else, so a caller's factory may hand out a storage of its own there (the final file, say).
//
// Status codes of Sort (constants below): success when the input fitted in one chunk; the
// warning kStatusEndOfRun (320005) when runs were merged; otherwise an error:
//   kStatusStorageFailed (2)    a storage read, seek, reopen, close or position failed, or the
//                               input iterator reported a failure;
//   kStatusNoResource (3)       no part, run storage or large buffer could be obtained;
//   kStatusWriteFailed (7)      no storage for the output or a merge, or a write was refused;
//   kStatusInvalidArgument (22) the key list or record width was refused at construction (a
//                               key column at or beyond the width, a width of 0 or of 2^28
//                               values or more); nothing is read, written or counted;
//   kStatusAlreadySorted (23)   Sort was called a second time; nothing changes;
//   kStatusWorkerFailed (303)   a worker failed (several threads), a chunk's writing ended in an
//                               exception, or stored data did not match their counts.
// Test results with IsError. An allocation failure of ordinary bookkeeping leaves Sort as
// std::bad_alloc when it runs on one thread and becomes kStatusWorkerFailed on several.
//
// Keys: a column that occurs more than once keeps one entry, its first with a non-zero
// direction (its first entry when all are 0); only the sign of a direction counts, and 0
// leaves the key out of the order. Records with equal keys keep their input order.
//
// Merging: what does not fit the memory target is cut into sorted runs, which are merged in
// groups of up to the merge fan-in runs (2 unless SetMergeFanIn says otherwise); a group that
// leaves runs behind writes a new run that is merged later, so R runs take
// ceil((R - 1) / (F - 1)) groups at fan-in F. The fan-in changes no output byte unless a key
// value is a NaN: NaN compares neither less nor greater, so rows with NaN keys come out in an
// order that depends on the merge's steps. It is the same for every run of the same sort with
// the same settings (memory target, thread number, fan-in), and the output is always a
// permutation of the input, but it may differ between two fan-ins.
//
// Threads: an object is used by one thread at a time. With a thread number above 1, run
// generation and the merge run on pools from the thread factory: merge groups side by side,
// and a group merged alone split into key ranges merged side by side (not when a key is
// NaN). Each storage is then called from several threads, but one call at a time; the output
// storage still receives the records in order, back to back.
//
// Memory: the merge runs once run generation has freed its chunks and takes its buffers from
// the memory target: the readers' read buffers share a quarter of it, and the ranges of a
// split group in flight about another quarter. While runs are written, each keeps a sparse
// index in memory, one key row every 256 rows.
#pragma once

#include <cstdint>
#include <vector>

#include "qzfilesort931r/Export.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZThread.h"

namespace QZMath_931 {

//! A storage read, seek, reopen, close or position failed, or the input reported a failure.
inline constexpr long kStatusStorageFailed = 2;
//! No part, run storage or large buffer could be obtained.
inline constexpr long kStatusNoResource = 3;
//! No storage for the output or a merge could be had, or a write was refused.
inline constexpr long kStatusWriteFailed = 7;
//! The key list or the record width was refused.
inline constexpr long kStatusInvalidArgument = 22;
//! Sort was called a second time on the same object.
inline constexpr long kStatusAlreadySorted = 23;
//! A worker failed, an exception ended a chunk's writing, or run data were inconsistent.
inline constexpr long kStatusWorkerFailed = 303;
//! End of a run; a warning. Sort returns it after a sort that merged runs.
inline constexpr long kStatusEndOfRun = 320005;

class MainProcess;

class QZFILESORT_API QZFileSort {
 public:
  //! One key: a record column counted from 0 and a direction (> 0 ascending, < 0 descending,
  //! 0 left out of the order). The first key of a list is the most significant.
  struct SortKey {
    std::uint32_t column;
    std::int32_t direction;
  };

  //! Figures of one chunk of run generation.
  struct ChunkStats {
    std::uint64_t memoryBytes = 0;  //!< memory budget of one worker
    std::uint64_t rowCapacity = 0;  //!< records the worker's chunk could hold
    std::uint64_t rows = 0;         //!< records read into the chunk
    std::int32_t loadTicks = 0;     //!< clock() ticks of loading the chunk
    std::int32_t sortTicks = 0;     //!< clock() ticks of sorting its key rows
    std::int32_t writeTicks = 0;    //!< clock() ticks of writing it to a run or the output
  };

  //! Figures of one merge group.
  struct MergeStats {
    std::uint64_t outputBytes = 0;  //!< bytes of the run the group wrote; 0 for the final group
    std::uint32_t runsMerged = 0;   //!< runs merged in the group, 1 to the merge fan-in
    //! clock() ticks of the whole group; for a group merged beside others on several threads,
    //! the processor time of that group's own threads, in the same unit (CLOCKS_PER_SEC)
    std::int32_t mergeTicks = 0;
  };

  //! Figures of a sort. The sort only adds to the totals, overwrites the 32-bit fields and
  //! appends to the lists, so pass a fresh (default-constructed) record.
  struct Statistics {
    std::uint64_t totalRecords = 0;       //!< records read from the input
    std::uint64_t runBytes = 0;           //!< bytes written to initial runs
    std::uint32_t recordBytes = 0;        //!< bytes of one record: 8 x record width
    std::int32_t runGenerationTicks = 0;  //!< clock() ticks spent generating runs
    std::int32_t threadsUsed = 0;         //!< the thread number the sort ran with
    std::vector<ChunkStats> chunks;       //!< one entry per chunk that held a record
    std::vector<MergeStats> merges;       //!< one entry per merge group that succeeded
  };

  //! Rewinds `input`. Keys and width are checked here; a refused list makes Sort fail with
  //! kStatusInvalidArgument. `statistics` may be null.
  QZFileSort(QZCommon_931::MultiPassRecordIter& input, const std::vector<SortKey>& keys,
             unsigned int recordWidth, QZCommon_931::IQZTempFileStorageFactory& storageFactory,
             QZThread_931::IQZThreadFactory& threadFactory, Statistics* statistics);
  virtual ~QZFileSort();
  QZFileSort(const QZFileSort&) = delete;
  QZFileSort& operator=(const QZFileSort&) = delete;

  //! The memory budget in bytes, never below 0x20000000 (512 MiB): smaller values are raised.
  void SetMemoryTarget(std::uint64_t bytes);
  //! The number of worker threads of run generation and of the merge; values below 1 are
  //! taken as 1.
  void SetThreadNumber(int threads);
  //! The most runs that one merge group takes from the front of the queue of runs; values below
  //! 2 are taken as 2, the default. A wider fan-in makes fewer merge levels, so fewer bytes are
  //! written to temporary storages; each reader's read buffer comes out of the memory target.
  //! UINT_MAX merges all runs in one group. See Merging above for the order of NaN keys.
  void SetMergeFanIn(unsigned int runs);
  //! Runs the sort; see the status codes above. A second call returns kStatusAlreadySorted.
  QZCommon_931::QZStatus Sort();
  //! The sorted output, now owned by the caller; null before Sort made one and after the first
  //! call. Rewind it before reading.
  QZCommon_931::MultiPassRecordIter* DetachSortedIter();

 private:
  static const char* const QZFileSortUNIXBinaryCopyrightText;
  MainProcess* problem;  //!< all state of the sort; owned
};

}  // namespace QZMath_931
