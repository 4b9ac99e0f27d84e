// Construction of the column layout from the key list.
#include "facade/ColumnLayout.h"

namespace QZMath_931 {

ColumnLayout::ColumnLayout(const std::vector<SortKey>& sortKeys, std::uint32_t recordWidth) {
  std::vector<bool> seen(recordWidth, false);
  for (const SortKey& key : sortKeys) {
    // The range test must come first, because seen has no element at or beyond recordWidth.
    if (key.column >= recordWidth || seen[key.column]) continue;
    keySegments.push_back({key.column, 1});
    seen[key.column] = true;
    ++keyCount;
  }
  payloadCount = recordWidth - keyCount;
  std::uint32_t column = 0;
  while (column < recordWidth) {
    if (seen[column]) {
      ++column;
      continue;
    }
    // Column is unseen here, so each run has at least one column: width 6 with keys 4 and 1 gives
    // {0, 1}, {2, 2} and {5, 1}, matching payloadCount 4.
    const std::uint32_t start = column;
    while (column < recordWidth && !seen[column]) ++column;
    payloadSegments.push_back({start, column - start});
  }
}

}  // namespace QZMath_931
