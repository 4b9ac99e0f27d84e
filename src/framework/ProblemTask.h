// ProblemTask: the thread task that drives one part through its cycles on a pool thread.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/ProblemPartBase.h"
#include "framework/TaskControl.h"
#include "qzfilesort931r/QZThread.h"

namespace QZMath_931 {

class ProblemTask : public QZThread_931::IQZThreadTask {
 public:
  //! Takes ownership of `part` (may be null while the task list is being built).
  ProblemTask(ProblemPartBase* part, TaskControl* control, std::int32_t taskIndex)
      : part(part), control(control), taskIndex(taskIndex) {}
  //! Destroys the part under the input lock: a part's destructor may write shared state
  //! guarded by that lock.
  ~ProblemTask() override;

  //! Cycles LoadInput / Solve / StoreResult until the input is exhausted or any task failed.
  //! A stage that throws counts as a failed stage. Always returns true.
  bool Run() override;

  bool HasPart() const { return part != nullptr; }
  //! Position in the driver's task list, from 0.
  std::int32_t TaskIndex() const { return taskIndex; }

 private:
  std::unique_ptr<ProblemPartBase> part;  //!< the part this task drives
  TaskControl* control;                   //!< shared by all tasks of the call; not owned
  std::int32_t taskIndex;                 //!< position in the task list, from 0
};

}  // namespace QZMath_931
