// The packed upper triangle that caches a symmetric system matrix: its layout,
// its fill on every thread of the pool, its elements and the row segments the
// product reads. Both LS-SVM systems and the matrix that classifier columns
// share keep their cache in it.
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

// Asks the system to back the cache with large pages where it can: a cache
// of a few hundred megabytes is then mapped in a few hundred steps instead of
// a few hundred thousand. Changes no value.
void adviseLargePages(double* matrix, std::int64_t total);

}  // namespace packed

class PackedMatrix {
 public:
  // Fills A(row, c), c = row ... order - 1, to out[0 ...].
  using RowSource = void (*)(void* context, long row, double* out);

  // Allocates the packed triangle of order `order` (8 * total(order) bytes;
  // the memory message names the cached system matrix), backs it with large
  // pages where it can and fills it row by row on every thread of the pool,
  // each row computed whole by one thread.
  PackedMatrix(std::int64_t order, RowSource computeRow, void* context);
  PackedMatrix(const PackedMatrix&) = delete;
  PackedMatrix& operator=(const PackedMatrix&) = delete;

  // Element (row, column) for any pair: (column, row) is read when the pair
  // lies below the diagonal.
  double element(long row, long column) const {
    return column >= row ? _values[packed::position(_total, _order, row, column)]
                         : _values[packed::position(_total, _order, column, row)];
  }

  // A(row, c) for c = colBegin ... colEnd - 1: a pointer into the triangle
  // when the segment lies on or right of the diagonal, else the values
  // gathered into scratch (room for colEnd - colBegin values).
  const double* rowSegment(long row, long colBegin, long colEnd, double* scratch) const;

 private:
  std::int64_t _order;
  std::int64_t _total;
  std::unique_ptr<double[]> _values;
};

#endif
