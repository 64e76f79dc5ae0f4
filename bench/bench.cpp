// Measures the fast paths against the element-by-element path and against
// this machine's limits, all in one run:
//   - seconds per CG iteration and matrix elements per second, with and
//     without the cache, for N in {2000, 4000, 8000, 16000}, d = 10,
//     m in {1, 2, 8} right-hand sides, each kernel (function-estimation
//     system, order N + 1);
//   - the time to fill the cache;
//   - the evaluation time per 1000 new points;
//   - the limits: the time to stream the packed matrix once (independent
//     accumulators), std::exp calls per second and separately rounded
//     multiplies and adds per second, each on the same threads as the figure
//     it bounds, and measured again next to it; each figure is also shown as
//     a fraction of its limit;
//   - the RBF kernel's exponential computed in lanes against std::exp: values
//     per second, the matrix-free iteration and the cache fill with each.
// An iteration is the difference of two solves (1 and 1 + k iterations), so
// what a solve costs once is not in it. The element path of large systems is
// timed on its first elements only (a prefix of its traversal; the iteration
// time is extrapolated, marked "~").
//
// Every figure is measured on one thread and on all of the library's threads,
// alternately, in one process: per size, the one-core table (with the element
// path) and the all-core table with the further speedup.
//
// And the multi-class row: a classifier of k = 10 one-vs-rest columns at
// N = 8000 (d = 10, RBF), with and without the cache, trained with its
// columns side by side over one shared kernel matrix and column after
// column, in the same run: seconds per training iteration (all columns), the
// speed-up, the run of one iteration (with its cache fills), and with the
// cache the iteration against its arithmetic bound (two products and two
// additions per stored element and right-hand side at the measured
// multiply/add rate).
//
// Usage: lssvm_bench [N ...] [classes]
//   no argument: every size (2000 4000 8000 16000) and the multi-class row;
//   sizes only: those sizes; "classes" alone: only the multi-class row.
//        lssvm_bench --exp [N ...]
//   only the RBF exponential's lanes against std::exp, at the sizes given
//   (default 8000).
#include <immintrin.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cgsolver_lssvma.h"
#include "cgsolver_lssvmc.h"
#include "lssvm.h"
#include "parallel.h"
#include "simd.h"

namespace {

constexpr int kDim = 10;
constexpr int kEvaluationPoints = 1000;
const char* const kKernels[] = {"LIN", "3", "RBF"};
const char* const kKernelNames[] = {"LIN", "POL3", "RBF"};

// While set, now() is the CPU time of the calling thread (for figures
// measured on one thread, which then runs every job itself): on a machine
// loaded by others it counts only the time this work actually ran.
bool gThreadClock = false;

double now() {
  if (gThreadClock) {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

// Sends the programs' console output nowhere while something is timed.
struct Quiet {
  NullBuffer sink;
  std::streambuf* old;
  Quiet() : old(std::cout.rdbuf(&sink)) {}
  ~Quiet() { std::cout.rdbuf(old); }
};

// ---- Limits ------------------------------------------------------------------

// The sum of every lane of eight vector accumulators.
__attribute__((target("avx512f"))) double sumOfAccumulators(const __m512d s[8]) {
  __m512d t = s[0];
  for (int q = 1; q < 8; ++q) t = _mm512_add_pd(t, s[q]);
  double lanes[8];
  _mm512_storeu_pd(lanes, t);
  double total = 0;
  for (double x : lanes) total += x;
  return total;
}

// Sum of a[0 ... n - 1] in eight independent vector accumulators, with the
// data asked for 1 KB ahead.
__attribute__((target("avx512f"))) double sumAvx512(const double* a, long n) {
  __m512d s[8];
  for (auto& x : s) x = _mm512_setzero_pd();
  long i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(a + i) + 1024, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(a + i) + 1024 + 256, _MM_HINT_T0);
    for (int q = 0; q < 8; ++q) s[q] = _mm512_add_pd(s[q], _mm512_loadu_pd(a + i + 8 * q));
  }
  double total = sumOfAccumulators(s);
  for (; i < n; ++i) total += a[i];
  return total;
}

// The same with eight streams (eight consecutive parts read side by side,
// as the solver reads eight rows).
__attribute__((target("avx512f"))) double sumStreamsAvx512(const double* a, long n) {
  const long part = (n / 8) & ~7L;
  __m512d s[8];
  for (auto& x : s) x = _mm512_setzero_pd();
  for (long i = 0; i < part; i += 8) {
    for (int q = 0; q < 8; ++q) {
      _mm_prefetch(reinterpret_cast<const char*>(a + q * part + i) + 1024, _MM_HINT_T0);
      s[q] = _mm512_add_pd(s[q], _mm512_loadu_pd(a + q * part + i));
    }
  }
  double total = sumOfAccumulators(s);
  for (long i = 8 * part; i < n; ++i) total += a[i];
  return total;
}

double sumPortable(const double* a, long n) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  long i = 0;
  for (; i + 8 <= n; i += 8)
    for (int q = 0; q < 8; ++q) s[q] += a[i + q];
  double total = 0;
  for (double x : s) total += x;
  for (; i < n; ++i) total += a[i];
  return total;
}

double streamSum(const double* a, long n, bool streams) {
  if (simdSupportedLevel() != SimdLevel::Avx512) return sumPortable(a, n);
  return streams ? sumStreamsAvx512(a, n) : sumAvx512(a, n);
}

volatile double gSink = 0;

// Seconds to read `count` doubles once, split evenly over the library's
// threads, best of several passes of one stream and of eight streams per
// thread. The doubles are allocated and written once per size.
class StreamProbe {
 public:
  explicit StreamProbe(long count)
      : _count(count), _data(new double[static_cast<std::size_t>(count)]) {
    auto fill = [&](int t, int threads) {
      const long b = count * t / threads, e = count * (t + 1) / threads;
      for (long i = b; i < e; ++i) _data[i] = 1.0 / static_cast<double>(i % 7 + 1);
    };
    runJob(fill, poolThreads());
  }

  double time() const {
    double best = 1e30;
    for (int pass = 0; pass < 6; ++pass) {
      std::vector<double> partial(static_cast<std::size_t>(poolThreads()), 0.0);
      const double t0 = now();
      auto read = [&](int t, int threads) {
        const long b = _count * t / threads, e = _count * (t + 1) / threads;
        partial[static_cast<std::size_t>(t)] = streamSum(_data.get() + b, e - b, pass % 2 == 1);
      };
      runJob(read, poolThreads());
      best = std::min(best, now() - t0);
      for (double p : partial) gSink = gSink + p;
    }
    return best;
  }

