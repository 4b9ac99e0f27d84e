// qzsort: sorts files of fixed-width numeric records with the qzfilesort931r library.
#include "base/LargeBufferMapping.h"
#include "command/SortCommand.h"

int main(int argc, char** argv) {
  QZSortTool::KeepLargeBuffersMapped();
  return QZSortTool::RunQzsort(argc, argv);
}
