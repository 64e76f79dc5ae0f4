#include "engine/lowrank.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "binfile.h"
#include "kernel.h"
#include "parallel.h"

namespace engine {

namespace {

// The loops below are compiled for each instruction set and the best one is
// chosen when the program starts; each lane does the scalar operations of
// its own row or column, so every level gives the same bytes.
#define LSSVM_ENGINE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

typedef double Lanes8 __attribute__((vector_size(64)));

// Below this much work (multiply-adds) a step runs on the calling thread:
// handing it to the pool would cost more than it saves.
constexpr double kParallelWork = 1 << 17;

int threadsFor(double work) {
  return work >= kParallelWork ? poolThreads() : 1;
}

// [begin, end) of `thread` when [0, n) is cut into `threads` pieces whose
// bounds are multiples of 64.
void pieceOf(long n, int thread, int threads, long& begin, long& end) {
  const long units = (n + 63) / 64;
  begin = units * thread / threads * 64;
  end = units * (thread + 1) / threads * 64;
  if (begin > n) begin = n;
  if (end > n) end = n;
}

// Candidates for the next pivots whose parts one pass over the factor's
// columns computes.
constexpr long kCandidates = 32;

// Rows are worked through in pieces that stay in the first cache level
// while the factor's columns stream past them.
constexpr long kRowPiece = 512;
// Columns per block of the panel's pass, and the packed block of one piece.
constexpr long kColumnBlock = 64;
constexpr long kPackDoubles = kRowPiece * kColumnBlock;
// Rows per piece of the sums of C.
constexpr long kGramRows = 256;

// c[i] = (((c[i] - a0[i] * s0) - a1[i] * s1) - a2[i] * s2) - a3[i] * s3.
LSSVM_ENGINE_CLONES
void subtractFour(double* c, const double* a0, const double* a1, const double* a2, const double* a3,
                  double s0, double s1, double s2, double s3, long count) {
  for (long i = 0; i < count; ++i) {
    double x = c[i];
    x = x - a0[i] * s0;
    x = x - a1[i] * s1;
    x = x - a2[i] * s2;
    x = x - a3[i] * s3;
    c[i] = x;
  }
}

LSSVM_ENGINE_CLONES
void subtractOne(double* c, const double* a, double s, long count) {
  for (long i = 0; i < count; ++i) c[i] = c[i] - a[i] * s;
}

// h[i] = (((h[i] + a0[i] * s0) + a1[i] * s1) + a2[i] * s2) + a3[i] * s3, the
// columns' values widened to double exactly.
template <class T>
LSSVM_ENGINE_CLONES void addFour(double* h, const T* a0, const T* a1, const T* a2, const T* a3,
                                 double s0, double s1, double s2, double s3, long count) {
  for (long i = 0; i < count; ++i) {
    double x = h[i];
    x = x + static_cast<double>(a0[i]) * s0;
    x = x + static_cast<double>(a1[i]) * s1;
    x = x + static_cast<double>(a2[i]) * s2;
    x = x + static_cast<double>(a3[i]) * s3;
    h[i] = x;
  }
}

// The same for eight columns a[0 ... 7] and factors s[0 ... 7], in that order.
template <class T>
LSSVM_ENGINE_CLONES void addEight(double* h, const T* const* a, const double* s, long count) {
  const T* a0 = a[0];
  const T* a1 = a[1];
  const T* a2 = a[2];
  const T* a3 = a[3];
  const T* a4 = a[4];
  const T* a5 = a[5];
  const T* a6 = a[6];
  const T* a7 = a[7];
  for (long i = 0; i < count; ++i) {
    double x = h[i];
    x = x + static_cast<double>(a0[i]) * s[0];
    x = x + static_cast<double>(a1[i]) * s[1];
    x = x + static_cast<double>(a2[i]) * s[2];
    x = x + static_cast<double>(a3[i]) * s[3];
    x = x + static_cast<double>(a4[i]) * s[4];
    x = x + static_cast<double>(a5[i]) * s[5];
    x = x + static_cast<double>(a6[i]) * s[6];
    x = x + static_cast<double>(a7[i]) * s[7];
    h[i] = x;
  }
}

template <class T>
LSSVM_ENGINE_CLONES void addOne(double* h, const T* a, double s, long count) {
  for (long i = 0; i < count; ++i) h[i] = h[i] + static_cast<double>(a[i]) * s;
}

LSSVM_ENGINE_CLONES
void divideAll(double* c, double divisor, long count) {
  for (long i = 0; i < count; ++i) c[i] = c[i] / divisor;
}

// acc_q[lane] = acc_q[lane] + a_q[i] * rows[8 * i + lane] for i ascending,
// for q = 0 ... 3 (the columns a_q), acc_q[lane] at acc[8 * q + lane].
template <class T>
LSSVM_ENGINE_CLONES void gramFour(const T* a0, const T* a1, const T* a2, const T* a3,
                                  const double* rows, long n, double* acc) {
  Lanes8 acc0, acc1, acc2, acc3;
  std::memcpy(&acc0, acc, sizeof acc0);
  std::memcpy(&acc1, acc + 8, sizeof acc1);
  std::memcpy(&acc2, acc + 16, sizeof acc2);
  std::memcpy(&acc3, acc + 24, sizeof acc3);
  for (long i = 0; i < n; ++i) {
    Lanes8 g;
    std::memcpy(&g, rows + 8 * i, sizeof g);
    acc0 = acc0 + static_cast<double>(a0[i]) * g;
    acc1 = acc1 + static_cast<double>(a1[i]) * g;
    acc2 = acc2 + static_cast<double>(a2[i]) * g;
    acc3 = acc3 + static_cast<double>(a3[i]) * g;
  }
  std::memcpy(acc, &acc0, sizeof acc0);
  std::memcpy(acc + 8, &acc1, sizeof acc1);
  std::memcpy(acc + 16, &acc2, sizeof acc2);
  std::memcpy(acc + 24, &acc3, sizeof acc3);
}

// The same for eight columns a[0 ... 7], acc_q at acc[8 * q + lane].
template <class T>
LSSVM_ENGINE_CLONES void gramEight(const T* const* a, const double* rows, long n, double* acc) {
  Lanes8 s[8];
#pragma GCC unroll 8
  for (int q = 0; q < 8; ++q) std::memcpy(&s[q], acc + 8 * q, sizeof(Lanes8));
  for (long i = 0; i < n; ++i) {
    Lanes8 g;
    std::memcpy(&g, rows + 8 * i, sizeof g);
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) s[q] = s[q] + static_cast<double>(a[q][i]) * g;
  }
#pragma GCC unroll 8
  for (int q = 0; q < 8; ++q) std::memcpy(acc + 8 * q, &s[q], sizeof(Lanes8));
}

template <class T>
LSSVM_ENGINE_CLONES void gramOne(const T* a, const double* rows, long n, double* acc) {
  Lanes8 sum;
  std::memcpy(&sum, acc, sizeof sum);
  for (long i = 0; i < n; ++i) {
    Lanes8 g;
    std::memcpy(&g, rows + 8 * i, sizeof g);
    sum = sum + static_cast<double>(a[i]) * g;
  }
  std::memcpy(acc, &sum, sizeof sum);
}

typedef float Floats8 __attribute__((vector_size(32)));
typedef long long Index8 __attribute__((vector_size(64)));

__attribute__((always_inline)) inline void loadLanes(Lanes8& x, const double* p) {
  std::memcpy(&x, p, sizeof x);
}

__attribute__((always_inline)) inline void loadLanes(Lanes8& x, const float* p) {
  Floats8 f;
  std::memcpy(&f, p, sizeof f);
  x = __builtin_convertvector(f, Lanes8);
}

// out[q] = sum over i ascending of a_q[i] * g[i], from +0, for the eight
// columns a_q, one lane each: eight rows of the eight columns are turned
// around in registers, so that each lane takes its column's terms row
// after row.
template <class T>
LSSVM_ENGINE_CLONES void dotEight(const T* const* a, const double* g, long n, double* out) {
  const Index8 even = {0, 8, 2, 10, 4, 12, 6, 14};
  const Index8 odd = {1, 9, 3, 11, 5, 13, 7, 15};
  const Index8 low2 = {0, 1, 8, 9, 4, 5, 12, 13};
  const Index8 high2 = {2, 3, 10, 11, 6, 7, 14, 15};
  const Index8 low4 = {0, 1, 2, 3, 8, 9, 10, 11};
  const Index8 high4 = {4, 5, 6, 7, 12, 13, 14, 15};
  Lanes8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
  long i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes8 r[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) loadLanes(r[q], a[q] + i);
    Lanes8 t[8];
#pragma GCC unroll 4
    for (int q = 0; q < 8; q += 2) {
      t[q] = __builtin_shuffle(r[q], r[q + 1], even);
      t[q + 1] = __builtin_shuffle(r[q], r[q + 1], odd);
    }
    Lanes8 u[8];
#pragma GCC unroll 2
    for (int base = 0; base < 8; base += 4) {
      u[base] = __builtin_shuffle(t[base], t[base + 2], low2);
      u[base + 2] = __builtin_shuffle(t[base], t[base + 2], high2);
      u[base + 1] = __builtin_shuffle(t[base + 1], t[base + 3], low2);
      u[base + 3] = __builtin_shuffle(t[base + 1], t[base + 3], high2);
    }
    Lanes8 v[8];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      v[q] = __builtin_shuffle(u[q], u[q + 4], low4);
      v[q + 4] = __builtin_shuffle(u[q], u[q + 4], high4);
    }
    // v[row][q] = a_q[i + row].
#pragma GCC unroll 8
    for (int row = 0; row < 8; ++row) acc = acc + v[row] * g[i + row];
  }
  double sums[8];
  std::memcpy(sums, &acc, sizeof sums);
  for (; i < n; ++i)
    for (int q = 0; q < 8; ++q) sums[q] = sums[q] + static_cast<double>(a[q][i]) * g[i];
  for (int q = 0; q < 8; ++q) out[q] = sums[q];
}