 private:
  long _count;
  std::unique_ptr<double[]> _data;
};

// Separately rounded multiplies and adds per second on all of the library's
// threads, counted per lane (one vector instruction on eight lanes counts
// eight): the rate the product's arithmetic can reach at best. Independent
// chains of each, so that neither latency limits them; the factor 1 and the
// term 0 come from memory, so nothing can be folded.
volatile double gOne = 1.0;
volatile double gZero = 0.0;

// x[q] = x[q] * factor and y[q] = y[q] + term for q = 0 ... C - 1,
// `iterations` times; V is a vector of doubles (or a double). 2 C + 2 values
// must fit the registers (32 with AVX-512, 16 otherwise), or the chains that
// spill to memory would measure the stack instead of the arithmetic; C
// chains of each keep both kinds of unit busy whatever their latency (up to
// C / 2 cycles on two units).
template <class V, int C>
inline __attribute__((always_inline)) double mulAddLoop(long iterations) {
  const V f = V{} + gOne, t = V{} + gZero;
  V x[C], y[C];
  for (int q = 0; q < C; ++q) {
    x[q] = V{} + (1.0 + q);
    y[q] = V{} + q;
  }
  for (long i = 0; i < iterations; ++i)
    for (int q = 0; q < C; ++q) {
      x[q] = x[q] * f;
      y[q] = y[q] + t;
    }
  V s = x[0] + y[0];
  for (int q = 1; q < C; ++q) s = s + (x[q] + y[q]);
  double first = 0;
  std::memcpy(&first, &s, sizeof first);
  return first;
}

typedef double Lanes8 __attribute__((vector_size(64)));
typedef double Lanes4 __attribute__((vector_size(32)));

constexpr int kChains512 = 8;
constexpr int kChains = 6;

__attribute__((target("avx512f"))) double mulAddAvx512(long iterations) {
  return mulAddLoop<Lanes8, kChains512>(iterations);
}
__attribute__((target("avx2"))) double mulAddAvx2(long iterations) {
  return mulAddLoop<Lanes4, kChains>(iterations);
}
double mulAddPortable(long iterations) {
  return mulAddLoop<double, kChains>(iterations);
}

double mulAddRate() {
  const long iterations = 1L << 24;
  const int lanes = simdLevel() == SimdLevel::Avx512 ? 8 : simdLevel() == SimdLevel::Avx2 ? 4 : 1;
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const double t0 = now();
    auto work = [&](int, int) {
      const double s = lanes == 8   ? mulAddAvx512(iterations)
                       : lanes == 4 ? mulAddAvx2(iterations)
                                    : mulAddPortable(iterations);
      gSink = gSink + s;
    };
    runJob(work, poolThreads());
    const int chains = lanes == 8 ? kChains512 : kChains;
    best = std::max(best, 2.0 * chains * lanes * static_cast<double>(iterations) * poolThreads() /
                              (now() - t0));
  }
  return best;
}

// std::exp calls per second on all of the library's threads, for arguments
// like those of the RBF kernel.
double expRate() {
  const long perThread = 1L << 22;
  std::vector<double> args(4096);
  for (std::size_t i = 0; i < args.size(); ++i) args[i] = -static_cast<double>(i) * 0.005;
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const double t0 = now();
    auto work = [&](int, int) {
      double s = 0;
      for (long i = 0; i < perThread; ++i) s += std::exp(args[static_cast<std::size_t>(i & 4095)]);
      gSink = gSink + s;
    };
    runJob(work, poolThreads());
    best = std::max(best, static_cast<double>(perThread) * poolThreads() / (now() - t0));
  }
  return best;
}

// Exponentials per second of the RBF kernel rows (expOfScaledRow) on all of
// the library's threads, with the path in force (the lanes or std::exp):
// rows of 4096 arguments in [low, 0], copied afresh before each row.
double rowExpRate(double low) {
  const long rowsPerThread = 1024;
  std::vector<double> args(4096);
  for (std::size_t i = 0; i < args.size(); ++i)
    args[i] = low * static_cast<double>((i * 2654435761u) % 4096) / 4095.0;
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const double t0 = now();
    auto work = [&](int, int) {
      std::vector<double> row(args.size());
      double s = 0;
      for (long r = 0; r < rowsPerThread; ++r) {
        std::memcpy(row.data(), args.data(), args.size() * sizeof(double));
        expOfScaledRow(row.data(), static_cast<int>(row.size()), 1.0);
        s += row[static_cast<std::size_t>(r & 4095)];
      }
      gSink = gSink + s;
    };
    runJob(work, poolThreads());
    best = std::max(best, static_cast<double>(rowsPerThread) * static_cast<double>(args.size()) *
                              poolThreads() / (now() - t0));
  }
  return best;
}

// ---- Systems ------------------------------------------------------------------

struct Stop {};

// The element-by-element path of the same system: the base traversal with one
// getElementOfA per element. Stops (throws) after `limit` elements.
class ElementEstimator : public CGSolverForLSSVMApprox {
 public:
  using CGSolverForLSSVMApprox::CGSolverForLSSVMApprox;
  long limit = LONG_MAX;
  long calls = 0;

 protected:
  bool providesRows() const override { return false; }
  double getElementOfA(long row, long column) override {
    if (++calls > limit) throw Stop{};
    return CGSolverForLSSVMApprox::getElementOfA(row, column);
  }
};

struct Data {
  int n;
  std::vector<double> x;  // n points, feature-major
  std::vector<double> gamma{10.0};
  std::vector<double> rhs;  // 8 vectors [0; y]
  std::string log;
  std::string restart;
  std::shared_ptr<ConsoleOutput> output;  // the log, for one solver at a time
};

Data makeData(int n, const std::string& dir) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(n));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  d.n = n;
  d.x.resize(static_cast<std::size_t>(n) * kDim);
  for (double& v : d.x) v = u(rng);
  d.rhs.resize(static_cast<std::size_t>(8) * (n + 1));
  for (int f = 0; f < 8; ++f) {
    d.rhs[static_cast<std::size_t>(f) * (n + 1)] = 0.0;
    for (int i = 1; i <= n; ++i) d.rhs[static_cast<std::size_t>(f) * (n + 1) + i] = u(rng) - 0.5;
  }
  d.log = dir + "bench_log.tmp";
  d.restart = dir + "bench_restart.tmp";
  d.output = std::make_shared<ConsoleOutput>(d.log);
  return d;
}

