// CsvLineWriter: the sorted CSV output as the input's own lines. The sort hands back records
// that end in a line's byte offset and length in the input (see CsvLayout); the writer copies
// each line, byte for byte with its line break, out of the input file or its spool, after
// the prefix (BOM and header). The one line that may lack a line break, the input's last,
// gets `lineEnd` (the input's line break, or the "\n" that completes a last '\r'), so that it
// may stand anywhere in the output.
//
// Copying: the records are gathered in output order into a batch of at most half the memory
// budget of line bytes and a quarter of it of line entries (the sort has ended and given its
// memory back). The batch is then put in input order window by window, by a
// counting pass over windows of the input (a power of two bytes, about 16 lines of the batch
// each). A dense window (up to 16 KiB of input per line) is read with one pread whatever the
// order of its lines; the lines of a sparse one are sorted by offset and read in spans that
// take in neighbours when the gap is small. So a dense batch reads its part of the input
// about sequentially and a sparse one reads little more than its lines. The windows are split
// among helper threads; the batch is then written out in output order.
//
// Used from one thread; the helpers live for one batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ToolStatus.h"
#include "output/OutputFile.h"
#include "output/RecordWriter.h"

namespace QZSortTool {

class CsvLineWriter : public RecordWriter {
 public:
  //! Lines come from `sourceFd` (read with pread; `sourceName` names it in messages) into
  //! `output`, which must outlive the writer. Records have `width` values, the last two the
  //! offset and the length. `unterminatedOffset`: the line without a line break, if any.
  CsvLineWriter(OutputFile* output, int sourceFd, std::string sourceName, std::string prefix,
                std::string lineEnd, std::optional<std::uint64_t> unterminatedOffset,
                unsigned width, std::uint64_t memoryBytes, unsigned threads);

  ToolStatus Begin() override;
  bool Write(const double* values) override;
  ToolStatus Finish() override;

  //! Bytes of line text a batch holds at most for a budget of `memoryBytes`. Each line adds
  //! an entry of 28 bytes, of which a batch holds at most half as many bytes.
  static std::size_t BatchBytes(std::uint64_t memoryBytes);

 private:
  //! A line of the batch.
  struct Line {
    std::uint64_t offset;  //!< in the source
    std::uint64_t place;   //!< in buffer_
    std::uint32_t length;  //!< bytes in the source
    std::uint32_t extra;   //!< bytes of the line break added after it (0 or lineEnd_.size())
  };

  //! Reads the batch's lines into buffer_ and writes it out.
  bool Flush();
  //! Reads the lines of the windows [firstWindow, endWindow) into buffer_, with `scratch`.
  ToolStatus ReadLines(std::size_t firstWindow, std::size_t endWindow, std::vector<char>* scratch);
  //! Copies `line` from `text` into its place in buffer_, with its added line break.
  void Place(const Line& line, const char* text);

  OutputFile* output_;                               //!< not owned
  int sourceFd_;                                     //!< not owned
  std::string sourceName_;                           //!< for messages
  std::string prefix_;                               //!< written by Begin
  std::string lineEnd_;                              //!< added to the unterminated line
  std::optional<std::uint64_t> unterminatedOffset_;  //!< the line without a line break
  unsigned width_;                                   //!< values per record
  std::size_t batchBytes_;                           //!< line bytes of a full batch
  std::size_t batchLines_;                           //!< lines of a full batch
  unsigned threads_;                                 //!< readers of a batch
  std::vector<Line> lines_;                          //!< the batch in output order
  std::vector<std::uint32_t> order_;                 //!< indices of lines_ window by window
  std::vector<std::uint32_t> starts_;                //!< window w is order_[starts_[w], [w+1])
  std::vector<char> buffer_;                         //!< the batch's text in output order
  std::size_t used_ = 0;                             //!< bytes of buffer_ the batch takes
  std::uint64_t maxOffset_ = 0;                      //!< the batch's highest offset
  ToolStatus status_;                                //!< the first failure
};

}  // namespace QZSortTool
