#include "engine/lowrank.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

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
// Columns per block and rows per group of the preconditioner's h = L t:
// every vector's running values of a group stay in registers through a
// block of columns.
constexpr long kApplyColumns = 32;
constexpr long kApplyRows = 128;
// Rows per piece of the preconditioner's s = L^T g.
constexpr long kDotRows = 128;
// Vectors kept in registers together, and vectors per pass over the factor.
constexpr int kChunk = 8;
constexpr int kBatch = 256;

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

typedef double Lanes16 __attribute__((vector_size(128)));
typedef float Floats16 __attribute__((vector_size(64)));

// Sixteen floats widened to double exactly, as two groups of eight (one
// widening of sixteen takes fewer instructions than two of eight).
__attribute__((always_inline)) inline void loadSixteen(Lanes8& low, Lanes8& high, const float* p) {
  Floats16 f;
  std::memcpy(&f, p, sizeof f);
  const Lanes16 x = __builtin_convertvector(f, Lanes16);
  low = __builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7);
  high = __builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Eight groups of eight lanes turned around: out[row][q] = in[q][row].
__attribute__((always_inline)) inline void transposeEight(const Lanes8* r, Lanes8* v) {
  const Index8 even = {0, 8, 2, 10, 4, 12, 6, 14};
  const Index8 odd = {1, 9, 3, 11, 5, 13, 7, 15};
  const Index8 low2 = {0, 1, 8, 9, 4, 5, 12, 13};
  const Index8 high2 = {2, 3, 10, 11, 6, 7, 14, 15};
  const Index8 low4 = {0, 1, 2, 3, 8, 9, 10, 11};
  const Index8 high4 = {4, 5, 6, 7, 12, 13, 14, 15};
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
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    v[q] = __builtin_shuffle(u[q], u[q + 4], low4);
    v[q + 4] = __builtin_shuffle(u[q], u[q + 4], high4);
  }
}

// rows[8 (i - begin) + q] = a_q[i] widened to double exactly, for the eight
// columns a_q (n values each) and i = begin ... end - 1: the piece's rows of
// the eight columns side by side, for the sums that take them row after
// row. The next piece's rows are asked for meanwhile.
LSSVM_ENGINE_CLONES
void turnAround(const float* const* columns, long begin, long end, long n, double* rows) {
  const float* a[8];
  for (int q = 0; q < 8; ++q) a[q] = columns[q];
  long i = begin;
  for (; i + 16 <= end; i += 16) {
    Lanes8 low[8];
    Lanes8 high[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      if (i + kDotRows < n) __builtin_prefetch(a[q] + i + kDotRows, 0, 1);
      loadSixteen(low[q], high[q], a[q] + i);
    }
    Lanes8 v[8];
    transposeEight(low, v);
#pragma GCC unroll 8
    for (int row = 0; row < 8; ++row)
      std::memcpy(rows + 8 * (i - begin + row), &v[row], sizeof(Lanes8));
    transposeEight(high, v);
#pragma GCC unroll 8
    for (int row = 0; row < 8; ++row)
      std::memcpy(rows + 8 * (i - begin + 8 + row), &v[row], sizeof(Lanes8));
  }
  for (; i < end; ++i)
    for (int q = 0; q < 8; ++q) rows[8 * (i - begin) + q] = static_cast<double>(a[q][i]);
}

// acc_w[q] = acc_w[q] + rows[8 i + q] * g_w[i] for i = 0 ... count - 1 in
// order, for the V vectors g_w and their eight sums acc_w: every vector's
// sums in registers.
template <int V>
LSSVM_ENGINE_CLONES void dotRows(const double* rows, long count, const double* const* g,
                                 double* const* acc) {
  Lanes8 x[V];
#pragma GCC unroll 8
  for (int w = 0; w < V; ++w) std::memcpy(&x[w], acc[w], sizeof(Lanes8));
  for (long i = 0; i < count; ++i) {
    Lanes8 a;
    std::memcpy(&a, rows + 8 * i, sizeof a);
#pragma GCC unroll 8
    for (int w = 0; w < V; ++w) x[w] = x[w] + a * g[w][i];
  }
#pragma GCC unroll 8
  for (int w = 0; w < V; ++w) std::memcpy(acc[w], &x[w], sizeof(Lanes8));
}

// f(std::integral_constant<int, V>()) with V = count, from `least` to 8
// (a count above 8 takes 8): the kernels below keep V vectors in
// registers, so each count is its own instantiation.
template <int least, class F>
void withCount(int count, F f) {
  switch (count < least ? least : count) {
    case 1:
      if constexpr (least <= 1) f(std::integral_constant<int, 1>());
      break;
    case 2:
      if constexpr (least <= 2) f(std::integral_constant<int, 2>());
      break;
    case 3:
      f(std::integral_constant<int, 3>());
      break;
    case 4:
      f(std::integral_constant<int, 4>());
      break;
    case 5:
      f(std::integral_constant<int, 5>());
      break;
    case 6:
      f(std::integral_constant<int, 6>());
      break;
    case 7:
      f(std::integral_constant<int, 7>());
      break;
    default:
      f(std::integral_constant<int, 8>());
      break;
  }
}

