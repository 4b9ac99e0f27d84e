// Default sanitizer options of the reliability tests. Some tests ask for more memory than the
// address space holds, through the no-throw allocations, and expect the null answer that the
// sort reports as status 3; the sanitizers would otherwise end the process on such a request.
// Options given in ASAN_OPTIONS or TSAN_OPTIONS are added to these and win over them.

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
