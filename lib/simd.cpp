#include "simd.h"

// GCC 12 reports the deliberately undefined lanes inside its own AVX-512
// intrinsics as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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

template <bool kDistance>
LSSVM_AVX2 LSSVM_INLINE __m256d kernelStepAvx2(__m256d sum, __m256d a, __m256d b) {
  if (kDistance) {
    const __m256d diff = _mm256_sub_pd(a, b);
    return _mm256_add_pd(_mm256_mul_pd(diff, diff), sum);
  }
  return _mm256_add_pd(_mm256_mul_pd(a, b), sum);
}

// Sixteen columns at a time, each lane summing its features in ascending
// order in a register (rather than in memory, feature after feature); the
// last columns four at a time, then one by one.
template <bool kDistance>
LSSVM_AVX2 void kernelRowAvx2(const double* a, long strideA, const double* b, long strideB,
                              int dimX, int count, double* out) {
  int c = 0;
  for (; c + 16 <= count; c += 16) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    const double* bc = b + c;
    for (int z = 0; z < dimX; ++z) {
      const __m256d av = _mm256_set1_pd(a[z * strideA]);
      const double* bz = bc + z * strideB;
      s0 = kernelStepAvx2<kDistance>(s0, av, _mm256_loadu_pd(bz));
      s1 = kernelStepAvx2<kDistance>(s1, av, _mm256_loadu_pd(bz + 4));
      s2 = kernelStepAvx2<kDistance>(s2, av, _mm256_loadu_pd(bz + 8));
      s3 = kernelStepAvx2<kDistance>(s3, av, _mm256_loadu_pd(bz + 12));
    }
    _mm256_storeu_pd(out + c, s0);
    _mm256_storeu_pd(out + c + 4, s1);
    _mm256_storeu_pd(out + c + 8, s2);
    _mm256_storeu_pd(out + c + 12, s3);
  }
  for (; c + 4 <= count; c += 4) {
    __m256d s = _mm256_setzero_pd();
    const double* bc = b + c;
    for (int z = 0; z < dimX; ++z)
      s = kernelStepAvx2<kDistance>(s, _mm256_set1_pd(a[z * strideA]),
                                    _mm256_loadu_pd(bc + z * strideB));
    _mm256_storeu_pd(out + c, s);
  }
  if (c < count) kernelRowBody<kDistance>(a, strideA, b + c, strideB, dimX, count - c, out + c);
}

// Up to eight rows by four columns in registers: each feature of the four
// columns is loaded once for all rows (the last columns with masked loads
// and stores).
template <bool kDistance, int R>
LSSVM_AVX2 void kernelBlockAvx2(const double* a, long strideA, const double* b, long strideB,
                                int dimX, int count, double* out, long outStride) {
  for (int c = 0; c < count; c += 4) {
    const int valid = count - c < 4 ? count - c : 4;
    const __m256i mask =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(valid), _mm256_set_epi64x(3, 2, 1, 0));
    __m256d s[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) s[r] = _mm256_setzero_pd();
    const double* bc = b + c;
    for (int z = 0; z < dimX; ++z) {
      const __m256d bv = valid == 4 ? _mm256_loadu_pd(bc + z * strideB)
                                    : _mm256_maskload_pd(bc + z * strideB, mask);
      const double* az = a + z * strideA;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) s[r] = kernelStepAvx2<kDistance>(s[r], _mm256_set1_pd(az[r]), bv);
    }
    if (valid == 4) {
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) _mm256_storeu_pd(out + r * outStride + c, s[r]);
    } else {
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) _mm256_maskstore_pd(out + r * outStride + c, mask, s[r]);
    }
  }
}

template <bool kDistance>
LSSVM_AVX2 void kernelBlockAvx2Dispatch(const double* a, long strideA, int rows, const double* b,
                                        long strideB, int dimX, int count, double* out,
                                        long outStride) {
  for (int first = 0; first < rows; first += 8) {
    const int group = rows - first < 8 ? rows - first : 8;
    const double* ag = a + first;
    double* og = out + first * outStride;
    switch (group) {
      case 1:
        kernelRowAvx2<kDistance>(ag, strideA, b, strideB, dimX, count, og);
        break;
      case 2:
        kernelBlockAvx2<kDistance, 2>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 3:
        kernelBlockAvx2<kDistance, 3>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 4:
        kernelBlockAvx2<kDistance, 4>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 5:
        kernelBlockAvx2<kDistance, 5>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 6:
        kernelBlockAvx2<kDistance, 6>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      case 7:
        kernelBlockAvx2<kDistance, 7>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
      default:
        kernelBlockAvx2<kDistance, 8>(ag, strideA, b, strideB, dimX, count, og, outStride);
        break;
    }
  }
}

