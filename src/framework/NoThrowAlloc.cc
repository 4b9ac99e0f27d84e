// Fault injection for the allocations made without exceptions.
#include "framework/NoThrowAlloc.h"

#include <atomic>

namespace QZMath_931 {
namespace {

std::atomic<long> allocationCount{0};  //!< allocations asked for so far
std::atomic<long> failAt{0};           //!< the count at which to fail; 0 is off
std::atomic<bool> failSticky{false};   //!< keep failing from failAt on

}  // namespace

bool NoThrowAllocationFaultInjected() {
  const long n = allocationCount.fetch_add(1, std::memory_order_relaxed) + 1;
  const long at = failAt.load(std::memory_order_relaxed);
  if (at <= 0) return false;
  return n == at || (n > at && failSticky.load(std::memory_order_relaxed));
}

void SetNoThrowAllocationFault(long n, bool sticky) {
  failSticky.store(sticky, std::memory_order_relaxed);
  if (n <= 0) {
    failAt.store(0, std::memory_order_relaxed);
    return;
  }
  failAt.store(allocationCount.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

long NoThrowAllocationCount() {
  return allocationCount.load(std::memory_order_relaxed);
}

}  // namespace QZMath_931
