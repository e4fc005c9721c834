/* The process-wide worker pool: one parallel section at a time, workers woken by a generation
 * counter, the caller's thread running part 0. */
#include <pthread.h>
#include <stdatomic.h>

#include "qwen_kernels.h"
#include "qwen_platform.h"

static struct {
  pthread_mutex_t mutex;
  pthread_cond_t work;
  pthread_cond_t done_cond;
  pthread_t workers[QWEN_MAX_THREADS - 1];
  int threads;
  unsigned long generation;
  int stop;
  qwen_task_fn task;
  void* arg;
  int done;
} pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, 1, 0, 0, 0, 0, 0};

static atomic_int live_workers;

static void* pool_worker(void* p) {
  int index = (int)(intptr_t)p;
  unsigned long seen = 0;
  pthread_mutex_lock(&pool.mutex);
  for (;;) {
    while (!pool.stop && pool.generation == seen) pthread_cond_wait(&pool.work, &pool.mutex);
    if (pool.stop) break;
    seen = pool.generation;
    qwen_task_fn task = pool.task;
    void* arg = pool.arg;
    int n = pool.threads;
    pthread_mutex_unlock(&pool.mutex);
    task(index, n, arg);
    pthread_mutex_lock(&pool.mutex);
    if (++pool.done >= n - 1) pthread_cond_signal(&pool.done_cond);
  }
  pthread_mutex_unlock(&pool.mutex);
  atomic_fetch_sub(&live_workers, 1);
  return 0;
}

void qwen_configure_threads(int n) {
  if (pool.threads >= 2) {
    pthread_mutex_lock(&pool.mutex);
    pool.stop = 1;
    pthread_cond_broadcast(&pool.work);
    pthread_mutex_unlock(&pool.mutex);
    for (int i = 0; i < pool.threads - 1; i++) pthread_join(pool.workers[i], 0);
    pool.stop = 0;
    pool.generation = 0;
  }
  if (n < 2) n = 1;
  if (n > QWEN_MAX_THREADS) n = QWEN_MAX_THREADS;
  pool.threads = 1;
  int started = 1;
  for (int i = 1; i < n; i++) {
    if (pthread_create(&pool.workers[i - 1], 0, pool_worker, (void*)(intptr_t)i) != 0) break;
    atomic_fetch_add(&live_workers, 1);
    started++;
  }
  /* Workers read the count only when woken, so it is set once they all exist. */
  pool.threads = started;
  qwen_platform_blas_threads(started);
}

int qwen_cpu_count(void) { return qwen_platform_cpu_count(); }

int qwen_pool_threads(void) { return pool.threads; }

int qwen_pool_live_workers(void) { return atomic_load(&live_workers); }

void parallel_run(qwen_task_fn task, void* arg) {
  int n = pool.threads;
  if (n <= 1) {
    task(0, 1, arg);
    return;
  }
  pthread_mutex_lock(&pool.mutex);
  pool.task = task;
  pool.arg = arg;
  pool.done = 0;
  pool.generation++;
  pthread_cond_broadcast(&pool.work);
  pthread_mutex_unlock(&pool.mutex);
  task(0, n, arg);
  pthread_mutex_lock(&pool.mutex);
  while (pool.done < n - 1) pthread_cond_wait(&pool.done_cond, &pool.mutex);
  pthread_mutex_unlock(&pool.mutex);
}

void qwen_part_range(int total, int part, int parts, int* begin, int* end) {
  if (parts < 1) parts = 1;
  int chunk = (total + parts - 1) / parts;
  long b = (long)part * chunk, e = b + chunk;
  if (b > total) b = total;
  if (e > total) e = total;
  *begin = (int)b;
  *end = (int)e;
}
