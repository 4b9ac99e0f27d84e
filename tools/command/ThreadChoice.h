// The default number of sort threads, chosen from the size of the input, the memory budget
// and the cores. Kept in one place so that the rule can be tuned without touching the tool.
#pragma once

#include <cstdint>
#include <optional>

namespace QZSortTool {

//! The most threads the default rule picks, however many cores there are. Each worker gets
//! budget / threads for its chunks, so more workers make more runs: at 512 MiB, 16 workers make
//! about 70 runs of a 3 GiB input, which the default fan-in (128) still merges in one pass.
inline constexpr int kMaxDefaultThreads = 16;

//! The thread number for a sort of `inputRecords` records (none when the size is unknown, as
//! for a pipe) of `recordWidth` values within `memoryBytes`, on `cores` cores.
//!
//! Rule: 1 thread when the input is unknown or fits the first chunk of a one-thread sort, where
//! it is sorted in memory with no run or merge at all; otherwise every core, at most
//! kMaxDefaultThreads. Once the input goes through runs, every stage runs on every thread (run
//! generation, the merge waves and the merge of one group split into key ranges), and with the
//! wide default fan-in more runs cost no further merge pass: measured on 4M and 40M records of
//! 10 values at 512 MiB, 2, 4, 8 and 15 threads were each faster than the fewer before.
int ChooseThreadCount(std::optional<std::uint64_t> inputRecords, unsigned recordWidth,
                      std::uint64_t memoryBytes, unsigned cores);
//! True when `records` records of `recordWidth` values are expected to fit the first chunk of
//! a one-thread sort with `memoryBytes` of memory.
bool FitsOneChunk(std::uint64_t records, unsigned recordWidth, std::uint64_t memoryBytes);

//! The cores this process may run on (at least 1).
unsigned AvailableCores();

}  // namespace QZSortTool
