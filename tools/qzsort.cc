// qzsort: sorts files of fixed-width numeric records with the qzfilesort931r library.
#include "SortCommand.h"

int main(int argc, char** argv) {
  return QZSortTool::RunQzsort(argc, argv);
}
