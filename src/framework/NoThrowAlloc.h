// The allocations that the sort makes without exceptions: the large buffers of run generation
// and merging (a chunk's key rows, its in-memory file object, a part, the readers' buffers).
// Their failure becomes status 3 where they are made. Tests can make them fail on purpose.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace QZMath_931 {

//! True when a test has asked this allocation to fail (see SetNoThrowAllocationFault).
bool NoThrowAllocationFaultInjected();

//! Test hook: the n-th allocation from now (1 = the next) and, when `sticky`, every later one
//! fails; n <= 0 turns the fault off. Returns nothing; thread-safe.
void SetNoThrowAllocationFault(long n, bool sticky = false);

//! Allocations counted so far through these helpers (for tests that sweep the fault point).
long NoThrowAllocationCount();

//! `new (std::nothrow) T(args...)`, or null when memory or an injected fault says no.
template <class T, class... Args>
T* NewNoThrow(Args&&... args) {
  if (NoThrowAllocationFaultInjected()) return nullptr;
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

//! `new (std::nothrow) T[n]` (left uninitialised for trivial T), or null on failure.
template <class T>
T* NewArrayNoThrow(std::size_t n) {
  if (NoThrowAllocationFaultInjected()) return nullptr;
  return new (std::nothrow) T[n];
}

}  // namespace QZMath_931
