// CsvRecordIter: records read from CSV input, one record a CSV record, parsed by a CsvParser
// as a CsvLayout says. Start reads the first records to settle the dialect: a UTF-8 BOM, the
// delimiter (unless given), whether the first record holds column names (unless the user said)
// and the number of columns; every record must then have that many cells. Blank lines are
// skipped and counted.
//
// The records are parsed ahead by a CsvBlockReader on helper threads and handed out in input
// order; a failure names the first bad record in that order, at its physical line (a quoted
// line break starts a new line). The input is parsed as it streams by: the sort rewinds its
// input once before reading it, and that rewind costs nothing here. A later rewind reads the
// file again, which a pipe cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv/CsvBlockReader.h"
#include "csv/CsvDialect.h"
#include "csv/CsvLayout.h"
#include "csv/CsvParser.h"
#include "input/InputFile.h"
#include "input/InputRecordIter.h"

namespace QZSortTool {

class CsvRecordIter : public InputRecordIter {
 public:
  //! Reads `file`, which must outlive the iterator. `helpers` threads (at least 1) parse
  //! blocks of `blockBytes` bytes ahead.
  CsvRecordIter(InputFile* file, std::string missingToken, unsigned helpers = 1,
                std::size_t blockBytes = CsvBlockReader::kDefaultBlockBytes);
  ~CsvRecordIter() override;

  //! Reads the first records. `delimiter` 0: detect it. `expectedColumns` (0 for none) is the
  //! width the user gave; the data must have it. An input without a record has no columns
  //! unless some are expected.
  ToolStatus Start(char delimiter, HeaderMode mode, unsigned expectedColumns);
  //! Sets what each record gives, and so the width. REQUIRES: after Start, before reading.
  void SetLayout(CsvLayout layout);

  const CsvDialect& Dialect() const { return dialect_; }
  const CsvParser& Parser() const { return *parser_; }
  //! Cells of every record.
  unsigned Columns() const { return columns_; }
  bool HasHeader() const { return dialect_.header; }
  //! The column names of the header; empty without a header.
  const std::vector<std::string>& HeaderNames() const { return headerNames_; }
  //! The bytes before the first record as written: the BOM and the header record with its
  //! line break, if any.
  const std::string& Prefix() const { return prefix_; }
  //! The line break of the first record: "\r\n" or "\n".
  const std::string& LineEnd() const { return lineEnd_; }
  //! The records of a regular file, estimated from its size (scaled by the decompression
  //! ratio seen so far when it is compressed) and its first records; none when the size is
  //! unknown. May be called while helpers read.
  std::optional<std::uint64_t> EstimatedRecords() const;
  //! Blank lines skipped in this pass so far.
  std::uint64_t BlankLines() const { return blankLines_; }
  //! The input offset of the last record when it has no line break, once the pass has read
  //! it (line layouts only).
  std::optional<std::uint64_t> UnterminatedOffset() const { return unterminatedOffset_; }
  //! What completes that record's line: LineEnd(), or "\n" when it ends in a '\r'.
  const std::string& UnterminatedLineEnd() const { return unterminatedEnd_; }

  int Rewind() override;

 protected:
  int ReadNext(double* values) override;
  std::string Position() const override;

 private:
  //! Fails with the parser's message `what` for the line at lineNumber_; returns kFailed.
  int FailLine(const std::string& what);
  //! Applies the notes of the current batch up to record `record`.
  void TakeNotes(std::size_t record);

  InputFile* file_;                       //!< the input; not owned
  std::string missingToken_;              //!< --missing
  std::unique_ptr<CsvParser> parser_;     //!< made by Start
  CsvDialect dialect_;                    //!< settled by Start
  CsvLayout layout_;                      //!< set by SetLayout
  unsigned columns_ = 0;                  //!< cells per record
  std::vector<std::string> headerNames_;  //!< the names of the header
  std::string prefix_;                    //!< BOM and header record as written
  std::string lineEnd_ = "\n";            //!< the first record's line break
  std::uint64_t dataOffset_ = 0;          //!< input offset of the first line after prefix_
  std::uint64_t firstDataLine_ = 1;       //!< the line number at dataOffset_
  std::uint64_t startBlankLines_ = 0;     //!< blank lines before dataOffset_
  double sampleRecordBytes_ = 0;          //!< average bytes of the first records
  std::uint64_t nextLine_ = 1;            //!< the line number of the next unread line
  std::uint64_t lineNumber_ = 0;          //!< the line of the record last read
  std::uint64_t blankLines_ = 0;          //!< BlankLines
  std::optional<std::uint64_t> unterminatedOffset_;  //!< UnterminatedOffset
  std::string unterminatedEnd_;                      //!< UnterminatedLineEnd
  unsigned helpers_;                                 //!< threads of the block reader
  std::size_t blockBytes_;                           //!< block size of the block reader
  std::unique_ptr<CsvBlockReader> reader_;           //!< made on demand
  const CsvBatch* batch_ = nullptr;                  //!< the batch being handed out, from reader_
  std::size_t batchIndex_ = 0;                       //!< the next record of batch_
  std::size_t noteIndex_ = 0;                        //!< the next note of batch_
  bool readerDone_ = false;                          //!< the last batch of this pass was released
};

}  // namespace QZSortTool
