#include "simd.h"

namespace {

// Columns handled per pass over the features: the partial sums stay in L1.
constexpr int kChunk = 512;

template <bool kDistance>
inline void rowBody(const double* a, long strideA, const double* b, long strideB, int dimX,
                    int count, double* out) {
  for (int c0 = 0; c0 < count; c0 += kChunk) {
    const int c1 = count - c0 < kChunk ? count : c0 + kChunk;
    for (int c = c0; c < c1; ++c) out[c] = 0.0;
    for (int z = 0; z < dimX; ++z) {
      const double av = a[z * strideA];
      const double* bz = b + z * strideB;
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

__attribute__((target("avx2"))) void dotAvx2(const double* a, long sa, const double* b, long sb,
                                              int d, int n, double* out) {
  rowBody<false>(a, sa, b, sb, d, n, out);
}
__attribute__((target("avx2"))) void distAvx2(const double* a, long sa, const double* b, long sb,
                                               int d, int n, double* out) {
  rowBody<true>(a, sa, b, sb, d, n, out);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

bool simdUsesAvx2() { return kHasAvx2; }

void dotProductRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                   int count, double* out) {
  if (kHasAvx2)
    dotAvx2(a, strideA, b, strideB, dimX, count, out);
  else
    rowBody<false>(a, strideA, b, strideB, dimX, count, out);
}

void squaredDistanceRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                        int count, double* out) {
  if (kHasAvx2)
    distAvx2(a, strideA, b, strideB, dimX, count, out);
  else
    rowBody<true>(a, strideA, b, strideB, dimX, count, out);
}

namespace {
template <int kDummy>
inline void rowProductBody(const double* row, const double* P, double* W, long j, long n) {
  const double pj = P[j];
  const double* a = row - j;  // a[c] = A(j, c)
  for (long c = j + 1; c < n; ++c) {
    const double deltaW = pj * a[c];
    W[c] = deltaW + W[c];
  }
  double w = W[j];
  const double diagonal = pj * a[j];
  w = diagonal + w;
  for (long c = j + 1; c < n; ++c) {
    const double deltaW = P[c] * a[c];
    w = deltaW + w;
  }
  W[j] = w;
}
__attribute__((target("avx2"))) void rowProductAvx2(const double* row, const double* P, double* W,
                                                     long j, long n) {
  rowProductBody<0>(row, P, W, j, n);
}
}  // namespace

void rowProduct(const double* row, const double* P, double* W, long j, long n) {
  if (kHasAvx2)
    rowProductAvx2(row, P, W, j, n);
  else
    rowProductBody<0>(row, P, W, j, n);
}