// For 16 candidates q and the 8 lanes of one group of rows:
// acc[8 q + lane] = acc[8 q + lane] - pack[8 kk + lane] * s[stride kk + q],
// for kk = 0 ... kb - 1 in order.
LSSVM_ENGINE_CLONES
void subtractBlock(double* acc, const double* pack, const double* s, long stride, long kb) {
  Lanes8 a[16];
#pragma GCC unroll 16
  for (int q = 0; q < 16; ++q) std::memcpy(&a[q], acc + 8 * q, sizeof(Lanes8));
  for (long kk = 0; kk < kb; ++kk) {
    Lanes8 l;
    std::memcpy(&l, pack + 8 * kk, sizeof l);
    const double* sk = s + stride * kk;
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) a[q] = a[q] - l * sk[q];
  }
#pragma GCC unroll 16
  for (int q = 0; q < 16; ++q) std::memcpy(acc + 8 * q, &a[q], sizeof(Lanes8));
}

// Runs f(thread, threads) on `threads` threads of the pool (or inline).
template <class F>
void runOn(int threads, F f) {
  if (threads <= 1) {
    f(0, 1);
    return;
  }
  runJob(f, threads);
}

}  // namespace

double LowRankFactor::workOf(long n, long rank) {
  return static_cast<double>(n) * static_cast<double>(rank) * static_cast<double>(rank);
}