template <class S>
std::unique_ptr<S> makeSolver(Data& d, Kernel* kernel, int m, int kMax, bool cache) {
  // eps 0 and a negative cost threshold: no right-hand side stops early.
  return std::make_unique<S>(m, d.n + 1, d.rhs.data(), kernel, d.gamma.data(), false, 0.0, -1.0,
                             kMax, *d.output, cache, nullptr);
}

// Seconds per iteration of the fast path, free of what every solve costs once
// (building the product's work space, saving the restart file): a warm-up
// solve of one iteration, then solves of 1 and of 1 + k iterations (k for
// about 0.3 s) on fresh solvers, back to back; the iteration time is their
// difference over k.
double fastIteration(Data& d, Kernel* kernel, int m, bool cache, double* fillSeconds) {
  const double t0 = now();
  auto solver = makeSolver<CGSolverForLSSVMApprox>(d, kernel, m, 1, cache);
  if (fillSeconds) *fillSeconds = now() - t0;
  Quiet quiet;
  double t1 = now();
  solver->solve(d.restart.c_str(), false);
  const double first = now() - t1;
  solver.reset();
  const int iterations = std::max(4, std::min(40, static_cast<int>(0.3 / first)));
  solver = makeSolver<CGSolverForLSSVMApprox>(d, kernel, m, 1, cache);
  t1 = now();
  solver->solve(d.restart.c_str(), false);
  const double one = now() - t1;
  solver.reset();
  solver = makeSolver<CGSolverForLSSVMApprox>(d, kernel, m, 1 + iterations, cache);
  t1 = now();
  solver->solve(d.restart.c_str(), false);
  const double many = now() - t1;
  // (A hiccup of the machine during the short solve could leave nothing:
  // then the whole long solve counts.)
  return many > one ? (many - one) / iterations : many / (1 + iterations);
}

// Seconds per iteration of the element path: a whole solve of one iteration
// when that takes at most ~1.5 s (estimated from a first slice of elements),
// so with what a solve costs once (about a millisecond; a difference of two
// solves of this slow path would be lost in the machine's drift), else the
// elements per second of a prefix of about 1.5 s, extrapolated.
double elementIteration(Data& d, Kernel* kernel, int m, bool cache, bool* extrapolated) {
  const double elements = 0.5 * (d.n + 1.0) * (d.n + 2.0);
  auto solver = makeSolver<ElementEstimator>(d, kernel, m, 1, cache);
  Quiet quiet;
  const long probe = 2000000;
  solver->limit = probe;
  double t0 = now();
  try {
    solver->solve(d.restart.c_str(), false);
  } catch (const Stop&) {
  }
  double rate = static_cast<double>(std::min<long>(probe, solver->calls)) / (now() - t0);
  solver.reset();
  if (elements / rate <= 1.5) {
    *extrapolated = false;
    solver = makeSolver<ElementEstimator>(d, kernel, m, 1, cache);
    t0 = now();
    solver->solve(d.restart.c_str(), false);
    return now() - t0;
  }
  *extrapolated = true;
  solver = makeSolver<ElementEstimator>(d, kernel, m, 1, cache);
  solver->limit = static_cast<long>(1.5 * rate);
  t0 = now();
  try {
    solver->solve(d.restart.c_str(), false);
  } catch (const Stop&) {
  }
  rate = static_cast<double>(solver->limit) / (now() - t0);
  return elements / rate;
}

// The specified fill, element by element into a freshly mapped triangle (as
// the literal constructor's first allocation is), on a prefix of the rows
// (about 1 s), extrapolated to the whole triangle.
double elementFill(Data& d, Kernel* kernel) {
  auto solver = makeSolver<CGSolverForLSSVMApprox>(d, kernel, 1, 1, false);
  const long order = d.n + 1;
  const long total = order * (order + 1) / 2;
  const std::size_t bytes = static_cast<std::size_t>(total) * sizeof(double);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 0.0;
  double* matrix = static_cast<double*>(memory);
  long done = 0;
  long position = 0;
  const double t0 = now();
  double t = 0;
  for (long row = 0; row < order && (t = now() - t0) < 1.0; ++row) {
    for (long c = row; c < order; ++c) matrix[position++] = solver->calculateElementOfA(row, c);
    done += order - row;
  }
  gSink = gSink + matrix[position - 1];
  munmap(memory, bytes);
  return static_cast<double>(total) / (static_cast<double>(done) / t);
}

void writeDoubles(std::ofstream& out, const std::vector<double>& v) {
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
}