LSSVM_AVX2 void dotAvx2(const double* a, long sa, const double* b, long sb, int d, int n,
                        double* out) {
  kernelRowAvx2<false>(a, sa, b, sb, d, n, out);
}
LSSVM_AVX2 void distAvx2(const double* a, long sa, const double* b, long sb, int d, int n,
                         double* out) {
  kernelRowAvx2<true>(a, sa, b, sb, d, n, out);
}
LSSVM_AVX2 void powerAvx2(double* values, int count, int degree) {
  powerRowBody(values, count, degree);
}
LSSVM_AVX2 void labelAvx2(double* values, const double* labels, double rowLabel, int count) {
  labelRowBody(values, labels, rowLabel, count);
}
// Four rows of four values to four columns of four.
LSSVM_AVX2 LSSVM_INLINE void transpose4(const __m256d* in, __m256d* out) {
  const __m256d t0 = _mm256_unpacklo_pd(in[0], in[1]);
  const __m256d t1 = _mm256_unpackhi_pd(in[0], in[1]);
  const __m256d t2 = _mm256_unpacklo_pd(in[2], in[3]);
  const __m256d t3 = _mm256_unpackhi_pd(in[2], in[3]);
  out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The eight-row panel on the blocked layout (vectors kept column after
// column) for a few vectors, each full block of eight columns in two halves
// of four kept in registers (the transposes too), in the order of
// panelColumnBlock: for every vector the scatter into W (lanes = columns,
// the rows in order), then the chains (lanes = rows, the columns in order,
// the second half after the first); the last, partial block as in panelBody.
LSSVM_AVX2 void panelHalvesAvx2(const double* const* rows, long cBegin, long cEnd, double* blocks,
                                const double* panelBlock, int vectors, double* chains) {
  const long stride = blockedStride(vectors);
  const long wOffset = 8L * vectors;
  const long count = cEnd - cBegin;
  const long full = count & ~7L;
  for (long k = 0; k < full; k += 8) {
    double* block = blocks + k / 8 * stride;
    for (int half = 0; half < 8; half += 4) {
      __m256d a[8];
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) a[r] = _mm256_loadu_pd(rows[r] + k + half);
      for (int v = 0; v < vectors; ++v) {
        double* w = block + wOffset + 8 * v + half;
        const double* pr = panelBlock + 8 * v;
        __m256d x = _mm256_loadu_pd(w);
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r)
          x = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(pr[r]), a[r]), x);
        _mm256_storeu_pd(w, x);
      }
      __m256d low[4], high[4];  // column q: rows 0 ... 3, rows 4 ... 7
      transpose4(a, low);
      transpose4(a + 4, high);
      for (int v = 0; v < vectors; ++v) {
        const double* pc = block + 8 * v + half;
        double* chain = chains + v * kPanelRows;
        __m256d sumLow = _mm256_loadu_pd(chain), sumHigh = _mm256_loadu_pd(chain + 4);
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          const __m256d p = _mm256_set1_pd(pc[q]);
          sumLow = _mm256_add_pd(_mm256_mul_pd(p, low[q]), sumLow);
          sumHigh = _mm256_add_pd(_mm256_mul_pd(p, high[q]), sumHigh);
        }
        _mm256_storeu_pd(chain, sumLow);
        _mm256_storeu_pd(chain + 4, sumHigh);
      }
    }
  }
  if (full < count)
    panelColumnBlock(rows, full, static_cast<int>(count - full), blocks + full / 8 * stride,
                     panelBlock, chains, vectors, 0, vectors);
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
// transpose pays for itself; fewer vectors take the halves in registers, and
// a last partial block the portable body.
constexpr int kAvx2BlockVectors = 4;

