// The byte order of binary records: little-endian IEEE 754 doubles, the library's own output
// format. On a little-endian machine the conversion does nothing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QZSortTool {

//! Converts `count` doubles between the machine's byte order and little-endian, in place (the
//! same operation in both directions).
inline void SwapLittleEndian(double* values, std::size_t count) {
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, &values[i], sizeof(bits));
      bits = __builtin_bswap64(bits);
      std::memcpy(&values[i], &bits, sizeof(bits));
    }
  } else {
    (void)values;
    (void)count;
  }
}

}  // namespace QZSortTool