// A chunk of the staged passes has one to eight vectors (fewer than three
// only where the other vectors ignore the piece of rows).
void dotVectors(int count, const double* rows, long n, const double* const* g, double* const* acc) {
  withCount<1>(count, [&](auto v) { dotRows<decltype(v)::value>(rows, n, g, acc); });
}

// With one or two vectors there is too little work per value to stage the
// factor's values; these take them straight from the columns.
//
// sums[8 w + q] = sums[8 w + q] + a_q[i] * g_w[i] for i = begin ... end - 1
// in order, for the eight columns a_q and the V vectors g_w: eight rows of
// the eight columns turned around in registers, each lane taking its
// column's terms row after row.
template <int V>
LSSVM_ENGINE_CLONES void dotDirect(const float* const* columns, const double* const* g, long begin,
                                   long end, double* sums) {
  const float* a[8];
  for (int q = 0; q < 8; ++q) a[q] = columns[q];
  Lanes8 acc[V];
#pragma GCC unroll 2
  for (int w = 0; w < V; ++w) std::memcpy(&acc[w], sums + 8 * w, sizeof(Lanes8));
  long i = begin;
  for (; i + 8 <= end; i += 8) {
    Lanes8 r[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) loadLanes(r[q], a[q] + i);
    Lanes8 v[8];
    transposeEight(r, v);
#pragma GCC unroll 8
    for (int row = 0; row < 8; ++row)
#pragma GCC unroll 2
      for (int w = 0; w < V; ++w) acc[w] = acc[w] + v[row] * g[w][i + row];
  }
#pragma GCC unroll 2
  for (int w = 0; w < V; ++w) std::memcpy(sums + 8 * w, &acc[w], sizeof(Lanes8));
  for (; i < end; ++i)
    for (int w = 0; w < V; ++w)
      for (int q = 0; q < 8; ++q)
        sums[8 * w + q] = sums[8 * w + q] + static_cast<double>(a[q][i]) * g[w][i];
}

// h_w[i] = h_w[i] + a_0[i] * t_w[0] + ... + a_{width-1}[i] * t_w[width - 1]
// (from +0 when `fresh`), in that order, for i = begin ... end - 1 and the
// V vectors; width at most eight.
template <int V>
LSSVM_ENGINE_CLONES void addDirect(const float* const* columns, long width, const double* const* t,
                                   double* const* h, long begin, long end, bool fresh) {
  const float* a[8];
  double s[V][8];
  for (int q = 0; q < 8; ++q) a[q] = columns[q < width ? q : 0];
  for (int w = 0; w < V; ++w)
    for (int q = 0; q < 8; ++q) s[w][q] = q < width ? t[w][q] : 0.0;
  long i = begin;
  for (; width == 8 && i + 8 <= end; i += 8) {
    Lanes8 c[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) loadLanes(c[q], a[q] + i);
#pragma GCC unroll 2
    for (int w = 0; w < V; ++w) {
      Lanes8 x;
      if (fresh)
        x = Lanes8{0, 0, 0, 0, 0, 0, 0, 0};
      else
        std::memcpy(&x, h[w] + i, sizeof x);
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q) x = x + c[q] * s[w][q];
      std::memcpy(h[w] + i, &x, sizeof x);
    }
  }
  for (; i < end; ++i)
    for (int w = 0; w < V; ++w) {
      double x = fresh ? 0.0 : h[w][i];
      for (long q = 0; q < width; ++q) x = x + static_cast<double>(a[q][i]) * s[w][q];
      h[w][i] = x;
    }
}

// columns[kk * kApplyRows + row] = L(at + row, k0 + kk) widened to double
// exactly, for rows at ... at + count - 1 and columns k0 ... k1 - 1: a
// group's rows of a block of columns, widened once for every vector.
LSSVM_ENGINE_CLONES
void widenColumns(const float* L, long n, long at, long count, long k0, long k1, long total,
                  double* columns) {
  for (long k = k0; k < k1; ++k) {
    const float* from = L + k * n + at;
    const long ahead = (k + kApplyColumns < total ? kApplyColumns : 0) * n;
    double* to = columns + (k - k0) * kApplyRows;
    long row = 0;
    for (; row + 16 <= count; row += 16) {
      __builtin_prefetch(from + ahead + row, 0, 1);
      Lanes8 low;
      Lanes8 high;
      loadSixteen(low, high, from + row);
      std::memcpy(to + row, &low, sizeof low);
      std::memcpy(to + row + 8, &high, sizeof high);
    }
    for (; row < count; ++row) to[row] = static_cast<double>(from[row]);
  }
}

