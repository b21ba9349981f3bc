/* Preloaded into a gateway's process by the tests and benchmarks that
   measure what trimming the heaps costs: the same gateway with every
   malloc_trim a no-op, as the baseline beside it. */
#include <stddef.h>

int malloc_trim(size_t pad) {
  (void)pad;
  return 0;
}
