// The solve driver, on the calling thread or on a thread pool.
#include "framework/SolveProblem.h"

#include <memory>
#include <vector>

#include "framework/ProblemTask.h"
#include "framework/Status.h"
#include "framework/TaskControl.h"

namespace QZMath_931 {
namespace {

// Drives a problem's parts through load, solve and store until the input ends or a stage fails.
// One thread runs a single part without locks and returns the stage's own status. Otherwise each
// pool task owns a part, and the tasks share a TaskControl holding the two locks and the stop
// flags.
QZStatus SolveOnCallingThread(ProblemBase& problem) {
  std::unique_ptr<ProblemPartBase> part(problem.CreatePart());
  if (!part) return ErrorStatus(kStatusNoResource);
  QZStatus status;
  bool moreInput = true;
  while (moreInput) {
    status = part->LoadInput(moreInput);
    // Runs even when LoadInput has just cleared moreInput, since that last piece may hold data.
    if (!status.IsError()) status = part->Solve();
    if (!status.IsError()) status = part->StoreResult();
    if (status.IsError()) break;
  }
  return status;
}

QZStatus SolveOnPool(ProblemBase& problem, QZThread_931::IQZThreadFactory& threadFactory,
                     int threadNumber) {
  // Declared before the tasks so that it outlives them: each task's destructor takes the input
  // lock kept here.
  TaskControl control;
  control.inputLock.reset(threadFactory.CreateLock());
  control.outputLock.reset(threadFactory.CreateLock());
  std::unique_ptr<QZThread_931::IQZThreadPool> pool(threadFactory.CreateThreadPool(threadNumber));

  // A negative count must become 0 here, as a direct cast would give a huge list size.
  const std::size_t n = threadNumber > 0 ? static_cast<std::size_t>(threadNumber) : 0;
  std::vector<std::unique_ptr<ProblemTask>> tasks(n);
  // Destroys the tasks in list order (each destroys its part under the input lock) before the
  // pool goes, on every path out of this function.
  struct TaskListReleaser {
    std::vector<std::unique_ptr<ProblemTask>>& tasks;
    std::unique_ptr<QZThread_931::IQZThreadPool>& pool;
    ~TaskListReleaser() {
      // Entries are null after an early stop in the creation loop or once the normal path has
      // reset them; resetting those does nothing.
      for (auto& task : tasks) task.reset();
      pool.reset();
    }
  } releaser{tasks, pool};

  bool allParts = true;
  for (std::size_t i = 0; i < n; ++i) {
    tasks[i] =
        std::make_unique<ProblemTask>(problem.CreatePart(), &control, static_cast<std::int32_t>(i));
    if (!tasks[i]->HasPart()) {
      allParts = false;
      break;
    }
  }
  // All parts are created before any task runs, so a shortage ends the call with no input read.
  if (!allParts) return ErrorStatus(kStatusNoResource);

  std::vector<QZThread_931::IQZThreadTask*> list;
  list.reserve(n);
  for (auto& task : tasks) list.push_back(task.get());
  pool->RunTasks(list);
  for (auto& task : tasks) task.reset();
  pool.reset();
  // The failed flag carries no code, so the stage's own status is not passed on.
  return control.failed.load() ? ErrorStatus(kStatusWorkerFailed) : QZStatus();
}

}  // namespace

QZStatus SolveProblem(ProblemBase& problem, QZThread_931::IQZThreadFactory& threadFactory,
                      int threadNumber) {
  if (threadNumber == 1) return SolveOnCallingThread(problem);
  return SolveOnPool(problem, threadFactory, threadNumber);
}

}  // namespace QZMath_931
