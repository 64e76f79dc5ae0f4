#include "cluster.h"

#include <mpi.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "binfile.h"
#include "evaluation.h"
#include "kernel.h"
#include "kernelchoice.h"
#include "stripplan.h"
#include "stripproduct.h"
#include "systemrows.h"

namespace cluster {
namespace {

using stripplan::kComputedBlock;
using stripplan::kComputedFine;
using stripplan::kStoredBlock;
using stripplan::kStoredFine;
using stripplan::planStrips;
using stripplan::Strip;
using stripplan::stripCuts;

enum Command : std::int64_t { kQuit, kSystem, kMultiply, kRelease, kEvaluate, kSynchronize };

// What rank 0 broadcasts before every command; each command reads its own
// fields.
struct Header {
  std::int64_t command = kQuit;
  std::int64_t status = 0;  // kQuit: the exit status of every rank
  // kSystem: the system.
  std::int64_t estimator = 0;  // 0: the classifier's system, 1: the estimator's
  std::int64_t order = 0;
  std::int64_t vectors = 0;
  std::int64_t labelled = 0;  // 1: the classifier's labels follow (0: all +1)
  std::int64_t stored = 0;    // 1: with the cache
  // kEvaluate: the evaluation.
  std::int64_t points = 0;
  std::int64_t outputs = 0;
  // kSystem and kEvaluate: the model, when the other ranks do not have it
  // yet (typeLength: the kernel type's length; -1 when they have it).
  std::int64_t typeLength = -1;
  std::int64_t modelPoints = 0;
  std::int64_t modelDim = 0;
  double sigma = 0.0;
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

int gRank = 0;
int gRanks = 1;
std::int64_t gBytesSent = 0;
double gWaiting = 0.0;

double gWorking = 0.0;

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
double gCpuWaiting = 0.0;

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

void sendDoubles(const double* data, std::int64_t count, int to, int tag = 0) {
  for (std::int64_t done = 0; done < count; done += kDoublePiece)
    MPI_Send(data + done, static_cast<int>(std::min(kDoublePiece, count - done)), MPI_DOUBLE, to,
             tag, MPI_COMM_WORLD);
}

void receiveDoubles(double* data, std::int64_t count, int from, int tag = 0) {
  for (std::int64_t done = 0; done < count; done += kDoublePiece)
    MPI_Recv(data + done, static_cast<int>(std::min(kDoublePiece, count - done)), MPI_DOUBLE, from,
             tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void broadcastHeader(Header& header) {
  MPI_Bcast(&header, sizeof header, MPI_BYTE, 0, MPI_COMM_WORLD);
}

// Every rank reports what it could not allocate; rank 0 learns the first
// failure (its own first, then the lowest rank's) and tells everybody whether
// to go on. Returns the failure (the same on every rank).
int agree(int what) {
  std::vector<int> all(static_cast<std::size_t>(gRanks), 0);
  MPI_Gather(&what, 1, MPI_INT, all.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int first = kNone;
  if (gRank == 0)
    for (int r = 0; r < gRanks && first == kNone; ++r) first = all[static_cast<std::size_t>(r)];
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
Model gModel;

// Part of a command's header: the model, when the other ranks do not have it yet.
void describeModel(Header& header) {
  header.typeLength = gModel.onAllRanks ? -1 : static_cast<std::int64_t>(gModel.kernelType.size());
  header.modelPoints = gModel.points;
  header.modelDim = gModel.dimX;
  header.sigma = gModel.sigma;
}

// The other ranks: room for the model a header announces.
int allocateModel(const Header& header) {
  if (header.typeLength < 0) return kNone;
  gModel.points = static_cast<int>(header.modelPoints);
  gModel.dimX = static_cast<int>(header.modelDim);
  gModel.sigma = header.sigma;
  gModel.ownSamples =
      binfile::tryAllocate<double>(static_cast<std::int64_t>(gModel.points) * gModel.dimX);
  if (!gModel.ownSamples) return kSamples;
  gModel.samples = gModel.ownSamples.get();
  return kNone;
}

void sendModel(const Header& header) {
  if (header.typeLength < 0) return;
  std::vector<char> type(static_cast<std::size_t>(header.typeLength) + 1, '\0');
  if (gRank == 0) std::memcpy(type.data(), gModel.kernelType.c_str(), type.size());
  broadcast(type.data(), header.typeLength + 1);
  if (gRank != 0) gModel.kernelType = type.data();
  broadcast(const_cast<double*>(gModel.samples),
            static_cast<std::int64_t>(gModel.points) * gModel.dimX * 8);
  gModel.onAllRanks = true;
}

// ---- A system shared out by strips of rows ----------------------------------

// A strip of this rank: its product, the running sums it receives from the
// previous strip's rank and those it passes on.
struct MyStrip {
  int index = 0;
  long a = 0;
  long b = 0;
  int previous = -1;  // the ranks of the strips before and after it
  int next = -1;
  std::unique_ptr<StripProduct> product;
  std::unique_ptr<double[]> incoming;
  std::unique_ptr<double[]> outgoing;
  std::vector<long> arriving;         // the previous strip's cuts from a on
  std::vector<int> needed;            // per block: the arriving blocks it needs
  std::vector<MPI_Request> receives;  // one per arriving block
  int received = 0;                   // the arriving blocks known to be there
  int nextBlock = 0;
};

// Messages between strips carry the receiving strip's number (plus one);
// each strip's blocks arrive in order, as they are sent.
constexpr int kOwnSumsTag = 0;
int stripTag(int strip) {
  return 1 + strip;
}

struct System {
  SystemKind kind = SystemKind::Classifier;
  long n = 0;
  int m = 0;
  bool stored = false;
  Kernel* kernel = nullptr;
  std::unique_ptr<Kernel> ownKernel;
  const double* labels = nullptr;  // the classifier's; null: all +1
  const double* gammaReciprocals = nullptr;
  std::unique_ptr<double[]> ownLabels;
  std::unique_ptr<double[]> ownGammaReciprocals;
  std::vector<Strip> strips;  // all ranks'
  long block = 0;             // the width of a block
  long fine = 0;              // and of the finer ones
  std::vector<MyStrip> mine;
  long ownRows = 0;                    // rows of this rank's strips
  std::unique_ptr<double[]> ownSums;   // theirs (rank 0: room for any rank's)
  std::unique_ptr<double[]> fromW;     // rank 0: the first strip's starting sums of a block
  std::unique_ptr<double[]> vectorsP;  // the other ranks' copy of P
  std::unique_ptr<bool[]> active;
  std::vector<MPI_Request> sends;

  void computeBlock(long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
                    long stride) const {
    if (kind == SystemKind::Classifier)
      systemrows::classifierBlock(kernel, labels, gammaReciprocals, rowBegin, rowEnd, colBegin,
                                  colEnd, out, stride);
    else
      systemrows::borderedBlock(kernel, gammaReciprocals, rowBegin, rowEnd, colBegin, colEnd, out,
                                stride);
  }
};
std::unique_ptr<System> gSystem;

void computedBlock(void* context, long rowBegin, long rowEnd, long colBegin, long colEnd,
                   double* out, long stride) {
  static_cast<System*>(context)->computeBlock(rowBegin, rowEnd, colBegin, colEnd, out, stride);
}

// Lays out the system from the header on this rank and allocates its memory;
// returns the failure.
int allocateSystem(System& s, const Header& header) {
  s.kind = header.estimator == 0 ? SystemKind::Classifier : SystemKind::Estimator;
  s.n = header.order;
  s.m = static_cast<int>(header.vectors);
  s.stored = header.stored != 0;
  try {
    s.strips = planStrips(s.n, gRanks);
    s.block = s.stored ? kStoredBlock : kComputedBlock;
    s.fine = s.stored ? kStoredFine : kComputedFine;
    for (std::size_t t = 0; t < s.strips.size(); ++t) {
      const Strip& strip = s.strips[t];
      if (strip.owner != gRank) continue;
      MyStrip my;
      my.index = static_cast<int>(t);
      my.a = strip.a;
      my.b = strip.b;
      if (t > 0) my.previous = s.strips[t - 1].owner;
      if (t + 1 < s.strips.size()) my.next = s.strips[t + 1].owner;
      s.mine.push_back(std::move(my));
      s.ownRows += strip.b - strip.a;
    }
  } catch (const std::bad_alloc&) {
    return kVectors;
  }
  const long points = s.kind == SystemKind::Classifier ? s.n : s.n - 1;
  if (gRank != 0) {
    if (header.labelled != 0) {
      s.ownLabels = binfile::tryAllocate<double>(points);
      if (!s.ownLabels) return kVectors;
      s.labels = s.ownLabels.get();
    }
    s.ownGammaReciprocals = binfile::tryAllocate<double>(points);
    if (!s.ownGammaReciprocals) return kGammas;
    s.gammaReciprocals = s.ownGammaReciprocals.get();
    s.vectorsP = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * s.n);
    if (!s.vectorsP) return kVectors;
  }
  s.active = binfile::tryAllocate<bool>(s.m);
  if (!s.active) return kVectors;
  long largestRows = s.ownRows;
  if (gRank == 0) {
    std::vector<long> rows(static_cast<std::size_t>(gRanks), 0);
    for (const Strip& strip : s.strips)
      rows[static_cast<std::size_t>(strip.owner)] += strip.b - strip.a;
    largestRows = *std::max_element(rows.begin(), rows.end());
    s.fromW = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * s.block);
    if (!s.fromW) return kVectors;
  }
  s.ownSums = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * largestRows);
  if (!s.ownSums) return kVectors;
  for (MyStrip& my : s.mine) {
    try {
      if (my.previous >= 0) {
        // The blocks the previous strip passes on, and for each of this
        // strip's blocks how many of them it needs.
        const Strip& before = s.strips[static_cast<std::size_t>(my.index) - 1];
        for (long c : stripCuts(before.a, before.b, s.n, s.block, s.fine))
          if (c >= my.a) my.arriving.push_back(c);
        for (long c : stripCuts(my.a, my.b, s.n, s.block, s.fine))
          if (c > my.a)
            my.needed.push_back(static_cast<int>(
                std::lower_bound(my.arriving.begin(), my.arriving.end(), c) - my.arriving.begin()));
      }
    } catch (const std::bad_alloc&) {
      return kVectors;
    }
    my.product =
        StripProduct::create(s.n, s.m, my.a, my.b, stripCuts(my.a, my.b, s.n, s.block, s.fine));
    my.incoming = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * (s.n - my.a));
    my.outgoing = binfile::tryAllocate<double>(static_cast<std::int64_t>(s.m) * (s.n - my.b));
    if (!my.product || !my.incoming || !my.outgoing) return kVectors;
  }
  if (s.stored)
    for (MyStrip& my : s.mine)
      if (!my.product->reserveValues()) return kCache;
  return kNone;
}

// The data of the system after everybody has its memory, then this rank's
// part of the cache.
void sendSystem(System& s, const Header& header) {
  const long points = s.kind == SystemKind::Classifier ? s.n : s.n - 1;
  if (header.labelled != 0) broadcast(const_cast<double*>(s.labels), points * 8);
  broadcast(const_cast<double*>(s.gammaReciprocals), points * 8);
  if (gRank != 0) {
    s.ownKernel = createKernel(gModel.kernelType.c_str(), gModel.sigma, gModel.points,
                               gModel.points, gModel.dimX, gModel.samples, gModel.samples);
    s.kernel = s.ownKernel.get();
  }
  if (s.stored)
    for (MyStrip& my : s.mine) my.product->fillValues(computedBlock, &s);
}

// ---- The product ----------------------------------------------------------

// Runs block my.nextBlock of a strip whose starting sums are there, and
// passes its sums on.
void runBlock(System& s, MyStrip& my, const double* W) {
  StripProduct& product = *my.product;
  const int k = my.nextBlock++;
  const int count = product.activeCount();
  const long c0 = product.blockBegin(k);
  const long c1 = product.blockEnd(k);
  const double* in = nullptr;
  if (my.previous >= 0) {
    in = my.incoming.get() + count * (c0 - my.a);
  } else {
    // The first strip starts from W itself (on rank 0).
    double* sums = s.fromW.get();
    int i = 0;
    for (int v = 0; v < s.m; ++v) {
      if (!s.active[v]) continue;
      for (long c = c0; c < c1; ++c) sums[(c - c0) * count + i] = W[v * s.n + c];
      ++i;
    }
    in = sums;
  }
  double* out = product.passesOn(k) ? my.outgoing.get() + count * (c0 - my.b) : nullptr;
  product.runBlock(k, computedBlock, &s, in, out);
  if (out != nullptr && my.next >= 0) {
    const long values = count * (c1 - c0);
    MPI_Request request;
    MPI_Isend(out, static_cast<int>(values), MPI_DOUBLE, my.next, stripTag(my.index + 1),
              MPI_COMM_WORLD, &request);
    s.sends.push_back(request);
    gBytesSent += values * 8;
  }
}

// Every rank: its strips' terms, the sums passed from strip to strip, the
// own rows' sums gathered on rank 0 into W.
void runProduct(System& s, const double* P, double* W) {
  int count = 0;
  for (int v = 0; v < s.m; ++v) count += s.active[v] ? 1 : 0;
  if (count == 0) return;
  s.sends.clear();
  for (MyStrip& my : s.mine) {
    my.product->begin(P, s.active.get());
    my.nextBlock = 0;
    my.received = 0;
    my.receives.clear();
    for (std::size_t j = 0; j + 1 < my.arriving.size(); ++j) {
      const long c0 = my.arriving[j];
      const long c1 = my.arriving[j + 1];
      MPI_Request request;
      MPI_Irecv(my.incoming.get() + count * (c0 - my.a), static_cast<int>(count * (c1 - c0)),
                MPI_DOUBLE, my.previous, stripTag(my.index), MPI_COMM_WORLD, &request);
      my.receives.push_back(request);
    }
  }
  // The strips' blocks as their sums arrive: the first strip (in row order)
  // with a block ready goes first, since the strips after it wait for it.
  // Each round asks MPI once about every sum still missing for the strips'
  // next blocks (each question costs a pass over its queues), and waits
  // for them only when no strip can go on.
  std::vector<MPI_Request> missing;
  std::vector<MPI_Request*> handles;
  std::vector<int> done;
  for (;;) {
    missing.clear();
    handles.clear();
    bool left = false;
    bool free = false;  // a strip can go on whatever arrives
    for (MyStrip& my : s.mine) {
      if (my.nextBlock >= my.product->blocks()) continue;
      left = true;
      if (my.previous < 0) {
        free = true;
        continue;
      }
      const int needed = my.needed[static_cast<std::size_t>(my.nextBlock)];
      while (my.received < needed &&
             my.receives[static_cast<std::size_t>(my.received)] == MPI_REQUEST_NULL)
        ++my.received;
      if (my.received >= needed) {
        free = true;
        continue;
      }
      for (int j = my.received; j < needed; ++j) {
        MPI_Request& request = my.receives[static_cast<std::size_t>(j)];
        if (request == MPI_REQUEST_NULL) continue;
        missing.push_back(request);
        handles.push_back(&request);
      }
    }
    if (!left) break;
    if (!missing.empty()) {
      done.resize(missing.size());
      int arrived = 0;
      MPI_Testsome(static_cast<int>(missing.size()), missing.data(), &arrived, done.data(),
                   MPI_STATUSES_IGNORE);
      if (arrived == 0 && !free) {
        // Nothing can go on: wait for the next arriving block of any strip.
        const double start = seconds();
        CpuTimer timer(gCpuWaiting);
        MPI_Waitsome(static_cast<int>(missing.size()), missing.data(), &arrived, done.data(),
                     MPI_STATUSES_IGNORE);
        gWaiting += seconds() - start;
      }
      for (int i = 0; i < arrived; ++i)
        *handles[static_cast<std::size_t>(done[static_cast<std::size_t>(i)])] = MPI_REQUEST_NULL;
    }
    MyStrip* next = nullptr;
    for (MyStrip& my : s.mine) {
      if (my.nextBlock >= my.product->blocks()) continue;
      if (my.previous >= 0) {
        const int needed = my.needed[static_cast<std::size_t>(my.nextBlock)];
        while (my.received < needed &&
               my.receives[static_cast<std::size_t>(my.received)] == MPI_REQUEST_NULL)
          ++my.received;
        if (my.received < needed) continue;
      }
      next = &my;
      break;
    }
    if (next != nullptr) runBlock(s, *next, W);
  }
  if (!s.sends.empty())
    MPI_Waitall(static_cast<int>(s.sends.size()), s.sends.data(), MPI_STATUSES_IGNORE);
  // The own rows' sums: each rank's strips in order, vector after vector.
  double* sums = s.ownSums.get();
  if (gRank != 0) {
    std::int64_t at = 0;
    for (MyStrip& my : s.mine) {
      my.product->ownSums(sums + at);
      at += count * (my.b - my.a);
    }
    const double start = seconds();
    CpuTimer timer(gCpuWaiting);
    sendDoubles(sums, count * s.ownRows, 0, kOwnSumsTag);
    gBytesSent += count * s.ownRows * 8;
    gWaiting += seconds() - start;
    return;
  }
  const double start = seconds();
  CpuTimer timer(gCpuWaiting);
  for (int r = 0; r < gRanks; ++r) {
    long rows = 0;
    for (const Strip& strip : s.strips)
      if (strip.owner == r) rows += strip.b - strip.a;
    if (rows == 0) continue;
    if (r != 0) receiveDoubles(sums, count * rows, r, kOwnSumsTag);
    std::int64_t at = 0;
    for (std::size_t t = 0; t < s.strips.size(); ++t) {
      const Strip& strip = s.strips[t];
      if (strip.owner != r) continue;
      const long length = strip.b - strip.a;
      if (r == 0) {
        for (const MyStrip& my : s.mine)
          if (my.index == static_cast<int>(t)) my.product->ownSums(sums + at);
      }
      int i = 0;
      for (int v = 0; v < s.m; ++v) {
        if (!s.active[v]) continue;
        std::memcpy(W + v * s.n + strip.a, sums + at + i * length,
                    static_cast<std::size_t>(length) * sizeof(double));
        ++i;
      }
      at += count * length;
    }
  }
  gWaiting += seconds() - start;
}

// The other ranks' side of a multiply: the active flags and P, then the product.
void followMultiply(System& s) {
  CpuTimer timer(gWorking);
  std::vector<char> flags(static_cast<std::size_t>(s.m));
  broadcast(flags.data(), s.m);
  for (int v = 0; v < s.m; ++v) s.active[v] = flags[static_cast<std::size_t>(v)] != 0;
  for (int v = 0; v < s.m; ++v)
    if (s.active[v]) broadcast(s.vectorsP.get() + v * s.n, s.n * 8);
  runProduct(s, s.vectorsP.get(), nullptr);
}

// ---- Evaluation ----------------------------------------------------------

long pointsBegin(int count, int r) {
  return static_cast<long>(static_cast<std::int64_t>(count) * r / gRanks);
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
    count = static_cast<int>(header.points);
    outputs = static_cast<int>(header.outputs);
    begin = pointsBegin(count, gRank);
    mine = static_cast<int>(pointsBegin(count, gRank + 1) - begin);
    const std::int64_t n = gModel.points;
    points = binfile::tryAllocate<double>(static_cast<std::int64_t>(mine) * gModel.dimX);
    if (!points) return kPoints;
    if (gRank != 0) {
      coefficients = binfile::tryAllocate<double>(n * outputs);
      b = binfile::tryAllocate<double>(outputs);
      if (!coefficients || !b) return kCoefficients;
    }
    results = binfile::tryAllocate<double>(static_cast<std::int64_t>(mine) * outputs);
    if (!results) return kResults;
    if (gRank == 0) {
      // Room for one rank's points or results at a time.
      std::int64_t largest = 0;
      for (int r = 0; r < gRanks; ++r)
        largest =
            std::max<std::int64_t>(largest, pointsBegin(count, r + 1) - pointsBegin(count, r));
      all = binfile::tryAllocate<double>(largest * std::max(outputs, gModel.dimX));
      if (!all) return kResults;
    }
    work = binfile::tryAllocate<double>(evaluationWorkSize(mine, outputs));
    if (!work) return kKernelValues;
    return kNone;
  }

