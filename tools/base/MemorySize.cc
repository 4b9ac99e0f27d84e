// Parsing and printing of memory sizes with binary suffixes.
#include "base/MemorySize.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace QZSortTool {

namespace {

//! The power of 1024 of a suffix letter, or -1 for a letter that is no suffix.
int SuffixShift(char letter) {
  // The cast keeps a negative char from reaching toupper, which is defined only for unsigned char
  // values and EOF.
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'K':
      return 10;
    case 'M':
      return 20;
    case 'G':
      return 30;
    case 'T':
      return 40;
    default:
      return -1;
  }
}

}  // namespace

bool ParseMemorySize(std::string_view text, std::uint64_t* bytes) {
  std::uint64_t number = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, number);
  // from_chars takes no sign and no leading space, so "-1", " 5" and an empty text fail here, as
  // does a number beyond 64 bits.
  if (ec != std::errc() || ptr == begin) return false;
  std::string_view rest(ptr, static_cast<std::size_t>(end - ptr));
  int shift = 0;
  if (!rest.empty()) {
    shift = SuffixShift(rest.front());
    if (shift < 0) return false;
    rest.remove_prefix(1);
    // A lone "B" needs a unit letter before it: "5KB" passes, while "5B" was already refused by
    // SuffixShift.
    if (rest != "" && rest != "B" && rest != "b" && rest != "iB" && rest != "ib") return false;
  }
  // Tested before shifting, since the shift would drop high bits: 16777215T fits, 16777216T is
  // 2^64 and fails.
  if (shift > 0 && number > (UINT64_MAX >> shift)) return false;
  *bytes = number << shift;
  return true;
}

std::string FormatMemorySize(std::uint64_t bytes) {
  static const char kSuffixes[] = {'T', 'G', 'M', 'K'};
  static const int kShifts[] = {40, 30, 20, 10};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t unit = std::uint64_t{1} << kShifts[i];
    // The largest unit goes first and must divide exactly, so 1536 MiB gives "1536M". Zero divides
    // by every unit and is left to print as "0".
    if (bytes != 0 && bytes % unit == 0) {
      return std::to_string(bytes / unit) + kSuffixes[i];
    }
  }
  return std::to_string(bytes);
}

std::string FormatByteCount(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace QZSortTool