double LowRankFactor::predictedCost(const RankRule& rule, long rank, double remainder,
                                    double first) {
  const double r = static_cast<double>(rank);
  const double fraction = first > 0.0 ? remainder / first : 0.0;
  const double iterations =
      rule.iterationScale * std::sqrt(1.0 + first) * std::pow(fraction, rule.exponent);
  return setupCost(rule, rank) + iterations * (rule.productCost + rule.applyCost * r);
}

RankChoice::RankChoice(const RankRule& rule, double first)
    : _rule(rule), _first(first), _bestCost(LowRankFactor::predictedCost(rule, 0, first, first)) {}

bool RankChoice::consider(long rank, double mean) {
  const double cost = LowRankFactor::predictedCost(_rule, rank, mean, _first);
  const double setup = LowRankFactor::setupCost(_rule, rank);
  if (cost < _bestCost) {
    _best = rank;
    _bestCost = cost;
  } else if (cost > 1.05 * _bestCost && setup > 0.25 * _bestCost) {
    return false;
  }
  return setup <= _bestCost;
}

double LowRankFactor::setupCost(const RankRule& rule, long rank) {
  const double r = static_cast<double>(rank);
  return rule.factorCost * r * r + rule.cubicCost * r * r * r;
}

void LowRankFactor::start(Kernel* kernel, long n, long columns) {
  _kernel = kernel;
  _n = n;
  _rank = 0;
  _d = binfile::allocate<double>(n, "the preconditioner");
  _chosen = binfile::allocate<bool>(n, "the preconditioner");
  if (columns > 0 && !reserve(columns))
    binfile::fail("ERROR not enough memory for the preconditioner !\n");
  double largest = 0.0;
  for (long i = 0; i < n; ++i) {
    _d[i] = kernel->getKernel(static_cast<int>(i), static_cast<int>(i));
    _chosen[i] = false;
    if (_d[i] > largest) largest = _d[i];
  }
  // Below N * epsilon of the largest diagonal the remaining diagonal is the
  // rounding of the subtractions: the kernel matrix's rank is reached.
  _floor = static_cast<double>(n) * DBL_EPSILON * largest;
  updateRemainder();
}

