// Checking and normalising the caller's key list before anything of a sort is built.
#pragma once

#include <cstdint>
#include <vector>

#include "facade/SortKey.h"

namespace QZMath_931 {

//! Records hold fewer values than this (a record's byte width must fit in 31 bits).
inline constexpr std::uint32_t kMaxRecordWidth = std::uint32_t{1} << 28;

//! True when a sort of records of `recordWidth` values by `sortKeys` can be built: the width is
//! 1 to kMaxRecordWidth - 1 and every key column lies below it.
bool IsValidSortProblem(const std::vector<SortKey>& sortKeys, std::uint32_t recordWidth);

//! The key list the sort orders by. Each column keeps one entry: its first with a non-zero
//! direction, or its first when all of its directions are 0; entries keep their relative order,
//! and directions become their sign (-1, 0, +1). The order does not change: an entry of a column
//! before its kept one has direction 0 and compares equal, so dropping it changes nothing.
//! So [(1, 0), (2, +1), (1, -1)] becomes [(2, +1), (1, -1)].
//! REQUIRES: IsValidSortProblem(sortKeys, recordWidth).
std::vector<SortKey> NormalizeSortKeys(const std::vector<SortKey>& sortKeys,
                                       std::uint32_t recordWidth);

}  // namespace QZMath_931
