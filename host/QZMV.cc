// QZMV: the missing value is the lowest finite double, -DBL_MAX (bits 0xFFEFFFFFFFFFFFFF),
// recognised by its bit pattern alone.
#include <cstdint>
#include <cstring>

#include "qzfilesort931r/QZCommon.h"

namespace QZCommon_931 {

namespace {

constexpr std::uint64_t kMissingBits = 0xFFEFFFFFFFFFFFFFull;

}  // namespace

double QZMV::Missing() {
  double value;
  std::memcpy(&value, &kMissingBits, sizeof value);
  return value;
}

bool QZMV::IsMissing(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits == kMissingBits;
}

}  // namespace QZCommon_931
