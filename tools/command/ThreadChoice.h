// The default number of sort threads, chosen from the size of the input, the memory budget
// and the cores. Kept in one place so that the rule can be tuned without touching the tool.
#pragma once

#include <cstdint>
#include <optional>

namespace QZSortTool {

//! The most threads the default rule picks, however many cores there are. Past it the smaller
//! chunks of each worker, and the merge passes they add, cost about what the parallel run
//! generation and merge waves gain (measured on 4M and 40M records of 10 values, 512 MiB).
inline constexpr int kMaxDefaultThreads = 8;

//! The thread number for a sort of `inputRecords` records (none when the size is unknown, as
//! for a pipe) of `recordWidth` values within `memoryBytes`, on `cores` cores.
//!
//! Rule: 1 thread when the input is unknown or fits the first chunk of a one-thread sort, where
//! it is sorted in memory with no run or merge at all; otherwise one thread for every half
//! budget of input bytes (rounded), at least 2, at most min(cores, kMaxDefaultThreads).
//! More threads split the budget into smaller chunks, so they only pay off once the input has
//! to go through runs anyway; then the runs are made, and merged a wave of pairs at a time, in
//! parallel.
int ChooseThreadCount(std::optional<std::uint64_t> inputRecords, unsigned recordWidth,
                      std::uint64_t memoryBytes, unsigned cores);

//! True when `records` records of `recordWidth` values are expected to fit the first chunk of
//! a one-thread sort with `memoryBytes` of memory.
bool FitsOneChunk(std::uint64_t records, unsigned recordWidth, std::uint64_t memoryBytes);

//! The cores this process may run on (at least 1).
unsigned AvailableCores();

}  // namespace QZSortTool
