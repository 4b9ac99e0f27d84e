// The records every benchmark sorts: 10 doubles, columns 0..4 small category codes (0..20, so
// keys tie often), columns 5..9 full-precision values of both signs. The keys are column 2
// ascending, then column 7 descending (0-based). Record i depends only on the seed and i, so
// a generator can write any size block by block and a benchmark can rebuild the same data.
//
// Key orders: random keys; records already in key order (presorted); in the reverse of key
// order (reversed); and every record with the same key values (all equal), where the output
// is the input order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace qzbench {

//! Values per record.
inline constexpr int kWidth = 10;
//! The first key: a category code, ascending.
inline constexpr int kKeyColumnA = 2;
//! The second key: a full-precision value, descending.
inline constexpr int kKeyColumnB = 7;
//! Category codes are 0..kCategories - 1.
inline constexpr std::uint64_t kCategories = 21;

//! One record by value, for the in-memory reference sorts.
using Record = std::array<double, kWidth>;

//! The order of the reference sort: column 2 ascending, then column 7 descending. The data
//! hold no NaN, no -0.0 and no missing value, so plain comparisons give the library's order.
inline bool KeyLess(const Record& a, const Record& b) {
  if (a[kKeyColumnA] != b[kKeyColumnA]) return a[kKeyColumnA] < b[kKeyColumnA];
  return a[kKeyColumnB] > b[kKeyColumnB];
}

enum class KeyOrder { kRandom, kPresorted, kReversed, kAllEqual };

//! Parses "random", "presorted", "reversed" or "equal"; false for anything else.
inline bool ParseKeyOrder(const std::string& name, KeyOrder* order) {
  static const std::pair<const char*, KeyOrder> kNames[] = {{"random", KeyOrder::kRandom},
                                                            {"presorted", KeyOrder::kPresorted},
                                                            {"reversed", KeyOrder::kReversed},
                                                            {"equal", KeyOrder::kAllEqual}};
  for (const auto& [text, value] : kNames) {
    if (name == text) {
      *order = value;
      return true;
    }
  }
  return false;
}

//! A counter-based generator: the same input word always gives the same output word.
inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

//! A full-precision value in [-1000, 1000) from a random word (53 random mantissa bits).
inline double FullValue(std::uint64_t word) {
  return static_cast<double>(word >> 11) * (2000.0 / 9007199254740992.0) - 1000.0;
}

//! Writes records [first, first + count) of a data set of `total` records to `out`
//! (count x kWidth doubles).
inline void FillRecords(double* out, std::uint64_t first, std::uint64_t count, std::uint64_t total,
                        std::uint64_t seed, KeyOrder order) {
  for (std::uint64_t n = 0; n < count; ++n) {
    const std::uint64_t i = first + n;
    double* r = out + n * kWidth;
    const std::uint64_t base = Mix(seed ^ Mix(i));
    for (int c = 0; c < kWidth; ++c) {
      const std::uint64_t word = Mix(base + static_cast<std::uint64_t>(c));
      r[c] = c < 5 ? static_cast<double>(word % kCategories) : FullValue(word);
    }
    // Key order position: j-th record of the sorted sequence.
    std::uint64_t j = i;
    switch (order) {
      case KeyOrder::kRandom:
        break;
      case KeyOrder::kReversed:
        j = total - 1 - i;
        [[fallthrough]];
      case KeyOrder::kPresorted: {
        // Codes rise with j; within a code the value falls with j, strictly.
        const std::uint64_t perCode = (total + kCategories - 1) / kCategories;
        r[kKeyColumnA] = static_cast<double>(std::min(j / perCode, kCategories - 1));
        r[kKeyColumnB] =
            1000.0 - static_cast<double>(j) * (1999.0 / static_cast<double>(total)) - 1e-7;
        break;
      }
      case KeyOrder::kAllEqual:
        r[kKeyColumnA] = 7.0;
        r[kKeyColumnB] = 0.1;
        break;
    }
  }
}

//! An order-sensitive hash of `words` 8-byte words, to check outputs bit for bit.
inline std::uint64_t HashWords(const double* values, std::uint64_t words, std::uint64_t h = 0) {
  for (std::uint64_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, values + i, sizeof w);
    h = ((h << 5) | (h >> 59)) ^ w;
    h *= 0x9E3779B97F4A7C15ull;
  }
  return h;
}

//! Parses a count such as 4000000, 4M, 40m or 512K (decimal multipliers) or a size such as
//! 512Mi (binary); 0 for anything else.
inline std::uint64_t ParseCount(const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    return 0;
  }
  static const std::pair<const char*, double> kSuffixes[] = {{"", 1},
                                                             {"K", 1e3},
                                                             {"k", 1e3},
                                                             {"M", 1e6},
                                                             {"m", 1e6},
                                                             {"G", 1e9},
                                                             {"g", 1e9},
                                                             {"Ki", 1024.0},
                                                             {"Mi", 1024.0 * 1024},
                                                             {"Gi", 1024.0 * 1024 * 1024}};
  const std::string suffix = text.substr(used);
  double scale = 0;
  for (const auto& [name, factor] : kSuffixes) {
    if (suffix == name) scale = factor;
  }
  if (scale == 0 || value < 0) return 0;
  return static_cast<std::uint64_t>(value * scale);
}

}  // namespace qzbench