// For the V vectors w and R groups p of eight rows from row `row` of the
// widened columns: h_w[at + row + 8 p + lane] = h_w[...] + L(i, k) * t_w[k]
// for k = k0 ... k1 - 1 in order (from +0 when k0 is 0).
template <int V, int R>
LSSVM_ENGINE_CLONES void addMany(const double* columns, long at, long row, long k0, long k1,
                                 const double* const* t, double* const* h) {
  Lanes8 x[V][R];
#pragma GCC unroll 8
  for (int w = 0; w < V; ++w)
#pragma GCC unroll 4
    for (int p = 0; p < R; ++p) {
      if (k0 == 0)
        x[w][p] = Lanes8{0, 0, 0, 0, 0, 0, 0, 0};
      else
        std::memcpy(&x[w][p], h[w] + at + row + 8 * p, sizeof(Lanes8));
    }
  for (long k = k0; k < k1; ++k) {
    Lanes8 a[R];
#pragma GCC unroll 4
    for (int p = 0; p < R; ++p)
      std::memcpy(&a[p], columns + (k - k0) * kApplyRows + row + 8 * p, sizeof(Lanes8));
#pragma GCC unroll 8
    for (int w = 0; w < V; ++w) {
      const double s = t[w][k];
#pragma GCC unroll 4
      for (int p = 0; p < R; ++p) x[w][p] = x[w][p] + a[p] * s;
    }
  }
#pragma GCC unroll 8
  for (int w = 0; w < V; ++w)
#pragma GCC unroll 4
    for (int p = 0; p < R; ++p) std::memcpy(h[w] + at + row + 8 * p, &x[w][p], sizeof(Lanes8));
}

// The same for the `count` rows of a group from row `at`: R groups of eight
// rows at a time, enough for several independent sums in flight, then
// single groups, then the last rows one by one.
template <int V, int R>
void addRowsOf(const double* columns, long at, long count, long k0, long k1, const double* const* t,
               double* const* h) {
  long row = 0;
  for (; row + 8 * R <= count; row += 8 * R) addMany<V, R>(columns, at, row, k0, k1, t, h);
  for (; row + 8 <= count; row += 8) addMany<V, 1>(columns, at, row, k0, k1, t, h);
  for (; row < count; ++row)
    for (int w = 0; w < V; ++w) {
      double x = k0 == 0 ? 0.0 : h[w][at + row];
      for (long k = k0; k < k1; ++k) x = x + columns[(k - k0) * kApplyRows + row] * t[w][k];
      h[w][at + row] = x;
    }
}

void addRows(int vectors, const double* columns, long at, long count, long k0, long k1,
             const double* const* t, double* const* h) {
  // Four rows at a time for one or two vectors, two for more.
  withCount<1>(vectors, [&](auto v) {
    constexpr int V = decltype(v)::value;
    addRowsOf<V, (V <= 2 ? 4 : 2)>(columns, at, count, k0, k1, t, h);
  });
}

// Rows R tiles of eight below a block of eight columns j0 ... j0 + 7 of the
// Cholesky factor of C: values[(8 q + c) * 8 + lane] holds row lane of tile
// q in column j0 + c, C(i, j) on entry. For k = 0 ... k0 - 1 in order:
// value = value - F(i, k) * F(j, k), F(i, k) at rows[q][8 k + lane] and
// F(j0 + c, k) at cols[8 k + c]. Then, within the block, for c = 0 ...
// width - 1: value = value - F(i, j0 + kk) * F(j0 + c, j0 + kk) for
// kk = 0 ... c - 1 in order (F(i, j0 + kk) the value of column kk just
// finished, F(j0 + c, j0 + kk) at diagonal[8 c + kk]), then
// value / F(j0 + c, j0 + c).
template <int R>
LSSVM_ENGINE_CLONES void choleskyTiles(double* values, const double* const* rows,
                                       const double* cols, long k0, const double* diagonal,
                                       long width) {
  Lanes8 a[R][8];
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q)
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) std::memcpy(&a[q][c], values + (8 * q + c) * 8, sizeof(Lanes8));
  for (long k = 0; k < k0; ++k) {
    Lanes8 x[R];
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) std::memcpy(&x[q], rows[q] + 8 * k, sizeof(Lanes8));
    const double* b = cols + 8 * k;
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      const double s = b[c];
#pragma GCC unroll 4
      for (int q = 0; q < R; ++q) a[q][c] = a[q][c] - x[q] * s;
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < 8; ++c) {
    if (c >= width) break;
#pragma GCC unroll 8
    for (int kk = 0; kk < c; ++kk) {
      const double s = diagonal[8 * c + kk];
#pragma GCC unroll 4
      for (int q = 0; q < R; ++q) a[q][c] = a[q][c] - a[q][kk] * s;
    }
    const double d = diagonal[8 * c + c];
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) a[q][c] = a[q][c] / d;
  }
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q)
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) std::memcpy(values + (8 * q + c) * 8, &a[q][c], sizeof(Lanes8));
}

// The solves with F kept in tiles of eight rows, F(8 t + lane, k) at
// tiles[(t * r + k) * 8 + lane]: the forward solve reads tile t's values
// for k = 0 ... 8 t + 7 in one stream, and the backward solve reads the same
// values again, tile after tile from the last.
//
// The forward solve's tile t (rows i = 8 t + lane): acc[8 v + lane] =
// acc[8 v + lane] - F(i, k) * w_v[k] for k = 0 ... 8 t - 1 in order, for the
// V vectors w_v; the tile's values are read once for all of them.
template <int V>
LSSVM_ENGINE_CLONES void forwardTile(const double* tile, long k0, double* const* w, double* acc) {
  Lanes8 x[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) std::memcpy(&x[v], acc + 8 * v, sizeof(Lanes8));
  for (long k = 0; k < k0; ++k) {
    Lanes8 f;
    std::memcpy(&f, tile + 8 * k, sizeof f);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) x[v] = x[v] - f * w[v][k];
  }
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) std::memcpy(acc + 8 * v, &x[v], sizeof(Lanes8));
}

