/*
 * Runs jobs on a pool of pinned threads that is created on first use and kept for later jobs.
 * runJob() settles the thread count and either calls the body directly or hands it to Pool::run(),
 * which publishes the job by raising a generation counter, works as thread 0 and waits until every
 * worker has counted itself off. Both sides of that handshake poll briefly before they sleep. The
 * stride and alignment helpers at the end space out data in memory.
 */
#include "parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

int usableCores() {
  // The affinity mask is asked, not the machine: a process confined to 4 of 64 CPUs gets 4. When
  // the mask cannot be read, one thread is the fallback.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long an idle worker keeps polling for the next job before it sleeps:
// the solver starts one job per iteration, a short serial step apart.
constexpr auto kIdleSpin = std::chrono::microseconds(300);

// Set while this thread runs a job's body, and for good in workers. runJob() reads it to run
// nested jobs serially; a nested Pool::run() would wait for _jobMutex, which the outer job holds.
thread_local bool tInsideJob = false;

// The CPUs of the affinity mask, in order.
std::vector<int> maskCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void pinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Thread i of a job runs on the i-th CPU of the affinity mask: left to
// itself, the system may put a woken worker on its waker's CPU, and two
// threads that wait for each other would then share one CPU.
class Pool {
 public:
  explicit Pool(int threads) : _cpus(maskCpus()) {
    // An unreadable mask leaves _cpus empty, and the pool then has no workers, so worker() can
    // index _cpus by its id.
    if (static_cast<int>(_cpus.size()) < threads) threads = static_cast<int>(_cpus.size());
    _workers.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
    for (int id = 1; id < threads; ++id) {
      try {
        _workers.emplace_back([this, id] { worker(id); });
      } catch (const std::system_error&) {
        break;  // run on the threads that could be started
      }
    }
    _threads = static_cast<int>(_workers.size()) + 1;
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _start.notify_all();
    for (std::thread& t : _workers) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int threads() const { return _threads; }

  void run(void (*body)(void*, int, int), void* context, int threads) {
    // Jobs started by different threads take turns, as the pool has room for one job's fields.
    std::lock_guard<std::mutex> job(_jobMutex);
    _body = body;
    _context = context;
    _active = threads;
    // Counts all workers, including those the job does not use: with 8 threads and a job for 3,
    // workers 3 to 7 skip the body but still count off. Only then can the next job overwrite
    // _body, _context and _active without a worker still reading them.
    _pending.store(_threads - 1, std::memory_order_relaxed);
    {
      // Raised under the mutex so that the change cannot fall between a worker's check of the
      // generation and its sleep, where the notification would be lost. The release order makes
      // the job's fields visible to whoever sees the new generation.
      std::lock_guard<std::mutex> lock(_mutex);
      _generation.fetch_add(1, std::memory_order_release);
    }
    _start.notify_all();
    // The calling thread takes the first CPU for the job, then gets its own
    // affinity back.
    cpu_set_t saved;
    const bool pinned =
        pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) == 0 && !_cpus.empty();
    if (pinned) pinTo(_cpus[0]);
    tInsideJob = true;
    body(context, 0, threads);
    tInsideJob = false;
    const auto spinUntil = std::chrono::steady_clock::now() + kIdleSpin;
    for (unsigned i = 1; _pending.load(std::memory_order_acquire) != 0; ++i) {
      cpuRelax();
      // The clock is read once in 256 polls, which keeps the polling loop cheap.
      if ((i & 255) == 0 && std::chrono::steady_clock::now() > spinUntil) {
        std::unique_lock<std::mutex> lock(_mutex);
        _finish.wait(lock, [this] { return _pending.load(std::memory_order_acquire) == 0; });
        break;
      }
    }
    if (pinned) pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  }

 private:
  void worker(int id) {
    tInsideJob = true;
    pinTo(_cpus[static_cast<std::size_t>(id)]);
    // Equal to the initial _generation, so a worker that gets going only after the first job was
    // published still takes part in it.
    unsigned seen = 0;
    for (;;) {
      unsigned generation = _generation.load(std::memory_order_acquire);
      const auto spinUntil = std::chrono::steady_clock::now() + kIdleSpin;
      for (unsigned i = 1; generation == seen; ++i) {
        cpuRelax();
        generation = _generation.load(std::memory_order_acquire);
        if (generation == seen && (i & 255) == 0 && std::chrono::steady_clock::now() > spinUntil) {
          std::unique_lock<std::mutex> lock(_mutex);
          _start.wait(lock, [this, seen] {
            return _stop || _generation.load(std::memory_order_acquire) != seen;
          });
          // _stop is looked at only here: at shutdown the generation stays the same, so a polling
          // worker reaches this wait within about kIdleSpin and leaves.
          if (_stop) return;
          generation = _generation.load(std::memory_order_acquire);
        }
      }
      seen = generation;
      if (id < _active) _body(_context, id, _active);
      // The last worker to finish takes the mutex before notifying, so that run() cannot miss the
      // signal between its check of _pending and its sleep.
      if (_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(_mutex);
        _finish.notify_one();
      }
    }
  }

  int _threads = 1;
  std::vector<int> _cpus;
  std::vector<std::thread> _workers;
  std::mutex _jobMutex;
  std::mutex _mutex;
  std::condition_variable _start;
  std::condition_variable _finish;
  std::atomic<unsigned> _generation{0};
  std::atomic<int> _pending{0};
  bool _stop = false;
  void (*_body)(void*, int, int) = nullptr;
  void* _context = nullptr;
  int _active = 1;
};

Pool& pool() {
  static Pool instance(usableCores());
  return instance;
}

// 0 means no limit.
std::atomic<int> gThreadLimit{0};

}  // namespace

int poolThreads() {
  const int threads = pool().threads();
  const int limit = gThreadLimit.load(std::memory_order_relaxed);
  // In a pool of 8, a limit of 3 gives 3, and a limit of 12 or 0 gives 8.
  return limit > 0 && limit < threads ? limit : threads;
}

void setThreadLimit(int threads) {
  gThreadLimit.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

void runJob(void (*body)(void* context, int thread, int threads), void* context, int wanted) {
  int threads = wanted < 1 ? 1 : wanted;
  if (tInsideJob) threads = 1;
  // A request for one thread bypasses the pool and does not start it. Bodies must go by the thread
  // count they are passed, which may be lower than wanted.
  if (threads > 1) {
    if (threads > poolThreads()) threads = poolThreads();
    if (threads > 1) {
      pool().run(body, context, threads);
      return;
    }
  }
  body(context, 0, 1);
}

long separatedStride(long count) {
  return (count + kPageDoubles - 1) / kPageDoubles * kPageDoubles + kPageDoubles;
}

// Whole lines of eight doubles plus a spare one: 10 gives 24, and so does 16.
long separatedLineStride(long count) {
  return (count + 7) / 8 * 8 + 8;
}

// Moves p forward by up to kPageDoubles - 1 elements, so the allocation needs that much spare
// room; an aligned p is returned unchanged.
double* alignToPage(double* p) {
  constexpr std::uintptr_t kPage = kPageDoubles * sizeof(double);
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  return p + ((kPage - address % kPage) % kPage) / sizeof(double);
}

void SpinWait::pause() {
  cpuRelax();
  // Every 1024th call gives up the CPU, in case the awaited thread needs it to run.
  if ((++_spins & 1023) == 0) std::this_thread::yield();
}
