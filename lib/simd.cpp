#include "simd.h"

// GCC 12 reports the deliberately undefined lanes inside its own AVX-512
// intrinsics as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#define LSSVM_AVX512 __attribute__((target("avx512f")))
#define LSSVM_AVX2 __attribute__((target("avx2")))
#define LSSVM_INLINE inline __attribute__((always_inline))

namespace {

SimdLevel detectLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::Avx512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
  return SimdLevel::Portable;
}

const SimdLevel kSupported = detectLevel();
std::atomic<int> gLevel{static_cast<int>(kSupported)};

inline SimdLevel level() {
  return static_cast<SimdLevel>(gLevel.load(std::memory_order_relaxed));
}

// ---- Portable bodies (also compiled for AVX2, where the compiler vectorises
// the loops over independent values) ----------------------------------------

// Columns handled per pass over the features: the partial sums stay in L1.
constexpr int kChunk = 512;

template <bool kDistance>
LSSVM_INLINE void kernelRowBody(const double* a, long strideA, const double* b, long strideB,
                                int dimX, int count, double* __restrict out) {
  for (int c0 = 0; c0 < count; c0 += kChunk) {
    const int c1 = count - c0 < kChunk ? count : c0 + kChunk;
    for (int c = c0; c < c1; ++c) out[c] = 0.0;
    for (int z = 0; z < dimX; ++z) {
      const double av = a[z * strideA];
      const double* __restrict bz = b + z * strideB;
      for (int c = c0; c < c1; ++c) {
        if (kDistance) {
          const double diff = av - bz[c];
          const double square = diff * diff;
          out[c] = square + out[c];
        } else {
          const double product = av * bz[c];
          out[c] = product + out[c];
        }
      }
    }
  }
}

LSSVM_INLINE void powerRowBody(double* __restrict values, int count, int degree) {
  for (int c = 0; c < count; ++c) {
    const double base = values[c] + 1.0;
    double result = 1.0;
    for (int i = 0; i < degree; ++i) result = result * base;
    values[c] = result;
  }
}

LSSVM_INLINE void labelRowBody(double* __restrict values, const double* __restrict labels,
                               double rowLabel, int count) {
  for (int c = 0; c < count; ++c) {
    const double labelProduct = rowLabel * labels[c];
    values[c] = labelProduct * values[c];
  }
}

// One block of eight columns (the first `valid` of them real) of an
// eight-row panel, on the blocked layout: the scatter into W, lanes = columns,
// then the chains, each in ascending column order.
// Vectors first ... last - 1 of the `vectors` in the layout.
LSSVM_INLINE void panelColumnBlock(const double* const* rows, long offset, int valid, double* block,
                                   const double* panelP, double* chains, int vectors, int first,
                                   int last) {
  double a[kPanelRows][8];
  for (int r = 0; r < kPanelRows; ++r)
    for (int q = 0; q < 8; ++q) a[r][q] = q < valid ? rows[r][offset + q] : 0.0;
  for (int v = first; v < last; ++v) {
    double* w = block + 8L * vectors + 8 * v;
    const double* pr = panelP + 8 * v;
    double x[8];
    for (int q = 0; q < 8; ++q) x[q] = w[q];
    for (int r = 0; r < kPanelRows; ++r) {
      const double p = pr[r];
      for (int q = 0; q < 8; ++q) {
        const double scattered = p * a[r][q];
        x[q] = scattered + x[q];
      }
    }
    for (int q = 0; q < valid; ++q) w[q] = x[q];
    const double* pc = block + 8 * v;
    double* chain = chains + v * kPanelRows;
    double sum[kPanelRows];
    for (int r = 0; r < kPanelRows; ++r) sum[r] = chain[r];
    for (int q = 0; q < valid; ++q) {
      const double p = pc[q];
      for (int r = 0; r < kPanelRows; ++r) {
        const double term = p * a[r][q];
        sum[r] = term + sum[r];
      }
    }
    for (int r = 0; r < kPanelRows; ++r) chain[r] = sum[r];
  }
}

LSSVM_INLINE void panelBody(const double* const* rows, long cBegin, long cEnd, double* blocks,
                            const double* panelBlock, int vectors, double* chains) {
  const long stride = blockedStride(vectors);
  for (long c = cBegin; c < cEnd; c += 8) {
    const int valid = cEnd - c < 8 ? static_cast<int>(cEnd - c) : 8;
    panelColumnBlock(rows, c - cBegin, valid, blocks + (c - cBegin) / 8 * stride, panelBlock,
                     chains, vectors, 0, vectors);
  }
}

