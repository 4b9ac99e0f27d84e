// Shorthands for the statuses the library builds; the codes are the public constants of
// QZFileSort.h.
#pragma once

#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZFileSort.h"

namespace QZMath_931 {

using QZCommon_931::QZStatus;

//! An error status with `code`.
inline QZStatus ErrorStatus(long code) {
  return QZStatus(code, false);
}

//! The end-of-run warning (320005, warning flag set).
inline QZStatus EndOfRunWarning() {
  return QZStatus(kStatusEndOfRun, true);
}

}  // namespace QZMath_931