LSSVM_AVX2 void panelAvx2(const double* const* rows, long cBegin, long cEnd, double* blocks,
                          const double* panelBlock, int vectors, double* chains) {
  if (vectors < kAvx2BlockVectors) {
    panelHalvesAvx2(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains);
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

// The vectors begin ... end - 1 (begin and end multiples of eight within the
// interleaved ones).
LSSVM_AVX512 void panelAvx512Dispatch(const double* const* rows, long cBegin, long cEnd,
                                      double* blocks, const double* panelBlock, int vectors,
                                      double* chains, int interleaved, int begin, int end) {
  // Groups of up to eight vectors; each group reads the rows again.
  const int interleavedEnd = end < interleaved ? end : interleaved;
  for (int first = begin; first < interleavedEnd; first += 8)
    panelInterleavedAvx512(rows, cBegin, cEnd, blocks, panelBlock, vectors, first, chains);
  for (int first = begin > interleaved ? begin : interleaved; first < end; first += 8) {
    const int group = end - first < 8 ? end - first : 8;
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

// ---- The exponential ----------------------------------------------------------
//
// The C library's exp on this platform (the table-driven algorithm with
// N = 128 and a polynomial of degree 5, in the variant compiled with fused
// multiply-adds that the library picks when the processor has FMA and AVX2)
// computes, for x with 2^-54 <= |x| < 512:
//   kd' = fma(x, 128/ln2, shift), ki = bits(kd'), kd = kd' - shift
//   r = fma(kd, -ln2/128 low part, fma(kd, -ln2/128 high part, x))
//   tail = T[2j], sbits = T[2j + 1] + (ki << 45), j = ki mod 128
//   tmp = fma(r2 * r2, C4 + r C5, fma(C2 + r C3, r2, tail + r)),
//         the two small polynomials fused as fma(r, C3, C2), fma(r, C5, C4)
//   exp(x) = fma(scale, tmp, scale), scale = the double with bits sbits;
// for -1024 < x <= -512 (results near and below the smallest normal) the same
// tmp and sbits with the scale raised by 2^1022 and the product scale * tmp
// rounded on its own, then rounded once more to the precision of the
// subnormal result; 1 + x for |x| < 2^-54; 0 for x <= -1024. The lanes below
// repeat exactly these operations, so that each lane gives std::exp's bits;
// what they do not cover (NaN, x >= 512) is handed to std::exp. Whether the
// library at hand really computes this is checked once per process and level
// (expLanesAgree); where it does not, std::exp is kept.

constexpr double kExpInvLn2N = 0x1.71547652b82fep7;       // 128 / ln 2
constexpr double kExpNegLn2HiN = -0x1.62e42fefa0000p-8;   // -ln 2 / 128, leading bits
constexpr double kExpNegLn2LoN = -0x1.cf79abc9e3b3ap-47;  // -ln 2 / 128, the rest
constexpr double kExpShift = 0x1.8p52;                    // rounds z + shift to an integer
constexpr double kExpC2 = 0x1.ffffffffffdbdp-2;           // ~ 1/2
constexpr double kExpC3 = 0x1.555555555543cp-3;           // ~ 1/6
constexpr double kExpC4 = 0x1.55555cf172b91p-5;           // ~ 1/24
constexpr double kExpC5 = 0x1.1111167a4d017p-7;           // ~ 1/120

// 2^(j/128) for j = 0 ... 127 in two parts: entry 2j is the bits of tail_j,
// entry 2j + 1 the bits of s_j minus j << 45, where s_j is 2^(j/128) rounded
// to double and tail_j = 2^(j/128) / s_j - 1 rounded to double; adding ki << 45
// to entry 2j + 1 puts k / 128 - j / 128 into s_j's exponent. (The library's
// own table, bit for bit: the sequence is only exact with these values.)
alignas(64) const uint64_t kExpTable[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};

// The bits of double values and back.
inline uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
inline double doubleOf(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Lanes whose x is none of the cases above get std::exp.
constexpr double kExpMainLimit = 512.0;    // |x| below: the main sequence
constexpr double kExpTinyLimit = 0x1p-54;  // |x| below: 1 + x
constexpr double kExpZeroLimit = -1024.0;  // x at or below: 0

#define LSSVM_AVX2_FMA __attribute__((target("avx2,fma")))

// The main sequence on four lanes, with what the other cases need.
struct ExpLanes4 {
  __m256d result;  // right where main is set
  __m256d main;    // lanes with 2^-54 <= |x| < 512
  __m256d tmp;
  __m256i sbits;
};

LSSVM_AVX2_FMA LSSVM_INLINE ExpLanes4 expMainAvx2(__m256d x) {
  const __m256d kdShifted =
      _mm256_fmadd_pd(x, _mm256_set1_pd(kExpInvLn2N), _mm256_set1_pd(kExpShift));
  const __m256i ki = _mm256_castpd_si256(kdShifted);
  const __m256d kd = _mm256_sub_pd(kdShifted, _mm256_set1_pd(kExpShift));
  __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kExpNegLn2HiN), x);
  r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kExpNegLn2LoN), r);
  // The table: each lane's pair (tail, scale bits) with one 16-byte load.
  const __m256i index = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
  const __m128i indexLow = _mm256_castsi256_si128(index);
  const __m128i indexHigh = _mm256_extracti128_si256(index, 1);
  const double* table = reinterpret_cast<const double*>(kExpTable);
  const __m128d pair0 = _mm_load_pd(table + _mm_cvtsi128_si64(indexLow));
  const __m128d pair1 = _mm_load_pd(table + _mm_extract_epi64(indexLow, 1));
  const __m128d pair2 = _mm_load_pd(table + _mm_cvtsi128_si64(indexHigh));
  const __m128d pair3 = _mm_load_pd(table + _mm_extract_epi64(indexHigh, 1));
  const __m256d pairs02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair0), pair2, 1);
  const __m256d pairs13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair1), pair3, 1);
  const __m256d tail = _mm256_unpacklo_pd(pairs02, pairs13);
  const __m256i sbits = _mm256_add_epi64(_mm256_castpd_si256(_mm256_unpackhi_pd(pairs02, pairs13)),
                                         _mm256_slli_epi64(ki, 45));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpC3), _mm256_set1_pd(kExpC2));
  const __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpC5), _mm256_set1_pd(kExpC4));
  __m256d tmp = _mm256_fmadd_pd(p23, r2, _mm256_add_pd(tail, r));
  tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, tmp);
  const __m256d scale = _mm256_castsi256_pd(sbits);
  const __m256d result = _mm256_fmadd_pd(scale, tmp, scale);

  const __m256d absX = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const __m256d main =
      _mm256_and_pd(_mm256_cmp_pd(absX, _mm256_set1_pd(kExpMainLimit), _CMP_LT_OQ),
                    _mm256_cmp_pd(absX, _mm256_set1_pd(kExpTinyLimit), _CMP_GE_OQ));
  return {result, main, tmp, sbits};
}