void forwardTiles(int count, const double* tile, long k0, double* const* w, double* acc) {
  withCount<1>(count, [&](auto v) { forwardTile<decltype(v)::value>(tile, k0, w, acc); });
}

// The backward solve's rows above the block of columns k0 ... k0 + width - 1
// (k0 = 8 T, `tile` its tile T): t_v[i] = t_v[i] - F(k, i) * t_v[k] for
// k = k0 + width - 1 down to k0, for every row i < k0 and the `count` (at
// most eight) vectors. F(k0 + kk, i) is lane kk of the tile's value for
// column i: eight rows at a time are turned around in registers, once for
// all the vectors.
LSSVM_ENGINE_CLONES
void backwardAbove(const double* tile, long k0, long width, double* const* t, int count) {
  double c[8][8];
  for (int v = 0; v < count; ++v)
    for (long kk = 0; kk < width; ++kk) c[v][kk] = t[v][k0 + kk];
  for (long i = 0; i < k0; i += 8) {
    Lanes8 r[8];
#pragma GCC unroll 8
    for (int ii = 0; ii < 8; ++ii) std::memcpy(&r[ii], tile + 8 * (i + ii), sizeof(Lanes8));
    Lanes8 f[8];
    transposeEight(r, f);
    for (int v = 0; v < count; ++v) {
      Lanes8 x;
      std::memcpy(&x, t[v] + i, sizeof x);
#pragma GCC unroll 8
      for (int kk = 7; kk >= 0; --kk)
        if (kk < width) x = x - f[kk] * c[v][kk];
      std::memcpy(t[v] + i, &x, sizeof x);
    }
  }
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
  } else if (cost > _rule.rise * _bestCost &&
             (setup > 0.25 * _bestCost || nearIdentity(rank, mean, cost))) {
    return false;
  }
  return setup <= _bestCost;
}

bool RankChoice::nearIdentity(long rank, double mean, double cost) const {
  if (!(_rule.maxRise > 0.0) || !(_rule.points > 0.0)) return false;
  const double share = 1.0 - 2.0 * static_cast<double>(rank) / _rule.points;
  return cost > _rule.maxRise * _bestCost && mean >= share * _first;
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
}

Woodbury::Woodbury(const LowRankFactor& factor, const double* gamma, int maxVectors, long rank,
                   const float* single, const double* weightedGram, long stride, double scale)
    : Woodbury(factor, gamma, maxVectors, rank, single) {
  const long r = _r;
  for (long l = 0; l < r; ++l)
    for (long k = l; k < r; ++k) {
      const double value = scale * weightedGram[l * stride + k];
      tileValue(k, l) = k == l ? value + 1.0 : value;
    }
}

void Woodbury::factorize() {
  factorC();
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
  const std::int64_t values = static_cast<std::int64_t>(_n) * _r;
  if (_single == nullptr) {
    _ownSingle = binfile::allocate<float>(values, "the preconditioner");
    const double* columns = _factor.L();
    for (std::int64_t i = 0; i < values; ++i) _ownSingle[i] = static_cast<float>(columns[i]);
    _single = _ownSingle.get();
  }
  // C, then its factor in place, in tiles of eight rows.
  const long last = _r > 0 ? (_r - 1) / 8 : 0;
  _F = binfile::allocate<double>(tileOffset(last) + 8 * static_cast<std::int64_t>(_r),
                                 "the preconditioner");
  _g = binfile::allocate<double>(static_cast<std::int64_t>(_maxVectors) * _n, "the preconditioner");
  _h = binfile::allocate<double>(static_cast<std::int64_t>(_maxVectors) * _n, "the preconditioner");
  _s = binfile::allocate<double>(static_cast<std::int64_t>(_maxVectors) * _r, "the preconditioner");
}

void Woodbury::buildC() {
  const long r = _r;
  auto C = binfile::allocate<double>(static_cast<std::int64_t>(r) * r, "the preconditioner");
  gram(_single, _n, r, _gamma, C.get());
  for (long l = 0; l < r; ++l)
    for (long k = l; k < r; ++k) {
      const double value = C[l * r + k];
      tileValue(k, l) = k == l ? value + 1.0 : value;
    }
}