LSSVM_INLINE void weightedRowSumsBody(const double* psi, long stride, const double* coefficients,
                                      int gCount, double* __restrict y, int count) {
  for (int g = 0; g < gCount; ++g) {
    const double coefficient = coefficients[g];
    const double* __restrict row = psi + g * stride;
    for (int s = 0; s < count; ++s) {
      const double term = coefficient * row[s];
      y[s] = y[s] + term;
    }
  }
}

LSSVM_AVX2 void dotAvx2(const double* a, long sa, const double* b, long sb, int d, int n,
                        double* out) {
  kernelRowBody<false>(a, sa, b, sb, d, n, out);
}
LSSVM_AVX2 void distAvx2(const double* a, long sa, const double* b, long sb, int d, int n,
                         double* out) {
  kernelRowBody<true>(a, sa, b, sb, d, n, out);
}
LSSVM_AVX2 void powerAvx2(double* values, int count, int degree) {
  powerRowBody(values, count, degree);
}
LSSVM_AVX2 void labelAvx2(double* values, const double* labels, double rowLabel, int count) {
  labelRowBody(values, labels, rowLabel, count);
}
// panelColumnBlock for a whole block of eight columns, in AVX2 registers: the
// block of A is loaded once, and its transpose (the eight rows' values of
// one column side by side) written once, for all the vectors; then every
// vector's scatter (lanes = columns, terms in row order) and chains (lanes =
// rows, terms in column order), each product rounded before it is added, as
// in the portable body.
LSSVM_AVX2 void panelFullBlockAvx2(const double* const* rows, long offset, double* block,
                                   const double* panelP, double* chains, int vectors) {
  alignas(32) double a[kPanelRows][8];
  alignas(32) double t[8][kPanelRows];
  for (int r = 0; r < kPanelRows; ++r) {
    _mm256_store_pd(a[r], _mm256_loadu_pd(rows[r] + offset));
    _mm256_store_pd(a[r] + 4, _mm256_loadu_pd(rows[r] + offset + 4));
  }
  for (int q = 0; q < 8; ++q)
    for (int r = 0; r < kPanelRows; ++r) t[q][r] = a[r][q];
  for (int v = 0; v < vectors; ++v) {
    double* w = block + 8L * vectors + 8 * v;
    const double* pr = panelP + 8 * v;
    __m256d x0 = _mm256_loadu_pd(w);
    __m256d x1 = _mm256_loadu_pd(w + 4);
    for (int r = 0; r < kPanelRows; ++r) {
      const __m256d p = _mm256_broadcast_sd(pr + r);
      x0 = _mm256_add_pd(_mm256_mul_pd(p, _mm256_load_pd(a[r])), x0);
      x1 = _mm256_add_pd(_mm256_mul_pd(p, _mm256_load_pd(a[r] + 4)), x1);
    }
    _mm256_storeu_pd(w, x0);
    _mm256_storeu_pd(w + 4, x1);
    const double* pc = block + 8 * v;
    double* chain = chains + v * kPanelRows;
    __m256d s0 = _mm256_loadu_pd(chain);
    __m256d s1 = _mm256_loadu_pd(chain + 4);
    for (int q = 0; q < 8; ++q) {
      const __m256d p = _mm256_broadcast_sd(pc + q);
      s0 = _mm256_add_pd(_mm256_mul_pd(p, _mm256_load_pd(t[q])), s0);
      s1 = _mm256_add_pd(_mm256_mul_pd(p, _mm256_load_pd(t[q] + 4)), s1);
    }
    _mm256_storeu_pd(chain, s0);
    _mm256_storeu_pd(chain + 4, s1);
  }
}

// From four vectors on, whole blocks go through the register version, whose
// transpose pays for itself; fewer vectors, and a last partial block, take
// the portable body.
constexpr int kAvx2BlockVectors = 4;

LSSVM_AVX2 void panelAvx2(const double* const* rows, long cBegin, long cEnd, double* blocks,
                          const double* panelBlock, int vectors, double* chains) {
  if (vectors < kAvx2BlockVectors) {
    panelBody(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains);
    return;
  }
  const long stride = blockedStride(vectors);
  for (long c = cBegin; c < cEnd; c += 8) {
    double* block = blocks + (c - cBegin) / 8 * stride;
    if (cEnd - c >= 8)
      panelFullBlockAvx2(rows, c - cBegin, block, panelBlock, chains, vectors);
    else
      panelColumnBlock(rows, c - cBegin, static_cast<int>(cEnd - c), block, panelBlock, chains,
                       vectors, 0, vectors);
  }
}
LSSVM_AVX2 void weightedAvx2(const double* psi, long stride, const double* coefficients, int gCount,
                             double* y, int count) {
  weightedRowSumsBody(psi, stride, coefficients, gCount, y, count);
}

