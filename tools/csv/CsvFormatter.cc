// Formatting of records as CSV lines.
#include "csv/CsvFormatter.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "qzfilesort931r/QZCommon.h"

namespace QZSortTool {

namespace {

//! Enough for any double in shortest form: "-2.2250738585072014e-308" has 24 characters.
constexpr std::size_t kMaxNumberBytes = 32;

}  // namespace

// Kept as bits so that Format can recognise the missing value by its exact pattern, which
// comparing doubles could not do for a NaN.
CsvFormatter::CsvFormatter(std::string missingToken) : missingToken_(std::move(missingToken)) {
  double missing = QZCommon_931::QZMV::Missing();
  std::memcpy(&missingBits_, &missing, sizeof(missingBits_));
}

// Each cell is given one byte for a separator, and the line end one more: width 3 with no token
// gives 3 * 33 + 1 = 100.
std::size_t CsvFormatter::MaxLineBytes(unsigned width) const {
  std::size_t cell = std::max(kMaxNumberBytes, missingToken_.size());
  return std::size_t{width} * (cell + 1) + 1;
}

char* CsvFormatter::Format(const double* values, unsigned width, char* out) const {
  for (unsigned i = 0; i < width; ++i) {
    if (i != 0) *out++ = ',';
    std::uint64_t bits;
    std::memcpy(&bits, &values[i], sizeof(bits));
    if (bits == missingBits_) {
      std::memcpy(out, missingToken_.data(), missingToken_.size());
      out += missingToken_.size();
    } else {
      // The room given exceeds the longest double, so the error code needs no check.
      out = std::to_chars(out, out + kMaxNumberBytes, values[i]).ptr;
    }
  }
  *out++ = '\n';
  return out;
}

}  // namespace QZSortTool
