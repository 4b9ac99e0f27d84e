// Read-ahead, key checking and failure keeping shared by the tool's input iterators.
#include "input/InputRecordIter.h"

#include <cmath>

namespace QZSortTool {

InputRecordIter::~InputRecordIter() = default;

void InputRecordIter::SetWidth(unsigned width) {
  width_ = width;
  records_[0] = std::make_unique<QZCommon_931::Record>(static_cast<int>(width));
  records_[1] = std::make_unique<QZCommon_931::Record>(static_cast<int>(width));
}

void InputRecordIter::ReadAhead() {
  // No width means no record buffers were made, so the pass ends here before records_ is
  // dereferenced.
  if (width_ == 0) {
    state_ = kEnd;
  } else {
    QZCommon_931::Record& record = *records_[spare_];
    // The values of a Record are one array, so the first element gives all of them.
    double* values = &record[0];
    state_ = ReadNext(values);
    if (state_ == kValid) {
      for (std::size_t k = 0; k < keyColumns_.size(); ++k) {
        if (std::isnan(values[keyColumns_[k]])) {
          // Without a shown number the 0-based key column is raised by one: key column 4 is
          // reported as column 5.
          const unsigned shown = k < shownColumns_.size() ? shownColumns_[k] : keyColumns_[k] + 1;
          Fail(ToolStatus::Failure(Position() + ", column " + std::to_string(shown) +
                                   ": NaN in a key column cannot be ordered"));
          state_ = kFailed;
          break;
        }
      }
    }
  }
  if (state_ == kValid) {
    ahead_ = true;
  } else {
    exhausted_.store(true, std::memory_order_relaxed);
  }
}

bool InputRecordIter::IsValid() {
  // A waiting record is not read over, and after kEnd or kFailed nothing more is read, so repeated
  // calls change nothing.
  if (!ahead_ && state_ == kValid) ReadAhead();
  return state_ == kValid;
}

QZCommon_931::Record* InputRecordIter::Next() {
  if (!IsValid()) return nullptr;
  QZCommon_931::Record* record = records_[spare_].get();
  // The next read-ahead fills the other buffer, so the returned record keeps its values until the
  // read-ahead after the following Next: records_[0] is handed out, records_[1] is filled, then
  // records_[0] again.
  spare_ ^= 1;
  ahead_ = false;
  recordsRead_.store(recordsRead_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return record;
}

int InputRecordIter::GetStatus() {
  return state_;
}

void InputRecordIter::Fail(ToolStatus status) {
  if (error_.IsOK()) error_ = std::move(status);
  state_ = kFailed;
}

void InputRecordIter::RestartPass() {
  ahead_ = false;
  // A failure outlasts the pass: with error_ set, the state stays kFailed and exhausted_ stays
  // true.
  if (error_.IsOK()) state_ = kValid;
  recordsRead_.store(0, std::memory_order_relaxed);
  exhausted_.store(!error_.IsOK(), std::memory_order_relaxed);
}

}  // namespace QZSortTool