// Evaluation of 1000 new points through the model (estimator, m outputs), and
// the specified loop (one getKernel per pair, each value serving every
// output) on a prefix of the points.
void evaluation(Data& d, const char* kernelType, int m, const std::string& dir, double* fast,
                double* element) {  // element: null to skip the specified loop
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  {
    std::ofstream x(dir + "lssvm_ax.in", std::ios::binary);
    const std::int32_t dim = kDim;
    x.write(reinterpret_cast<const char*>(&dim), 4);
    writeDoubles(x, d.x);
    std::ofstream y(dir + "lssvm_ay.in", std::ios::binary);
    const std::int32_t outputs = m;
    y.write(reinterpret_cast<const char*>(&outputs), 4);
    std::vector<double> targets(static_cast<std::size_t>(m) * d.n);
    for (double& v : targets) v = u(rng);
    writeDoubles(y, targets);
    std::ofstream p(dir + "lssvm_apar.in", std::ios::binary);
    const double sigma = 1.0, eps = 1e-6, delta = 1e-9;
    const std::int32_t flag = 0, iterations = 10;
    p.write(reinterpret_cast<const char*>(&sigma), 8);
    p.write(reinterpret_cast<const char*>(&flag), 4);
    writeDoubles(p, d.gamma);
    p.write(reinterpret_cast<const char*>(&eps), 8);
    p.write(reinterpret_cast<const char*>(&delta), 8);
    p.write(reinterpret_cast<const char*>(&iterations), 4);
    std::ofstream c(dir + "coefficients", std::ios::binary);
    std::vector<double> coefficients(static_cast<std::size_t>(m) * (d.n + 1));
    for (double& v : coefficients) v = u(rng) - 0.5;
    writeDoubles(c, coefficients);
    std::ofstream q(dir + "points", std::ios::binary);
    std::vector<double> points(static_cast<std::size_t>(kEvaluationPoints) * kDim);
    for (double& v : points) v = u(rng);
    writeDoubles(q, points);
  }
  Quiet quiet;
  LSSVM model((dir + "lssvm_ax.in").c_str(), (dir + "lssvm_ay.in").c_str(),
              (dir + "lssvm_apar.in").c_str(), dir.c_str(), kernelType, false);
  double best = 1e30;
  for (int pass = 0; pass < 2; ++pass) {
    const double t0 = now();
    model.approximate((dir + "coefficients").c_str(), (dir + "points").c_str());
    best = std::min(best, now() - t0);
  }
  *fast = best * 1000.0 / kEvaluationPoints;
  if (element == nullptr) return;

  // The specified loop over a prefix of the points.
  std::vector<double> points(static_cast<std::size_t>(kEvaluationPoints) * kDim);
  for (double& v : points) v = u(rng);
  auto kernel =
      createKernel(kernelType, 1.0, kEvaluationPoints, d.n, kDim, points.data(), d.x.data());
  const double* alfa = model.alfa();
  std::vector<double> y(static_cast<std::size_t>(m));
  int done = 0;
  const double t0 = now();
  double t = 0;
  for (int s = 0; s < kEvaluationPoints && (t = now() - t0) < 0.5; ++s, ++done) {
    for (double& v : y) v = 0.0;
    for (int g = 0; g < d.n; ++g) {
      const double psi = kernel->getKernel(s, g);
      for (int r = 0; r < m; ++r)
        y[static_cast<std::size_t>(r)] += alfa[g + static_cast<long>(r) * d.n] * psi;
    }
    gSink = gSink + y[0];
  }
  *element = t / done * 1000.0;
}

std::string seconds(double s) {
  char b[32];
  if (s >= 100)
    std::snprintf(b, sizeof b, "%.0f s", s);
  else if (s >= 1)
    std::snprintf(b, sizeof b, "%.2f s", s);
  else if (s >= 1e-3)
    std::snprintf(b, sizeof b, "%.2f ms", s * 1e3);
  else
    std::snprintf(b, sizeof b, "%.1f us", s * 1e6);
  return b;
}

std::string rate(double r) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2e", r);
  return b;
}

std::string fraction(double f) {
  if (f < 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", f);
  return b;
}

// One core: one thread, the process pinned to one CPU of its affinity mask.
// A virtual machine's processors need not be equally fast (nor stay so), so
// every one-core figure is measured on each of the first two CPUs of the mask
// in every round and the best is kept, with the limit measured next to it on
// the same CPU; the element path then runs on that CPU too. All cores: the
// library's threads on the whole mask.
std::vector<int> gCpus;  // the CPUs of the mask, in order

void readMask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) gCpus.push_back(c);
}

int oneCoreCpus() {
  return std::min<int>(2, static_cast<int>(gCpus.size()));
}

// One thread, on the i-th CPU of the mask.
void oneCore(int i) {
  setThreadLimit(1);
  if (i >= static_cast<int>(gCpus.size())) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(gCpus[static_cast<std::size_t>(i)], &one);
  sched_setaffinity(0, sizeof one, &one);
}

void allCores() {
  setThreadLimit(0);
  if (gCpus.empty()) return;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int c : gCpus) CPU_SET(c, &mask);
  sched_setaffinity(0, sizeof mask, &mask);
}

// A figure measured on one thread and on all of the library's threads, with
// the CPU (index into the mask) of the best one-thread sample.
struct Pair {
  double one = 0;
  double all = 0;
  int oneCpu = 0;
};

// A figure (a time or a rate) and the limit that bounds it, measured back to
// back on the same threads: the limit kept is the one measured next to the
// best figure, so both see the machine at the same moment.
struct Bounded {
  Pair figure;
  Pair limit;
};

// Measures alternately on one thread (on each of the first two CPUs) and on
// all, `rounds` times, and keeps the best of each (the smallest time, or the
// largest rate), with the limit measured just before it when there is one:
// the speed of a virtual machine's processors drifts from minute to minute,
// so the figures are taken side by side. Leaves the library on all threads.
template <class F, class L>
Bounded sideBySideWithLimit(F figure, L limit, bool largerIsBetter, bool hasLimit, bool several,
                            int rounds = 2) {
  Bounded best;
  bool firstOne = true, firstAll = true;
  auto better = [&](double value, double kept) {
    return largerIsBetter ? value > kept : value < kept;
  };
  for (int round = 0; round < rounds; ++round) {
    for (int cpu = 0; cpu < std::max(1, oneCoreCpus()); ++cpu) {
      oneCore(cpu);
      const double limitOne = hasLimit ? limit() : 0.0;
      const double one = figure();
      if (firstOne || better(one, best.figure.one)) {
        best.figure.one = one;
        best.figure.oneCpu = cpu;
        best.limit.one = limitOne;
        firstOne = false;
      }
      if (!several && (firstAll || better(one, best.figure.all))) {
        best.figure.all = one;
        best.limit.all = limitOne;
        firstAll = false;
      }
    }
    if (!several) continue;
    allCores();
    const double limitAll = hasLimit ? limit() : 0.0;
    const double all = figure();
    if (firstAll || better(all, best.figure.all)) {
      best.figure.all = all;
      best.limit.all = limitAll;
      firstAll = false;
    }
  }
  allCores();
  return best;
}

template <class F>
Pair sideBySide(F measureOnce, bool largerIsBetter, bool several) {
  return sideBySideWithLimit(
             measureOnce, [] { return 0.0; }, largerIsBetter, false, several)
      .figure;
}

// A figure with the exponential's lanes and with std::exp, measured back to
// back (lanes, then std::exp) on one thread (each of the first two CPUs; in
// the thread's CPU time) and on all (in elapsed time), in each of two rounds;
// the best of each kept. Leaves the lanes in force and the library on all
// threads.
struct PathPair {
  Pair lanes;
  Pair library;
};