bool LowRankFactor::reserve(long columns) {
  if (columns <= _capacity) return true;
  auto grown = binfile::tryAllocate<double>(static_cast<std::int64_t>(_n) * columns);
  if (!grown) return false;
  if (_rank > 0)
    std::memcpy(grown.get(), _L.get(),
                static_cast<std::size_t>(_n) * static_cast<std::size_t>(_rank) * sizeof(double));
  _L = std::move(grown);
  _capacity = columns;
  return true;
}

LowRankFactor::LowRankFactor(Kernel* kernel, long n, const double* gamma, const RankRule& rule)
    : _gamma(gamma) {
  const long most = rule.maxRank < n ? (rule.maxRank > 0 ? rule.maxRank : 0) : n;
  if (!rule.automatic) {
    // Exactly the rank asked for: its memory is had at once, or refused.
    start(kernel, n, most);
    while (_rank < most) {
      const long p = nextPivot();
      if (p < 0 || !(_d[p] > _floor) || !std::isfinite(_d[p])) break;
      addColumn(p, nullptr, 0);
    }
    return;
  }
  // The automatic rank: room grows as the columns come, and a column that
  // cannot have its memory ends the growth.
  start(kernel, n, 0);
  const double first = _mean;
  std::vector<double>& remainders = _remainders;
  std::vector<double>& means = _means;
  remainders.assign(1, _remainder);
  means.assign(1, _mean);
  RankChoice choice(rule, first);
  // Room at once for every column the factor's own cost allows (pages that
  // are never written cost nothing); more only when that cannot be had.
  if (rule.factorCost > 0.0) {
    const double byCost = std::sqrt(choice.bestCost() / rule.factorCost) + 1.0;
    long columns = byCost < static_cast<double>(most) ? static_cast<long>(byCost) : most;
    while (columns > 0 && !reserve(columns)) columns /= 2;
  }
  while (_rank < most && _remainder > rule.threshold) {
    const long p = nextPivot();
    if (p < 0 || !(_d[p] > _floor) || !std::isfinite(_d[p])) break;
    if (_rank + 1 > _capacity) {
      long columns = _capacity > 0 ? 2 * _capacity : 64;
      if (columns > most) columns = most;
      if (!reserve(columns)) break;
    }
    addColumn(p, nullptr, 0);
    remainders.push_back(_remainder);
    means.push_back(_mean);
    if (!choice.consider(_rank, _mean)) break;
  }
  const long best = _remainder <= rule.threshold ? _rank : choice.best();
  // The columns past the best rank are left unused.
  _rank = best;
  _pivots.resize(static_cast<std::size_t>(best));
  _remainder = remainders[static_cast<std::size_t>(best)];
  _mean = means[static_cast<std::size_t>(best)];
  remainders.resize(static_cast<std::size_t>(best) + 1);
  means.resize(static_cast<std::size_t>(best) + 1);
}

LowRankFactor::LowRankFactor(Kernel* kernel, long n, const double* gamma,
                             const std::int32_t* pivots, long rank, bool* ok)
    : _gamma(gamma) {
  *ok = true;
  start(kernel, n, rank);
  while (_rank < rank) {
    const long p = nextPivot();
    if (p < 0 || p != pivots[_rank] || !(_d[p] > _floor) || !std::isfinite(_d[p])) {
      *ok = false;
      return;
    }
    addColumn(p, pivots + _rank + 1, rank - _rank - 1);
  }
}

long LowRankFactor::nextPivot() const {
  long best = -1;
  for (long i = 0; i < _n; ++i)
    if (!_chosen[i] && (best < 0 || _d[i] > _d[best])) best = i;
  return best;
}

void LowRankFactor::updateRemainder() {
  double largest = 0.0;
  double total = 0.0;
  for (long i = 0; i < _n; ++i) {
    if (_chosen[i]) continue;
    const double scaled = _d[i] * _gamma[i];
    if (scaled > largest) largest = scaled;
    total = total + scaled;
  }
  _remainder = largest;
  _mean = total / static_cast<double>(_n);
}

