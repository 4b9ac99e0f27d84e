// InputRecordIter: the base of the tool's input iterators (binary, CSV, the demo's generator).
// It is the MultiPassRecordIter the sort reads: it reads one record ahead, refuses NaN in a key
// column, counts the records handed out, and keeps the failure that ended the input as a
// ToolStatus for the tool to print, while GetStatus reports it to the sort as kFailed.
//
// Threads: the sort calls IsValid, Next and Rewind from one thread at a time (its workers take
// turns under the input lock); RecordsRead and Exhausted may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ToolStatus.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

class InputRecordIter : public QZCommon_931::MultiPassRecordIter {
 public:
  //! GetStatus while a record is waiting.
  static constexpr int kValid = 0;
  //! GetStatus at the end of the input.
  static constexpr int kEnd = 1;
  //! GetStatus after a failure; Error() says what went wrong.
  static constexpr int kFailed = 2;

  InputRecordIter() = default;
  ~InputRecordIter() override;
  InputRecordIter(const InputRecordIter&) = delete;
  InputRecordIter& operator=(const InputRecordIter&) = delete;

  //! The 0-based key columns in which a NaN is refused, and the 1-based columns of the input
  //! that messages name for them (empty: column + 1).
  void SetKeyColumns(std::vector<unsigned> columns, std::vector<unsigned> shown = {}) {
    keyColumns_ = std::move(columns);
    shownColumns_ = std::move(shown);
  }
  //! Values per record; 0 until known.
  unsigned Width() const { return width_; }

  bool IsValid() override;
  QZCommon_931::Record* Next() override;
  int GetStatus() override;

  //! The failure that ended the input, or OK.
  const ToolStatus& Error() const { return error_; }
  //! Records handed out by Next in the current pass.
  std::uint64_t RecordsRead() const { return recordsRead_.load(std::memory_order_relaxed); }
  //! True once the current pass has reached the end of the input or failed.
  bool Exhausted() const { return exhausted_.load(std::memory_order_relaxed); }

 protected:
  //! Sets the width and makes the record buffers. REQUIRES: called once, before reading.
  void SetWidth(unsigned width);
  //! Reads the next record into `values` (Width() doubles) and returns kValid, or returns kEnd,
  //! or records a failure with Fail and returns kFailed.
  virtual int ReadNext(double* values) = 0;
  //! Where the record last read by ReadNext lies, for messages: "line 12", "record 7".
  virtual std::string Position() const = 0;
  //! Records `status` as the failure of the input; the first failure is kept.
  void Fail(ToolStatus status);
  //! Starts a new pass: the next IsValid reads from the first record again.
  void RestartPass();
  //! True while no record of the current pass has been read ahead or handed out.
  bool AtPassStart() const { return !ahead_ && RecordsRead() == 0 && state_ == kValid; }

 private:
  //! Reads ahead into the spare record and checks its keys.
  void ReadAhead();

  unsigned width_ = 0;                                //!< values per record
  std::vector<unsigned> keyColumns_;                  //!< where NaN is refused
  std::vector<unsigned> shownColumns_;                //!< their numbers in messages
  std::unique_ptr<QZCommon_931::Record> records_[2];  //!< handed out and read ahead, in turn
  int spare_ = 0;                                     //!< the record ReadAhead fills next
  bool ahead_ = false;                                //!< records_[spare_] holds a record
  int state_ = kValid;                                //!< GetStatus
  ToolStatus error_;                                  //!< the first failure
  std::atomic<std::uint64_t> recordsRead_{0};         //!< RecordsRead
  std::atomic<bool> exhausted_{false};                //!< Exhausted
};

}  // namespace QZSortTool
