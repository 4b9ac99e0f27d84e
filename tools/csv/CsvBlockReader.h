// CsvBlockReader: the records of a CSV input, read ahead in blocks cut at record ends and
// parsed by helper threads into batches, which are handed out strictly in input order. It lets
// the parsing run in parallel while the sort takes one record at a time.
//
// The helpers take turns reading: the one that reads block k also cuts it after its last
// record end (a line break outside quotes, see CsvParser::LastRecordEnd) and carries the rest
// over to block k+1, so every record lies whole in one block; a record longer than a block
// grows that block, up to kMaxRecordBytes. At the end of the input the last block keeps a
// final record that has no line break. After a read error the block ends at its last record
// end, the partial record is dropped and the batch reports the error.
//
// Each batch is parsed until its first bad record, so the first failure in input order is the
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
#include "csv/CsvLayout.h"
#include "csv/CsvParser.h"
#include "input/InputFile.h"

namespace QZSortTool {

//! Lines of a batch that are not one record each: blank lines before a record, and line
//! breaks inside its quoted cells. Records without a note span one line each.
struct CsvLineNote {
  std::size_t record;         //!< the record's index in the batch; `records` for what follows
  std::uint32_t blankBefore;  //!< blank lines right before it
  std::uint32_t breaks;       //!< line breaks inside its quoted cells
};

//! The records of one block, in input order.
struct CsvBatch {
  std::vector<double> values;      //!< `records` records of the layout's width, back to back
  std::size_t records = 0;         //!< the good records before the first bad one, if any
  std::vector<CsvLineNote> notes;  //!< in record order
  std::uint64_t blankLines = 0;    //!< blank lines in the block (before a bad record)
  bool badLine = false;            //!< the record after the records could not be taken
  std::string what;                //!< the parser's message for it
  unsigned badBreaks = 0;          //!< line breaks of the bad record before its bad cell
  bool unterminated = false;       //!< the last record of the input has no line break
  bool unterminatedCr = false;     //!< ... and ends in a '\r' of its own
  bool last = false;               //!< no block follows this one
  ToolStatus readError;            //!< the read error that ended the input after the records
};

class CsvBlockReader {
 public:
  //! Bytes of a block unless a longer record grows it.
  static constexpr std::size_t kDefaultBlockBytes = std::size_t{1} << 20;
  //! The longest record: past it a block stops growing and the record is refused.
  static constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

  //! Reads `file` from where it stands now, at byte `offset` of the input, with `threads`
  //! helpers (at least 1) and at most `blocks` blocks (at least 2) in flight. `file` and
  //! `parser` must outlive the reader.
  CsvBlockReader(InputFile* file, const CsvParser* parser, CsvLayout layout, std::uint64_t offset,
                 unsigned threads, unsigned blocks, std::size_t blockBytes = kDefaultBlockBytes);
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
    std::vector<char> text;    //!< the block; its capacity is at least blockBytes_
    std::size_t bytes = 0;     //!< bytes of the block in text
    std::uint64_t offset = 0;  //!< the block's first byte in the input
    bool overlong = false;     //!< a record after the block is longer than kMaxRecordBytes
    CsvBatch batch;            //!< the block parsed
    SlotState state = SlotState::kFree;
  };

  //! A helper: reads and parses blocks until the input ends or the reader stops.
  void Work();
  //! Reads the next block into `slot` under readMutex_; sets readDone_ after the last one.
  void ReadBlock(Slot& slot);
  //! Parses the records of `slot`'s block into its batch.
  void Parse(Slot& slot) const;

  InputFile* file_;                           //!< not owned; read under readMutex_
  const CsvParser* parser_;                   //!< not owned
  CsvLayout layout_;                          //!< what each record gives
  unsigned width_;                            //!< layout_.Width()
  std::size_t blockBytes_;                    //!< bytes of a block
  std::vector<std::unique_ptr<Slot>> slots_;  //!< block k lives in slots_[k % size]

  std::mutex readMutex_;      //!< one helper reads at a time, in block order
  std::vector<char> carry_;   //!< the start of the record the last block read cut off
  std::uint64_t nextOffset_;  //!< the input offset of carry_; guarded by readMutex_
  bool readDone_ = false;     //!< the last block was read; guarded by readMutex_

  std::mutex mutex_;                  //!< guards the slot states and the counters below
  std::condition_variable freed_;     //!< a slot was released, or the reader stops
  std::condition_variable ready_;     //!< a batch is ready
  std::uint64_t readSeq_ = 0;         //!< the next block to read
  std::uint64_t nextSeq_ = 0;         //!< the next batch Next hands out
  bool stop_ = false;                 //!< the helpers are to end
  std::vector<std::thread> helpers_;  //!< the helpers
};

}  // namespace QZSortTool
