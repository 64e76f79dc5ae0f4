#include "cluster.h"

#include <mpi.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "binfile.h"
#include "evaluation.h"
#include "kernel.h"
#include "lssvm.h"
#include "packed.h"
#include "parallel.h"
#include "rankproduct.h"
#include "simd.h"
#include "systemrows.h"

namespace cluster {
namespace {

// Columns per block of the pipeline: computed rows are built eight at a
// time in a scratch that stays in the first cache levels; stored rows are
// read in longer pieces.
constexpr long kComputedBlock = 256;
constexpr long kStoredBlock = 4096;

enum Command : std::int64_t { kQuit, kSystem, kMultiply, kRelease, kEvaluate, kSynchronize };

// What rank 0 broadcasts before every command.
struct Header {
  std::int64_t command = kQuit;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  std::int64_t d = 0;
  std::int64_t e = 0;
  std::int64_t f = 0;
  std::int64_t g = 0;
  double x = 0.0;
};

// The failures a rank reports to rank 0 (0: none).
const char* const kWhat[] = {nullptr,
                             "the training samples",
                             "the solver's vectors",
                             "the cached system matrix",
                             "the points",
                             "the coefficients",
                             "the results",
                             "the kernel values",
                             "the regularisation constants"};
enum What : int {
  kNone,
  kSamples,
  kVectors,
  kCache,
  kPoints,
  kCoefficients,
  kResults,
  kKernelValues,
  kGammas
};

int g_rank = 0;
int g_ranks = 1;
std::int64_t g_bytesSent = 0;
double g_waiting = 0.0;

double g_working = 0.0;

double seconds() {
  return MPI_Wtime();
}
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Adds the processor time of this thread from construction to destruction
// to a counter.
class CpuTimer {
 public:
  explicit CpuTimer(double& counter) : _counter(counter), _start(cpuSeconds()) {}
  ~CpuTimer() { _counter += cpuSeconds() - _start; }
  CpuTimer(const CpuTimer&) = delete;
  CpuTimer& operator=(const CpuTimer&) = delete;

