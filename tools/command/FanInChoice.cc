// The default merge fan-in rule of the tool.
#include "command/FanInChoice.h"

#include <algorithm>
#include <limits>

namespace QZSortTool {

unsigned ChooseMergeFanIn(std::uint64_t memoryBytes) {
  const std::uint64_t runs = memoryBytes / kBytesPerMergedRun;
  const std::uint64_t most = std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(std::clamp<std::uint64_t>(runs, 2, most));
}

}  // namespace QZSortTool