template <class F>
PathPair lanesAndLibrary(F figure, bool largerIsBetter, bool several) {
  PathPair best;
  bool first[2][2] = {{true, true}, {true, true}};  // [path][all]
  auto keep = [&](int path, bool all, double value) {
    Pair& pair = path == 0 ? best.lanes : best.library;
    double& kept = all ? pair.all : pair.one;
    if (first[path][all] || (largerIsBetter ? value > kept : value < kept)) kept = value;
    first[path][all] = false;
  };
  for (int round = 0; round < 2; ++round) {
    for (int cpu = 0; cpu < std::max(1, oneCoreCpus()); ++cpu) {
      oneCore(cpu);
      for (int path = 0; path < 2; ++path) {
        setExpPath(path == 0 ? ExpPath::Lanes : ExpPath::Library);
        gThreadClock = true;
        const double value = figure();
        gThreadClock = false;
        keep(path, false, value);
        if (!several) keep(path, true, value);
      }
    }
    if (!several) continue;
    allCores();
    for (int path = 0; path < 2; ++path) {
      setExpPath(path == 0 ? ExpPath::Lanes : ExpPath::Library);
      keep(path, true, figure());
    }
  }
  setExpPath(ExpPath::Lanes);
  allCores();
  return best;
}

// The RBF kernel's exponential, its lanes against std::exp: values per second
// (arguments like the kernel's at sigma = 1 on this data, and arguments with
// subnormal results), seconds per matrix-free iteration (m = 1) and the cache
// fill. One line each for one core and for all cores, appended to oneTable
// and allTable.
void expComparison(Data& d, Kernel* rbf, bool several, std::string& oneTable,
                   std::string& allTable) {
  const char* levelNames[] = {"portable", "AVX2", "AVX-512"};
  const char* lanesName = expPath() == ExpPath::Lanes ? levelNames[static_cast<int>(simdLevel())]
                                                      : "none: std::exp kept";
  const PathPair kernelLike = lanesAndLibrary([] { return rowExpRate(-20.0); }, true, several);
  const PathPair subnormal = lanesAndLibrary([] { return rowExpRate(-745.0); }, true, several);
  const PathPair iteration =
      lanesAndLibrary([&] { return fastIteration(d, rbf, 1, false, nullptr); }, false, several);
  auto fillOnce = [&] {
    double t0 = now();
    makeSolver<CGSolverForLSSVMApprox>(d, rbf, 1, 1, true).reset();
    const double cached = now() - t0;
    t0 = now();
    makeSolver<CGSolverForLSSVMApprox>(d, rbf, 1, 1, false).reset();
    return std::max(1e-9, cached - (now() - t0));
  };
  const PathPair fill = lanesAndLibrary(fillOnce, false, several);
  // The fill's own computation, without first touching fresh memory: the
  // kernel rows of the triangle (row r, columns r ... N - 1), each into the
  // same scratch row, the rows dealt out to the threads in runs.
  auto rowsOnce = [&] {
    const double t0 = now();
    std::atomic<int> next{0};
    auto work = [&](int, int) {
      std::vector<double> row(static_cast<std::size_t>(d.n));
      for (int r = next.fetch_add(64); r < d.n; r = next.fetch_add(64))
        for (int q = r; q < std::min(d.n, r + 64); ++q) rbf->getKernelRow(q, q, d.n, row.data());
      gSink = gSink + row[0];
    };
    runJob(work, poolThreads());
    return now() - t0;
  };
  const PathPair rows = lanesAndLibrary(rowsOnce, false, several);
  for (bool all : {false, true}) {
    auto pick = [all](const Pair& p) { return all ? p.all : p.one; };
    char line[1024];
    std::snprintf(
        line, sizeof line,
        "  RBF exp, lanes (%s) vs std::exp: values/s, args in [-20, 0] %s vs %s (%.1fx), "
        "in [-745, 0] %s vs %s (%.1fx)\n"
        "    no cache, m = 1: %s vs %s per iteration (%.1fx); cache fill %s vs %s (%.1fx), its\n"
        "    kernel rows alone (no fresh memory to map) %s vs %s (%.1fx)\n",
        lanesName, rate(pick(kernelLike.lanes)).c_str(), rate(pick(kernelLike.library)).c_str(),
        pick(kernelLike.lanes) / pick(kernelLike.library), rate(pick(subnormal.lanes)).c_str(),
        rate(pick(subnormal.library)).c_str(), pick(subnormal.lanes) / pick(subnormal.library),
        seconds(pick(iteration.lanes)).c_str(), seconds(pick(iteration.library)).c_str(),
        pick(iteration.library) / pick(iteration.lanes), seconds(pick(fill.lanes)).c_str(),
        seconds(pick(fill.library)).c_str(), pick(fill.library) / pick(fill.lanes),
        seconds(pick(rows.lanes)).c_str(), seconds(pick(rows.library)).c_str(),
        pick(rows.library) / pick(rows.lanes));
    (all ? allTable : oneTable) += line;
  }
}

