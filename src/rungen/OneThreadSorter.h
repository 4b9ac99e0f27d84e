// OneThreadSorter: the worker of run generation. Each cycle loads a chunk of records, sorts
// its key rows and writes it either straight to the output (when chunk 0 held the whole input)
// or as a sorted run, then finishes the run.
//
// Chunk layout in memory: one key row per record (its key values, then a tie word that is the
// record's payload offset in payloadFile, or its index in the chunk when there is no payload;
// both grow with input order) and the records' payloads in the compact value stream. Chunks
// are sized from the worker's share of the memory target and the average compact payload size
// of the records read so far. A worker keeps its key-row array and its payload file's memory
// from chunk to chunk where they fit the next chunk, so that loading under the input lock does
// not pay for fresh pages; the chunk's figures and bytes are those of new memory. While another
// worker loads, a waiting worker makes ready the memory its next chunk is likely to need
// (PrepareLoad): it replaces a key-row array that will not fit and touches the fresh pages,
// sized from the average payload that loading publishes as it goes.
//
// Loading does under the input lock what the chunk boundary needs, and that is all of it: a
// chunk ends when its compact payloads reach the payload cap, so each record's payload is
// encoded as it is read, straight into the payload file, and its key columns are gathered
// while the input still holds the record. The per-row loops keep their statuses as plain codes.
//
// Threads: the driver calls LoadInput and the destructor under the input lock, Solve without a
// lock and StoreResult under the output lock; the part itself is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "facade/SortKey.h"
#include "framework/ProblemPartBase.h"
#include "merge/RunInfo.h"
#include "qzfilesort931r/QZFileSort.h"
#include "storage/QZInMemoryFile.h"

namespace QZMath_931 {

class MainProcess;

//! A chunk holds fewer rows than this, the row count the row sort takes.
inline constexpr std::uint64_t kMaxChunkRows = 0x7FFFFFFF;

class OneThreadSorter : public ProblemPartBase {
 public:
  OneThreadSorter(MainProcess& problem, const std::vector<SortKey>& sortKeys);
  //! Appends the last chunk's figures (dropped if that cannot allocate) and frees the chunk.
  ~OneThreadSorter() override;

  //! Loads the next chunk; clears `moreInput` when the input ends during the call. A failed
  //! input (GetStatus 2 or more once it is no longer valid) is status 2, not the end.
  QZCommon_931::QZStatus LoadInput(bool& moreInput) override;
  //! Touches one more step (1 MiB) of the key rows or the payload memory that the next chunk is
  //! expected to fill, estimated as LoadInput would size it from the average payload published
  //! so far; clears `more` once that much is touched. A refused allocation is status 3.
  QZCommon_931::QZStatus PrepareLoad(bool& more) override;
  //! Sorts the chunk and writes it to the output or to its run; an exception becomes 303.
  QZCommon_931::QZStatus Solve() override;
  //! Closes the chunk's run and counts its bytes.
  QZCommon_931::QZStatus StoreResult() override;

 private:
  //! Rows ahead of the one being written whose payloads are prefetched.
  static constexpr std::uint64_t kPrefetchDistance = 32;
  //! True when keyRows holds `rowWords` words with at most a sixteenth to spare; a chunk keeps
  //! such an array, and replaces any other.
  bool KeyRowsFit(std::uint64_t rowWords) const;
  //! Writes the sorted chunk to the output, record by record.
  QZCommon_931::QZStatus WriteToOutput();
  //! Writes the sorted chunk as its run; returns 0 or the code of the error status.
  long WriteRun();

  std::uint64_t payloadCap = 0;       //!< byte limit of the chunk's payload file
  MainProcess* problem;               //!< shared state; not owned
  std::unique_ptr<double[]> keyRows;  //!< rowCapacity x (keyCount + 1) words or more
  std::uint64_t keyRowWords = 0;      //!< words allocated in keyRows
  std::uint64_t keyRowTouched = 0;    //!< words of keyRows from the start that have been written
  std::uint64_t chunkNumber = 0;      //!< sequence number of the current chunk
  std::unique_ptr<QZInMemoryFile> payloadFile;  //!< the chunk's payloads; reused by the next
  bool onlyChunk = false;                       //!< the input ended within chunk 0
  QZCommon_931::IQZTempFileStorage* runStorage = nullptr;  //!< owned by the problem
  RunInfo* currentRun = nullptr;              //!< the chunk's entry in the run queue, or none
  QZFileSort::ChunkStats chunkStats;          //!< figures of the current chunk
  std::vector<SortKey> sortKeys;              //!< own copy of the key list
  std::vector<std::uint32_t> keyColumns;      //!< the layout's key columns, in key order
  std::vector<std::uint32_t> payloadColumns;  //!< the layout's payload columns, ascending
};

}  // namespace QZMath_931
