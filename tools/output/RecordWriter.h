// RecordWriter: where the tool puts the sorted records, one at a time: binary records or CSV
// lines into an OutputFile, or, in the demo, a verifier. WriteSortedRecords drains the sort's
// output iterator into a writer and checks that the iterator ended cleanly.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ToolStatus.h"
#include "csv/CsvFormatter.h"
#include "output/CsvBatchWriter.h"
#include "output/OutputFile.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  //! Writes what comes before the records (the CSV header). Called once, first.
  virtual ToolStatus Begin() { return ToolStatus::OK(); }
  //! Writes one record of the writer's width. False after a failure (see Finish).
  virtual bool Write(const double* values) = 0;
  //! The first failure of the writes, or OK. Called once, last.
  virtual ToolStatus Finish() = 0;
};

//! Records as raw little-endian doubles.
class BinaryRecordWriter : public RecordWriter {
 public:
  //! `output` must outlive the writer.
  BinaryRecordWriter(OutputFile* output, unsigned width);
  bool Write(const double* values) override;
  ToolStatus Finish() override;

 private:
  OutputFile* output_;           //!< not owned
  unsigned width_;               //!< values per record
  std::vector<double> scratch_;  //!< a record in little-endian order, on big-endian machines
};

//! Records as CSV lines, after the header line when there is one, formatted in batches by
//! a CsvBatchWriter.
class CsvRecordWriter : public RecordWriter {
 public:
  //! `output` and `formatter` must outlive the writer. `headerLine` empty: no header.
  //! `helpers` threads format the lines (0: the caller's thread does), `batchRecords` records
  //! at a time (0: the CsvBatchWriter's default).
  CsvRecordWriter(OutputFile* output, const CsvFormatter* formatter, unsigned width,
                  std::string headerLine, unsigned helpers = 0, std::size_t batchRecords = 0);
  ToolStatus Begin() override;
  bool Write(const double* values) override;
  ToolStatus Finish() override;

 private:
  OutputFile* output_;      //!< not owned
  std::string headerLine_;  //!< written by Begin
  CsvBatchWriter lines_;    //!< the records' lines
};

//! Rewinds `sorted`, hands every record to `writer` in order and counts them in `*written`
//! (which other threads may read). Fails when a write fails, when the iterator ends with a
//! status other than 1 (a clean end), or when the count differs from `expectedRecords`.
ToolStatus WriteSortedRecords(QZCommon_931::MultiPassRecordIter& sorted, RecordWriter& writer,
                              std::uint64_t expectedRecords, std::atomic<std::uint64_t>* written);

}  // namespace QZSortTool