// ---- AVX-512 ----------------------------------------------------------------

LSSVM_AVX512 LSSVM_INLINE __mmask8 firstLanes(int count) {
  return count >= 8 ? static_cast<__mmask8>(0xFF) : static_cast<__mmask8>((1u << count) - 1u);
}

template <bool kDistance>
LSSVM_AVX512 LSSVM_INLINE __m512d kernelStep(__m512d sum, __m512d a, __m512d b) {
  if (kDistance) {
    const __m512d diff = _mm512_sub_pd(a, b);
    return _mm512_add_pd(_mm512_mul_pd(diff, diff), sum);
  }
  return _mm512_add_pd(_mm512_mul_pd(a, b), sum);
}

// Thirty-two columns at a time, each lane summing its features in ascending
// order in a register; the last columns with masked loads and stores.
template <bool kDistance>
LSSVM_AVX512 void kernelRowAvx512(const double* a, long strideA, const double* b, long strideB,
                                  int dimX, int count, double* out) {
  int c = 0;
  for (; c + 32 <= count; c += 32) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const double* bc = b + c;
    for (int z = 0; z < dimX; ++z) {
      const __m512d av = _mm512_set1_pd(a[z * strideA]);
      const double* bz = bc + z * strideB;
      s0 = kernelStep<kDistance>(s0, av, _mm512_loadu_pd(bz));
      s1 = kernelStep<kDistance>(s1, av, _mm512_loadu_pd(bz + 8));
      s2 = kernelStep<kDistance>(s2, av, _mm512_loadu_pd(bz + 16));
      s3 = kernelStep<kDistance>(s3, av, _mm512_loadu_pd(bz + 24));
    }
    _mm512_storeu_pd(out + c, s0);
    _mm512_storeu_pd(out + c + 8, s1);
    _mm512_storeu_pd(out + c + 16, s2);
    _mm512_storeu_pd(out + c + 24, s3);
  }
  for (; c < count; c += 8) {
    const __mmask8 mask = firstLanes(count - c);
    __m512d s = _mm512_setzero_pd();
    const double* bc = b + c;
    for (int z = 0; z < dimX; ++z) {
      const __m512d av = _mm512_set1_pd(a[z * strideA]);
      s = kernelStep<kDistance>(s, av, _mm512_maskz_loadu_pd(mask, bc + z * strideB));
    }
    _mm512_mask_storeu_pd(out + c, mask, s);
  }
}

// Up to eight rows by eight columns in registers: each feature of the eight
// columns is loaded once for all rows.
template <bool kDistance, int R>
LSSVM_AVX512 void kernelBlockAvx512(const double* a, long strideA, const double* b, long strideB,
                                    int dimX, int count, double* out, long outStride) {
  for (int c = 0; c < count; c += 8) {
    const __mmask8 mask = firstLanes(count - c);
    __m512d s[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) s[r] = _mm512_setzero_pd();
    const double* bc = b + c;
    for (int z = 0; z < dimX; ++z) {
      const __m512d bv = _mm512_maskz_loadu_pd(mask, bc + z * strideB);
      const double* az = a + z * strideA;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) s[r] = kernelStep<kDistance>(s[r], _mm512_set1_pd(az[r]), bv);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_pd(out + r * outStride + c, mask, s[r]);
  }
}

template <bool kDistance>
LSSVM_AVX512 void kernelBlockAvx512Dispatch(const double* a, long strideA, int rows,
                                            const double* b, long strideB, int dimX, int count,
                                            double* out, long outStride) {
  for (int first = 0; first < rows; first += 8) {
    const int group = rows - first < 8 ? rows - first : 8;
    const double* ag = a + first;
    double* og = out + first * outStride;
    switch (group) {
      case 1:
        kernelBlockAvx512<kDistance, 1>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 2:
        kernelBlockAvx512<kDistance, 2>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 3:
        kernelBlockAvx512<kDistance, 3>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 4:
        kernelBlockAvx512<kDistance, 4>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 5:
        kernelBlockAvx512<kDistance, 5>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 6:
        kernelBlockAvx512<kDistance, 6>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 7:
        kernelBlockAvx512<kDistance, 7>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      default:
        kernelBlockAvx512<kDistance, 8>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
    }
  }
}

