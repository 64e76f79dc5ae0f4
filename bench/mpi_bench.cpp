// Measures the MPI product against one process, side by side in one run:
// for N in {8000, 16000}, d = 10, m in {1, 2}, with and without the cache
// (function-estimation system, RBF kernel):
//   - seconds per CG iteration of one process on one core ("1 rank");
//   - the same with two such processes at once, one per core: this machine's
//     own two-process factor for the same arithmetic (2 x one time / pair time);
//   - seconds per iteration on 2 ranks of one thread each, its speedup over
//     1 rank, and that speedup as a fraction of the two-process factor;
//   - the peak resident memory of each rank, and as a fraction of 1 rank's;
//   - the bytes each rank sends per iteration.
// An iteration is the difference of two solves (2 iterations, and enough
// more to last about half a second; the fastest of three of each), so what
// a solve costs once (the cache fill among it) is not in it. The three
// measurements (1 rank, pair, 2 ranks) run in turn, three rounds, and each
// keeps its best round: the machine is shared, and a busy moment should not
// decide a ratio.
//
// Usage: lssvm_mpi_bench [N ...]            (runs mpirun itself)
//        lssvm_mpi_bench run N m cache FILE (one measurement, under mpirun)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cgsolver_lssvma.h"
#include "lssvm.h"
#include "mpi/cluster.h"