// C = F * F^T in column blocks of eight, left to right, F kept in tiles of
// eight rows, F(8 t + lane, k) at _F[tileOffset(t) + k * 8 + lane] for
// k <= 8 t + 7 (rows past r are 0), so that a tile's rows for k = 0, 1, ...
// and a block's columns' own rows F(j, k) come in one stream each. C's lower
// triangle comes in the same places, and each block of columns replaces its
// part of C (read just before) by F's. A block starts with its own
// tile: the sums over the earlier columns k < j0, then, column by column,
// the block's earlier columns, the pivot and the division. Then the tiles
// below, several at a time: each element's terms in the same order, k
// ascending over all earlier columns.
void Woodbury::factorC() {
  const long r = _r;
  double* P = _F.get();
  const long tiles = (r + 7) / 8;
  for (long block = 0; block < tiles; ++block) {
    const long j0 = 8 * block;
    const long width = r - j0 < 8 ? r - j0 : 8;
    const double* cols = P + tileOffset(block);
    // values[(8 q + c) * 8 + lane]: row 8 (tile + q) + lane of column j0 + c.
    double values[3 * 64];
    auto load = [&](long tile, int count) {
      for (int q = 0; q < count; ++q)
        for (long c = 0; c < 8; ++c)
          for (long lane = 0; lane < 8; ++lane) {
            const long i = 8 * (tile + q) + lane;
            values[(8 * q + c) * 8 + lane] =
                c < width && i < r && i >= j0 + c ? P[tileOffset(tile + q) + (j0 + c) * 8 + lane]
                                                  : 0.0;
          }
    };
    auto store = [&](long tile, int count) {
      for (int q = 0; q < count; ++q)
        for (long c = 0; c < width; ++c)
          for (long lane = 0; lane < 8; ++lane) {
            const long i = 8 * (tile + q) + lane;
            P[tileOffset(tile + q) + (j0 + c) * 8 + lane] =
                i < r && i >= j0 + c ? values[(8 * q + c) * 8 + lane] : 0.0;
          }
    };
    load(block, 1);
    choleskyTiles<1>(values, &cols, cols, j0, nullptr, 0);
    double diagonal[64];  // F(j0 + c, j0 + kk) at 8 c + kk, kk <= c
    for (long c = 0; c < width; ++c) {
      double* column = values + 8 * c;
      for (long kk = 0; kk < c; ++kk) {
        const double* earlier = values + 8 * kk;
        const double f = earlier[c];
        for (long lane = c; lane < width; ++lane) column[lane] = column[lane] - earlier[lane] * f;
      }
      const double pivot = column[c];
      if (!(pivot > 0.0) || !std::isfinite(pivot)) {
        _ok = false;
        return;
      }
      const double d = std::sqrt(pivot);
      column[c] = d;
      for (long lane = c + 1; lane < width; ++lane) column[lane] = column[lane] / d;
      for (long kk = 0; kk <= c; ++kk) diagonal[8 * c + kk] = values[8 * kk + c];
    }
    store(block, 1);
    long tile = block + 1;
    for (; tile + 3 <= tiles; tile += 3) {
      load(tile, 3);
      const double* rows[3] = {P + tileOffset(tile), P + tileOffset(tile + 1),
                               P + tileOffset(tile + 2)};
      choleskyTiles<3>(values, rows, cols, j0, diagonal, width);
      store(tile, 3);
    }
    for (; tile < tiles; ++tile) {
      load(tile, 1);
      const double* rows = P + tileOffset(tile);
      choleskyTiles<1>(values, &rows, cols, j0, diagonal, width);
      store(tile, 1);
    }
  }
}

void Woodbury::apply(const Vector* vectors, int count) {
  Woodbury* self = this;
  serve(&self, vectors, nullptr, count);
}

void Woodbury::applyMany(Woodbury* const* forms, const Vector* vectors, const int* formOf,
                         int count) {
  serve(forms, vectors, formOf, count);
}

void Woodbury::serve(Woodbury* const* forms, const Vector* vectors, const int* formOf, int count) {
  int q = 0;
  while (q < count) {
    // The next batch: each vector in the next free place of its form's
    // scratch, until the batch or a form's places are full (a form without
    // places serves none).
    Item items[kBatch];
    int m = 0;
    while (q < count && m < kBatch) {
      Woodbury* form = forms[formOf != nullptr ? formOf[q] : 0];
      if (form->_maxVectors == 0) {
        ++q;
        continue;
      }
      if (form->_used == form->_maxVectors) break;
      const long slot = form->_used++;
      items[m++] = {form, &vectors[q], form->_g.get() + slot * form->_n,
                    form->_s.get() + slot * form->_r, form->_h.get() + slot * form->_n};
      ++q;
    }
    for (int k = 0; k < m; ++k) items[k].form->_used = 0;
    if (m > 0) applyBatch(items, m);
  }
}

void Woodbury::ignoreRows(long begin, long end) {
  if (begin < 0) begin = 0;
  if (end > _n) end = _n;
  if (end <= begin) begin = end = 0;
  _ignoreBegin = begin;
  _ignoreEnd = end;
}