LSSVM_AVX512 void powerAvx512(double* values, int count, int degree) {
  const __m512d one = _mm512_set1_pd(1.0);
  for (int c = 0; c < count; c += 8) {
    const __mmask8 mask = firstLanes(count - c);
    const __m512d base = _mm512_add_pd(_mm512_maskz_loadu_pd(mask, values + c), one);
    __m512d result = one;
    for (int i = 0; i < degree; ++i) result = _mm512_mul_pd(result, base);
    _mm512_mask_storeu_pd(values + c, mask, result);
  }
}

LSSVM_AVX512 void labelAvx512(double* values, const double* labels, double rowLabel, int count) {
  const __m512d label = _mm512_set1_pd(rowLabel);
  for (int c = 0; c < count; c += 8) {
    const __mmask8 mask = firstLanes(count - c);
    const __m512d product = _mm512_mul_pd(label, _mm512_maskz_loadu_pd(mask, labels + c));
    _mm512_mask_storeu_pd(values + c, mask,
                          _mm512_mul_pd(product, _mm512_maskz_loadu_pd(mask, values + c)));
  }
}

// Transposes the 8 x 8 block a[r] (lanes = columns) into t[k] (lanes = rows).
LSSVM_AVX512 LSSVM_INLINE void transpose8(const __m512d a[8], __m512d t[8]) {
  const __m512i lowPairs = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i highPairs = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512d e0 = _mm512_unpacklo_pd(a[0], a[1]);
  const __m512d o0 = _mm512_unpackhi_pd(a[0], a[1]);
  const __m512d e1 = _mm512_unpacklo_pd(a[2], a[3]);
  const __m512d o1 = _mm512_unpackhi_pd(a[2], a[3]);
  const __m512d e2 = _mm512_unpacklo_pd(a[4], a[5]);
  const __m512d o2 = _mm512_unpackhi_pd(a[4], a[5]);
  const __m512d e3 = _mm512_unpacklo_pd(a[6], a[7]);
  const __m512d o3 = _mm512_unpackhi_pd(a[6], a[7]);
  // Rows 0-3 and 4-7 of columns (0, 4), (2, 6), (1, 5), (3, 7).
  const __m512d u0 = _mm512_permutex2var_pd(e0, lowPairs, e1);
  const __m512d u1 = _mm512_permutex2var_pd(e0, highPairs, e1);
  const __m512d u2 = _mm512_permutex2var_pd(o0, lowPairs, o1);
  const __m512d u3 = _mm512_permutex2var_pd(o0, highPairs, o1);
  const __m512d u4 = _mm512_permutex2var_pd(e2, lowPairs, e3);
  const __m512d u5 = _mm512_permutex2var_pd(e2, highPairs, e3);
  const __m512d u6 = _mm512_permutex2var_pd(o2, lowPairs, o3);
  const __m512d u7 = _mm512_permutex2var_pd(o2, highPairs, o3);
  t[0] = _mm512_shuffle_f64x2(u0, u4, 0x44);
  t[4] = _mm512_shuffle_f64x2(u0, u4, 0xEE);
  t[2] = _mm512_shuffle_f64x2(u1, u5, 0x44);
  t[6] = _mm512_shuffle_f64x2(u1, u5, 0xEE);
  t[1] = _mm512_shuffle_f64x2(u2, u6, 0x44);
  t[5] = _mm512_shuffle_f64x2(u2, u6, 0xEE);
  t[3] = _mm512_shuffle_f64x2(u3, u7, 0x44);
  t[7] = _mm512_shuffle_f64x2(u3, u7, 0xEE);
}

// Stored rows are read once, from memory: each row is asked for this far
// ahead of its use.
constexpr std::uintptr_t kPrefetchBytes = 1024;

// Asks for the cache line kPrefetchBytes ahead (the address may lie past the
// end of the row; a prefetch never faults).
LSSVM_AVX512 LSSVM_INLINE void prefetchAhead(const double* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + kPrefetchBytes),
               _MM_HINT_T0);
}

