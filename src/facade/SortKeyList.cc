// Checking and normalising key lists.
#include "facade/SortKeyList.h"

#include <cstddef>

namespace QZMath_931 {

// Checks a key list, then reduces it to one entry per column with directions of -1, 0 or +1. The
// check must pass first, because the reduction uses each column as an unchecked index into a table
// of recordWidth entries.
bool IsValidSortProblem(const std::vector<SortKey>& sortKeys, std::uint32_t recordWidth) {
  if (recordWidth == 0 || recordWidth >= kMaxRecordWidth) return false;
  for (const SortKey& key : sortKeys) {
    if (key.column >= recordWidth) return false;
  }
  return true;
}

std::vector<SortKey> NormalizeSortKeys(const std::vector<SortKey>& sortKeys,
                                       std::uint32_t recordWidth) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // For each column, the index of the entry that stays.
  std::vector<std::size_t> kept(recordWidth, kNone);
  for (std::size_t i = 0; i < sortKeys.size(); ++i) {
    std::size_t& k = kept[sortKeys[i].column];
    // For (3, 0), (3, 0), (3, -5), k goes 0, 0, 2, and the last entry comes out as (3, -1).
    if (k == kNone || (sortKeys[k].direction == 0 && sortKeys[i].direction != 0)) k = i;
  }
  std::vector<SortKey> result;
  for (std::size_t i = 0; i < sortKeys.size(); ++i) {
    if (kept[sortKeys[i].column] != i) continue;
    const std::int32_t d = sortKeys[i].direction;
    result.push_back({sortKeys[i].column, d > 0 ? 1 : (d < 0 ? -1 : 0)});
  }
  return result;
}

}  // namespace QZMath_931