void measure(const std::vector<int>& sizes, const std::string& dir) {
  readMask();
  allCores();
  const int threads = poolThreads();
  const bool several = threads > 1;
  const char* levelNames[] = {"portable", "AVX2", "AVX-512"};
  std::printf(
      "One core = 1 thread, on each of the first %d CPU(s) of the affinity mask, the best kept;\n"
      "all cores = %d thread(s) (the CPUs of the mask).\n",
      std::max(1, oneCoreCpus()), threads);
  std::printf("SIMD = %s\n\n", levelNames[static_cast<int>(simdLevel())]);
  for (int n : sizes) {
    Data d = makeData(n, dir);
    const double elements = 0.5 * (n + 1.0) * (n + 2.0);
    const Pair exps = sideBySide([] { return expRate(); }, true, several);
    const Pair arithmetic = sideBySide([] { return mulAddRate(); }, true, several);
    const StreamProbe streamProbe(static_cast<long>(elements));
    const Pair stream = sideBySide([&] { return streamProbe.time(); }, false, several);
    // Every one of the (N + 1)^2 products of each vector is rounded, then
    // added: 2 (N + 1)^2 m operations per iteration.
    auto arithmeticTime = [&](int m, bool all) {
      return 2.0 * (n + 1.0) * (n + 1.0) * m / (all ? arithmetic.all : arithmetic.one);
    };
    std::string oneTable, allTable;
    char line[512];
    auto limitsText = [&](bool all) {
      std::snprintf(line, sizeof line,
                    "N = %d, %s: %.0f elements, packed matrix %.0f MB\n"
                    "  limits: stream %s (%.1f GB/s); exp %s calls/s; multiply/add %s "
                    "operations/s\n"
                    "  arithmetic limit per cached iteration: m = 1 %s, m = 2 %s, m = 8 %s\n",
                    n, all ? "all cores" : "one core", elements, elements * 8 / 1e6,
                    seconds(all ? stream.all : stream.one).c_str(),
                    elements * 8 / (all ? stream.all : stream.one) / 1e9,
                    rate(all ? exps.all : exps.one).c_str(),
                    rate(all ? arithmetic.all : arithmetic.one).c_str(),
                    seconds(arithmeticTime(1, all)).c_str(),
                    seconds(arithmeticTime(2, all)).c_str(),
                    seconds(arithmeticTime(8, all)).c_str());
      return std::string(line);
    };
    oneTable += limitsText(false);
    std::snprintf(line, sizeof line, "  %-5s %-5s %2s | %10s %10s | %11s %10s | %7s | %8s | %8s\n",
                  "kern", "cache", "m", "fast s/it", "fast el/s", "elem s/it", "elem el/s",
                  "speedup", "of limit", "of bound");
    oneTable += line;
    allTable += limitsText(true);
    std::snprintf(line, sizeof line, "  %-5s %-5s %2s | %10s %10s | %9s | %9s | %8s | %8s\n",
                  "kern", "cache", "m", "fast s/it", "fast el/s", "vs elem", "vs 1 core",
                  "of limit", "of bound");
    allTable += line;
    for (int k = 0; k < 3; ++k) {
      auto kernel = createKernel(kKernels[k], 1.0, n, n, kDim, d.x.data(), d.x.data());
      for (bool cache : {false, true}) {
        for (int m : {1, 2, 8}) {
          // Cached: the stream limit next to every figure; RBF without the
          // cache: the exp limit; LIN and POL3 without it have no limit.
          auto fastOnce = [&] { return fastIteration(d, kernel.get(), m, cache, nullptr); };
          Bounded measured;
          if (cache)
            measured = sideBySideWithLimit(
                fastOnce, [&] { return streamProbe.time(); }, false, true, several);
          else if (k == 2)
            measured = sideBySideWithLimit(
                fastOnce, [] { return expRate(); }, false, true, several);
          else
            measured.figure = sideBySide(fastOnce, false, several);
          const Pair fast = measured.figure;
          oneCore(fast.oneCpu);
          bool extrapolated = false;
          const double element = elementIteration(d, kernel.get(), m, cache, &extrapolated);
          allCores();
          for (bool all : {false, true}) {
            const double time = all ? fast.all : fast.one;
            double limit = -1, bound = -1;
            if (cache) {
              const double streamed = all ? measured.limit.all : measured.limit.one;
              limit = streamed / time;
              bound = std::max(streamed, arithmeticTime(m, all)) / time;
            } else if (k == 2) {
              limit = elements / (all ? measured.limit.all : measured.limit.one) / time;
              bound = limit;
            }
            if (all)
              std::snprintf(line, sizeof line,
                            "  %-5s %-5s %2d | %10s %10s | %8.1fx | %8.2fx | %8s | %8s\n",
                            kKernelNames[k], cache ? "yes" : "no", m, seconds(time).c_str(),
                            rate(elements / time).c_str(), element / time, fast.one / time,
                            fraction(limit).c_str(), fraction(bound).c_str());
            else
              std::snprintf(line, sizeof line,
                            "  %-5s %-5s %2d | %10s %10s | %1s%10s %10s | %6.1fx | %8s | %8s\n",
                            kKernelNames[k], cache ? "yes" : "no", m, seconds(time).c_str(),
                            rate(elements / time).c_str(), extrapolated ? "~" : "",
                            seconds(element).c_str(), rate(elements / element).c_str(),
                            element / time, fraction(limit).c_str(), fraction(bound).c_str());
            (all ? allTable : oneTable) += line;
          }
        }
      }
      // The cache fill: the construction of a cached solver less that of one
      // without.
      auto fillOnce = [&] {
        double t0 = now();
        makeSolver<CGSolverForLSSVMApprox>(d, kernel.get(), 1, 1, true).reset();
        const double cached = now() - t0;
        t0 = now();
        makeSolver<CGSolverForLSSVMApprox>(d, kernel.get(), 1, 1, false).reset();
        return std::max(1e-9, cached - (now() - t0));
      };
      auto evaluateOnce = [&] {
        double fast1000 = 0;
        evaluation(d, kKernels[k], 2, dir, &fast1000, nullptr);
        return fast1000;
      };
      // RBF: the exp limit next to its fill and its evaluation.
      Bounded fillMeasured, evalMeasured;
      if (k == 2) {
        fillMeasured = sideBySideWithLimit(
            fillOnce, [] { return expRate(); }, false, true, several);
        evalMeasured = sideBySideWithLimit(
            evaluateOnce, [] { return expRate(); }, false, true, several);
      } else {
        fillMeasured.figure = sideBySide(fillOnce, false, several);
        evalMeasured.figure = sideBySide(evaluateOnce, false, several);
      }
      const Pair fill = fillMeasured.figure;
      const Pair evaluated = evalMeasured.figure;
      oneCore(evaluated.oneCpu);
      double ignored = 0, element1000 = 0;
      evaluation(d, kKernels[k], 2, dir, &ignored, &element1000);
      oneCore(fill.oneCpu);
      const double fillElement = elementFill(d, kernel.get());
      allCores();
      for (bool all : {false, true}) {
        const double fillTime = all ? fill.all : fill.one;
        const double evalTime = all ? evaluated.all : evaluated.one;
        std::string fillText = "  " + std::string(kKernelNames[k]) + "  fill: fast " +
                               seconds(fillTime) + ", elem ~" + seconds(fillElement) + " (" +
                               fraction(fillElement / fillTime) + "x";
        std::string evalText = "evaluation of 1000 points (m = 2): fast " + seconds(evalTime) +
                               ", elem ~" + seconds(element1000) + " (" +
                               fraction(element1000 / evalTime) + "x";
        if (all) {
          fillText += ", " + fraction(fill.one / fillTime) + "x 1 core";
          evalText += ", " + fraction(evaluated.one / evalTime) + "x 1 core";
        }
        if (k == 2) {
          const double eFill = all ? fillMeasured.limit.all : fillMeasured.limit.one;
          const double eEval = all ? evalMeasured.limit.all : evalMeasured.limit.one;
          fillText += ", of limit " + fraction(elements / eFill / fillTime);
          evalText += ", of limit " + fraction(1000.0 * n / eEval / evalTime);
        }
        (all ? allTable : oneTable) += fillText + ") | " + evalText + ")\n";
      }
    }
    {
      auto rbf = createKernel("RBF", 1.0, n, n, kDim, d.x.data(), d.x.data());
      expComparison(d, rbf.get(), several, oneTable, allTable);
    }
    std::printf("%s\n", oneTable.c_str());
    if (several) std::printf("%s\n", allTable.c_str());
    std::fflush(stdout);
    std::remove(d.log.c_str());
    std::remove(d.restart.c_str());
  }
}