// One block of eight columns (the first `valid` of them real when kPartial)
// of a panel for M vectors kept column after column: the eight row pieces
// are loaded once, scattered into W of every vector, transposed, and added
// to the chains (lanes = rows) column by column. Every P and W value is at a
// fixed offset from the block's start.
template <int M, bool kPartial>
LSSVM_AVX512 LSSVM_INLINE void columnBlock(const double* const* row, long k, int valid,
                                           double* block, long wOffset, const double* panelP,
                                           __m512d* chain) {
  const __mmask8 mask = firstLanes(valid);
  __m512d a[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r)
    a[r] = kPartial ? _mm512_maskz_loadu_pd(mask, row[r] + k) : _mm512_loadu_pd(row[r] + k);
  double* wBlock = block + wOffset;
#pragma GCC unroll 8
  for (int v = 0; v < M; ++v) {
    __m512d w =
        kPartial ? _mm512_maskz_loadu_pd(mask, wBlock + 8 * v) : _mm512_loadu_pd(wBlock + 8 * v);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
      w = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(panelP[8 * v + r]), a[r]), w);
    if (kPartial)
      _mm512_mask_storeu_pd(wBlock + 8 * v, mask, w);
    else
      _mm512_storeu_pd(wBlock + 8 * v, w);
  }
  __m512d t[8];
  transpose8(a, t);
#pragma GCC unroll 8
  for (int v = 0; v < M; ++v) {
    __m512d sum = chain[v];
#pragma GCC unroll 8
    for (int q = 0; q < (kPartial ? valid : 8); ++q)
      sum = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(block[8 * v + q]), t[q]), sum);
    chain[v] = sum;
  }
}

// The vectors first ... first + M - 1 at once, block of eight columns after
// block (columnBlock), the rows asked for ahead of their use.
template <int M>
LSSVM_AVX512 void panelAvx512(const double* const* rows, long cBegin, long cEnd, double* blocks,
                              const double* panelBlock, int vectors, int first, double* chains) {
  const long stride = blockedStride(vectors);
  const long wOffset = 8L * vectors;
  __m512d chain[M];
#pragma GCC unroll 8
  for (int v = 0; v < M; ++v) chain[v] = _mm512_loadu_pd(chains + (first + v) * kPanelRows);
  // The panel's P values in a local array: broadcasts from fixed stack
  // offsets need no address registers.
  alignas(64) double panelP[8 * M];
  for (int i = 0; i < 8 * M; ++i) panelP[i] = panelBlock[8 * first + i];
  const double* row[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) row[r] = rows[r];
  const long count = cEnd - cBegin;
  const long full = count & ~7L;
  double* block = blocks + 8 * first;
  for (long k = 0; k < full; k += 8, block += stride) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) prefetchAhead(row[r] + k);
    columnBlock<M, false>(row, k, 8, block, wOffset, panelP, chain);
  }
  // The last, partial block: its columns' lanes only (the others read as
  // zeros and are never stored), and only its columns' chain terms.
  if (full < count)
    columnBlock<M, true>(row, full, static_cast<int>(count - full), block, wOffset, panelP, chain);
#pragma GCC unroll 8
  for (int v = 0; v < M; ++v) _mm512_storeu_pd(chains + (first + v) * kPanelRows, chain[v]);
}

// The panel's diagonal block for the vectors first ... last - 1 (kept column
// after column), in the order of panelTriangle. Per vector, W of the block's
// eight columns stays in a register: row r adds P[j0 + r] * A(j0 + r, c) into
// the lanes c > r, and its chain starts from lane r (which then holds every
// term of the rows above) and adds P[c] * A(j0 + r, c) for c = r, r + 1, ...
// in order.
LSSVM_AVX512 void triangleAvx512(const double* const* diagonal, int rows, double* panelBlock,
                                 int vectors, int first, int last, double* chains) {
  const long wOffset = 8L * vectors;
  const __mmask8 inPanel = firstLanes(rows);
  __m512d rowValues[kPanelRows];
  // Row r's values in lanes r ... rows - 1 (lane c holds A(j0 + r, j0 + c)).
  for (int r = 0; r < rows; ++r)
    rowValues[r] =
        _mm512_maskz_expandloadu_pd(static_cast<__mmask8>(inPanel & ~firstLanes(r)), diagonal[r]);
  alignas(64) double terms[8];
  alignas(64) double sums[8];
  for (int v = first; v < last; ++v) {
    const double* P = panelBlock + 8 * v;
    double* W = panelBlock + wOffset + 8 * v;
    const __m512d p = _mm512_maskz_loadu_pd(inPanel, P);
    __m512d w = _mm512_maskz_loadu_pd(inPanel, W);
    double* chain = chains + v * kPanelRows;
    for (int r = 0; r < rows; ++r) {
      _mm512_store_pd(terms, _mm512_mul_pd(p, rowValues[r]));
      _mm512_store_pd(sums, w);
      double sum = terms[r] + sums[r];
      for (int c = r + 1; c < rows; ++c) sum = terms[c] + sum;
      chain[r] = sum;
      const __mmask8 right = static_cast<__mmask8>(inPanel & ~firstLanes(r + 1));
      w = _mm512_mask_add_pd(w, right, _mm512_mul_pd(_mm512_set1_pd(P[r]), rowValues[r]), w);
    }
    _mm512_mask_storeu_pd(W, inPanel, w);
  }
}

