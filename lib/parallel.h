// The cores this process may run on, and a persistent pool of threads that
// runs one job on all of them at once.
//
// Work is divided so that every number is still computed by exactly one
// thread in a fixed order: the results never depend on the number of threads.
#ifndef LSSVM_PARALLEL_H
#define LSSVM_PARALLEL_H

// The number of CPUs in the process's affinity mask (at least 1).
int usableCores();

// The number of threads a job runs on: usableCores() as seen when the pool
// was first used (a process restricted to one CPU runs everything on the
// calling thread and starts no threads).
int poolThreads();

// Caps the threads of every job started from now on at `threads` (0: no
// cap), so that a measurement can compare one thread with all of them side
// by side in one process; poolThreads() then returns at most this number.
void setThreadLimit(int threads);
// Runs body(context, thread, threads) for thread = 0 ... threads - 1 at the
// same time, the calling thread taking number 0, and returns when every call
// has returned. threads is min(wanted, poolThreads()), at least 1. A job
// started from inside a running job runs on the calling thread alone.
void runJob(void (*body)(void* context, int thread, int threads), void* context, int wanted);

// The same for any callable f(int thread, int threads).
template <class F>
void runJob(F& f, int wanted) {
  runJob(
      [](void* context, int thread, int threads) { (*static_cast<F*>(context))(thread, threads); },
      &f, wanted);
}

// Areas of doubles that different threads write must not share a cache line,
// nor a page: the processor's prefetchers run ahead within a page and would
// pull a neighbour's lines away. separatedStride(count) is the distance, in
// doubles, from one area of count doubles to the next: whole pages plus one
// idle page. alignToPage(p) is the first page boundary at or after p
// (allocate kPageDoubles more than the areas need).
// separatedLineStride(count) is the same in whole cache lines plus one idle
// line, for small areas that neighbouring threads seldom write at once.
constexpr long kPageDoubles = 512;
long separatedStride(long count);
long separatedLineStride(long count);
double* alignToPage(double* p);

// Spins until a condition that another thread will make true holds; yields
// the processor when the wait grows long.
class SpinWait {
 public:
  void pause();

 private:
  unsigned _spins = 0;
};

#endif
