#include "packed.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "binfile.h"
#include "parallel.h"

namespace packed {

void adviseLargePages(double* matrix, std::int64_t total) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(matrix);
  const std::uintptr_t end = begin + static_cast<std::uintptr_t>(total) * sizeof(double);
  // Rounded inwards, so that only whole 2 MB pages inside the array are advised: an array from 1
  // MB to 6 MB yields the range 2 MB to 6 MB, and a short one may yield none.
  const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t last = end & ~(kLarge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)matrix;
  (void)total;
#endif
}

namespace {

// Fills the packed triangle row by row on every thread of the pool.
void fill(double* matrix, std::int64_t total, std::int64_t sz,
          void (*computeRow)(void* context, long row, double* out), void* context) {
  // Runs of consecutive rows of about kRun elements are dealt out in order:
  // each thread writes long stretches of its own, and the rows, which get
  // shorter, even out the threads' shares.
  constexpr std::int64_t kRun = std::int64_t{1} << 16;
  std::atomic<long> next{0};
  auto work = [&](int, int) {
    long first = next.load(std::memory_order_relaxed);
    for (;;) {
      if (first >= sz) return;
      const long length = static_cast<long>(sz - first);
      // With 1000 elements left in the first row, a run is 65536 / 1000 = 65 rows; a row of 65536
      // or more goes alone.
      const long rows = length >= kRun ? 1 : static_cast<long>(kRun / length);
      // A failed exchange loads the current counter into first, so the run's length is worked out
      // again from there.
      if (!next.compare_exchange_weak(first, first + rows, std::memory_order_relaxed)) continue;
      const long end = first + rows < sz ? first + rows : static_cast<long>(sz);
      for (long row = first; row < end; ++row)
        computeRow(context, row, matrix + position(total, sz, row, row));
      first = next.load(std::memory_order_relaxed);
    }
  };
  runJob(work, sz >= 256 ? poolThreads() : 1);
}

}  // namespace

}  // namespace packed

PackedMatrix::PackedMatrix(std::int64_t order, RowSource computeRow, void* context)
    : _order(order), _total(packed::total(order)) {
  _values = binfile::allocate<double>(_total, "the cached system matrix");
  packed::adviseLargePages(_values.get(), _total);
  packed::fill(_values.get(), _total, _order, computeRow, context);
}

const double* PackedMatrix::rowSegment(long row, long colBegin, long colEnd,
                                       double* scratch) const {
  using packed::position;
  const double* matrix = _values.get();
  if (colBegin >= row) return matrix + position(_total, _order, row, colBegin);
  // Below the diagonal: element (row, c) is stored as (c, row).
  const long lowerEnd = colEnd < row ? colEnd : row;
  for (long c = colBegin; c < lowerEnd; ++c)
    scratch[c - colBegin] = matrix[position(_total, _order, c, row)];
  if (colEnd > row)
    std::memcpy(scratch + (row - colBegin), matrix + position(_total, _order, row, row),
                static_cast<std::size_t>(colEnd - row) * sizeof(double));
  return scratch;
}