// Columns first ... first + 1 (K = 2) or first (K = 1) of a panel for the
// eight interleaved vectors (one vector per lane): the row values of each
// column are broadcast; W of the column receives P[j0 + r] * A(j0 + r, c) for
// r in order, and chain r adds P[c] * A(j0 + r, c), the columns in order.
template <int K>
LSSVM_AVX512 LSSVM_INLINE void interleavedColumns(const double* const* rows, long k, double* pBlock,
                                                  long wOffset, const __m512d* panelP,
                                                  __m512d* chain) {
  __m512d p[K], w[K];
#pragma GCC unroll 2
  for (int i = 0; i < K; ++i) {
    p[i] = _mm512_loadu_pd(pBlock + 8 * i);
    w[i] = _mm512_loadu_pd(pBlock + wOffset + 8 * i);
  }
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    __m512d a[K];
#pragma GCC unroll 2
    for (int i = 0; i < K; ++i) a[i] = _mm512_set1_pd(rows[r][k + i]);
#pragma GCC unroll 2
    for (int i = 0; i < K; ++i) w[i] = _mm512_add_pd(_mm512_mul_pd(panelP[r], a[i]), w[i]);
#pragma GCC unroll 2
    for (int i = 0; i < K; ++i) chain[r] = _mm512_add_pd(_mm512_mul_pd(p[i], a[i]), chain[r]);
  }
#pragma GCC unroll 2
  for (int i = 0; i < K; ++i) _mm512_storeu_pd(pBlock + wOffset + 8 * i, w[i]);
}

// The eight vectors first ... first + 7, kept interleaved: with one vector
// per lane, each broadcast row value serves both its products, and no
// transposition is needed along the columns. Two columns at a time keep two
// independent W sums in flight.
LSSVM_AVX512 void panelInterleavedAvx512(const double* const* rows, long cBegin, long cEnd,
                                         double* blocks, const double* panelBlock, int vectors,
                                         int first, double* chains) {
  const long stride = blockedStride(vectors);
  const long wOffset = 8L * vectors;
  __m512d byVector[8], chain[8], panelP[8];
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) byVector[v] = _mm512_loadu_pd(chains + (first + v) * kPanelRows);
  transpose8(byVector, chain);
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) panelP[r] = _mm512_loadu_pd(panelBlock + 8 * first + 8 * r);
  const double* row[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) row[r] = rows[r];
  const long count = cEnd - cBegin;
  const long full = count & ~7L;
  double* block = blocks + 8 * first;
  for (long k = 0; k < full; k += 8, block += stride) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) prefetchAhead(row[r] + k);
#pragma GCC unroll 1
    for (int q = 0; q < 8; q += 2)
      interleavedColumns<2>(row, k + q, block + 8 * q, wOffset, panelP, chain);
  }
  long k = full;
  for (; k + 2 <= count; k += 2)
    interleavedColumns<2>(row, k, block + 8 * (k - full), wOffset, panelP, chain);
  if (k < count) interleavedColumns<1>(row, k, block + 8 * (k - full), wOffset, panelP, chain);
  transpose8(chain, byVector);
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) _mm512_storeu_pd(chains + (first + v) * kPanelRows, byVector[v]);
}

