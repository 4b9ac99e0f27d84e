// BinaryRecordIter: records read from raw binary input, `width` little-endian doubles each,
// back to back with no header (the library's output format). The input must hold a whole
// number of records; a regular file is checked before the first read, a pipe or a compressed
// input at its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/InputFile.h"
#include "input/InputRecordIter.h"

namespace QZSortTool {

class BinaryRecordIter : public InputRecordIter {
 public:
  //! Reads `file`, which must outlive the iterator. REQUIRES: width > 0.
  BinaryRecordIter(InputFile* file, unsigned width);

  //! Fails when the size of a regular file is not a multiple of 8 x width bytes.
  ToolStatus CheckSize() const;
  //! The records of a regular file, estimated from the decompression ratio when it is
  //! compressed; none when the size is unknown.
  std::optional<std::uint64_t> EstimatedRecords() const;

  int Rewind() override;

 protected:
  int ReadNext(double* values) override;
  std::string Position() const override;

 private:
  //! The size failure for an input of `bytes` bytes.
  ToolStatus SizeError(std::uint64_t bytes) const;

  InputFile* file_;                //!< the input; not owned
  std::size_t recordBytes_;        //!< 8 x width
  std::vector<double> block_;      //!< records read from file_ and not yet handed out
  std::size_t blockRecords_ = 0;   //!< whole records held in block_
  std::size_t nextRecord_ = 0;     //!< index in block_ of the record ReadNext hands out
  std::uint64_t recordIndex_ = 0;  //!< 1-based index of the record last read in this pass
};

}  // namespace QZSortTool
