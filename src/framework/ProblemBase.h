// ProblemBase: a problem that consumes one shared input in pieces, through parts.
#pragma once

#include "framework/ProblemPartBase.h"

namespace QZMath_931 {

class ProblemBase {
 public:
  virtual ~ProblemBase() = default;
  //! A new part, owned by the caller, or null when none can be made.
  virtual ProblemPartBase* CreatePart() = 0;
};

}  // namespace QZMath_931