// The panel's diagonal block for the eight interleaved vectors first ...
// first + 7, one vector per lane, in the order of panelTriangle.
LSSVM_AVX512 void triangleInterleavedAvx512(const double* const* diagonal, int rows,
                                            double* panelBlock, int vectors, int first,
                                            double* chains) {
  const double* P = panelBlock + 8 * first;
  double* W = panelBlock + 8L * vectors + 8 * first;
  __m512d chain[8], byVector[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) chain[r] = _mm512_setzero_pd();
  for (int r = 0; r < rows; ++r) {
    const double* a = diagonal[r];
    const __m512d pj = _mm512_loadu_pd(P + 8 * r);
    __m512d w = _mm512_add_pd(_mm512_mul_pd(pj, _mm512_set1_pd(a[0])), _mm512_loadu_pd(W + 8 * r));
    for (int k = 1; k < rows - r; ++k) {
      const __m512d ak = _mm512_set1_pd(a[k]);
      double* target = W + 8 * (r + k);
      _mm512_storeu_pd(target, _mm512_add_pd(_mm512_mul_pd(pj, ak), _mm512_loadu_pd(target)));
      w = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(P + 8 * (r + k)), ak), w);
    }
    chain[r] = w;
  }
  transpose8(chain, byVector);
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) _mm512_storeu_pd(chains + (first + v) * kPanelRows, byVector[v]);
}

LSSVM_AVX512 void panelAvx512Dispatch(const double* const* rows, long cBegin, long cEnd,
                                      double* blocks, const double* panelBlock, int vectors,
                                      double* chains, int interleaved) {
  // Groups of up to eight vectors; each group reads the rows again.
  for (int first = 0; first < interleaved; first += 8)
    panelInterleavedAvx512(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
  for (int first = interleaved; first < vectors; first += 8) {
    const int group = vectors - first < 8 ? vectors - first : 8;
    switch (group) {
      case 1:
        panelAvx512<1>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
      case 2:
        panelAvx512<2>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
      case 3:
        panelAvx512<3>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
      case 4:
        panelAvx512<4>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
      case 5:
        panelAvx512<5>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
      case 6:
        panelAvx512<6>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
      case 7:
        panelAvx512<7>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
      default:
        panelAvx512<8>(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
        break;
    }
  }
}

// Sixty-four (then eight, then fewer) running sums in registers.
LSSVM_AVX512 void weightedAvx512(const double* psi, long stride, const double* coefficients,
                                 int gCount, double* y, int count) {
  int s = 0;
  for (; s + 64 <= count; s += 64) {
    __m512d acc[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) acc[q] = _mm512_loadu_pd(y + s + 8 * q);
    for (int g = 0; g < gCount; ++g) {
      const __m512d coefficient = _mm512_set1_pd(coefficients[g]);
      const double* row = psi + g * stride + s;
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q)
        acc[q] = _mm512_add_pd(acc[q], _mm512_mul_pd(coefficient, _mm512_loadu_pd(row + 8 * q)));
    }
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) _mm512_storeu_pd(y + s + 8 * q, acc[q]);
  }
  for (; s < count; s += 8) {
    const __mmask8 mask = firstLanes(count - s);
    __m512d acc = _mm512_maskz_loadu_pd(mask, y + s);
    for (int g = 0; g < gCount; ++g) {
      const __m512d coefficient = _mm512_set1_pd(coefficients[g]);
      acc = _mm512_add_pd(
          acc, _mm512_mul_pd(coefficient, _mm512_maskz_loadu_pd(mask, psi + g * stride + s)));
    }
    _mm512_mask_storeu_pd(y + s, mask, acc);
  }
}

}  // namespace

SimdLevel simdSupportedLevel() {
  return kSupported;
}
SimdLevel simdLevel() {
  return level();
}
void setSimdLevel(SimdLevel wanted) {
  const SimdLevel chosen =
      static_cast<int>(wanted) < static_cast<int>(kSupported) ? wanted : kSupported;
  gLevel.store(static_cast<int>(chosen), std::memory_order_relaxed);
}

void dotProductRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                   int count, double* out) {
  switch (level()) {
    case SimdLevel::Avx512:
      kernelRowAvx512<false>(a, strideA, b, strideB, dimX, count, out);
      break;
    case SimdLevel::Avx2:
      dotAvx2(a, strideA, b, strideB, dimX, count, out);
      break;
    default:
      kernelRowBody<false>(a, strideA, b, strideB, dimX, count, out);
      break;
  }
}

void squaredDistanceRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                        int count, double* out) {
  switch (level()) {
    case SimdLevel::Avx512:
      kernelRowAvx512<true>(a, strideA, b, strideB, dimX, count, out);
      break;
    case SimdLevel::Avx2:
      distAvx2(a, strideA, b, strideB, dimX, count, out);
      break;
    default:
      kernelRowBody<true>(a, strideA, b, strideB, dimX, count, out);
      break;
  }
}

