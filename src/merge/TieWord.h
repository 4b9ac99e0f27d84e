// The stored form of the tie word in a run.
//
// In every row of a run the tie word is the number of the chunk the record was loaded from.
// It is stored as a double: the chunk number converted as an unsigned value, less 99.0. So
// chunk 0 stores -99.0, chunk 98 -1.0, chunk 99 0.0 and chunk 352 253.0, and chunks 99 to 352
// take a single code byte in the compact value stream. Both conversions are exact below 2^53.
#pragma once

#include <cmath>
#include <cstdint>

namespace QZMath_931 {

//! The stored form of `tieWord`.
inline double StoredTieWord(std::uint64_t tieWord) {
  return static_cast<double>(tieWord) - 99.0;
}

//! The tie word of a stored form: s = stored + 99.0 truncated toward zero. Sums the writers
//! never produce map to 2^63 (NaN, s >= 2^64) or to the truncated value modulo 2^64 (s < 0).
inline std::uint64_t TieWordFromStored(double stored) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  const double s = stored + 99.0;
  if (std::isnan(s) || s >= kTwo64) return std::uint64_t{1} << 63;
  if (s >= kTwo63) return static_cast<std::uint64_t>(s - kTwo63) + (std::uint64_t{1} << 63);
  if (s >= 0.0) return static_cast<std::uint64_t>(s);
  const double t = std::trunc(s);
  if (t >= -kTwo63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
  const double m = std::fmod(t, kTwo64) + kTwo64;  // in (0, 2^64]
  return m >= kTwo64 ? 0 : static_cast<std::uint64_t>(m);
}

}  // namespace QZMath_931
