#include "symproduct.h"

#include <algorithm>
#include <cstdint>

#include "binfile.h"
#include "parallel.h"
#include "simd.h"

namespace {

// Columns per block: computed rows are built in a per-thread scratch of
// eight block-long rows that stays in the first cache levels; stored rows
// are read in place, in longer pieces.
constexpr long kComputedBlock = 256;
constexpr long kStoredBlock = 2048;
// Below this order one thread does the whole product.
constexpr long kParallelOrder = 512;

void threadBody(void* context, int thread, int threads) {
  static_cast<SymmetricProduct*>(context)->runThread(thread, threads);
}

}  // namespace

SymmetricProduct::SymmetricProduct(long n, int m, bool rowsStored)
    : _n(n), _m(m), _blockSize(rowsStored ? kStoredBlock : kComputedBlock), _rowsStored(rowsStored) {
  _panels = (n + kPanelRows - 1) / kPanelRows;
  _blocks = (n + _blockSize - 1) / _blockSize;
  // Computed rows: four panels share each block of P and W while it is in
  // the first cache levels. Stored rows stream best eight at a time.
  _groupPanels = rowsStored ? 1 : 4;
  _groups = (_panels + _groupPanels - 1) / _groupPanels;
  _maxThreads = n >= kParallelOrder ? poolThreads() : 1;
  _scratch = binfile::allocate<double>(static_cast<std::int64_t>(_maxThreads) * kPanelRows * _blockSize,
                                       "the solver's vectors");
  _chains = binfile::allocate<double>(static_cast<std::int64_t>(_panels) * kPanelRows * m,
                                      "the solver's vectors");
  _progress = std::unique_ptr<std::atomic<long>[]>(new (std::nothrow) std::atomic<long>[
      static_cast<std::size_t>(_maxThreads > 1 ? _groups : 0)]);
  _next = std::unique_ptr<std::atomic<long>[]>(
      new (std::nothrow) std::atomic<long>[static_cast<std::size_t>(_maxThreads > 1 ? _blocks : 0)]);
  _busy = std::unique_ptr<std::atomic<bool>[]>(
      new (std::nothrow) std::atomic<bool>[static_cast<std::size_t>(_maxThreads > 1 ? _blocks : 0)]);
  if (_maxThreads > 1 && (!_progress || !_next || !_busy))
    binfile::fail("ERROR not enough memory for the solver's vectors !\n");
  const long columnBlocks = (n + 7) / 8;
  _storage = binfile::allocate<double>(columnBlocks * blockedStride(m) + 8, "the solver's vectors");
  // 64-byte alignment: every block of eight values fills one cache line.
  const auto address = reinterpret_cast<std::uintptr_t>(_storage.get());
  _blocked = _storage.get() + ((64 - address % 64) % 64) / sizeof(double);
  _vectors = binfile::allocate<int>(m, "the solver's vectors");
}

SymmetricProduct::~SymmetricProduct() = default;

void SymmetricProduct::multiply(RowSource rows, BlockSource blocks, void* context,
                                const double* P, double* W, const bool* active) {
  _count = 0;
  for (int v = 0; v < _m; ++v)
    if (active == nullptr || active[v]) _vectors[_count++] = v;
  if (_count == 0 || _n <= 0) return;
  // Into the blocked layout (zeros beyond the last column, never used).
  const long stride = blockedStride(_count);
  const long columnBlocks = (_n + 7) / 8;
  for (long k = 0; k < columnBlocks; ++k) {
    double* block = _blocked + k * stride;
    for (int i = 0; i < _count; ++i) {
      const long offset = static_cast<long>(_vectors[i]) * _n;
      for (int q = 0; q < 8; ++q) {
        const long c = 8 * k + q;
        block[8 * i + q] = c < _n ? P[offset + c] : 0.0;
        block[8L * _count + 8 * i + q] = c < _n ? W[offset + c] : 0.0;
      }
    }
  }
  _rowSource = rows;
  _blockSource = blocks;
  _context = context;
  if (_maxThreads > 1) {
    long items = 0;
    for (long g = 0; g < _groups; ++g) {
      _progress[g].store(-1, std::memory_order_relaxed);
      items += _blocks - groupFirstBlock(g);
    }
    for (long b = 0; b < _blocks; ++b) {
      _next[b].store(0, std::memory_order_relaxed);
      _busy[b].store(false, std::memory_order_relaxed);
    }
    _remaining.store(items, std::memory_order_relaxed);
  }
  runJob(threadBody, this, _maxThreads);
  for (long k = 0; k < columnBlocks; ++k) {
    const double* block = _blocked + k * stride + 8L * _count;
    for (int i = 0; i < _count; ++i) {
      const long offset = static_cast<long>(_vectors[i]) * _n;
      for (int q = 0; q < 8 && 8 * k + q < _n; ++q) W[offset + 8 * k + q] = block[8 * i + q];
    }
  }
}

