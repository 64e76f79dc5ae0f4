// The packed upper triangle that caches a symmetric system matrix: its layout,
// its fill on every thread of the pool and the row segments the product reads.
// Both LS-SVM systems keep their cache in it.
#ifndef LSSVM_PACKED_H
#define LSSVM_PACKED_H

#include <cstdint>
#include <memory>

// The packed upper triangle of a symmetric matrix of order sz: row after row,
// each from its diagonal element to column sz - 1. Positions are 64-bit.
namespace packed {

inline std::int64_t total(std::int64_t sz) {
  return sz * (sz + 1) / 2;
}

// Position of (row, column), column >= row.
inline std::int64_t position(std::int64_t total, std::int64_t sz, std::int64_t row,
                             std::int64_t column) {
  return total - (sz - row) * (sz - row + 1) / 2 + (column - row);
}

// A(row, c) for c = colBegin ... colEnd - 1 from the packed triangle: a
// pointer into it when the segment lies on or right of the diagonal, else the
// values gathered into scratch.
const double* rowSegment(const double* matrix, std::int64_t total, std::int64_t sz, long row,
                         long colBegin, long colEnd, double* scratch);

// Asks the system to back the cache with large pages where it can: a cache
// of a few hundred megabytes is then mapped in a few hundred steps instead of
// a few hundred thousand. Changes no value.
void adviseLargePages(double* matrix, std::int64_t total);

// Element (row, column) of the symmetric matrix, for any pair: (column, row)
// is read when the pair lies below the diagonal.
inline double element(const double* matrix, std::int64_t total, std::int64_t sz, long row,
                      long column) {
  return column >= row ? matrix[position(total, sz, row, column)]
                       : matrix[position(total, sz, column, row)];
}

// Allocates the packed triangle of order sz (8 * total(sz) bytes), backs it
// with large pages where it can and fills it with fill() below.
std::unique_ptr<double[]> build(std::int64_t sz,
                                void (*computeRow)(void* context, long row, double* out),
                                void* context);

// Fills the packed triangle row by row on every thread of the pool:
// computeRow(context, row, out) writes A(row, c), c = row ... sz - 1, to
// out[0 ...]. Each row is computed whole by one thread.
void fill(double* matrix, std::int64_t total, std::int64_t sz,
          void (*computeRow)(void* context, long row, double* out), void* context);

}  // namespace packed

#endif
