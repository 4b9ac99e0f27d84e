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
  //! One step of the work that the next LoadInput would otherwise do under the input lock but
  //! that needs no lock, such as touching fresh memory it will fill; clears `more` when nothing
  //! is left to do. The driver calls it, outside every lock, only while another part holds or
  //! waits for the input lock, until `more` is cleared. An error fails the problem as a failed
  //! stage does.
  virtual QZCommon_931::QZStatus PrepareLoad(bool& more) {
    more = false;
    return QZCommon_931::QZStatus();
  }
  virtual QZCommon_931::QZStatus Solve() = 0;
  virtual QZCommon_931::QZStatus StoreResult() = 0;
};

}  // namespace QZMath_931