void SymmetricProduct::runThread(int thread, int threads) {
  double* scratch = _scratch.get() + static_cast<long>(thread) * kPanelRows * _blockSize;
  // An item is a group of panels over one block of columns: the group's
  // panels in order, so that each W entry receives them in row order while
  // its block of P and W stays in the first cache levels.
  auto item = [&](long group, long block) {
    const long last = std::min(_panels, (group + 1) * _groupPanels);
    for (long p = group * _groupPanels; p < last; ++p)
      if (block >= firstBlock(p)) processItem(p, block, scratch);
  };
  if (threads == 1) {
    for (long g = 0; g < _groups; ++g)
      for (long b = groupFirstBlock(g); b < _blocks; ++b) item(g, b);
    return;
  }
  // Items are claimed as they become ready, so that threads of different
  // speeds share the work. Item (g, b) is ready when group g - 1 is done
  // with block b (the W entries of b receive the groups in order) and group g
  // with block b - 1 (whose sums it continues). Each block hands out its
  // groups in order, one item at a time.
  SpinWait wait;
  while (_remaining.load(std::memory_order_acquire) > 0) {
    long chosenBlock = -1;
    long chosenGroup = _groups;
    for (long b = 0; b < _blocks; ++b) {
      if (_busy[b].load(std::memory_order_relaxed)) continue;
      const long g = _next[b].load(std::memory_order_acquire);
      if (g > lastGroup(b) || g >= chosenGroup) continue;
      if (b > groupFirstBlock(g) && _progress[g].load(std::memory_order_acquire) < b - 1) continue;
      chosenBlock = b;
      chosenGroup = g;
    }
    bool expected = false;
    if (chosenBlock < 0 ||
        !_busy[chosenBlock].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      wait.pause();
      continue;
    }
    // Claimed: the block's next group cannot have moved since it was read
    // unless another thread finished it in between; check again.
    const long g = _next[chosenBlock].load(std::memory_order_acquire);
    if (g != chosenGroup) {
      _busy[chosenBlock].store(false, std::memory_order_release);
      continue;
    }
    item(g, chosenBlock);
    _progress[g].store(chosenBlock, std::memory_order_release);
    _next[chosenBlock].store(g + 1, std::memory_order_release);
    _busy[chosenBlock].store(false, std::memory_order_release);
    _remaining.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void SymmetricProduct::processItem(long panel, long block, double* scratch) {
  const long j0 = panel * kPanelRows;
  const int rows = _n - j0 < kPanelRows ? static_cast<int>(_n - j0) : kPanelRows;
  const long blockBegin = block * _blockSize;
  const long blockEnd = _n - blockBegin < _blockSize ? _n : blockBegin + _blockSize;
  double* chains = _chains.get() + panel * kPanelRows * _m;
  double* panelBlock = _blocked + (j0 / 8) * blockedStride(_count);
  const double* segment[kPanelRows] = {};
  const bool first = block == firstBlock(panel);
  const long colBegin = first ? j0 : blockBegin;
  if (_rowsStored) {
    // Each row from its diagonal in the panel's first block.
    for (int r = 0; r < rows; ++r) {
      const long from = first ? j0 + r : blockBegin;
      segment[r] = _rowSource(_context, j0 + r, from, blockEnd,
                              scratch + r * _blockSize + (from - colBegin)) -
                   (from - colBegin);
    }
  } else {
    _blockSource(_context, j0, j0 + rows, colBegin, blockEnd, scratch, _blockSize);
    for (int r = 0; r < rows; ++r) segment[r] = scratch + r * _blockSize;
  }
  // Now segment[r][c - colBegin] = A(j0 + r, c) (for c >= j0 + r).
  if (first) {
    const double* diagonal[kPanelRows] = {};
    for (int r = 0; r < rows; ++r) diagonal[r] = segment[r] + r;
    panelTriangle(diagonal, rows, panelBlock, _count, chains);
    if (rows == kPanelRows && j0 + kPanelRows < blockEnd) {
      for (int r = 0; r < kPanelRows; ++r) segment[r] += kPanelRows;
      panelProduct(segment, j0 + kPanelRows, blockEnd, _blocked, _count, j0, chains);
    }
  } else {
    panelProduct(segment, blockBegin, blockEnd, _blocked, _count, j0, chains);
  }
  if (block == _blocks - 1)
    for (int v = 0; v < _count; ++v)
      for (int r = 0; r < rows; ++r) panelBlock[8L * _count + 8 * v + r] = chains[v * kPanelRows + r];
}