 private:
  double& _counter;
  double _start;
};
double g_cpuWaiting = 0.0;

void broadcast(void* data, std::int64_t bytes) {
  // In pieces that an int can count.
  constexpr std::int64_t kPiece = std::int64_t{1} << 30;
  char* p = static_cast<char*>(data);
  for (std::int64_t done = 0; done < bytes; done += kPiece) {
    const std::int64_t piece = std::min(kPiece, bytes - done);
    MPI_Bcast(p + done, static_cast<int>(piece), MPI_BYTE, 0, MPI_COMM_WORLD);
  }
}

// Point-to-point transfers of any length, in pieces that an int can count.
constexpr std::int64_t kDoublePiece = std::int64_t{1} << 27;

void sendDoubles(const double* data, std::int64_t count, int to) {
  for (std::int64_t done = 0; done < count; done += kDoublePiece)
    MPI_Send(data + done, static_cast<int>(std::min(kDoublePiece, count - done)), MPI_DOUBLE, to, 0,
             MPI_COMM_WORLD);
}

void receiveDoubles(double* data, std::int64_t count, int from) {
  for (std::int64_t done = 0; done < count; done += kDoublePiece)
    MPI_Recv(data + done, static_cast<int>(std::min(kDoublePiece, count - done)), MPI_DOUBLE, from,
             0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void broadcastHeader(Header& header) {
  MPI_Bcast(&header, sizeof header, MPI_BYTE, 0, MPI_COMM_WORLD);
}

// Every rank reports what it could not allocate; rank 0 learns the first
// failure (its own first, then the lowest rank's) and tells everybody whether
// to go on. Returns the failure (the same on every rank).
int agree(int what) {
  std::vector<int> all(static_cast<std::size_t>(g_ranks), 0);
  MPI_Gather(&what, 1, MPI_INT, all.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int first = kNone;
  if (g_rank == 0)
    for (int r = 0; r < g_ranks && first == kNone; ++r) first = all[static_cast<std::size_t>(r)];
  MPI_Bcast(&first, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return first;
}

[[noreturn]] void failMemory(int what) {
  binfile::fail(std::string("ERROR not enough memory for ") + kWhat[what] + " !\n");
}

// ---- The model: training samples and kernel --------------------------------

struct Model {
  std::string kernelType;
  double sigma = 0.0;
  int points = 0;
  int dimX = 0;
  const double* samples = nullptr;
  std::unique_ptr<double[]> ownSamples;  // on the other ranks
  bool onAllRanks = false;               // rank 0: the others have it
};
Model g_model;

// Part of a command's header: the model, when the other ranks do not have it yet.
void describeModel(Header& header) {
  header.d = g_model.onAllRanks ? -1 : static_cast<std::int64_t>(g_model.kernelType.size());
  header.e = g_model.points;
  header.f = g_model.dimX;
  header.x = g_model.sigma;
}

// The other ranks: room for the model a header announces.
int allocateModel(const Header& header) {
  if (header.d < 0) return kNone;
  g_model.points = static_cast<int>(header.e);
  g_model.dimX = static_cast<int>(header.f);
  g_model.sigma = header.x;
  g_model.ownSamples =
      binfile::tryAllocate<double>(static_cast<std::int64_t>(g_model.points) * g_model.dimX);
  if (!g_model.ownSamples) return kSamples;
  g_model.samples = g_model.ownSamples.get();
  return kNone;
}

void sendModel(const Header& header) {
  if (header.d < 0) return;
  std::vector<char> type(static_cast<std::size_t>(header.d) + 1, '\0');
  if (g_rank == 0) std::memcpy(type.data(), g_model.kernelType.c_str(), type.size());
  broadcast(type.data(), header.d + 1);
  if (g_rank != 0) g_model.kernelType = type.data();
  broadcast(const_cast<double*>(g_model.samples),
            static_cast<std::int64_t>(g_model.points) * g_model.dimX * 8);
  g_model.onAllRanks = true;
}

// ---- A system shared out by rows --------------------------------------------

// The rows of the order-n matrix shared out among the ranks, consecutive and
// starting on multiples of eight. Rank r can start only when rank r - 1 has
// done the triangle of its own rows (its first block of sums for rank r
// comes after that), so each rank's rows are chosen so that this delay plus
// its share of the triangle's area is the same for all.
std::vector<long> shareRows(long n, int ranks) {
  const long panels = (n + 7) / 8;
  auto area = [n](long rowBegin, long rowEnd) {  // elements of rows rowBegin ... rowEnd - 1
    const double length = static_cast<double>(rowEnd - rowBegin);
    return length * static_cast<double>(n - rowBegin) - length * (length - 1) / 2;
  };
  auto bounds = [&](double limit, std::vector<long>* out) {
    double start = 0.0;
    long panel = 0;
    for (int r = 0; r < ranks; ++r) {
      const long first = panel;
      while (panel < panels) {
        const long end = std::min(n, (panel + 1) * 8);
        if (start + area(first * 8, end) > limit && panel > first) break;
        if (start + area(first * 8, end) > limit && r > 0) break;
        ++panel;
      }
      if (out != nullptr) out->push_back(first * 8);
      const double rows = static_cast<double>(std::min(n, panel * 8) - first * 8);
      start += rows * (rows + 1) / 2;
    }
    return panel >= panels;
  };
  const double total = area(0, n);
  double low = total / ranks;
  double high = total;
  for (int i = 0; i < 60; ++i) {
    const double middle = (low + high) / 2;
    if (bounds(middle, nullptr))
      high = middle;
    else
      low = middle;
  }
  std::vector<long> result;
  bounds(high, &result);
  result.push_back(n);
  for (auto& bound : result) bound = std::min(bound, n);
  return result;
}

struct System {
  const void* owner = nullptr;
  SystemKind kind = SystemKind::Classifier;
  long n = 0;
  int m = 0;
  bool stored = false;
  Kernel* kernel = nullptr;
  std::unique_ptr<Kernel> ownKernel;
  const double* labels = nullptr;
  const double* gammas = nullptr;
  std::unique_ptr<double[]> ownLabels;
  std::unique_ptr<double[]> ownGammas;
  std::vector<long> bounds;  // ranks + 1
  std::vector<long> cuts;    // every block boundary, all ranks
  long a = 0;
  long b = 0;
  int previous = -1;  // the ranks with rows before and after this one's
  int next = -1;
  std::unique_ptr<double[]> cache;  // this rank's rows of the packed triangle
  std::int64_t cacheTotal = 0;
  std::int64_t cacheBase = 0;
  std::unique_ptr<RankProduct> product;
  std::unique_ptr<double[]> vectorsP;  // the other ranks' copy of P
  std::unique_ptr<bool[]> active;
  std::unique_ptr<double[]> incoming;
  std::unique_ptr<double[]> outgoing;
  std::vector<MPI_Request> receives;
  std::vector<MPI_Request> sends;
  std::vector<long> myCuts;
  long firstBlock = 0;  // index of this rank's first block among all cuts

  // A(row, c), c = colBegin ... colEnd - 1, as the system classes compute it.
  void computeRow(long row, long colBegin, long colEnd, double* out) const {
    if (kind == SystemKind::Classifier)
      systemrows::classifierRow(kernel, labels, gammas, row, colBegin, colEnd, out);
    else
      systemrows::borderedRow(kernel, gammas, row, colBegin, colEnd, out);
  }

  void computeBlock(long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
                    long stride) const {
    if (kind == SystemKind::Classifier)
      systemrows::classifierBlock(kernel, labels, gammas, rowBegin, rowEnd, colBegin, colEnd, out,
                                  stride);
    else
      systemrows::borderedBlock(kernel, gammas, rowBegin, rowEnd, colBegin, colEnd, out, stride);
  }

  double* cachedRow(long row) const {
    return cache.get() + (packed::position(cacheTotal, n, row, row) - cacheBase);
  }

  // This rank's rows of the packed triangle, on every thread of the rank.
  void fillCache() {
    std::atomic<long> nextRow{a};
    auto work = [&](int, int) {
      for (long row = nextRow.fetch_add(1); row < b; row = nextRow.fetch_add(1))
        computeRow(row, row, n, cachedRow(row));
    };
    runJob(work, b - a >= 256 ? poolThreads() : 1);
  }
};
std::unique_ptr<System> g_system;

// Lays out the system from the header on this rank and allocates its memory;
// returns the failure.
int allocateSystem(System& s, const Header& header) {
  s.kind = header.a == 0 ? SystemKind::Classifier : SystemKind::Approximator;
  s.n = header.b;
  s.m = static_cast<int>(header.c);
  s.stored = header.g != 0;
  s.bounds = shareRows(s.n, g_ranks);
  s.a = s.bounds[static_cast<std::size_t>(g_rank)];
  s.b = s.bounds[static_cast<std::size_t>(g_rank) + 1];
  for (int r = g_rank - 1; r >= 0 && s.previous < 0 && s.a < s.b; --r)
    if (s.bounds[static_cast<std::size_t>(r)] < s.bounds[static_cast<std::size_t>(r) + 1])
      s.previous = r;
  for (int r = g_rank + 1; r < g_ranks && s.next < 0 && s.a < s.b; ++r)
    if (s.bounds[static_cast<std::size_t>(r)] < s.bounds[static_cast<std::size_t>(r) + 1])
      s.next = r;
  const long block = s.stored ? kStoredBlock : kComputedBlock;
  std::vector<long> cuts;
  for (long c = 0; c < s.n; c += block) cuts.push_back(c);
  for (long bound : s.bounds) cuts.push_back(bound);
  // Finer blocks where a rank waits for them: the first ones a rank passes
  // on (the next rank starts when they arrive) and the last ones (each rank
  // ends with the last block its predecessor passes on).
  const long fine = block / 8;
  for (long bound : s.bounds)
    for (long c = bound; c < bound + block && c < s.n; c += fine) cuts.push_back(c);
  for (long c = s.n / 8 * 8; c > s.n - block && c > 0; c -= fine) cuts.push_back(c);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  s.cuts = cuts;
  for (std::size_t k = 0; k < cuts.size(); ++k)
    if (cuts[k] >= s.a) {
      if (s.myCuts.empty()) s.firstBlock = static_cast<long>(k);
      s.myCuts.push_back(cuts[k]);
    }
  const long points = s.kind == SystemKind::Classifier ? s.n : s.n - 1;
  if (g_rank != 0) {
    if (s.kind == SystemKind::Classifier) {
      s.ownLabels = binfile::tryAllocate<double>(points);
      if (!s.ownLabels) return kVectors;
      s.labels = s.ownLabels.get();
    }
    s.ownGammas = binfile::tryAllocate<double>(points);
    if (!s.ownGammas) return kGammas;
    s.gammas = s.ownGammas.get();
    s.vectorsP = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * s.n);
    if (!s.vectorsP) return kVectors;
  }
  s.active = binfile::tryAllocate<bool>(s.m);
  if (!s.active) return kVectors;
  if (s.a < s.b) {
    s.product = RankProduct::create(s.n, s.m, s.a, s.b, s.myCuts, block);
    s.incoming = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * (s.n - s.a));
    s.outgoing = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * (s.n - s.b));
    if (!s.product || !s.incoming || !s.outgoing) return kVectors;
  }
  if (s.stored && s.a < s.b) {
    s.cacheTotal = packed::total(s.n);
    s.cacheBase = packed::position(s.cacheTotal, s.n, s.a, s.a);
    const std::int64_t end =
        s.b < s.n ? packed::position(s.cacheTotal, s.n, s.b, s.b) : s.cacheTotal;
    s.cache = binfile::tryAllocate<double>(end - s.cacheBase);
    if (!s.cache) return kCache;
    packed::adviseLargePages(s.cache.get(), end - s.cacheBase);
  }
  return kNone;
}

// The data of the system after everybody has its memory, then this rank's
// rows of the cache.
void sendSystem(System& s) {
  const long points = s.kind == SystemKind::Classifier ? s.n : s.n - 1;
  if (s.kind == SystemKind::Classifier) broadcast(const_cast<double*>(s.labels), points * 8);
  broadcast(const_cast<double*>(s.gammas), points * 8);
  if (g_rank != 0) {
    s.ownKernel = createKernel(g_model.kernelType.c_str(), g_model.sigma, g_model.points,
                               g_model.points, g_model.dimX, g_model.samples, g_model.samples);
    s.kernel = s.ownKernel.get();
  }
  if (s.stored && s.a < s.b) s.fillCache();
}

// ---- The product ----------------------------------------------------------

const double* storedRow(void* context, long row, long colBegin, long) {
  const System& s = *static_cast<System*>(context);
  return s.cachedRow(row) + (colBegin - row);
}

void computedBlock(void* context, long rowBegin, long rowEnd, long colBegin, long colEnd,
                   double* out, long stride) {
  static_cast<System*>(context)->computeBlock(rowBegin, rowEnd, colBegin, colEnd, out, stride);
}

long blockIndex(const System& s, long colBegin) {
  return static_cast<long>(std::lower_bound(s.cuts.begin(), s.cuts.end(), colBegin) -
                           s.cuts.begin());
}

void receiveBlock(void* link, long colBegin, long colEnd, int count, double* sums) {
  System& s = *static_cast<System*>(link);
  const long k = blockIndex(s, colBegin) - s.firstBlock;
  const double start = seconds();
  CpuTimer timer(g_cpuWaiting);
  MPI_Wait(&s.receives[static_cast<std::size_t>(k)], MPI_STATUS_IGNORE);
  g_waiting += seconds() - start;
  const double* from = s.incoming.get() + count * (colBegin - s.a);
  std::memcpy(sums, from, static_cast<std::size_t>(count * (colEnd - colBegin)) * sizeof(double));
}

void sendBlock(void* link, long colBegin, long colEnd, int count, const double* sums) {
  System& s = *static_cast<System*>(link);
  double* to = s.outgoing.get() + count * (colBegin - s.b);
  const long values = count * (colEnd - colBegin);
  std::memcpy(to, sums, static_cast<std::size_t>(values) * sizeof(double));
  MPI_Request request;
  MPI_Isend(to, static_cast<int>(values), MPI_DOUBLE, s.next,
            static_cast<int>(blockIndex(s, colBegin)), MPI_COMM_WORLD, &request);
  s.sends.push_back(request);
  g_bytesSent += values * 8;
}

// Every rank: its rows' terms, the sums passed along the ranks, the own
// rows' sums gathered on rank 0 into W.
void runProduct(System& s, const double* P, double* W) {
  int count = 0;
  for (int v = 0; v < s.m; ++v) count += s.active[v] ? 1 : 0;
  if (count == 0) return;
  if (s.a < s.b) {
    s.receives.clear();
    s.sends.clear();
    if (s.previous >= 0) {
      for (std::size_t k = 0; k + 1 < s.myCuts.size(); ++k) {
        const long c0 = s.myCuts[k];
        const long c1 = s.myCuts[k + 1];
        MPI_Request request;
        MPI_Irecv(s.incoming.get() + count * (c0 - s.a), static_cast<int>(count * (c1 - c0)),
                  MPI_DOUBLE, s.previous, static_cast<int>(s.firstBlock + static_cast<long>(k)),
                  MPI_COMM_WORLD, &request);
        s.receives.push_back(request);
      }
    }
    s.product->multiply(s.stored ? storedRow : nullptr, s.stored ? nullptr : computedBlock, &s,
                        s.previous >= 0 ? receiveBlock : nullptr, sendBlock, &s, P, W,
                        s.active.get());
    if (!s.sends.empty())
      MPI_Waitall(static_cast<int>(s.sends.size()), s.sends.data(), MPI_STATUSES_IGNORE);
  }
  // The own rows' sums to rank 0, vector after vector, straight into W.
  std::vector<int> counts(static_cast<std::size_t>(g_ranks));
  std::vector<int> displacements(static_cast<std::size_t>(g_ranks));
  for (int r = 0; r < g_ranks; ++r) {
    const long a = s.bounds[static_cast<std::size_t>(r)];
    counts[static_cast<std::size_t>(r)] =
        static_cast<int>(s.bounds[static_cast<std::size_t>(r) + 1] - a);
    displacements[static_cast<std::size_t>(r)] = static_cast<int>(a);
  }
  const long own = s.b - s.a;
  static const double kNothing = 0.0;
  if (g_rank != 0) g_bytesSent += count * own * 8;
  const double start = seconds();
  const double startCpu = cpuSeconds();
  int i = 0;
  for (int v = 0; v < s.m; ++v) {
    if (!s.active[v]) continue;
    const double* mine = own > 0 ? s.product->ownSums() + i * own : &kNothing;
    MPI_Gatherv(mine, static_cast<int>(own), MPI_DOUBLE, g_rank == 0 ? W + v * s.n : nullptr,
                counts.data(), displacements.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD);
    ++i;
  }
  g_waiting += seconds() - start;
  g_cpuWaiting += cpuSeconds() - startCpu;
}

// The other ranks' side of a multiply: the active flags and P, then the product.
void followMultiply(System& s) {
  CpuTimer timer(g_working);
  std::vector<char> flags(static_cast<std::size_t>(s.m));
  broadcast(flags.data(), s.m);
  for (int v = 0; v < s.m; ++v) s.active[v] = flags[static_cast<std::size_t>(v)] != 0;
  for (int v = 0; v < s.m; ++v)
    if (s.active[v]) broadcast(s.vectorsP.get() + v * s.n, s.n * 8);
  runProduct(s, s.vectorsP.get(), nullptr);
}

// ---- Evaluation ----------------------------------------------------------

long pointsBegin(int count, int r) {
  return static_cast<long>(static_cast<std::int64_t>(count) * r / g_ranks);
}

// Every rank: its share of the new points (feature-major, count_r points),
// the sums, and the results gathered on rank 0.
struct Evaluation {
  int count = 0;
  int outputs = 0;
  long begin = 0;
  int mine = 0;
  std::unique_ptr<double[]> points;
  std::unique_ptr<double[]> coefficients;
  std::unique_ptr<double[]> b;
  std::unique_ptr<double[]> results;
  std::unique_ptr<double[]> work;
  std::unique_ptr<double[]> all;  // rank 0: every rank's results and points in turn

  int allocate(const Header& header) {
    count = static_cast<int>(header.a);
    outputs = static_cast<int>(header.b);
    begin = pointsBegin(count, g_rank);
    mine = static_cast<int>(pointsBegin(count, g_rank + 1) - begin);
    const std::int64_t n = g_model.points;
    points = binfile::tryAllocate<double>(static_cast<std::int64_t>(mine) * g_model.dimX);
    if (!points) return kPoints;
    if (g_rank != 0) {
      coefficients = binfile::tryAllocate<double>(n * outputs);
      b = binfile::tryAllocate<double>(outputs);
      if (!coefficients || !b) return kCoefficients;
    }
    results = binfile::tryAllocate<double>(static_cast<std::int64_t>(mine) * outputs);
    if (!results) return kResults;
    if (g_rank == 0) {
      // Room for one rank's points or results at a time.
      std::int64_t largest = 0;
      for (int r = 0; r < g_ranks; ++r)
        largest =
            std::max<std::int64_t>(largest, pointsBegin(count, r + 1) - pointsBegin(count, r));
      all = binfile::tryAllocate<double>(largest * std::max(outputs, g_model.dimX));
      if (!all) return kResults;
    }
    work = binfile::tryAllocate<double>(evaluationWorkSize(mine, outputs));
    if (!work) return kKernelValues;
    return kNone;
  }

  // pointsAll, coefficientsAll, bAll: rank 0's arrays; out: rank 0's results.
  void run(const double* pointsAll, const double* coefficientsAll, const double* bAll,
           double* out) {
    const int d = g_model.dimX;
    const double* coefficientsUsed = coefficientsAll;
    const double* bUsed = bAll;
    if (g_rank != 0) {
      coefficientsUsed = coefficients.get();
      bUsed = b.get();
    }
    broadcast(const_cast<double*>(coefficientsUsed),
              static_cast<std::int64_t>(g_model.points) * outputs * 8);
    broadcast(const_cast<double*>(bUsed), static_cast<std::int64_t>(outputs) * 8);
    // The points, each rank's share feature-major, sent to it in turn.
    if (g_rank == 0) {
      for (int r = g_ranks - 1; r >= 0; --r) {
        const long first = pointsBegin(count, r);
        const long number = pointsBegin(count, r + 1) - first;
        double* to = r == 0 ? points.get() : all.get();
        for (int z = 0; z < d; ++z)
          for (long s = 0; s < number; ++s)
            to[static_cast<std::int64_t>(z) * number + s] =
                pointsAll[first + s + static_cast<std::int64_t>(z) * count];
        if (r != 0) sendDoubles(all.get(), static_cast<std::int64_t>(number) * d, r);
      }
    } else {
      receiveDoubles(points.get(), static_cast<std::int64_t>(mine) * d, 0);
    }
    auto kernel = createKernel(g_model.kernelType.c_str(), g_model.sigma, g_model.points, mine, d,
                               g_model.samples, points.get());
    evaluateSums(kernel.get(), g_model.points, mine, outputs, coefficientsUsed, bUsed, work.get(),
                 results.get());
    if (g_rank != 0) {
      g_bytesSent += static_cast<std::int64_t>(mine) * outputs * 8;
      sendDoubles(results.get(), static_cast<std::int64_t>(mine) * outputs, 0);
      return;
    }
    for (int r = 0; r < g_ranks; ++r) {
      const long first = pointsBegin(count, r);
      const long number = pointsBegin(count, r + 1) - first;
      const double* from = results.get();
      if (r != 0) {
        receiveDoubles(all.get(), static_cast<std::int64_t>(number) * outputs, r);
        from = all.get();
      }
      for (int o = 0; o < outputs; ++o)
        for (long s = 0; s < number; ++s)
          out[first + s + static_cast<std::int64_t>(o) * count] =
              from[static_cast<std::int64_t>(o) * number + s];
    }
  }
};

// ---- The other ranks' command loop -------------------------------------------

int follow() {
  for (;;) {
    Header header;
    broadcastHeader(header);
    switch (header.command) {
      case kQuit:
        g_system.reset();
        return static_cast<int>(header.a);
      case kSystem: {
        g_system.reset();
        auto s = std::unique_ptr<System>(new (std::nothrow) System());
        int what = allocateModel(header);
        if (what == kNone) what = s ? allocateSystem(*s, header) : kVectors;
        if (agree(what) != kNone) {
          s.reset();
          break;
        }
        sendModel(header);
        sendSystem(*s);
        g_system = std::move(s);
        break;
      }
      case kMultiply:
        if (g_system) followMultiply(*g_system);
        break;
      case kRelease:
        g_system.reset();
        break;
      case kSynchronize:
        MPI_Barrier(MPI_COMM_WORLD);
        break;
      case kEvaluate: {
        Evaluation evaluation;
        int what = allocateModel(header);
        if (what == kNone) what = evaluation.allocate(header);
        if (agree(what) != kNone) break;
        sendModel(header);
        evaluation.run(nullptr, nullptr, nullptr, nullptr);
        break;
      }
      default:
        return 1;
    }
  }
}

}  // namespace

namespace {

// A system is shared out when its first product is asked for, or at once
// when its cache must be built (where the one-process run builds it).
struct Pending {
  SystemKind kind;
  long n;
  int m;
  Kernel* kernel;
  const double* labels;
  const double* gammas;
  bool stored;
};
std::map<const void*, Pending> g_pending;

void activate(const void* owner, const Pending& p) {
  g_system.reset();
  Header header;
  header.command = kSystem;
  header.a = p.kind == SystemKind::Classifier ? 0 : 1;
  header.b = p.n;
  header.c = p.m;
  header.g = p.stored ? 1 : 0;
  describeModel(header);
  broadcastHeader(header);
  auto s = std::unique_ptr<System>(new (std::nothrow) System());
  if (s) {
    s->owner = owner;
    s->kernel = p.kernel;
    s->labels = p.labels;
    s->gammas = p.gammas;
  }
  const int what = agree(s ? allocateSystem(*s, header) : kVectors);
  if (what != kNone) failMemory(what);
  sendModel(header);
  sendSystem(*s);
  g_system = std::move(s);
}

// The labelled product of a shared kernel matrix: its vectors with P and W
// multiplied by their labels (exact), and the sums turned back.
struct Shared {
  long n = 0;
  int m = 0;
  std::unique_ptr<double[]> ones;
  std::unique_ptr<double[]> P;
  std::unique_ptr<double[]> W;
  std::unique_ptr<bool[]> active;
};
std::map<const void*, std::unique_ptr<Shared>> g_shared;

}  // namespace

int run(int* argc, char*** argv, int (*program)(void*), void* context) {
  MPI_Init(argc, argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &g_ranks);
  int status = 0;
  if (g_rank == 0) {
    status = program(context);
    g_system.reset();
    g_pending.clear();
    g_shared.clear();
    if (g_ranks > 1) {
      Header quit;
      quit.command = kQuit;
      quit.a = status;
      broadcastHeader(quit);
    }
  } else {
    status = follow();
  }
  MPI_Finalize();
  return status;
}

bool distributed() {
  return g_rank == 0 && g_ranks > 1;
}

void setModel(const char* kernelType, double sigma, int points, int dimX, const double* samples) {
  g_model.kernelType = kernelType;
  g_model.sigma = sigma;
  g_model.points = points;
  g_model.dimX = dimX;
  g_model.samples = samples;
  g_model.onAllRanks = false;
}

void setupSystem(const void* owner, SystemKind kind, long n, int m, Kernel* kernel,
                 const double* labels, const double* gammaExpMin1, bool stored) {
  if (!distributed()) return;
  const Pending pending{kind, n, m, kernel, labels, gammaExpMin1, stored};
  if (stored)
    activate(owner, pending);
  else
    g_pending[owner] = pending;
}

void releaseSystem(const void* owner) {
  if (!distributed()) return;
  g_pending.erase(owner);
  g_shared.erase(owner);
  if (!g_system || g_system->owner != owner) return;
  g_system.reset();
  Header header;
  header.command = kRelease;
  broadcastHeader(header);
}

void setupSharedMatrix(const void* owner, long n, int m, Kernel* kernel, const double* gammaExpMin1,
                       bool stored) {
  if (!distributed()) return;
  auto shared = std::make_unique<Shared>();
  shared->n = n;
  shared->m = m;
  shared->ones = binfile::allocate<double>(n, "the solver's vectors");
  for (long i = 0; i < n; ++i) shared->ones[i] = 1.0;
  shared->P = binfile::allocate<double>(static_cast<std::int64_t>(m) * n, "the solver's vectors");
  shared->W = binfile::allocate<double>(static_cast<std::int64_t>(m) * n, "the solver's vectors");
  shared->active = binfile::allocate<bool>(m, "the solver's vectors");
  // With all labels +1 the classifier's element (1 * 1) * K(i, j), plus
  // 1/gamma_i on the diagonal, is the shared matrix's element exactly.
  const double* ones = shared->ones.get();
  g_shared[owner] = std::move(shared);
  setupSystem(owner, SystemKind::Classifier, n, m, kernel, ones, gammaExpMin1, stored);
}

bool multiplyLabelled(const void* owner, const SymmetricProduct::Vector* vectors, int count) {
  if (!distributed()) return false;
  const auto found = g_shared.find(owner);
  if (found == g_shared.end()) return false;
  Shared& shared = *found->second;
  const long n = shared.n;
  for (int v = 0; v < shared.m; ++v) shared.active[v] = v < count;
  for (int v = 0; v < count; ++v) {
    const SymmetricProduct::Vector& vector = vectors[v];
    double* P = shared.P.get() + v * n;
    double* W = shared.W.get() + v * n;
    for (long i = 0; i < n; ++i) {
      P[i] = SymmetricProduct::labelledEntry(vector.labels, i, vector.P[i]);
      W[i] = SymmetricProduct::labelledEntry(vector.labels, i, vector.W[i]);
    }
  }
  if (count > 0 && !multiply(owner, shared.P.get(), shared.W.get(), shared.active.get()))
    return false;
  for (int v = 0; v < count; ++v) {
    const SymmetricProduct::Vector& vector = vectors[v];
    const double* W = shared.W.get() + v * n;
    for (long i = 0; i < n; ++i)
      vector.W[i] = SymmetricProduct::labelledResult(vector.labels, i, W[i]);
  }
  return true;
}

void synchronize() {
  if (!distributed()) return;
  Header header;
  header.command = kSynchronize;
  broadcastHeader(header);
  MPI_Barrier(MPI_COMM_WORLD);
}

bool multiply(const void* owner, const double* P, double* W, const bool* active) {
  if (!distributed()) return false;
  if (!g_system || g_system->owner != owner) {
    const auto pending = g_pending.find(owner);
    if (pending == g_pending.end()) return false;
    const Pending p = pending->second;
    g_pending.erase(pending);
    activate(owner, p);
  }
  System& s = *g_system;
  CpuTimer timer(g_working);
  Header header;
  header.command = kMultiply;
  broadcastHeader(header);
  std::vector<char> flags(static_cast<std::size_t>(s.m));
  for (int v = 0; v < s.m; ++v) {
    s.active[v] = active == nullptr || active[v];
    flags[static_cast<std::size_t>(v)] = s.active[v] ? 1 : 0;
  }
  broadcast(flags.data(), s.m);
  for (int v = 0; v < s.m; ++v)
    if (s.active[v]) broadcast(const_cast<double*>(P + v * s.n), s.n * 8);
  runProduct(s, P, W);
  return true;
}

bool evaluate(int count, const double* points, const double* coefficients, int outputs,
              const double* b, double* out) {
  if (!distributed() || count == 0 || outputs == 0 || g_model.points == 0) return false;
  Header header;
  header.command = kEvaluate;
  header.a = count;
  header.b = outputs;
  describeModel(header);
  broadcastHeader(header);
  Evaluation evaluation;
  const int what = agree(evaluation.allocate(header));
  if (what != kNone) failMemory(what);
  sendModel(header);
  evaluation.run(points, coefficients, b, out);
  return true;
}

double secondsWaiting() {
  return g_waiting;
}
double secondsWorking() {
  return g_working - g_cpuWaiting;
}
std::int64_t bytesSent() {
  return g_bytesSent;
}
int rank() {
  return g_rank;
}
int ranks() {
  return g_ranks;
}

}  // namespace cluster