// The next column starts from the candidate's part (its kernel row less
// the columns before the panel) when the pivot is one of the candidates;
// otherwise a new panel starts: the parts of the pivot and of the next
// likely pivots in one pass over the columns so far.
void LowRankFactor::addColumn(long p, const std::int32_t* nextPivots, long known) {
  long slot = -1;
  for (std::size_t q = 0; q < _candidates.size(); ++q)
    if (_candidates[q] == p) slot = static_cast<long>(q);
  if (slot < 0) {
    _candidates.clear();
    _candidates.push_back(p);
    if (nextPivots != nullptr) {
      for (long q = 0; q < known && q + 1 < kCandidates; ++q) _candidates.push_back(nextPivots[q]);
    } else {
      // The points with the largest d after p (lowest index first on ties),
      // in one pass: a list kept in that order, the last one dropped when a
      // better one comes.
      long top[kCandidates];
      long found = 0;
      for (long i = 0; i < _n; ++i) {
        if (_chosen[i] || i == p) continue;
        if (found == kCandidates - 1 && !(_d[i] > _d[top[found - 1]])) continue;
        long at = found < kCandidates - 1 ? found++ : found - 1;
        while (at > 0 && _d[i] > _d[top[at - 1]]) {
          top[at] = top[at - 1];
          --at;
        }
        top[at] = i;
      }
      for (long q = 0; q < found; ++q) _candidates.push_back(top[q]);
    }
    computeParts();
    slot = 0;
  }
  finishColumn(p, _parts.get() + slot * _n);
  _candidates[static_cast<std::size_t>(slot)] = -1;
  ++_rank;
  updateRemainder();
}

// part_q[i] = K(p_q, i) - L(i, 0) * L(p_q, 0) - ... - L(i, J - 1) * L(p_q, J - 1)
// for every candidate q, J = the current rank: one pass over the columns
// for all candidates.
void LowRankFactor::computeParts() {
  const long n = _n;
  const long j = _rank;
  const long count = static_cast<long>(_candidates.size());
  if (!_parts) _parts = binfile::allocate<double>(kCandidates * n, "the preconditioner");
  if (!_packs)
    _packs = binfile::allocate<double>(static_cast<long>(poolThreads()) * kPackDoubles,
                                       "the preconditioner");
  const double* L = _L.get();
  // The candidates' rows of the factor, L(p_q, k), side by side for each k.
  _pivotRows.assign(static_cast<std::size_t>(j * kCandidates), 0.0);
  for (long k = 0; k < j; ++k)
    for (long q = 0; q < count; ++q)
      _pivotRows[static_cast<std::size_t>(k * kCandidates + q)] =
          L[k * n + _candidates[static_cast<std::size_t>(q)]];
  const double* rows = _pivotRows.data();
  auto work = [&](int thread, int threads) {
    long begin = 0;
    long end = 0;
    pieceOf(n, thread, threads, begin, end);
    for (long b = begin; b < end; b += kRowPiece) {
      const long e = b + kRowPiece < end ? b + kRowPiece : end;
      for (long q = 0; q < count; ++q)
        _kernel->getKernelRow(static_cast<int>(_candidates[static_cast<std::size_t>(q)]),
                              static_cast<int>(b), static_cast<int>(e), _parts.get() + q * n + b);
      // The columns in blocks, each block's rows packed eight by eight so
      // that a group of eight rows meets its columns in one stream; every
      // candidate's eight running values stay in registers through a block.
      const long groups = (e - b + 7) / 8;
      double* pack = _packs.get() + static_cast<long>(thread) * kPackDoubles;
      double acc[kCandidates * 8];
      for (long k0 = 0; k0 < j; k0 += kColumnBlock) {
        const long kb = j - k0 < kColumnBlock ? j - k0 : kColumnBlock;
        for (long kk = 0; kk < kb; ++kk) {
          const double* a = L + (k0 + kk) * n + b;
          double* target = pack + kk * 8;
          const long full = (e - b) / 8;
          for (long g = 0; g < full; ++g) std::memcpy(target + g * kb * 8, a + 8 * g, 64);
          for (long g = full; g < groups; ++g)
            for (long lane = 0; lane < 8; ++lane)
              target[g * kb * 8 + lane] = 8 * g + lane < e - b ? a[8 * g + lane] : 0.0;
        }
        for (long g = 0; g < groups; ++g) {
          const long first = b + 8 * g;
          const long width = e - first < 8 ? e - first : 8;
          for (long q = 0; q < kCandidates; ++q) {
            const double* from = _parts.get() + q * n + first;
            if (q < count && width == 8)
              std::memcpy(acc + q * 8, from, 64);
            else
              for (long lane = 0; lane < 8; ++lane)
                acc[q * 8 + lane] = q < count && lane < width ? from[lane] : 0.0;
          }
          for (long half = 0; half < count; half += 16)
            subtractBlock(acc + half * 8, pack + g * kb * 8, rows + k0 * kCandidates + half,
                          kCandidates, kb);
          for (long q = 0; q < count; ++q) {
            double* to = _parts.get() + q * n + first;
            if (width == 8)
              std::memcpy(to, acc + q * 8, 64);
            else
              for (long lane = 0; lane < width; ++lane) to[lane] = acc[q * 8 + lane];
          }
        }
      }
    }
  };
  runOn(
      threadsFor(static_cast<double>(n) * static_cast<double>(j + 8) * static_cast<double>(count)),
      work);
  _partsFrom = j;
}

