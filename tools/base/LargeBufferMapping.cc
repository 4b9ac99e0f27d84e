// The allocator setting for the sort's large buffers.
#include "base/LargeBufferMapping.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace QZSortTool {

void KeepLargeBuffersMapped() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 512 * 1024);
#endif
}

}  // namespace QZSortTool
