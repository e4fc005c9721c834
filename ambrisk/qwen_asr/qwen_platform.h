/* The platform facilities the engine was written against, on Linux: the single-precision matrix
 * product from OpenBLAS (the pthread flavour), the vector exponential as a loop the compiler
 * vectorises, and the processor count from the scheduler's affinity mask. */
#ifndef QWEN_PLATFORM_H
#define QWEN_PLATFORM_H

#include <cblas.h>
#include <math.h>
#include <sched.h>

#ifdef __cplusplus
extern "C" {
#endif

/* y[i] = e^x[i]; y may be x. */
static inline void qwen_vexpf(float* y, const float* x, int n) {
  for (int i = 0; i < n; i++) y[i] = expf(x[i]);
}

/* The processors this process may run on, at least 1. */
static inline int qwen_platform_cpu_count(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

/* OpenBLAS's own worker count for the products the engine hands it. */
static inline void qwen_platform_blas_threads(int n) { openblas_set_num_threads(n); }

#ifdef __cplusplus
}
#endif

#endif