void dotProductBlock(const double* a, long strideA, int rows, const double* b, long strideB,
                     int dimX, int count, double* out, long outStride) {
  if (level() == SimdLevel::Avx512) {
    kernelBlockAvx512Dispatch<false>(a, strideA, rows, b, strideB, dimX, count, out, outStride);
    return;
  }
  for (int r = 0; r < rows; ++r)
    dotProductRow(a + r, strideA, b, strideB, dimX, count, out + r * outStride);
}

void squaredDistanceBlock(const double* a, long strideA, int rows, const double* b, long strideB,
                          int dimX, int count, double* out, long outStride) {
  if (level() == SimdLevel::Avx512) {
    kernelBlockAvx512Dispatch<true>(a, strideA, rows, b, strideB, dimX, count, out, outStride);
    return;
  }
  for (int r = 0; r < rows; ++r)
    squaredDistanceRow(a + r, strideA, b, strideB, dimX, count, out + r * outStride);
}

void powerRow(double* values, int count, int degree) {
  switch (level()) {
    case SimdLevel::Avx512:
      powerAvx512(values, count, degree);
      break;
    case SimdLevel::Avx2:
      powerAvx2(values, count, degree);
      break;
    default:
      powerRowBody(values, count, degree);
      break;
  }
}

void expOfScaledRow(double* values, int count, double factor) {
  for (int c = 0; c < count; ++c) values[c] = std::exp(values[c] * factor);
}

void labelProductRow(double* values, const double* labels, double rowLabel, int count) {
  switch (level()) {
    case SimdLevel::Avx512:
      labelAvx512(values, labels, rowLabel, count);
      break;
    case SimdLevel::Avx2:
      labelAvx2(values, labels, rowLabel, count);
      break;
    default:
      labelRowBody(values, labels, rowLabel, count);
      break;
  }
}

void panelTriangle(const double* const* diagonal, int rows, double* panelBlock, int vectors,
                   double* chains, int interleaved) {
  const long wOffset = 8L * vectors;
  // An interleaved layout is only ever chosen where the AVX-512 loops run.
  for (int first = 0; first < interleaved; first += 8)
    triangleInterleavedAvx512(diagonal, rows, panelBlock, vectors, first, chains);
  if (level() == SimdLevel::Avx512) {
    if (interleaved < vectors)
      triangleAvx512(diagonal, rows, panelBlock, vectors, interleaved, vectors, chains);
    return;
  }
  for (int v = interleaved; v < vectors; ++v) {
    double* chain = chains + v * kPanelRows;
    for (int r = 0; r < rows; ++r) {
      const double* a = diagonal[r];
      const double pj = panelBlock[blockedOffset(v, r, interleaved)];
      const double diagonalTerm = pj * a[0];
      double w = diagonalTerm + panelBlock[wOffset + blockedOffset(v, r, interleaved)];
      for (int k = 1; k < rows - r; ++k) {
        const long offset = blockedOffset(v, r + k, interleaved);
        const double scattered = pj * a[k];
        panelBlock[wOffset + offset] = scattered + panelBlock[wOffset + offset];
        const double term = panelBlock[offset] * a[k];
        w = term + w;
      }
      chain[r] = w;
    }
  }
}

int interleavedVectors(int vectors) {
  return level() == SimdLevel::Avx512 ? vectors / 8 * 8 : 0;
}

void panelProduct(const double* const* rows, long cBegin, long cEnd, double* blocks,
                  const double* panelBlock, int vectors, double* chains, int interleaved) {
  // An interleaved layout is only ever chosen where the AVX-512 loops run.
  if (interleaved > 0) {
    panelAvx512Dispatch(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains, interleaved);
    return;
  }
  switch (level()) {
    case SimdLevel::Avx512:
      panelAvx512Dispatch(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains, 0);
      break;
    case SimdLevel::Avx2:
      panelAvx2(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains);
      break;
    default:
      panelBody(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains);
      break;
  }
}

void weightedRowSums(const double* psi, long stride, const double* coefficients, int gCount,
                     double* y, int count) {
  switch (level()) {
    case SimdLevel::Avx512:
      weightedAvx512(psi, stride, coefficients, gCount, y, count);
      break;
    case SimdLevel::Avx2:
      weightedAvx2(psi, stride, coefficients, gCount, y, count);
      break;
    default:
      weightedRowSumsBody(psi, stride, coefficients, gCount, y, count);
      break;
  }
}
