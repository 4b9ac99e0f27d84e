// Shorthands for the statuses the library builds; the codes are the public constants of
// QZFileSort.h.
//
// QZStatus belongs to the host library and its members live out of line there, so every test
// of a QZStatus is a call into another library. The per-row loops (the value codec, run
// reading and writing, the merge) keep a PlainStatus instead, a value of the same two fields
// whose tests are inline, and turn it into a QZStatus where they return to their callers.
#pragma once

#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZFileSort.h"

namespace QZMath_931 {

using QZCommon_931::QZStatus;

//! Success, an error code or a warning code, as QZStatus has them; converts to QZStatus.
struct PlainStatus {
  long code = 0;         //!< 0 for success
  bool warning = false;  //!< the code is a warning, not an error

  constexpr bool IsOK() const { return code == 0 && !warning; }
  constexpr bool IsError() const { return code != 0 && !warning; }
  constexpr bool IsWarning() const { return warning; }
  constexpr long GetCode() const { return code; }

  //! The same status as a QZStatus, for the callers outside the hot loops.
  operator QZStatus() const { return QZStatus(code, warning); }
  //! `status` as a plain value.
  static PlainStatus From(const QZStatus& status) {
    return PlainStatus{status.GetCode(), status.IsWarning()};
  }
};

//! An error status with `code`.
inline constexpr PlainStatus ErrorStatus(long code) {
  return PlainStatus{code, false};
}

//! The end-of-run warning (320005, warning flag set).
inline constexpr PlainStatus EndOfRunWarning() {
  return PlainStatus{kStatusEndOfRun, true};
}

}  // namespace QZMath_931
