// The demo of qzsort --demo: it generates a data set of sales records (8 values: id, region,
// product, quantity, price, temperature, weight, flag; a mix of categorical codes and
// measurements, with some missing values), sorts it by region ascending and price descending
// with enough threads that the sort writes runs and merges them, verifies the result and
// prints what it did with the sort's figures.
//
// The records are computed from their index, so nothing is held in memory and the verifier
// can regenerate any record: the output is sorted by the keys, ties come in input order (the
// id column is the input index), and it is a permutation of the input, each record bit for bit.
#pragma once

#include <cstdint>

#include "base/ToolStatus.h"
#include "command/ToolOptions.h"

namespace QZSortTool {

//! Values per demo record.
inline constexpr unsigned kDemoWidth = 8;

//! Fills `values` (kDemoWidth doubles) with record `index` of the demo data set.
void MakeDemoRecord(std::uint64_t index, double* values);

//! Runs the demo with options.demoRecords records, the memory budget, --threads (default
//! kDemoThreads), --temp-dir, --stats and --progress.
ToolStatus RunDemo(const ToolOptions& options);

}  // namespace QZSortTool
