// The entry point of the test programs. It returns from main like any
// program: the engine stops and waits for its background work at exit
// (see util_thread.h), so static objects are not destroyed under it.
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer, memory accesses that the prebuilt libraries (Arrow,
// libstdc++, ...) make through intercepted functions (memcpy in their own
// allocators) are not ours to check; their locks and waits still count as
// synchronisation. Settings given in TSAN_OPTIONS come on top of these.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

int main(int argc, char** argv) {
#if defined(__SANITIZE_THREAD__)
  // Arrow's own allocator (uninstrumented) hands memory that one thread
  // freed to another without the tool seeing it, so a buffer that our code
  // fills through Arrow's inline builders would read as a race with its
  // previous owner. The system allocator's calls are intercepted. (Unless
  // the environment already picks a pool.)
  ::setenv("ARROW_DEFAULT_MEMORY_POOL", "system", 0);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
