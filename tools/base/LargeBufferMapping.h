// How the tool and the Python module tune glibc's allocator for the sort's large buffers.
#pragma once

namespace QZSortTool {

//! The sort's workers free and allocate chunk buffers of a few MiB over and over, each on its
//! own thread. glibc would serve them from per-thread arenas once its adaptive mmap threshold
//! has grown, where they fragment and stay resident: with 15 workers the peak went tens of MiB
//! over the budget. This fixes the threshold at 512 KiB, so that every buffer of that size or
//! more lives in a mapping of its own, returned to the system when freed. It applies to the
//! whole process, and leaves a threshold set through MALLOC_MMAP_THRESHOLD_ alone. Does
//! nothing outside glibc.
void KeepLargeBuffersMapped();

}  // namespace QZSortTool