// Only the exponential's comparison, for each size.
void measureExp(const std::vector<int>& sizes, const std::string& dir) {
  readMask();
  allCores();
  const bool several = poolThreads() > 1;
  std::printf(
      "RBF kernel's exponential, lanes vs std::exp, side by side: one core (best of the\n"
      "first %d CPU(s), in CPU time of the thread), then all cores (%d thread(s), elapsed\n"
      "time).\n\n",
      std::max(1, oneCoreCpus()), poolThreads());
  for (int n : sizes) {
    Data d = makeData(n, dir);
    auto rbf = createKernel("RBF", 1.0, n, n, kDim, d.x.data(), d.x.data());
    std::string oneTable = "N = " + std::to_string(n) + ", one core:\n";
    std::string allTable = "N = " + std::to_string(n) + ", all cores:\n";
    expComparison(d, rbf.get(), several, oneTable, allTable);
    std::printf("%s\n", oneTable.c_str());
    if (several) std::printf("%s\n", allTable.c_str());
    std::fflush(stdout);
    std::remove(d.log.c_str());
    std::remove(d.restart.c_str());
  }
}

// ---- Many classes ----------------------------------------------------------

constexpr int kClasses = 10;
constexpr int kClassPoints = 8000;

struct ClassData {
  std::vector<double> samples;  // N points in [0, 1]^10, feature-major
  std::vector<double> labels;   // column r: +1 for class r (point i of class i mod k), else -1
};

ClassData makeClassData() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  ClassData d;
  d.samples.resize(static_cast<std::size_t>(kClassPoints) * kDim);
  for (double& v : d.samples) v = u(rng);
  d.labels.resize(static_cast<std::size_t>(kClasses) * kClassPoints);
  for (int r = 0; r < kClasses; ++r)
    for (int i = 0; i < kClassPoints; ++i)
      d.labels[static_cast<std::size_t>(r) * kClassPoints + i] = i % kClasses == r ? 1.0 : -1.0;
  return d;
}

// The three classifier training files; no column stops early (eps 0, a
// negative cost threshold).
void writeClassifierFiles(const ClassData& d, const std::string& dir, int maxIter) {
  std::ofstream x(dir + "lssvm_cx.in", std::ios::binary);
  const std::int32_t dim = kDim;
  x.write(reinterpret_cast<const char*>(&dim), 4);
  writeDoubles(x, d.samples);
  std::ofstream y(dir + "lssvm_cy.in", std::ios::binary);
  const std::int32_t outputs = kClasses;
  y.write(reinterpret_cast<const char*>(&outputs), 4);
  writeDoubles(y, d.labels);
  std::ofstream p(dir + "lssvm_cpar.in", std::ios::binary);
  const double sigma = 1.0, gamma = 10.0, eps = 0.0, delta = -1.0;
  const std::int32_t flag = 0, iterations = maxIter;
  p.write(reinterpret_cast<const char*>(&sigma), 8);
  p.write(reinterpret_cast<const char*>(&flag), 4);
  p.write(reinterpret_cast<const char*>(&gamma), 8);
  p.write(reinterpret_cast<const char*>(&eps), 8);
  p.write(reinterpret_cast<const char*>(&delta), 8);
  p.write(reinterpret_cast<const char*>(&iterations), 4);
}

// Seconds of a whole classifier training (LSSVM::ctrain) of maxIter iterations.
double classifierTraining(const ClassData& d, const std::string& dir, bool cache, bool sideBySide,
                          int maxIter) {
  writeClassifierFiles(d, dir, maxIter);
  setClassifierColumnsSideBySide(sideBySide);
  Quiet quiet;
  LSSVM model((dir + "lssvm_cx.in").c_str(), (dir + "lssvm_cy.in").c_str(),
              (dir + "lssvm_cpar.in").c_str(), dir.c_str(), "RBF", cache);
  const double t0 = now();
  model.ctrain(false, false);
  const double seconds = now() - t0;
  setClassifierColumnsSideBySide(true);
  return seconds;
}

// Side by side: seconds per training iteration (all columns) from trainings
// of 1 and of 1 + extra iterations (each with its one cache fill), best of
// `rounds`.
double sharedIteration(const ClassData& d, const std::string& dir, bool cache, int extra,
                       int rounds) {
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const double one = classifierTraining(d, dir, cache, true, 1);
    const double many = classifierTraining(d, dir, cache, true, 1 + extra);
    best = std::min(best, many > one ? (many - one) / extra : many / (1 + extra));
  }
  return best;
}

// Column after column: the training runs one column's solver after the
// other, all alike in cost, so a training iteration is k iterations of one
// column's solver, each timed as the difference of solves of 1 and of
// 1 + extra iterations on fresh solvers (their cache filled before the clock
// starts).
double columnsIteration(const ClassData& d, const std::string& dir, bool cache, int extra) {
  auto kernel = createKernel("RBF", 1.0, kClassPoints, kClassPoints, kDim, d.samples.data(),
                             d.samples.data());
  std::vector<double> rhs(2 * static_cast<std::size_t>(kClassPoints), 1.0);
  std::copy(d.labels.begin(), d.labels.begin() + kClassPoints, rhs.begin());
  const double gamma = 10.0;
  const std::string log = dir + "bench_log.tmp";
  const std::string restart = dir + "bench_restart.tmp";
  ConsoleOutput output(log);
  auto solve = [&](int kMax) {
    CGSolverForLSSVMClassifier solver(kClassPoints, rhs.data(), kernel.get(), &gamma, false, 0.0,
                                      -1.0, kMax, output, cache, nullptr);
    Quiet quiet;
    const double t0 = now();
    solver.solve(restart.c_str(), false);
    return now() - t0;
  };
  const double one = solve(1);
  const double many = solve(1 + extra);
  std::remove(log.c_str());
  std::remove(restart.c_str());
  return kClasses * (many > one ? (many - one) / extra : many / (1 + extra));
}