  // pointsAll, coefficientsAll, bAll: rank 0's arrays; out: rank 0's results.
  void run(const double* pointsAll, const double* coefficientsAll, const double* bAll,
           double* out) {
    const int d = gModel.dimX;
    const double* coefficientsUsed = coefficientsAll;
    const double* bUsed = bAll;
    if (gRank != 0) {
      coefficientsUsed = coefficients.get();
      bUsed = b.get();
    }
    broadcast(const_cast<double*>(coefficientsUsed),
              static_cast<std::int64_t>(gModel.points) * outputs * 8);
    broadcast(const_cast<double*>(bUsed), static_cast<std::int64_t>(outputs) * 8);
    // The points, each rank's share feature-major, sent to it in turn.
    if (gRank == 0) {
      for (int r = gRanks - 1; r >= 0; --r) {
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
    auto kernel = createKernel(gModel.kernelType.c_str(), gModel.sigma, gModel.points, mine, d,
                               gModel.samples, points.get());
    evaluateSums(kernel.get(), gModel.points, mine, outputs, coefficientsUsed, bUsed, work.get(),
                 results.get());
    if (gRank != 0) {
      gBytesSent += static_cast<std::int64_t>(mine) * outputs * 8;
      sendDoubles(results.get(), static_cast<std::int64_t>(mine) * outputs, 0);
      return;
    }
    for (int r = 0; r < gRanks; ++r) {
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
        gSystem.reset();
        return static_cast<int>(header.status);
      case kSystem: {
        gSystem.reset();
        auto s = std::unique_ptr<System>(new (std::nothrow) System());
        int what = allocateModel(header);
        if (what == kNone) what = s ? allocateSystem(*s, header) : kVectors;
        if (agree(what) != kNone) {
          s.reset();
          break;
        }
        sendModel(header);
        sendSystem(*s, header);
        gSystem = std::move(s);
        break;
      }
      case kMultiply:
        if (gSystem) followMultiply(*gSystem);
        break;
      case kRelease:
        gSystem.reset();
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

// The handle whose system the other ranks hold (rank 0).
const SharedRows* gSystemOwner = nullptr;

}  // namespace

SharedRows::SharedRows(SystemKind kind, long n, int m, Kernel* kernel, const double* labels,
                       const double* gammaReciprocals, bool stored)
    : _kind(kind),
      _n(n),
      _m(m),
      _kernel(kernel),
      _labels(labels),
      _gammaReciprocals(gammaReciprocals),
      _stored(stored) {
  // Shared out at once when the cache is to be built (where the one-process
  // run builds it), else at the first product.
  if (stored) activate();
}

SharedRows::~SharedRows() {
  if (gSystemOwner != this) return;
  gSystem.reset();
  gSystemOwner = nullptr;
  Header header;
  header.command = kRelease;
  broadcastHeader(header);
}

// The other ranks give up the system they hold (if any) for this one.
void SharedRows::activate() {
  gSystem.reset();
  gSystemOwner = nullptr;
  Header header;
  header.command = kSystem;
  header.estimator = _kind == SystemKind::Classifier ? 0 : 1;
  header.order = _n;
  header.vectors = _m;
  header.labelled = _labels != nullptr ? 1 : 0;
  header.stored = _stored ? 1 : 0;
  describeModel(header);
  broadcastHeader(header);
  auto s = std::unique_ptr<System>(new (std::nothrow) System());
  if (s) {
    s->kernel = _kernel;
    s->labels = _labels;
    s->gammaReciprocals = _gammaReciprocals;
  }
  const int what = agree(s ? allocateSystem(*s, header) : kVectors);
  if (what != kNone) failMemory(what);
  sendModel(header);
  sendSystem(*s, header);
  gSystem = std::move(s);
  gSystemOwner = this;
}

void SharedRows::multiply(const double* P, double* W, const bool* active) {
  if (gSystemOwner != this) activate();
  System& s = *gSystem;
  CpuTimer timer(gWorking);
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
}

int run(int* argc, char*** argv, int (*program)(void*), void* context) {
  MPI_Init(argc, argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &gRank);
  MPI_Comm_size(MPI_COMM_WORLD, &gRanks);
  int status = 0;
  if (gRank == 0) {
    status = program(context);
    gSystem.reset();
    gSystemOwner = nullptr;
    if (gRanks > 1) {
      Header quit;
      quit.command = kQuit;
      quit.status = status;
      broadcastHeader(quit);
    }
  } else {
    status = follow();
  }
  MPI_Finalize();
  return status;
}

bool distributed() {
  return gRank == 0 && gRanks > 1;
}

bool hasModel() {
  return gModel.samples != nullptr;
}

void setModel(const char* kernelType, double sigma, int points, int dimX, const double* samples) {
  gModel.kernelType = kernelType;
  gModel.sigma = sigma;
  gModel.points = points;
  gModel.dimX = dimX;
  gModel.samples = samples;
  gModel.onAllRanks = false;
}

void synchronize() {
  if (!distributed()) return;
  Header header;
  header.command = kSynchronize;
  broadcastHeader(header);
  MPI_Barrier(MPI_COMM_WORLD);
}

bool evaluate(int count, const double* points, const double* coefficients, int outputs,
              const double* b, double* out) {
  if (!distributed() || count == 0 || outputs == 0 || gModel.points == 0) return false;
  Header header;
  header.command = kEvaluate;
  header.points = count;
  header.outputs = outputs;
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
  return gWaiting;
}
double secondsWorking() {
  return gWorking - gCpuWaiting;
}
std::int64_t bytesSent() {
  return gBytesSent;
}
int rank() {
  return gRank;
}
int ranks() {
  return gRanks;
}

}  // namespace cluster
