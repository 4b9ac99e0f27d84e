// The default thread rule of the tool.
#include "command/ThreadChoice.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace QZSortTool {

bool FitsOneChunk(std::uint64_t records, unsigned recordWidth, std::uint64_t memoryBytes) {
  // The first chunk holds memoryBytes / (8 x width + 8) rows, but caps its compact payload at
  // a third of the raw payload size; payloads of arbitrary doubles barely compress, so count on
  // a third of the rows.
  std::uint64_t bytesPerRow = 8 * std::uint64_t{recordWidth} + 8;
  std::uint64_t firstChunkRows = memoryBytes / bytesPerRow / 3;
  return records <= firstChunkRows;
}

int ChooseThreadCount(std::optional<std::uint64_t> inputRecords, unsigned recordWidth,
                      std::uint64_t memoryBytes, unsigned cores) {
  if (!inputRecords.has_value() || FitsOneChunk(*inputRecords, recordWidth, memoryBytes)) {
    return 1;
  }
  return static_cast<int>(std::min<unsigned>(std::max(cores, 1u), kMaxDefaultThreads));
}

unsigned AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace QZSortTool
