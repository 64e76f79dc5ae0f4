// Kernel rows computed several pairs at a time. Every lane performs exactly
// the operations of the scalar kernel for its own pair, summing its features
// in ascending order, so each value is bit-identical to the scalar one.
#ifndef LSSVM_SIMD_H
#define LSSVM_SIMD_H

// out[c] = sum over z ascending of a[z * strideA] * b[c + z * strideB], c = 0 ... count - 1.
void dotProductRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                   int count, double* out);

// out[c] = sum over z ascending of (a[z * strideA] - b[c + z * strideB])^2.
void squaredDistanceRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                        int count, double* out);

// True when the processor runs the AVX2 versions of the loops.
bool simdUsesAvx2();



// One row j of the symmetric product W = A * P, with row[c - j] = A(j, c) for
// c = j ... n - 1: adds P[j] * A(j, j) and then P[c] * A(j, c) for ascending c
// to W[j], and P[j] * A(j, c) to every W[c], c > j.
void rowProduct(const double* row, const double* P, double* W, long j, long n);
#endif
