// The key type of the sort, shared by every subsystem.
#pragma once

#include "qzfilesort931r/QZFileSort.h"

namespace QZMath_931 {

using SortKey = QZFileSort::SortKey;

}  // namespace QZMath_931