void Woodbury::applyBatch(const Item* items, int count) {
  const long n = items[0].form->_n;
  const float* L = items[0].form->_single;
  auto rankOf = [&](int v) { return items[v].form->_r; };
  // The vectors by rank, the highest first (in their order on a tie): the
  // vectors that take a column, or a block of columns, are then the first
  // ones of the list, and fewer of them as the columns go on.
  // (A batch has at least one vector.)
  int byRank[kBatch];
  byRank[0] = 0;
  double work = 0.0;       // the multiply-adds of each pass over the factor
  double solveWork = 0.0;  // and of the solves
  for (int v = 0; v < count; ++v) {
    int at = v;
    while (at > 0 && rankOf(byRank[at - 1]) < rankOf(v)) {
      byRank[at] = byRank[at - 1];
      --at;
    }
    byRank[at] = v;
    const double r = static_cast<double>(rankOf(v));
    work = work + static_cast<double>(n) * r;
    solveWork = solveWork + r * r;
  }
  const long most = rankOf(byRank[0]);
  // Whether vector v takes rows b ... e - 1: not when its form ignores
  // every one of them (their terms are zeros).
  auto needs = [&](int v, long b, long e) {
    const Woodbury& form = *items[v].form;
    return b < form._ignoreBegin || e > form._ignoreEnd;
  };
  // The vectors of a piece of rows, active[0 ... m - 1], in chunks of at
  // most eight, as even as they can be, for the passes that keep every
  // vector of a chunk in registers.
  auto chunkStart = [](int m, int c) {
    const int chunks = (m + kChunk - 1) / kChunk;
    return static_cast<int>(static_cast<long>(m) * c / chunks);
  };
  // g = gamma * u, u = y * r; +0 on the ignored rows.
  for (int v = 0; v < count; ++v) {
    const Vector& x = *items[v].vector;
    const Woodbury& form = *items[v].form;
    const double* gamma = form._gamma;
    double* g = items[v].g;
    auto fill = [&](long from, long to) {
      if (x.labels != nullptr) {
        for (long i = from; i < to; ++i) {
          const double u = x.labels[i] * x.r[i];
          g[i] = gamma[i] * u;
        }
      } else {
        for (long i = from; i < to; ++i) g[i] = gamma[i] * x.r[i];
      }
    };
    fill(0, form._ignoreBegin);
    for (long i = form._ignoreBegin; i < form._ignoreEnd; ++i) g[i] = 0.0;
    fill(form._ignoreEnd, n);
  }
  const int threads = threadsFor(work);
  // s = L^T g over the columns 0 ... most - 1, column k for the vectors
  // whose rank is above k (the lanes of a block of eight columns past a
  // vector's rank are computed with the others' and never stored): each
  // thread a range of whole blocks, about the same number of sums each,
  // each sum over the rows in order. Eight columns at a time, their rows
  // turned around and widened piece by piece once for every chunk of the
  // vectors that take the piece, the running sums going on from piece to
  // piece; one or two vectors take the rows straight from the factor,
  // turned around in registers eight rows at a time, in stretches between
  // the bounds of the groups of eight rows that each one ignores.
  const bool direct = count <= 2;
  auto columnsOf = [&](int thread, int total, long& begin, long& end) {
    // A block's share: its turning around, and a sum for each vector.
    const long blocks = (most + 7) / 8;
    auto weigh = [&](auto visit) {
      int live = count;
      long sum = 0;
      for (long u = 0; u < blocks; ++u) {
        while (live > 0 && rankOf(byRank[live - 1]) <= 8 * u) --live;
        if (!visit(u, sum)) return;
        sum = sum + 1 + live;
      }
      visit(blocks, sum);
    };
    long whole = 0;
    weigh([&](long, long sum) {
      whole = sum;
      return true;
    });
    // The first block whose share starts at or past thread t's part.
    auto bound = [&](long t) {
      long found = blocks;
      weigh([&](long u, long sum) {
        if (sum * total < whole * t) return true;
        found = u;
        return false;
      });
      return found * 8 < most ? found * 8 : most;
    };
    begin = bound(thread);
    end = bound(thread + 1);
  };
  auto sums = [&](int thread, int total) {
    long begin = 0;
    long end = 0;
    columnsOf(thread, total, begin, end);
    if (direct) {
      const double* g[2] = {items[0].g, items[count - 1].g};
      long skipBegin[2];
      long skipEnd[2];
      for (int v = 0; v < count; ++v) {
        const Woodbury& form = *items[v].form;
        skipBegin[v] = (form._ignoreBegin + 7) / 8 * 8;
        skipEnd[v] = form._ignoreEnd == n ? n : form._ignoreEnd / 8 * 8;
        if (skipEnd[v] <= skipBegin[v]) skipBegin[v] = skipEnd[v] = 0;
      }
      for (long k = begin; k < end; k += 8) {
        const long width = end - k < 8 ? end - k : 8;
        const float* a[8];
        for (long c = 0; c < 8; ++c) a[c] = L + (c < width ? k + c : k) * n;
        bool takes[2];
        for (int v = 0; v < count; ++v) takes[v] = rankOf(v) > k;
        double out[16] = {};
        for (long at = 0; at < n;) {
          long next = n;
          for (int v = 0; v < count; ++v) {
            if (!takes[v]) continue;
            if (skipBegin[v] > at && skipBegin[v] < next) next = skipBegin[v];
            if (skipEnd[v] > at && skipEnd[v] < next) next = skipEnd[v];
          }
          int active[2];
          int m = 0;
          for (int v = 0; v < count; ++v)
            if (takes[v] && (at < skipBegin[v] || next > skipEnd[v])) active[m++] = v;
          if (m == 2) {
            dotDirect<2>(a, g, at, next, out);
          } else if (m == 1) {
            const double* one[1] = {g[active[0]]};
            dotDirect<1>(a, one, at, next, out + 8 * active[0]);
          }
          at = next;
        }
        for (int v = 0; v < count; ++v) {
          const long own = rankOf(v) - k < width ? rankOf(v) - k : width;
          for (long c = 0; c < own; ++c) items[v].s[k + c] = out[8 * v + c];
        }
      }
      return;
    }
    alignas(64) double rows[kDotRows * 8];
    // The running sums of the vector at place w of byRank at 8 w.
    double running[kBatch * 8];
    int active[kBatch];
    int live = count;
    for (long k = begin; k < end; k += 8) {
      const long width = end - k < 8 ? end - k : 8;
      while (live > 0 && rankOf(byRank[live - 1]) <= k) --live;
      const float* a[8];
      for (long c = 0; c < 8; ++c) a[c] = L + (c < width ? k + c : k) * n;
      for (int w = 0; w < 8 * live; ++w) running[w] = 0.0;
      for (long b = 0; b < n; b += kDotRows) {
        const long e = n - b < kDotRows ? n : b + kDotRows;
        int m = 0;
        for (int w = 0; w < live; ++w)
          if (needs(byRank[w], b, e)) active[m++] = w;
        if (m == 0) continue;
        turnAround(a, b, e, n, rows);
        for (int c = 0; chunkStart(m, c) < m; ++c) {
          const int first = chunkStart(m, c);
          const int size = chunkStart(m, c + 1) - first;
          const double* g[kChunk];
          double* acc[kChunk];
          for (int w = 0; w < size; ++w) {
            g[w] = items[byRank[active[first + w]]].g + b;
            acc[w] = running + 8 * active[first + w];
          }
          dotVectors(size, rows, e - b, g, acc);
        }
      }
      for (int w = 0; w < live; ++w) {
        const Item& item = items[byRank[w]];
        const long own = item.form->_r - k < width ? item.form->_r - k : width;
        for (long c = 0; c < own; ++c) item.s[k + c] = running[8 * w + c];
      }
    }
  };
  if (most > 0) runOn(threads, sums);
  // t = C^-1 s in place of s. The vectors of one form go through its F
  // together (up to eight at a time), in as many groups as keep the threads
  // busy; each vector's solve is on one thread. A form of rank 0 has
  // nothing to solve.
  if (most > 0) {
    const int solveThreads = threadsFor(solveWork);
    int group = (count + solveThreads - 1) / solveThreads;
    if (group > kChunk) group = kChunk;
    if (group < 1) group = 1;
    int members[kBatch];
    int groupStart[kBatch + 1];
    int groups = 0;
    bool placed[kBatch] = {};
    int placedCount = 0;
    for (int v = 0; v < count; ++v) {
      if (placed[v] || rankOf(v) == 0) continue;
      groupStart[groups++] = placedCount;
      int size = 0;
      for (int u = v; u < count && size < group; ++u)
        if (!placed[u] && items[u].form == items[v].form) {
          placed[u] = true;
          members[placedCount++] = u;
          ++size;
        }
    }
    groupStart[groups] = placedCount;
    auto solves = [&](int thread, int total) {
      for (int k = thread; k < groups; k += total) {
        double* w[kChunk];
        const int size = groupStart[k + 1] - groupStart[k];
        for (int u = 0; u < size; ++u) w[u] = items[members[groupStart[k] + u]].s;
        items[members[groupStart[k]]].form->solve(w, size);
      }
    };
    runOn(solveThreads < groups ? solveThreads : groups, solves);
  }
  // h = L t and z = y * (gamma * (u - h)): each thread a range of rows, in
  // pieces. Each piece takes the columns up to the highest rank among the
  // vectors that take the piece, in blocks, widened once for every chunk
  // of the vectors whose rank reaches into the block (one or two vectors:
  // eight columns at a time straight from the factor); a chunk's vectors
  // end the block at the same column, their rank or the block's end. Each
  // h_i goes on from block to block in order, k = 0 ... r - 1 of its form's
  // r; rank 0: h = +0. z_i = +0 on the ignored rows.
  auto rows = [&](int thread, int total) {
    long begin = 0;
    long end = 0;
    pieceOf(n, thread, total, begin, end);
    alignas(64) double columns[kApplyColumns * kApplyRows];
    // The vectors that take the piece, by rank, the highest first.
    int active[kBatch];
    for (long b = begin; b < end; b += kApplyRows) {
      const long e = b + kApplyRows < end ? b + kApplyRows : end;
      int m = 0;
      for (int w = 0; w < count; ++w)
        if (needs(byRank[w], b, e)) active[m++] = byRank[w];
      for (int w = count - 1; w >= 0 && rankOf(byRank[w]) == 0; --w)
        for (long i = b; i < e; ++i) items[byRank[w]].h[i] = 0.0;
      const long reach = m > 0 ? rankOf(active[0]) : 0;
      int live = m;
      if (direct) {
        for (long k0 = 0; k0 < reach; k0 += 8) {
          while (live > 0 && rankOf(active[live - 1]) <= k0) --live;
          const long width = reach - k0 < 8 ? reach - k0 : 8;
          const float* a[8];
          for (long c = 0; c < width; ++c) a[c] = L + (k0 + c) * n;
          long own[2];
          for (int w = 0; w < live; ++w)
            own[w] = rankOf(active[w]) - k0 < 8 ? rankOf(active[w]) - k0 : 8;
          const Item& first = items[active[0]];
          const Item& last = items[active[live - 1]];
          if (live == 2 && own[0] == own[1]) {
            const double* t[2] = {first.s + k0, last.s + k0};
            double* h[2] = {first.h, last.h};
            addDirect<2>(a, own[0], t, h, b, e, k0 == 0);
          } else {
            for (int w = 0; w < live; ++w) {
              const Item& item = items[active[w]];
              const double* t[1] = {item.s + k0};
              double* h[1] = {item.h};
              addDirect<1>(a, own[w], t, h, b, e, k0 == 0);
            }
          }
        }
      } else {
        for (long k0 = 0; k0 < reach; k0 += kApplyColumns) {
          const long k1 = reach - k0 < kApplyColumns ? reach : k0 + kApplyColumns;
          while (live > 0 && rankOf(active[live - 1]) <= k0) --live;
          widenColumns(L, n, b, e - b, k0, k1, reach, columns);
          // The live vectors in runs that end the block at the same column.
          for (int from = 0; from < live;) {
            const long stop = rankOf(active[from]) < k1 ? rankOf(active[from]) : k1;
            int to = from + 1;
            while (to < live && (rankOf(active[to]) < k1 ? rankOf(active[to]) : k1) == stop) ++to;
            const int run = to - from;
            for (int c = 0; chunkStart(run, c) < run; ++c) {
              const int first = from + chunkStart(run, c);
              const int size = from + chunkStart(run, c + 1) - first;
              const double* t[kChunk];
              double* h[kChunk];
              for (int w = 0; w < size; ++w) {
                t[w] = items[active[first + w]].s;
                h[w] = items[active[first + w]].h;
              }
              addRows(size, columns, b, e - b, k0, stop, t, h);
            }
            from = to;
          }
        }
      }
      for (int v = 0; v < count; ++v) {
        const Vector& x = *items[v].vector;
        const Woodbury& form = *items[v].form;
        const double* gamma = form._gamma;
        const double* h = items[v].h;
        auto finish = [&](long from, long to) {
          for (long i = from; i < to; ++i) {
            const double u = x.labels != nullptr ? x.labels[i] * x.r[i] : x.r[i];
            const double difference = u - h[i];
            const double scaled = gamma[i] * difference;
            x.z[i] = x.labels != nullptr ? x.labels[i] * scaled : scaled;
          }
        };
        // The piece's ignored rows: lo ... hi - 1.
        const long lo = form._ignoreBegin < b ? b : form._ignoreBegin < e ? form._ignoreBegin : e;
        const long hi = form._ignoreEnd < lo ? lo : form._ignoreEnd < e ? form._ignoreEnd : e;
        finish(b, lo);
        for (long i = lo; i < hi; ++i) x.z[i] = 0.0;
        finish(hi, e);
      }
    }
  };
  runOn(threads, rows);
}

