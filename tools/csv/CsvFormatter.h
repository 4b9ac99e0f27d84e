// CsvFormatter: one record as a CSV line. Numbers are written in the shortest form that reads
// back to the same double (std::to_chars), so a CSV round trip keeps every value bit for bit,
// except the payload bits of a NaN; infinities are "inf" and "-inf", NaNs "nan" or "-nan". The
// missing value QZMV::Missing() is written as an empty cell, or as the missing token when one
// is set.
//
// The formatter holds only its settings; one instance may be used on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QZSortTool {

class CsvFormatter {
 public:
  //! `missingToken` empty: missing values are empty cells.
  explicit CsvFormatter(std::string missingToken = std::string());

  //! The most bytes Format writes for a record of `width` values, line end included.
  std::size_t MaxLineBytes(unsigned width) const;

  //! Writes the `width` values as one line ending in '\n' at `out` and returns the end of what
  //! it wrote. REQUIRES: `out` has room for MaxLineBytes(width) bytes.
  char* Format(const double* values, unsigned width, char* out) const;

 private:
  std::string missingToken_;   //!< written for a missing value
  std::uint64_t missingBits_;  //!< the bit pattern of QZMV::Missing()
};

}  // namespace QZSortTool
