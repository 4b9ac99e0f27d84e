// ProblemPartBase: one worker's share of a problem, run in cycles of three stages.
#pragma once

#include "qzfilesort931r/QZCommon.h"

namespace QZMath_931 {

//! A part works in cycles: LoadInput takes the next piece of the shared input (under the input
//! lock when several parts run), Solve works on that piece alone (no lock), StoreResult hands
//! its result back (under the output lock). All cycles of one part run on one thread at a time.
class ProblemPartBase {
 public:
  virtual ~ProblemPartBase() = default;
  //! Loads the part's next piece; sets `moreInput` to false when the shared input has nothing
  //! after this piece (the piece just loaded may still hold data).
  virtual QZCommon_931::QZStatus LoadInput(bool& moreInput) = 0;
  virtual QZCommon_931::QZStatus Solve() = 0;
  virtual QZCommon_931::QZStatus StoreResult() = 0;
};

}  // namespace QZMath_931