// Column j = the current rank, pivot p, from its part: the columns of the
// panel before j subtracted in order, then the division, the pivot rows,
// and the new remaining diagonal.
void LowRankFactor::finishColumn(long p, const double* part) {
  const long n = _n;
  const long j = _rank;
  const double l = std::sqrt(_d[p]);
  _pivots.push_back(static_cast<std::int32_t>(p));
  _chosen[p] = true;
  double* L = _L.get();
  double* column = L + j * n;
  const long from = _partsFrom;
  auto work = [&](int thread, int threads) {
    long begin = 0;
    long end = 0;
    pieceOf(n, thread, threads, begin, end);
    for (long b = begin; b < end; b += kRowPiece) {
      const long e = b + kRowPiece < end ? b + kRowPiece : end;
      double* c = column + b;
      std::memcpy(c, part + b, static_cast<std::size_t>(e - b) * sizeof(double));
      long k = from;
      for (; k + 4 <= j; k += 4) {
        const double* a0 = L + k * n;
        const double* a1 = a0 + n;
        const double* a2 = a1 + n;
        const double* a3 = a2 + n;
        subtractFour(c, a0 + b, a1 + b, a2 + b, a3 + b, a0[p], a1[p], a2[p], a3[p], e - b);
      }
      for (; k < j; ++k) {
        const double* a = L + k * n;
        subtractOne(c, a + b, a[p], e - b);
      }
      divideAll(c, l, e - b);
      for (long i = b; i < e; ++i) {
        if (_chosen[i]) {
          column[i] = i == p ? l : 0.0;
        } else {
          const double square = column[i] * column[i];
          _d[i] = _d[i] - square;
        }
      }
    }
  };
  runOn(threadsFor(static_cast<double>(n) * static_cast<double>(j - from + 8)), work);
  _d[p] = 0.0;
}

// ---------------------------------------------------------------------------

Woodbury::Woodbury(const LowRankFactor& factor, const double* gamma, int maxVectors, long rank,
                   const float* single)
    : _factor(factor),
      _gamma(gamma),
      _n(factor.size()),
      _r(rank < 0 || rank > factor.rank() ? factor.rank() : rank),
      _maxVectors(maxVectors),
      _single(single) {
  allocate();
}

Woodbury::Woodbury(const LowRankFactor& factor, const double* gamma, int maxVectors, long rank)
    : Woodbury(factor, gamma, maxVectors, rank, static_cast<const float*>(nullptr)) {
  buildC();
  factorC();
  _C.reset();
}

Woodbury::Woodbury(const LowRankFactor& factor, const double* gamma, int maxVectors, long rank,
                   const float* single, const double* weightedGram, long stride, double scale)
    : Woodbury(factor, gamma, maxVectors, rank, single) {
  const long r = _r;
  double* C = _C.get();
  for (long l = 0; l < r; ++l)
    for (long k = l; k < r; ++k) C[l * r + k] = scale * weightedGram[l * stride + k];
  for (long k = 0; k < r; ++k) C[k * r + k] = C[k * r + k] + 1.0;
}

void Woodbury::factorize() {
  factorC();
  _C.reset();
}

