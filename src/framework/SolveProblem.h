// SolveProblem: the driver that runs a problem's parts to the end of its input.
#pragma once

#include "framework/ProblemBase.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZThread.h"

namespace QZMath_931 {

//! With `threadNumber` 1, one part cycles on the calling thread: the first error of a stage
//! ends the loop and is returned unchanged; an exception from a stage leaves the driver after
//! the part is destroyed. With n > 1, one part per pool thread: every LoadInput runs under one
//! lock and every StoreResult under another, any failure (or exception) of any stage makes
//! every task stop at the end of its cycle, and the result is 303. With n < 1 no task runs and
//! the result is success. No part for some task: status 3 before any stage runs.
QZCommon_931::QZStatus SolveProblem(ProblemBase& problem,
                                    QZThread_931::IQZThreadFactory& threadFactory,
                                    int threadNumber);

}  // namespace QZMath_931
