// qzsort: sorts files of fixed-width numeric records with the qzfilesort931r library.
#include <cstdlib>  // defines __GLIBC__ on glibc

#include "command/SortCommand.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The sort's workers free and allocate chunk buffers of a few MiB over and over, each on its
  // own thread. glibc would serve them from per-thread arenas once its adaptive threshold has
  // grown, where they fragment and stay resident: with 15 workers the peak went tens of MiB
  // over the budget. A fixed threshold keeps every buffer of 512 KiB or more in its own
  // mapping, returned to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
#endif
  return QZSortTool::RunQzsort(argc, argv);
}
