// Loops that process several independent values side by side in SIMD lanes.
// Every lane performs exactly the operations of the scalar code for its own
// value, in the same order: a kernel value sums its own features in ascending
// order, a running sum of the solver takes its terms in ascending index
// order, each product is rounded to double before it is added, and nothing is
// ever fused into a multiply-add. The results are therefore bit-identical to
// the scalar ones, at every instruction-set level.
#ifndef LSSVM_SIMD_H
#define LSSVM_SIMD_H

// The instruction sets the loops can use; the best one the processor has is
// chosen at start-up.
enum class SimdLevel { Portable = 0, Avx2 = 1, Avx512 = 2 };

SimdLevel simdSupportedLevel();
SimdLevel simdLevel();
// Uses at most the given level from now on (for tests and measurements);
// levels above what the processor supports are lowered to it.
void setSimdLevel(SimdLevel level);

// ---- Kernel rows ---------------------------------------------------------

// out[c] = sum over z ascending of a[z * strideA] * b[c + z * strideB], c = 0 ... count - 1.
void dotProductRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                   int count, double* out);

// out[c] = sum over z ascending of (a[z * strideA] - b[c + z * strideB])^2.
void squaredDistanceRow(const double* a, long strideA, const double* b, long strideB, int dimX,
                        int count, double* out);

// The same for rows r = 0 ... rows - 1 (points a + r of set 1):
// out[r * outStride + c] = sum over z ascending of a[r + z * strideA] * b[c + z * strideB].
void dotProductBlock(const double* a, long strideA, int rows, const double* b, long strideB,
                     int dimX, int count, double* out, long outStride);
// out[r * outStride + c] = sum over z ascending of (a[r + z * strideA] - b[c + z * strideB])^2.
void squaredDistanceBlock(const double* a, long strideA, int rows, const double* b, long strideB,
                          int dimX, int count, double* out, long outStride);

// values[c] = 1 * base * base * ... (degree factors, one rounding each) with
// base = values[c] + 1; 1 when degree <= 0.
void powerRow(double* values, int count, int degree);

// values[c] = std::exp(values[c] * factor), bit for bit. At the AVX-512 and
// AVX2 (with FMA) levels the exponential is computed in lanes by the C
// library's own sequence of operations, once a check (made once per process
// and level, on first use) has found the lanes giving exactly std::exp's bits
// on a fixed set of inputs covering every case of that sequence; otherwise,
// and at the portable level, it calls std::exp.
void expOfScaledRow(double* values, int count, double factor);

enum class ExpPath { Library = 0, Lanes = 1 };

// The exponential expOfScaledRow uses at the current level (running the
// check if it has not run yet).
ExpPath expPath();
// For tests and measurements: Library keeps std::exp from now on; Lanes
// returns to the lanes wherever the check allows them (the default).
void setExpPath(ExpPath path);
// For tests: the check compares the lanes with `reference` instead of
// std::exp (nullptr: std::exp again) and is made again on next use.
void setExpCheckReference(double (*reference)(double));

// values[c] = (rowLabel * labels[c]) * values[c].
void labelProductRow(double* values, const double* labels, double rowLabel, int count);

// ---- The symmetric product W += A * P, eight rows at a time ---------------
//
// The vectors are held in a blocked layout: the columns in blocks of eight,
// block k holding P_v[8k ... 8k + 7] for each of the M vectors (M x 8
// values), then W_v[8k ... 8k + 7] for each vector (M x 8 values), so that
// every value of a block lies at a fixed offset from the block's start. The
// first `interleaved` vectors (a multiple of eight) are kept in groups of
// eight with the group's eight values of one column side by side; the others
// column after column.
//
// A panel is the rows j0 ... j0 + R - 1 (j0 a multiple of 8, R <= 8) of a
// symmetric matrix A; chains[v * kPanelRows + r] holds the running sum of
// W_v[j0 + r] while the panel's own row is being added up.

constexpr int kPanelRows = 8;

inline long blockedStride(int vectors) {
  return 16L * vectors;
}

// Offset of P_v[8k + q] from the start of layout block k; W_v[8k + q] lies
// 8 * vectors further on.
inline long blockedOffset(int vector, int q, int interleaved) {
  if (vector < interleaved) return 8L * (vector & ~7) + 8 * q + (vector & 7);
  return 8L * vector + q;
}

// How many of `vectors` vectors the product should keep interleaved at the
// current level: whole groups of eight where the AVX-512 loops run (one
// vector per lane), none elsewhere.
int interleavedVectors(int vectors);

// The panel's diagonal block (panelBlock = the block of columns j0 ...
// j0 + 7), in the order of the row-by-row product: diagonal[r][k] =
// A(j0 + r, j0 + r + k), k = 0 ... R - 1 - r. For r ascending: the chain
// starts from W_v[j0 + r] (which holds every term of the rows above), adds
// P_v[j0 + r] * A(j0 + r, j0 + r) and then P_v[c] * A(j0 + r, c) for c
// ascending within the block, while each such W_v[c] receives
// P_v[j0 + r] * A(j0 + r, c).
void panelTriangle(const double* const* diagonal, int rows, double* panelBlock, int vectors,
                   double* chains, int interleaved);

// Eight full rows over the columns cBegin ... cEnd - 1 (cBegin a multiple of
// 8, all columns beyond the panel): rows[r][c - cBegin] = A(j0 + r, c);
// blocks is the layout block of columns cBegin ... cBegin + 7, the next ones
// following it; panelBlock that of j0 ... j0 + 7. For c ascending every chain
// adds P_v[c] * A(j0 + r, c); every W_v[c] receives P_v[j0 + r] * A(j0 + r, c)
// for r = 0 ... 7 in that order.
void panelProduct(const double* const* rows, long cBegin, long cEnd, double* blocks,
                  const double* panelBlock, int vectors, double* chains, int interleaved);

// The same for a part of the vectors alone, begin ... end - 1, each of
// which gets exactly its numbers of panelTriangle and panelProduct while
// the others are left alone: either one interleaved group of eight
// (interleavedGroup; end = begin + 8, begin any vector, the group's values
// at 8 * begin + 8 * q + (v - begin) of a layout block), or vectors kept
// column after column (at 8 * v + q). A layout may mix both. Only where
// panelPartsAvailable() (the AVX-512 loops).
bool panelPartsAvailable();
void panelTrianglePart(const double* const* diagonal, int rows, double* panelBlock, int vectors,
                       double* chains, int begin, int end, bool interleavedGroup);
void panelProductPart(const double* const* rows, long cBegin, long cEnd, double* blocks,
                      const double* panelBlock, int vectors, double* chains, int begin, int end,
                      bool interleavedGroup);

// ---- Sums over training points for a block of new points ------------------

// For g = 0 ... gCount - 1 in order: y[s] = y[s] + coefficients[g] * psi[g * stride + s],
// s = 0 ... count - 1 (each s its own running sum).
void weightedRowSums(const double* psi, long stride, const double* coefficients, int gCount,
                     double* y, int count);

#endif