void measureClasses(const std::string& dir) {
  if (gCpus.empty()) readMask();
  allCores();
  const ClassData d = makeClassData();
  const double stored = 0.5 * kClassPoints * (kClassPoints + 1.0);
  const int rhs = 2 * kClasses;
  std::printf(
      "Classifier, k = %d one-vs-rest columns (2 right-hand sides each), N = %d, d = %d, RBF,\n"
      "%d thread(s): seconds per training iteration (every column), the columns side by side\n"
      "over one shared kernel matrix (trainings of 1 and 1 + 6 iterations) against column\n"
      "after column (k times an iteration of one column's solver); 'run of 1' = a whole\n"
      "training of one iteration, with its cache fills (1 side by side, %d column after\n"
      "column); 'of bound' = the arithmetic of the shared iteration (2 products and 2 additions\n"
      "per stored element and right-hand side, %.0f x %d x 4 operations) at the\n"
      "multiply/add rate measured right before and after it (the better), over the\n"
      "measured time.\n",
      kClasses, kClassPoints, kDim, poolThreads(), kClasses, stored, rhs);
  std::printf("  %-5s | %12s %12s | %8s | %12s %13s | %8s\n", "cache", "shared s/it",
              "columns s/it", "speedup", "shared run 1", "columns run 1", "of bound");
  for (bool cache : {false, true}) {
    const double columns = columnsIteration(d, dir, cache, 2);
    // Each round: the multiply/add rate just before and just after the
    // shared iteration; the best iteration is kept with its own rate.
    double shared = 1e30, rate = 0;
    for (int round = 0; round < 2; ++round) {
      const double before = mulAddRate();
      const double iteration = sharedIteration(d, dir, cache, 6, 1);
      const double after = mulAddRate();
      if (iteration < shared) {
        shared = iteration;
        rate = std::max(before, after);
      }
    }
    const double bound = stored * rhs * 4.0 / rate;
    const double sharedRun = classifierTraining(d, dir, cache, true, 1);
    const double columnsRun = classifierTraining(d, dir, cache, false, 1);
    std::printf("  %-5s | %12s %12s | %7.1fx | %12s %13s | %8s\n", cache ? "yes" : "no",
                seconds(shared).c_str(), seconds(columns).c_str(), columns / shared,
                seconds(sharedRun).c_str(), seconds(columnsRun).c_str(),
                cache ? fraction(bound / shared).c_str() : "-");
    std::fflush(stdout);
  }
  std::printf("\n");
  for (const char* name :
       {"lssvm_cx.in", "lssvm_cy.in", "lssvm_cpar.in", "lssvm_tc.out", "log_c.tmp"})
    std::remove((dir + name).c_str());
  for (int t = 0; t < kClasses; ++t) std::remove((dir + "cl_tmp" + std::to_string(t)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Every large block freshly mapped, as in a program that allocates its
  // cache once (otherwise the allocator would hand a freed cache's pages to
  // the next one and the fills would skip the cost of mapping them).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::vector<int> sizes;
  const bool expOnly = argc > 1 && std::strcmp(argv[1], "--exp") == 0;
  bool classes = false;
  for (int i = expOnly ? 2 : 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "classes") == 0)
      classes = true;
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (expOnly && sizes.empty()) sizes = {8000};
  if (sizes.empty() && !classes) {
    sizes = {2000, 4000, 8000, 16000};
    classes = true;
  }
  char dirTemplate[] = "/tmp/lssvm-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = std::string(dirTemplate) + "/";
  const double tStart = now();
  if (expOnly) {
    measureExp(sizes, dir);
    rmdir(dir.c_str());
    std::printf("total bench time %.0f s\n", now() - tStart);
    return 0;
  }

  std::printf(
      "LS-SVM CG benchmark, d = %d. System: function estimation of order N + 1 with m\n"
      "right-hand sides; (N+1)(N+2)/2 matrix elements per iteration.\n"
      "'fast' = seconds per iteration of the library, from solves of 1 and of 1 + k\n"
      "  iterations, so without what a solve costs once (such as saving the restart file).\n"
      "'elem' = the element-by-element path (one getElementOfA per element), always on one\n"
      "  thread: a whole solve of one iteration (with what a solve costs once, about 1 ms\n"
      "  at N = 2000); '~' = timed on a prefix of its traversal (~1.5 s) and extrapolated.\n"
      "Limits, on the same threads as the figure they bound: 'stream' = reading the packed\n"
      "  matrix once with independent accumulators; 'exp' = std::exp calls per second\n"
      "  (the RBF figures themselves use the exponential's lanes where they run);\n"
      "  'multiply/add' = separately rounded vector multiplies and adds per second, per\n"
      "  lane. Each size's header shows them as measured once; the limit behind 'of limit'\n"
      "  is measured again next to every figure, in each of its rounds.\n"
      "'of limit' = limit time / measured time (cache: stream; RBF without cache, RBF fill,\n"
      "  RBF evaluation: one exp per element). 'of bound' = the same against the larger of\n"
      "  the stream time and the time of the iteration's own arithmetic (2 (N + 1)^2 m\n"
      "  multiplies and adds at the multiply/add limit).\n"
      "Every figure is measured on one thread and on all threads alternately, best of two\n"
      "each, so that both tables of a size see the machine alike.\n"
      "'RBF exp' = the RBF kernel's exponential in lanes against std::exp, each figure with\n"
      "  both back to back (one core: in the thread's CPU time); the RBF rows above use the\n"
      "  lanes.\n\n",
      kDim);
  std::fflush(stdout);
  if (!sizes.empty()) measure(sizes, dir);
  if (classes) measureClasses(dir);
  for (const char* name :
       {"lssvm_ax.in", "lssvm_ay.in", "lssvm_apar.in", "coefficients", "points", "lssvm_app.out"})
    std::remove((dir + name).c_str());
  rmdir(dir.c_str());
  std::printf("total bench time %.0f s\n", now() - tStart);
  return 0;
}