void Woodbury::gram(const float* L, long n, long r, const double* weights, double* C) {
  if (r == 0) return;
  const long blocks = (r + 7) / 8;
  const int threads = threadsFor(LowRankFactor::workOf(n, r) / 2);
  // Each thread turns its blocks of eight columns l into rows of
  // g = gamma * L(i, l) (eight values per point) and sums every column k
  // on or below them against those rows. The rows go by in pieces, each
  // piece's part of the factor staying in the caches while every block
  // takes it; each sum goes on from piece to piece in order.
  std::vector<std::unique_ptr<double[]>> buffers(static_cast<std::size_t>(threads));
  for (auto& b : buffers) b = binfile::allocate<double>(8 * kGramRows, "the preconditioner");
  const std::int64_t sums = blocks * r * 8;
  auto acc = binfile::allocate<double>(sums, "the preconditioner");
  for (std::int64_t i = 0; i < sums; ++i) acc[i] = 0.0;
  auto work = [&](int thread, int count) {
    double* rows = buffers[static_cast<std::size_t>(thread)].get();
    for (long b = 0; b < n; b += kGramRows) {
      const long e = n - b < kGramRows ? n : b + kGramRows;
      for (long block = 0; block < blocks; ++block) {
        // Blocks dealt back and forth, so that every thread gets long and
        // short ones alike.
        const long round = block / count;
        const long place = block % count;
        const long owner = round % 2 == 0 ? place : count - 1 - place;
        if (owner != thread) continue;
        const long l0 = block * 8;
        const long width = r - l0 < 8 ? r - l0 : 8;
        for (long i = b; i < e; ++i)
          for (long q = 0; q < 8; ++q)
            rows[8 * (i - b) + q] =
                q < width ? weights[i] * static_cast<double>(L[(l0 + q) * n + i]) : 0.0;
        double* blockSums = acc.get() + block * r * 8;
        long k = l0;
        for (; k + 8 <= r; k += 8) {
          const float* a[8];
          for (int q = 0; q < 8; ++q) a[q] = L + (k + q) * n + b;
          gramEight(a, rows, e - b, blockSums + k * 8);
        }
        for (; k + 4 <= r; k += 4)
          gramFour(L + k * n + b, L + (k + 1) * n + b, L + (k + 2) * n + b, L + (k + 3) * n + b,
                   rows, e - b, blockSums + k * 8);
        for (; k < r; ++k) gramOne(L + k * n + b, rows, e - b, blockSums + k * 8);
      }
    }
  };
  runOn(threads, work);
  for (long block = 0; block < blocks; ++block) {
    const long l0 = block * 8;
    const long width = r - l0 < 8 ? r - l0 : 8;
    for (long k = l0; k < r; ++k)
      for (long c = 0; c < width && l0 + c <= k; ++c)
        C[(l0 + c) * r + k] = acc[(block * r + k) * 8 + c];
  }
}

void Woodbury::allocate() {
  const std::int64_t rr = static_cast<std::int64_t>(_r) * _r;
  const std::int64_t values = static_cast<std::int64_t>(_n) * _r;
  if (_single == nullptr) {
    _ownSingle = binfile::allocate<float>(values, "the preconditioner");
    const double* columns = _factor.L();
    for (std::int64_t i = 0; i < values; ++i) _ownSingle[i] = static_cast<float>(columns[i]);
    _single = _ownSingle.get();
  }
  _C = binfile::allocate<double>(rr, "the preconditioner");
  _F = binfile::allocate<double>(rr, "the preconditioner");
  _Frow = binfile::allocate<double>(rr, "the preconditioner");
  _g = binfile::allocate<double>(static_cast<std::int64_t>(_maxVectors) * _n, "the preconditioner");
  _h = binfile::allocate<double>(static_cast<std::int64_t>(_maxVectors) * _n, "the preconditioner");
  _s = binfile::allocate<double>(static_cast<std::int64_t>(_maxVectors) * _r, "the preconditioner");
}

void Woodbury::buildC() {
  const long r = _r;
  double* C = _C.get();
  gram(_single, _n, r, _gamma, C);
  for (long k = 0; k < r; ++k) C[k * r + k] = C[k * r + k] + 1.0;
}

void Woodbury::factorC() {
  const long r = _r;
  double* F = _F.get();
  const double* C = _C.get();
  for (long j = 0; j < r; ++j) {
    double* column = F + j * r;
    for (long i = j; i < r; ++i) column[i] = C[j * r + i];
    long k = 0;
    for (; k + 4 <= j; k += 4) {
      const double* a0 = F + k * r;
      const double* a1 = a0 + r;
      const double* a2 = a1 + r;
      const double* a3 = a2 + r;
      subtractFour(column + j, a0 + j, a1 + j, a2 + j, a3 + j, a0[j], a1[j], a2[j], a3[j], r - j);
    }
    for (; k < j; ++k) {
      const double* a = F + k * r;
      subtractOne(column + j, a + j, a[j], r - j);
    }
    const double pivot = column[j];
    if (!(pivot > 0.0) || !std::isfinite(pivot)) {
      _ok = false;
      return;
    }
    const double diagonal = std::sqrt(pivot);
    column[j] = diagonal;
    divideAll(column + j + 1, diagonal, r - j - 1);
    for (long i = 0; i < j; ++i) column[i] = 0.0;
  }
  for (long i = 0; i < r; ++i)
    for (long j = 0; j < r; ++j) _Frow[i * r + j] = F[j * r + i];
}