// F * w = s forward, then F^T * t = w backward, for `count` (at most eight)
// vectors in place, tile by tile of F: forward, a tile's rows take the
// earlier columns for all the vectors at once, then the tile's own columns
// one by one; backward, from the last tile, the tile's own columns one by
// one, then the rows above take them for all the vectors at once.
void Woodbury::solve(double* const* w, int count) const {
  const long r = _r;
  const double* tiles = _F.get();
  const long last = (r - 1) / 8;
  for (long t = 0; t <= last; ++t) {
    const long k0 = 8 * t;
    const long width = r - k0 < 8 ? r - k0 : 8;
    const double* tile = tiles + tileOffset(t);
    double acc[8 * kChunk];
    for (int v = 0; v < count; ++v)
      for (long lane = 0; lane < 8; ++lane)
        acc[8 * v + lane] = lane < width ? w[v][k0 + lane] : 0.0;
    forwardTiles(count, tile, k0, w, acc);
    for (int v = 0; v < count; ++v) {
      double* x = acc + 8 * v;
      for (long kk = 0; kk < width; ++kk) {
        const double* column = tile + 8 * (k0 + kk);
        x[kk] = x[kk] / column[kk];
        for (long ii = kk + 1; ii < width; ++ii) x[ii] = x[ii] - column[ii] * x[kk];
      }
      for (long lane = 0; lane < width; ++lane) w[v][k0 + lane] = x[lane];
    }
  }
  for (long t = last; t >= 0; --t) {
    const long k0 = 8 * t;
    const long width = r - k0 < 8 ? r - k0 : 8;
    const double* tile = tiles + tileOffset(t);
    for (int v = 0; v < count; ++v) {
      double* x = w[v];
      for (long kk = width - 1; kk >= 0; --kk) {
        const long k = k0 + kk;
        x[k] = x[k] / tile[8 * k + kk];
        for (long ii = 0; ii < kk; ++ii) x[k0 + ii] = x[k0 + ii] - tile[8 * (k0 + ii) + kk] * x[k];
      }
    }
    if (k0 > 0) backwardAbove(tile, k0, width, w, count);
  }
}

double Woodbury::choleskyFactor(long i, long j) const {
  return i >= j ? _F[tileOffset(i / 8) + j * 8 + i % 8] : 0.0;
}
}  // namespace engine