// Four values: exp(x), all cases, from the main sequence's parts.
LSSVM_AVX2_FMA LSSVM_INLINE __m256d expOtherCasesAvx2(__m256d x, const ExpLanes4& parts) {
  const __m256d result = parts.result, main = parts.main, tmp = parts.tmp;
  const __m256i sbits = parts.sbits;
  const __m256d absX = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);

  // Near and below the smallest normal (-1024 < x <= -512): the scale raised
  // by 2^1022, the product rounded on its own, y = raised + product. Below 1,
  // y is rounded to the precision of the subnormal result first: t = hi + lo
  // lies in [1, 2] and the result, (t - 1) * 2^-1022, is exact, so its bits
  // are those of t less those of 1 (no arithmetic on subnormal numbers, which
  // is slow). Other lanes work on harmless values here.
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d nearZero =
      _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(-kExpMainLimit), _CMP_LE_OQ),
                    _mm256_cmp_pd(x, _mm256_set1_pd(kExpZeroLimit), _CMP_GT_OQ));
  const __m256d raised = _mm256_blendv_pd(
      one, _mm256_castsi256_pd(_mm256_add_epi64(sbits, _mm256_set1_epi64x(0x3fe0000000000000LL))),
      nearZero);
  const __m256d product = _mm256_mul_pd(raised, _mm256_and_pd(tmp, nearZero));
  const __m256d y = _mm256_add_pd(raised, product);
  const __m256d hi = _mm256_add_pd(y, one);
  const __m256d lo = _mm256_add_pd(_mm256_sub_pd(raised, y), product);
  __m256d t = _mm256_add_pd(_mm256_sub_pd(one, hi), y);
  t = _mm256_add_pd(_mm256_add_pd(t, lo), hi);
  const __m256d below = _mm256_cmp_pd(y, one, _CMP_LT_OQ);
  const __m256d subnormal =
      _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(t), _mm256_castpd_si256(one)));
  const __m256d normal = _mm256_mul_pd(_mm256_blendv_pd(y, one, below), _mm256_set1_pd(0x1p-1022));
  const __m256d low = _mm256_blendv_pd(normal, subnormal, below);

  const __m256d tiny = _mm256_cmp_pd(absX, _mm256_set1_pd(kExpTinyLimit), _CMP_LT_OQ);
  const __m256d zero = _mm256_cmp_pd(x, _mm256_set1_pd(kExpZeroLimit), _CMP_LE_OQ);
  __m256d out = _mm256_blendv_pd(result, _mm256_add_pd(one, x), tiny);
  out = _mm256_blendv_pd(out, low, nearZero);
  out = _mm256_andnot_pd(zero, out);
  const int handled =
      _mm256_movemask_pd(_mm256_or_pd(_mm256_or_pd(main, tiny), _mm256_or_pd(nearZero, zero)));
  if (handled != 0xF) {
    alignas(32) double in[4], values[4];
    _mm256_store_pd(in, x);
    _mm256_store_pd(values, out);
    for (int q = 0; q < 4; ++q)
      if (!(handled >> q & 1)) values[q] = std::exp(in[q]);
    out = _mm256_load_pd(values);
  }
  return out;
}

