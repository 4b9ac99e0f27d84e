// Formatting of the sort's figures.
#include "command/StatsReport.h"

#include <cstdio>
#include <ctime>

#include "base/MemorySize.h"

namespace QZSortTool {

namespace {

using Statistics = QZMath_931::QZFileSort::Statistics;

// Converts clock() ticks to seconds. The cast comes before the division to keep the fraction: with
// the POSIX CLOCKS_PER_SEC of 1000000, 1500000 ticks give 1.5, where integer division would give
// 1.
double TickSeconds(long long ticks) {
  return static_cast<double>(ticks) / CLOCKS_PER_SEC;
}

// Rounds to milliseconds, so 1.23456 becomes "1.235 s". snprintf cuts the text at the buffer size,
// so a huge value is shortened rather than written past the end.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", seconds);
  return text;
}

}  // namespace

// Mixes two clocks: `wallSeconds` is elapsed time from the caller, while every other duration
// comes from processor ticks, so with several threads the processor times may exceed the elapsed
// time.
std::string FormatStatsText(const Statistics& stats, double wallSeconds, unsigned mergeFanIn) {
  std::string text;
  text += "qzsort: " + std::to_string(stats.totalRecords) + " records of " +
          std::to_string(stats.recordBytes) + " bytes sorted in " + Seconds(wallSeconds) +
          " with " + std::to_string(stats.threadsUsed) +
          (stats.threadsUsed == 1 ? " thread\n" : " threads\n");
  long long loadTicks = 0, sortTicks = 0, writeTicks = 0;
  std::uint64_t memoryBytes = 0, rowCapacity = 0;
  // The ticks add up over the chunks, but memoryBytes and rowCapacity are assigned, so after the
  // loop they hold the last chunk's values.
  for (const auto& chunk : stats.chunks) {
    loadTicks += chunk.loadTicks;
    sortTicks += chunk.sortTicks;
    writeTicks += chunk.writeTicks;
    memoryBytes = chunk.memoryBytes;
    rowCapacity = chunk.rowCapacity;
  }
  text += "qzsort: run generation: " + Seconds(TickSeconds(stats.runGenerationTicks)) +
          " of processor time; " + std::to_string(stats.chunks.size()) +
          (stats.chunks.size() == 1 ? " chunk" : " chunks");
  // Without chunks the two values are still the initial zeros, so the size clause is left out; the
  // line break after it ends the line in both cases.
  if (!stats.chunks.empty()) {
    text += " of up to " + std::to_string(rowCapacity) + " records in " +
            FormatByteCount(memoryBytes) + " each";
  }
  text += "\n";
  text += "qzsort:   loading " + Seconds(TickSeconds(loadTicks)) + ", sorting " +
          Seconds(TickSeconds(sortTicks)) + ", writing " + Seconds(TickSeconds(writeTicks)) +
          " (processor time summed over the chunks)\n";
  // The lines on runs and merges appear only when at least one merge took place.
  if (stats.merges.empty()) {
    text += "qzsort: no merge: the input was sorted in memory in one chunk\n";
  } else {
    long long mergeTicks = 0;
    std::uint64_t intermediateBytes = 0;
    for (const auto& merge : stats.merges) {
      mergeTicks += merge.mergeTicks;
      intermediateBytes += merge.outputBytes;
    }
    // Each chunk counts as one initial run, hence chunks.size() as the number of runs.
    text += "qzsort: runs: " + FormatByteCount(stats.runBytes) + " written to " +
            std::to_string(stats.chunks.size()) + " initial runs\n";
    text += "qzsort: merge: " + std::to_string(stats.merges.size()) +
            (stats.merges.size() == 1 ? " group" : " groups") + " of up to " +
            std::to_string(mergeFanIn) + " runs (fan-in) in " + Seconds(TickSeconds(mergeTicks)) +
            " of processor time, " + FormatByteCount(intermediateBytes) +
            " written to intermediate runs\n";
  }
  return text;
}

// Built by hand without escaping, which works because the keys are fixed literals and the values
// are numbers. The ticks are not converted to seconds here.
std::string FormatStatsJson(const Statistics& stats, unsigned mergeFanIn) {
  std::string json = "{";
  json += "\"totalRecords\":" + std::to_string(stats.totalRecords);
  json += ",\"runBytes\":" + std::to_string(stats.runBytes);
  json += ",\"recordBytes\":" + std::to_string(stats.recordBytes);
  json += ",\"runGenerationTicks\":" + std::to_string(stats.runGenerationTicks);
  json += ",\"threadsUsed\":" + std::to_string(stats.threadsUsed);
  json += ",\"mergeFanIn\":" + std::to_string(mergeFanIn);
  json += ",\"chunks\":[";
  for (std::size_t i = 0; i < stats.chunks.size(); ++i) {
    const auto& chunk = stats.chunks[i];
    // The comma goes before every element but the first, so an empty list gives "chunks":[] and no
    // list ends in a comma.
    if (i != 0) json += ",";
    json += "{\"memoryBytes\":" + std::to_string(chunk.memoryBytes) +
            ",\"rowCapacity\":" + std::to_string(chunk.rowCapacity) +
            ",\"rows\":" + std::to_string(chunk.rows) +
            ",\"loadTicks\":" + std::to_string(chunk.loadTicks) +
            ",\"sortTicks\":" + std::to_string(chunk.sortTicks) +
            ",\"writeTicks\":" + std::to_string(chunk.writeTicks) + "}";
  }
  json += "],\"merges\":[";
  for (std::size_t i = 0; i < stats.merges.size(); ++i) {
    const auto& merge = stats.merges[i];
    if (i != 0) json += ",";
    json += "{\"outputBytes\":" + std::to_string(merge.outputBytes) +
            ",\"runsMerged\":" + std::to_string(merge.runsMerged) +
            ",\"mergeTicks\":" + std::to_string(merge.mergeTicks) + "}";
  }
  json += "]}\n";
  return json;
}

}  // namespace QZSortTool