void Woodbury::apply(const Vector* vectors, int count) {
  const long n = _n;
  const long r = _r;
  const float* L = _single;
  if (count > _maxVectors) count = _maxVectors;
  // g = gamma * u, u = y * r.
  for (int v = 0; v < count; ++v) {
    const Vector& x = vectors[v];
    double* g = _g.get() + v * n;
    if (x.labels != nullptr) {
      for (long i = 0; i < n; ++i) {
        const double u = x.labels[i] * x.r[i];
        g[i] = _gamma[i] * u;
      }
    } else {
      for (long i = 0; i < n; ++i) g[i] = _gamma[i] * x.r[i];
    }
  }
  const int threads = threadsFor(static_cast<double>(n) * static_cast<double>(r) * count);
  // s = L^T g: each thread a range of columns k, each sum over all rows in order.
  auto sums = [&](int thread, int total) {
    long begin = 0;
    long end = 0;
    pieceOf(r, thread, total, begin, end);
    long k = begin;
    for (; k + 8 <= end; k += 8) {
      const float* a[8];
      for (int q = 0; q < 8; ++q) a[q] = L + (k + q) * n;
      for (int v = 0; v < count; ++v) dotEight(a, _g.get() + v * n, n, _s.get() + v * r + k);
    }
    for (; k < end; ++k) {
      const float* a = L + k * n;
      for (int v = 0; v < count; ++v) {
        const double* g = _g.get() + v * n;
        double sum = 0.0;
        for (long i = 0; i < n; ++i) {
          const double term = static_cast<double>(a[i]) * g[i];
          sum = sum + term;
        }
        _s[v * r + k] = sum;
      }
    }
  };
  if (r > 0) runOn(threads, sums);
  // t = C^-1 s in place of s, vector by vector.
  for (int v = 0; v < count; ++v) {
    double* w = _s.get() + v * r;
    const double* F = _F.get();
    for (long k = 0; k < r; ++k) {
      w[k] = w[k] / F[k * r + k];
      subtractOne(w + k + 1, F + k * r + k + 1, w[k], r - k - 1);
    }
    const double* Frow = _Frow.get();
    for (long k = r - 1; k >= 0; --k) {
      w[k] = w[k] / Frow[k * r + k];
      subtractOne(w, Frow + k * r, w[k], k);
    }
  }
  // h = L t and z = y * (gamma * (u - h)): each thread a range of rows.
  auto rows = [&](int thread, int total) {
    long begin = 0;
    long end = 0;
    pieceOf(n, thread, total, begin, end);
    for (long b = begin; b < end; b += kRowPiece) {
      const long e = b + kRowPiece < end ? b + kRowPiece : end;
      for (int v = 0; v < count; ++v)
        for (long i = b; i < e; ++i) _h[v * n + i] = 0.0;
      long k = 0;
      for (; k + 8 <= r; k += 8) {
        const float* a[8];
        for (int q = 0; q < 8; ++q) a[q] = L + (k + q) * n + b;
        for (int v = 0; v < count; ++v)
          addEight(_h.get() + v * n + b, a, _s.get() + v * r + k, e - b);
      }
      for (; k + 4 <= r; k += 4) {
        const float* a0 = L + k * n + b;
        for (int v = 0; v < count; ++v) {
          const double* t = _s.get() + v * r;
          addFour(_h.get() + v * n + b, a0, a0 + n, a0 + 2 * n, a0 + 3 * n, t[k], t[k + 1],
                  t[k + 2], t[k + 3], e - b);
        }
      }
      for (; k < r; ++k)
        for (int v = 0; v < count; ++v)
          addOne(_h.get() + v * n + b, L + k * n + b, _s[v * r + k], e - b);
      for (int v = 0; v < count; ++v) {
        const Vector& x = vectors[v];
        const double* h = _h.get() + v * n;
        for (long i = b; i < e; ++i) {
          const double u = x.labels != nullptr ? x.labels[i] * x.r[i] : x.r[i];
          const double difference = u - h[i];
          const double scaled = _gamma[i] * difference;
          x.z[i] = x.labels != nullptr ? x.labels[i] * scaled : scaled;
        }
      }
    }
  };
  runOn(threads, rows);
}

}  // namespace engine