// Four values: out[q] = exp(x[q]).
LSSVM_AVX2_FMA LSSVM_INLINE __m256d expLanesAvx2(__m256d x) {
  const ExpLanes4 parts = expMainAvx2(x);
  if (__builtin_expect(_mm256_movemask_pd(parts.main) == 0xF, 1)) return parts.result;
  return expOtherCasesAvx2(x, parts);
}

LSSVM_AVX2_FMA void expRowAvx2(double* values, int count, double factor) {
  const __m256d f = _mm256_set1_pd(factor);
  int c = 0;
  // Eight values at a time, with one test for the main sequence.
  for (; c + 8 <= count; c += 8) {
    const __m256d x0 = _mm256_mul_pd(_mm256_loadu_pd(values + c), f);
    const __m256d x1 = _mm256_mul_pd(_mm256_loadu_pd(values + c + 4), f);
    const ExpLanes4 parts0 = expMainAvx2(x0);
    const ExpLanes4 parts1 = expMainAvx2(x1);
    if (__builtin_expect(_mm256_movemask_pd(_mm256_and_pd(parts0.main, parts1.main)) == 0xF, 1)) {
      _mm256_storeu_pd(values + c, parts0.result);
      _mm256_storeu_pd(values + c + 4, parts1.result);
    } else {
      _mm256_storeu_pd(values + c, expOtherCasesAvx2(x0, parts0));
      _mm256_storeu_pd(values + c + 4, expOtherCasesAvx2(x1, parts1));
    }
  }
  for (; c + 4 <= count; c += 4)
    _mm256_storeu_pd(values + c, expLanesAvx2(_mm256_mul_pd(_mm256_loadu_pd(values + c), f)));
  if (c < count) {
    alignas(32) double rest[4] = {0.0, 0.0, 0.0, 0.0};
    for (int q = 0; c + q < count; ++q) rest[q] = values[c + q];
    _mm256_store_pd(rest, expLanesAvx2(_mm256_mul_pd(_mm256_load_pd(rest), f)));
    for (int q = 0; c + q < count; ++q) values[c + q] = rest[q];
  }
}

void expRowLibrary(double* values, int count, double factor) {
  for (int c = 0; c < count; ++c) values[c] = std::exp(values[c] * factor);
}

// ---- The start-up check -----------------------------------------------------

