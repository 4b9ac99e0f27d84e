// The default merge fan-in of the tool: how many runs one merge group takes, chosen from the
// memory budget. Kept in one place so that the tool and the Python module share the rule.
#pragma once

#include <cstdint>

namespace QZSortTool {

//! Budget bytes the default rule sets aside for every run merged at once: its read buffer in
//! the merge (up to 1 MiB), the file storage's own read buffers (1 MiB), and the run's share of
//! the buffers of a merge split into key ranges, with room to spare.
inline constexpr std::uint64_t kBytesPerMergedRun = std::uint64_t{4} << 20;

//! The fan-in for a sort within `memoryBytes`: one run per kBytesPerMergedRun of the budget
//! (128 at 512 MiB), at least 2. A sort of up to that many runs merges them all in one pass.
unsigned ChooseMergeFanIn(std::uint64_t memoryBytes);

}  // namespace QZSortTool
