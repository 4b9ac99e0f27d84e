// The column layout and its two block copies.
#include "facade/ColumnLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "facade/SortKeyList.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZMath_931 {
namespace {

using Segments = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Turns segments into plain pairs, which compare with == and which gtest can print on a mismatch.
Segments Of(const std::vector<ColumnSegment>& segments) {
  Segments out;
  for (const ColumnSegment& s : segments) out.emplace_back(s.firstColumn, s.columnCount);
  return out;
}

// Key segments follow the order of the key list, while payload segments run through the remaining
// columns in ascending order, joining neighbours. In Example, keys 4 and 1 of width 6 leave column
// 0, columns 2 to 3 and column 5.
TEST(ColumnLayout, Shapes) {
  struct Case {
    const char* name;
    std::vector<SortKey> keys;
    std::uint32_t width;
    Segments keySegments;
    Segments payloadSegments;
  } cases[] = {
      {"Example", {{4, 1}, {1, 1}}, 6, {{4, 1}, {1, 1}}, {{0, 1}, {2, 2}, {5, 1}}},
      {"NoKeys", {}, 5, {}, {{0, 5}}},
      {"AllKeys", {{1, 1}, {0, -1}}, 2, {{1, 1}, {0, 1}}, {}},
      {"DescendingColumnOrder",
       {{3, 1}, {2, 1}, {1, 1}},
       5,
       {{3, 1}, {2, 1}, {1, 1}},
       {{0, 1}, {4, 1}}},
      {"AdjacentKeysStayApart", {{1, 1}, {2, 1}}, 4, {{1, 1}, {2, 1}}, {{0, 1}, {3, 1}}},
      {"WidthZero", {}, 0, {}, {}},
      {"RepeatKeepsFirst", {{2, 1}, {2, -1}}, 3, {{2, 1}}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnLayout layout(c.keys, c.width);
    EXPECT_EQ(Of(layout.keySegments), c.keySegments);
    EXPECT_EQ(Of(layout.payloadSegments), c.payloadSegments);
    // Each expected key segment is one column wide, so the number of segments is also the number
    // of key columns; a repeated column counts once.
    EXPECT_EQ(layout.keyCount, c.keySegments.size());
    // Every column is either key or payload: 2 + 4 = 6 in Example.
    EXPECT_EQ(layout.keyCount + layout.payloadCount, c.width);
  }
}

TEST(ColumnLayout, GatherThenScatterRestoresTheRecordBitForBit) {
  const std::vector<SortKey> keys = {{4, 1}, {1, -1}, {7, 1}};
  const std::uint32_t width = 9;
  const ColumnLayout layout(keys, width);
  std::mt19937_64 rng(1);
  for (int round = 0; round < 20; ++round) {
    std::vector<double> record(width);
    for (double& v : record) {
      const std::uint64_t bits = rng();  // any pattern, NaN payloads included
      std::memcpy(&v, &bits, sizeof v);
    }
    // Columns 0 and 2 are not keys, so these two values travel through the payload copy.
    record[0] = QZCommon_931::QZMV::Missing();
    record[2] = -0.0;
    std::vector<double> keyRow(layout.keyCount + 1), payload(layout.payloadCount);
    GatherColumns(record.data(), keyRow.data(), layout.keySegments);
    GatherColumns(record.data(), payload.data(), layout.payloadSegments);
    // Key values lie in key list order, 4, 1, 7, not in column order. Bytes are compared because a
    // NaN is unequal even to itself.
    EXPECT_EQ(std::memcmp(&keyRow[0], &record[4], 8), 0);
    EXPECT_EQ(std::memcmp(&keyRow[1], &record[1], 8), 0);
    EXPECT_EQ(std::memcmp(&keyRow[2], &record[7], 8), 0);
    // The filler 1.0 exposes a column that neither scatter writes, as its bytes would then differ
    // from the random record.
    std::vector<double> rebuilt(width, 1.0);
    ScatterColumns(keyRow.data(), rebuilt.data(), layout.keySegments);
    ScatterColumns(payload.data(), rebuilt.data(), layout.payloadSegments);
    EXPECT_EQ(std::memcmp(rebuilt.data(), record.data(), width * sizeof(double)), 0);
  }
}

TEST(SortKeyList, RefusalsAndNormalisation) {
  // Width 0 is refused even without keys, and column 3 is out of range for width 3. The width
  // limit is exclusive.
  EXPECT_FALSE(IsValidSortProblem({}, 0));
  EXPECT_FALSE(IsValidSortProblem({{3, 1}}, 3));
  EXPECT_FALSE(IsValidSortProblem({{0, 1}}, kMaxRecordWidth));
  EXPECT_TRUE(IsValidSortProblem({{0, 1}}, kMaxRecordWidth - 1));
  EXPECT_TRUE(IsValidSortProblem({}, 1));

  // In FirstNonZeroKept, the zero entry of column 1 gives way to the later {1, -1}, which keeps
  // its own place after column 2. A column with only zero directions keeps its first entry, as in
  // AllZeroKeepsFirst. Directions shrink to their sign, also for the smallest int32, which has no
  // positive counterpart.
  struct Case {
    const char* name;
    std::vector<SortKey> keys;
    std::vector<std::pair<std::uint32_t, std::int32_t>> expected;
  } cases[] = {
      {"FirstNonZeroKept", {{1, 0}, {2, 1}, {1, -1}}, {{2, 1}, {1, -1}}},
      {"AllZeroKeepsFirst", {{1, 0}, {0, 3}, {1, 0}}, {{1, 0}, {0, 1}}},
      {"LaterRepeatsDropped", {{0, -7}, {0, 4}, {2, 0}, {2, 9}}, {{0, -1}, {2, 1}}},
      {"SignOnly", {{0, std::numeric_limits<std::int32_t>::min()}, {1, 5}}, {{0, -1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::uint32_t, std::int32_t>> got;
    for (const SortKey& k : NormalizeSortKeys(c.keys, 3)) got.emplace_back(k.column, k.direction);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace QZMath_931