// The fixed inputs of the check: the boundaries of every case above (and
// their neighbours), values chosen so that each fused multiply-add of the
// library's sequence, computed unfused, changes the result, and a few
// thousand values spread over the kernel's range [-746, 0], uniformly in
// value and in bit pattern.
constexpr uint64_t kExpCheckBits[] = {
    // clang-format off
    // Zeros, the smallest magnitudes, and |x| = 2^-54 (1 + x below) with its
    // neighbours.
    0x0000000000000000ULL, 0x8000000000000000ULL, 0x8000000000000001ULL,
    0x8010000000000000ULL, 0xbc8fffffffffffffULL, 0xbc90000000000000ULL,
    0xbc90000000000001ULL, 0x3c8fffffffffffffULL, 0x3c90000000000000ULL,
    0x3c90000000000001ULL,
    // -512 (the near-underflow sequence from there on) and its neighbours; -1.
    0xc07fffffffffffffULL, 0xc080000000000000ULL, 0xc080000000000001ULL,
    0xbff0000000000000ULL,
    // Around -708.396..., where results become subnormal, and -709.09.
    0xc086232bdd7abcd0ULL, 0xc086232bdd7abcd1ULL, 0xc086232bdd7abcd2ULL,
    0xc086232bdd7abcd3ULL, 0xc086232bdd7abcd4ULL, 0xc08628b7e90ff972ULL,
    // Around -745.133..., where results become 0; -740, -746.
    0xc087200000000000ULL, 0xc0874910d52d304fULL, 0xc0874910d52d3050ULL,
    0xc0874910d52d3051ULL, 0xc0874910d52d3052ULL, 0xc0874910d52d3053ULL,
    0xc087500000000000ULL,
    // -1024 (0 from there on) and its neighbours, -infinity; NaN, +infinity and
    // positive values (handed to std::exp or computed like the negative ones).
    0xc08fffffffffffffULL, 0xc090000000000000ULL, 0xc090000000000001ULL,
    0xfff0000000000000ULL, 0x7ff8000000000000ULL, 0xfff8000000000000ULL,
    0x7ff0000000000000ULL, 0x3ff0000000000000ULL, 0x4059000000000000ULL,
    0x4082c00000000000ULL, 0x40862e6666666666ULL,
    // Inputs where the library's result changes when one of its fused
    // multiply-adds is computed unfused: the computation of k, the
    // polynomial's first multiply-add, the final scale * tmp + scale (the
    // only difference of the library's variant built without FMA on the
    // kernel's range), and the near-underflow y = scale + scale * tmp fused
    // by mistake. (Unfusing the reduction or the other multiply-adds of the
    // polynomial changed no result in 3 * 10^7 inputs each.)
    0xc021041c2d7c92c0ULL, 0xc056ab8739f716c0ULL, 0xc0572b6f07ac8e09ULL,
    0xc06ecb6c3d9590edULL, 0xc0718bba5b18f823ULL, 0xc074a4f74999523bULL,
    0xc07bef22dbf91989ULL, 0xc07ccdb9cc218be4ULL, 0xc07d38e9a140c1f5ULL,
    0xc080262fbde2c9a0ULL, 0xc0828af50fca6a4dULL, 0xc083760cdb12e743ULL,
    0xc08610f1cb5f6d2fULL, 0xc0862cf3f8eb9f00ULL, 0xc0862f03f8ca022cULL,
    // clang-format on
};
constexpr int kExpCheckSpread = 2048;

std::vector<double> expCheckInputs() {
  std::vector<double> inputs;
  inputs.reserve(sizeof kExpCheckBits / sizeof kExpCheckBits[0] + kExpCheckSpread + 9);
  for (uint64_t bits : kExpCheckBits) inputs.push_back(doubleOf(bits));
  // A linear congruential sequence: the same inputs in every process.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;  // 53 bits
  };
  const uint64_t bits746 = bitsOf(-746.0) & 0x7fffffffffffffffULL;
  for (int i = 0; i < kExpCheckSpread; i += 2) {
    inputs.push_back(-746.0 * (static_cast<double>(next()) * 0x1p-53));
    inputs.push_back(doubleOf((next() % (bits746 + 1)) | 0x8000000000000000ULL));
  }
  // An odd count, so that the last lanes of a row are checked as well.
  if (inputs.size() % 2 == 0) inputs.push_back(-1.0);
  return inputs;
}

double libraryExp(double x) {
  return std::exp(x);
}