namespace {

constexpr int kDim = 10;
constexpr int kFirst = 2;  // iterations of the first solve
// The second solve runs enough more iterations to last about half a second
// (at this machine's speed), at least three and at most a hundred: a
// moment's hiccup of the machine then moves the figure per iteration by
// little.
constexpr double kSecondsApart = 0.5;
constexpr double kStoredSeconds = 0.4e-9;    // per stored element and vector
constexpr double kComputedSeconds = 2.5e-9;  // per kernel value
int secondIterations(int n, int m, bool cached) {
  const double elements = 0.5 * n * n;
  const double estimate = cached ? kStoredSeconds * elements * m : kComputedSeconds * elements;
  const double extra = std::ceil(kSecondsApart / estimate);
  return kFirst + static_cast<int>(std::max(3.0, std::min(100.0, extra)));
}
constexpr int kSolves = 3;  // solves of each length, the fastest kept
constexpr int kRounds = 3;  // runs of each measurement

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

struct Measurement {
  int n = 0;
  int m = 0;
  bool cached = false;
  int second = 0;  // iterations of the second solve
  std::string dir;
  double secondsPerIteration = 0.0;
  double cpuPerIteration = 0.0;
};

// Rank 0's part: two solves of the same system, timed.
int measure(void* context) {
  Measurement& w = *static_cast<Measurement*>(context);
  const int n = w.n;
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(static_cast<std::size_t>(n) * kDim);
  for (auto& value : x) value = uniform(random);
  const int order = n + 1;
  std::vector<double> rhs(static_cast<std::size_t>(order) * w.m);
  for (int f = 0; f < w.m; ++f) {
    rhs[static_cast<std::size_t>(f) * order] = 0.0;
    for (int i = 0; i < n; ++i) rhs[static_cast<std::size_t>(f) * order + 1 + i] = uniform(random);
  }
  const double gamma = 10.0;
  const double sigma = 3.0;
  auto kernel = createKernel("RBF", sigma, n, n, kDim, x.data(), x.data());
  cluster::setModel("RBF", sigma, n, kDim, x.data());
  NullBuffer sink;
  std::streambuf* old = std::cout.rdbuf(&sink);
  const std::string log = w.dir + "/log";
  const std::string restart = w.dir + "/restart";
  // The fastest of three solves of each length, each started when every rank
  // is ready (the ranks' cache fills done).
  double seconds[2] = {1e300, 1e300};
  double cpu[2] = {1e300, 1e300};
  const int iterations[2] = {kFirst, w.second};
  ConsoleOutput output(log);
  for (int round = 0; round < kSolves * 2; ++round) {
    const int k = round % 2;
    CGSolverForLSSVMApprox solver(w.m, order, rhs.data(), kernel.get(), &gamma, false, 1e-300, -1.0,
                                  iterations[k], output, w.cached, nullptr);
    cluster::synchronize();
    const double start = now();
    const double startCpu = threadCpu();
    solver.solve(restart.c_str(), false);
    seconds[k] = std::min(seconds[k], now() - start);
    cpu[k] = std::min(cpu[k], threadCpu() - startCpu);
  }
  std::cout.rdbuf(old);
  w.secondsPerIteration = (seconds[1] - seconds[0]) / (w.second - kFirst);
  w.cpuPerIteration = (cpu[1] - cpu[0]) / (w.second - kFirst);
  return 0;
}

int runOne(int argc, char** argv) {
  Measurement w;
  w.n = std::atoi(argv[2]);
  w.m = std::atoi(argv[3]);
  w.cached = argv[4][0] == 'M';
  w.second = secondIterations(w.n, w.m, w.cached);
  const int products = kSolves * (kFirst + w.second);
  const std::string file = argv[5];
  w.dir = file + ".dir";
  std::system(("mkdir -p " + w.dir).c_str());
  const int status = cluster::run(&argc, &argv, measure, &w);
  // Every rank: its figures, in a file of its own.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::ofstream out(file + "." + std::to_string(cluster::rank()));
  out << w.secondsPerIteration << " " << usage.ru_maxrss << " "
      << static_cast<double>(cluster::bytesSent()) / products << " "
      << cluster::secondsWaiting() / products << " "
      << (cluster::ranks() > 1 ? cluster::secondsWorking() / products : w.cpuPerIteration) << "\n";
  return status;
}

struct Figures {
  double seconds = 0.0;
  double peakMb[2] = {0.0, 0.0};
  double bytes[2] = {0.0, 0.0};
  double waiting[2] = {0.0, 0.0};
  double working[2] = {0.0, 0.0};
};

// Keeps the figures of the faster run.
void keepBest(Figures& best, const Figures& run, int round) {
  if (round == 0 || run.seconds < best.seconds) best = run;
}

Figures readFigures(const std::string& file, int ranks) {
  Figures f;
  for (int r = 0; r < ranks; ++r) {
    std::ifstream in(file + "." + std::to_string(r));
    double seconds = 0.0;
    double kb = 0.0;
    double bytes = 0.0;
    in >> seconds >> kb >> bytes >> f.waiting[r] >> f.working[r];
    if (r == 0) f.seconds = seconds;
    f.peakMb[r] = kb / 1024.0;
    f.bytes[r] = bytes;
  }
  return f;
}

std::string self;
std::string mpirun = LSSVM_MPIRUN;

std::string command(const std::string& options, int ranks, int n, int m, bool cached,
                    const std::string& file) {
  std::ostringstream c;
  c << mpirun << " -q " << options << " -np " << ranks << " " << self << " run " << n << " " << m
    << " " << (cached ? "M" : "-") << " " << file;
  return c.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "run") return runOne(argc, argv);
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  self = argv[0];
  if (const char* launcher = std::getenv("MPIRUN")) mpirun = launcher;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {8000, 16000};
  char tmp[] = "/tmp/lssvm-mpi-bench-XXXXXX";
  if (mkdtemp(tmp) == nullptr) return 1;
  const std::string base = tmp;
  std::printf(
      "MPI product, function-estimation system, RBF kernel, d = %d, seconds per CG iteration.\n"
      "1 rank: one process on one core. pair: two such processes at once, one per core;\n"
      "factor = 2 x (1 rank) / pair, the machine's own two-process factor. 2 ranks: one\n"
      "thread each; speedup = (1 rank) / (2 ranks); of factor = speedup / factor.\n"
      "cpu: processor seconds per iteration (1 rank: the solve's; each rank: its products'\n"
      "less its waits), and cpu speedup = cpu 1 rank / the larger rank's. mem: peak\n"
      "resident MB; r0, r1: each rank's as a fraction of 1 rank's. sent: bytes per rank\n"
      "per iteration. wait: seconds per iteration each rank waited for sums.\n\n",
      kDim);
  std::printf(
      "%6s %1s %3s | %7s %7s %6s | %7s %7s %6s | %7s %7s %7s %6s | %6s %5s %5s | %8s %8s | %6s "
      "%6s\n",
      "N", "m", "M", "1 rank", "pair", "factor", "2 ranks", "speedup", "of f.", "cpu 1r", "cpu r0",
      "cpu r1", "cpu sp", "mem 1r", "r0", "r1", "sent r0", "sent r1", "wait0", "wait1");
  for (int n : sizes)
    for (int cached = 0; cached < 2; ++cached)
      for (int m = 1; m <= 2; ++m) {
        const std::string alone = base + "/alone";
        const std::string pairA = base + "/pairA";
        const std::string pairB = base + "/pairB";
        const std::string ranks = base + "/ranks";
        // The three measurements in turn, several rounds: each figure is the
        // best of its rounds, so that a moment when the machine is busy
        // with something else does not decide a ratio.
        Figures one;
        Figures a;
        Figures b;
        Figures two;
        for (int round = 0; round < kRounds; ++round) {
          std::system(command("--cpu-set 0 --bind-to core", 1, n, m, cached, alone).c_str());
          const std::string pair =
              command("--cpu-set 0 --bind-to core", 1, n, m, cached, pairA) + " & " +
              command("--cpu-set 1 --bind-to core", 1, n, m, cached, pairB) + " & wait";
          std::system(pair.c_str());
          std::system(command("--bind-to core --map-by core", 2, n, m, cached, ranks).c_str());
          keepBest(one, readFigures(alone, 1), round);
          const Figures pairFirst = readFigures(pairA, 1);
          const Figures pairSecond = readFigures(pairB, 1);
          if (round == 0 || pairFirst.seconds + pairSecond.seconds < a.seconds + b.seconds) {
            a = pairFirst;
            b = pairSecond;
          }
          keepBest(two, readFigures(ranks, 2), round);
        }
        const double pairSeconds = (a.seconds + b.seconds) / 2;
        const double factor = 2 * one.seconds / pairSeconds;
        const double speedup = one.seconds / two.seconds;
        const double cpuSpeedup = one.working[0] / std::max(two.working[0], two.working[1]);
        std::printf(
            "%6d %1d %3s | %7.4f %7.4f %6.2f | %7.4f %7.2f %6.2f | %7.4f %7.4f %7.4f %6.2f | "
            "%6.0f %5.2f %5.2f | %8.0f %8.0f | %6.4f %6.4f\n",
            n, m, cached ? "yes" : "no", one.seconds, pairSeconds, factor, two.seconds, speedup,
            speedup / factor, one.working[0], two.working[0], two.working[1], cpuSpeedup,
            one.peakMb[0], two.peakMb[0] / one.peakMb[0], two.peakMb[1] / one.peakMb[0],
            two.bytes[0], two.bytes[1], two.waiting[0], two.waiting[1]);
        std::fflush(stdout);
      }
  std::system(("rm -rf " + base).c_str());
  return 0;
}
