// The library's Statistics of a sort as the tool reports them with --stats: a readable summary,
// or one JSON object whose keys are the Statistics field names (totalRecords, runBytes,
// recordBytes, runGenerationTicks, threadsUsed, chunks, merges), ticks as the library counts
// them (clock() ticks), and mergeFanIn, the fan-in the sort was given.
#pragma once

#include <string>

#include "qzfilesort931r/QZFileSort.h"

namespace QZSortTool {

//! A summary over several lines, each starting with "qzsort: "; `wallSeconds` is the time the
//! tool measured around the sort.
std::string FormatStatsText(const QZMath_931::QZFileSort::Statistics& stats, double wallSeconds,
                            unsigned mergeFanIn);

//! One JSON object on one line, followed by '\n'.
std::string FormatStatsJson(const QZMath_931::QZFileSort::Statistics& stats, unsigned mergeFanIn);

}  // namespace QZSortTool
