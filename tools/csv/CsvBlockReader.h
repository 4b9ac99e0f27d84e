// CsvBlockReader: the data lines of a CSV input, read ahead in blocks cut at line ends and
// parsed by helper threads into batches of records, which are handed out strictly in input
// order. It lets the parsing run in parallel while the sort takes one record at a time.
//
// The helpers take turns reading: the one that reads block k also cuts it after its last '\n'
// and carries the rest over to block k+1, so every line lies whole in one block; a line longer
// than a block grows that block. At the end of the input the last block keeps a final line
// that has no '\n' (when it is not empty), as InputFile::ReadLine does. After a read error the
// block ends at its last '\n', the partial line is dropped and the batch reports the error.
//
// Each batch is parsed until its first bad line, so the first failure in input order is the
// first failing batch's. At most `blocks` blocks and their batches are in memory at once: a
// helper waits for the consumer to release the oldest before it reads another.
//
// Threads: Next and Release are called from one thread at a time; the reader owns its helpers
// and joins them on destruction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ToolStatus.h"
#include "csv/CsvParser.h"
#include "input/InputFile.h"

namespace QZSortTool {

//! The records of one block, in input order.
struct CsvBatch {
  std::vector<double> values;  //!< `records` records of the reader's width, back to back
  std::size_t records = 0;     //!< the good lines before the first bad one, if any
  bool badLine = false;        //!< the line after the records failed to parse
  std::string what;            //!< the parser's message for the bad line
  bool last = false;           //!< no block follows this one
  ToolStatus readError;        //!< the read error that ended the input after the records
};

class CsvBlockReader {
 public:
  //! Bytes of a block unless a longer line grows it.
  static constexpr std::size_t kDefaultBlockBytes = std::size_t{1} << 20;

  //! Reads `file` from where it stands now, with `threads` helpers (at least 1) and at most
  //! `blocks` blocks (at least 2) in flight. `file` and `parser` must outlive the reader.
  CsvBlockReader(InputFile* file, const CsvParser* parser, unsigned width, unsigned threads,
                 unsigned blocks, std::size_t blockBytes = kDefaultBlockBytes);
  //! Stops the helpers once they are out of a read and joins them.
  ~CsvBlockReader();
  CsvBlockReader(const CsvBlockReader&) = delete;
  CsvBlockReader& operator=(const CsvBlockReader&) = delete;

  //! Waits for the next batch in input order. REQUIRES: the batch before it was released and
  //! was not the last.
  const CsvBatch& Next();
  //! Hands the batch returned by Next back for reuse.
  void Release();

 private:
  enum class SlotState { kFree, kFilling, kReady };
  struct Slot {
    std::vector<char> text;  //!< the block; its capacity is at least blockBytes_
    std::size_t bytes = 0;   //!< bytes of the block in text
    CsvBatch batch;          //!< the block parsed
    SlotState state = SlotState::kFree;
  };

  //! A helper: reads and parses blocks until the input ends or the reader stops.
  void Work();
  //! Reads the next block into `slot` under readMutex_; sets readDone_ after the last one.
  void ReadBlock(Slot& slot);
  //! Parses the lines of `slot`'s block into its batch.
  void Parse(Slot& slot) const;

  InputFile* file_;                           //!< not owned; read under readMutex_
  const CsvParser* parser_;                   //!< not owned
  unsigned width_;                            //!< values per record
  std::size_t blockBytes_;                    //!< bytes of a block
  std::vector<std::unique_ptr<Slot>> slots_;  //!< block k lives in slots_[k % size]

  std::mutex readMutex_;     //!< one helper reads at a time, in block order
  std::vector<char> carry_;  //!< the start of the line the last block read cut off
  bool readDone_ = false;    //!< the last block was read; guarded by readMutex_

  std::mutex mutex_;                  //!< guards the slot states and the counters below
  std::condition_variable freed_;     //!< a slot was released, or the reader stops
  std::condition_variable ready_;     //!< a batch is ready
  std::uint64_t readSeq_ = 0;         //!< the next block to read
  std::uint64_t nextSeq_ = 0;         //!< the next batch Next hands out
  bool stop_ = false;                 //!< the helpers are to end
  std::vector<std::thread> helpers_;  //!< the helpers
};

}  // namespace QZSortTool
