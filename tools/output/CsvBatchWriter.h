// CsvBatchWriter: records written as CSV lines into an OutputFile, formatted in batches on
// helper threads. The caller's thread gathers the records into a batch, hands a full batch to
// the helpers and writes the formatted batches out strictly in the order they were gathered,
// so the output is byte for byte what formatting one record after the other would give.
//
// At most `batches` batches are in flight: before gathering into a slot again, the caller
// waits for that slot's batch to be formatted and writes it out. Only the caller's thread
// touches the OutputFile.
//
// Threads: Write and Finish are called from one thread; the writer owns its helpers, starts
// them with the first full batch and joins them in Finish or on destruction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ToolStatus.h"
#include "csv/CsvFormatter.h"
#include "output/OutputFile.h"

namespace QZSortTool {

class CsvBatchWriter {
 public:
  //! Text bytes of a batch when every line takes the formatter's most bytes.
  static constexpr std::size_t kDefaultBatchBytes = std::size_t{1} << 20;

  //! Writes into `output` with `formatter`, both of which must outlive the writer, using
  //! `threads` helpers (0: format on the caller's thread) and `batches` batches (at least 2)
  //! of `batchRecords` records (0: as many as fit kDefaultBatchBytes).
  CsvBatchWriter(OutputFile* output, const CsvFormatter* formatter, unsigned width,
                 unsigned threads, unsigned batches, std::size_t batchRecords = 0);
  //! Joins the helpers; what was not written by Finish is dropped.
  ~CsvBatchWriter();
  CsvBatchWriter(const CsvBatchWriter&) = delete;
  CsvBatchWriter& operator=(const CsvBatchWriter&) = delete;

  //! Adds one record of the writer's width. False once a write to the output has failed.
  bool Write(const double* values);
  //! Formats and writes what is left, joins the helpers and returns the output's status.
  ToolStatus Finish();

 private:
  enum class SlotState { kGathering, kQueued, kFormatted };
  struct Slot {
    std::vector<double> values;  //!< the gathered records, back to back
    std::size_t records = 0;     //!< records in values
    std::vector<char> text;      //!< the formatted lines; room for records * maxLineBytes_
    std::size_t bytes = 0;       //!< bytes of text in use
    SlotState state = SlotState::kGathering;
  };

  //! Formats the records of `slot` into its text.
  void Format(Slot& slot) const;
  //! Hands the gathering slot to the helpers (or formats it here without helpers) and moves
  //! on to the next slot, writing out that slot's earlier batch first.
  void Dispatch();
  //! Waits for `slot`'s batch to be formatted, writes it out and makes the slot gather again.
  void WriteOut(Slot& slot);
  //! A helper: formats queued batches in order until stopped.
  void Work();
  //! Stops and joins the helpers.
  void StopHelpers();

  OutputFile* output_;                        //!< not owned; the caller's thread only
  const CsvFormatter* formatter_;             //!< not owned
  unsigned width_;                            //!< values per record
  std::size_t maxLineBytes_;                  //!< formatter_->MaxLineBytes(width_)
  std::size_t batchRecords_;                  //!< records of a full batch
  unsigned threads_;                          //!< helpers to start
  std::vector<std::unique_ptr<Slot>> slots_;  //!< batch k lives in slots_[k % size]
  std::uint64_t gatherSeq_ = 0;               //!< the batch being gathered
  std::uint64_t writtenSeq_ = 0;              //!< batches written out
  bool failed_ = false;                       //!< a write to output_ failed

  std::mutex mutex_;                  //!< guards the slot states and the counters below
  std::condition_variable queued_;    //!< a batch was queued, or the helpers are to stop
  std::condition_variable done_;      //!< a batch was formatted
  std::uint64_t queuedSeq_ = 0;       //!< batches handed to the helpers
  std::uint64_t formatSeq_ = 0;       //!< the next batch a helper takes
  bool stop_ = false;                 //!< the helpers are to end
  std::vector<std::thread> helpers_;  //!< started with the first queued batch
};

}  // namespace QZSortTool