std::atomic<double (*)(double)> gExpReference{&libraryExp};

// Whether the lanes of `lanes` give exactly the reference's bits on every
// input of the check.
bool expLanesAgree(void (*lanes)(double*, int, double)) {
  double (*reference)(double) = gExpReference.load();
  std::vector<double> values = expCheckInputs();
  const std::vector<double> inputs = values;
  lanes(values.data(), static_cast<int>(values.size()), 1.0);
  for (size_t i = 0; i < inputs.size(); ++i)
    if (bitsOf(values[i]) != bitsOf(reference(inputs[i]))) return false;
  return true;
}

const bool kHasFma = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
}();

// Per level: 0 not checked yet, 1 the lanes agree, 2 they do not.
std::atomic<int> gExpChecked[3];
std::atomic<bool> gExpLibraryForced{false};

// The row function of the lanes usable at `at`, or nullptr.
void (*expLanes(SimdLevel at))(double*, int, double) {
  void (*lanes)(double*, int, double) = nullptr;
  // Every processor with AVX-512 has AVX2 and FMA; the four-lane sequence
  // serves that level too (an eight-lane one could not be verified here).
  if ((at == SimdLevel::Avx512 || at == SimdLevel::Avx2) && kHasFma) lanes = &expRowAvx2;
  if (lanes == nullptr) return nullptr;
  std::atomic<int>& checked = gExpChecked[static_cast<int>(at)];
  int state = checked.load(std::memory_order_acquire);
  if (state == 0) {
    // Threads arriving together may each check; they find the same.
    state = expLanesAgree(lanes) ? 1 : 2;
    checked.store(state, std::memory_order_release);
  }
  return state == 1 ? lanes : nullptr;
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
  if (level() == SimdLevel::Avx2) {
    kernelBlockAvx2Dispatch<false>(a, strideA, rows, b, strideB, dimX, count, out, outStride);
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
  if (level() == SimdLevel::Avx2) {
    kernelBlockAvx2Dispatch<true>(a, strideA, rows, b, strideB, dimX, count, out, outStride);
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
  void (*lanes)(double*, int, double) =
      gExpLibraryForced.load(std::memory_order_relaxed) ? nullptr : expLanes(level());
  if (lanes != nullptr)
    lanes(values, count, factor);
  else
    expRowLibrary(values, count, factor);
}

ExpPath expPath() {
  if (gExpLibraryForced.load(std::memory_order_relaxed)) return ExpPath::Library;
  return expLanes(level()) != nullptr ? ExpPath::Lanes : ExpPath::Library;
}

void setExpPath(ExpPath path) {
  gExpLibraryForced.store(path == ExpPath::Library, std::memory_order_relaxed);
}

void setExpCheckReference(double (*reference)(double)) {
  gExpReference.store(reference != nullptr ? reference : &libraryExp);
  for (std::atomic<int>& checked : gExpChecked) checked.store(0);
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
    panelAvx512Dispatch(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains, interleaved, 0,
                        vectors);
    return;
  }
  switch (level()) {
    case SimdLevel::Avx512:
      panelAvx512Dispatch(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains, 0, 0, vectors);
      break;
    case SimdLevel::Avx2:
      panelAvx2(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains);
      break;
    default:
      panelBody(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains);
      break;
  }
}

bool panelPartsAvailable() {
  return level() == SimdLevel::Avx512;
}

void panelTrianglePart(const double* const* diagonal, int rows, double* panelBlock, int vectors,
                       double* chains, int begin, int end, bool interleavedGroup) {
  if (interleavedGroup)
    triangleInterleavedAvx512(diagonal, rows, panelBlock, vectors, begin, chains);
  else
    triangleAvx512(diagonal, rows, panelBlock, vectors, begin, end, chains);
}

void panelProductPart(const double* const* rows, long cBegin, long cEnd, double* blocks,
                      const double* panelBlock, int vectors, double* chains, int begin, int end,
                      bool interleavedGroup) {
  if (interleavedGroup)
    panelInterleavedAvx512(rows, cBegin, cEnd, blocks, panelBlock, vectors, begin, chains);
  else
    panelAvx512Dispatch(rows, cBegin, cEnd, blocks, panelBlock, vectors, chains, 0, begin, end);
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
