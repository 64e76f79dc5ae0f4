#include "symproduct.h"

#include "binfile.h"
#include "parallel.h"
#include "simd.h"

namespace {

// Columns per block: computed rows are built in a per-thread scratch of
// eight block-long rows that stays in the first cache levels; stored rows
// are read in place, in longer pieces.
constexpr long kComputedBlock = 512;
constexpr long kStoredBlock = 2048;
// Below this order one thread does the whole product.
constexpr long kParallelOrder = 512;

void threadBody(void* context, int thread, int threads) {
  static_cast<SymmetricProduct*>(context)->runThread(thread, threads);
}

}  // namespace

SymmetricProduct::SymmetricProduct(long n, int m, bool rowsStored)
    : _n(n), _m(m), _blockSize(rowsStored ? kStoredBlock : kComputedBlock) {
  _panels = (n + kPanelRows - 1) / kPanelRows;
  _blocks = (n + _blockSize - 1) / _blockSize;
  _maxThreads = n >= kParallelOrder ? poolThreads() : 1;
  _scratch = binfile::allocate<double>(static_cast<std::int64_t>(_maxThreads) * kPanelRows * _blockSize,
                                       "the solver's vectors");
  _chains = binfile::allocate<double>(static_cast<std::int64_t>(_panels) * kPanelRows * m,
                                      "the solver's vectors");
  _progress = std::unique_ptr<std::atomic<long>[]>(new (std::nothrow) std::atomic<long>[
      static_cast<std::size_t>(_maxThreads > 1 ? _panels : 0)]);
  if (_maxThreads > 1 && !_progress) binfile::fail("ERROR not enough memory for the solver's vectors !\n");
  _P = binfile::allocate<const double*>(m, "the solver's vectors");
  _W = binfile::allocate<double*>(m, "the solver's vectors");
}

SymmetricProduct::~SymmetricProduct() = default;

void SymmetricProduct::multiply(RowSource source, void* context, const double* P, double* W,
                                const bool* active) {
  _count = 0;
  for (int v = 0; v < _m; ++v) {
    if (active != nullptr && !active[v]) continue;
    _P[_count] = P + static_cast<long>(v) * _n;
    _W[_count] = W + static_cast<long>(v) * _n;
    ++_count;
  }
  if (_count == 0 || _n <= 0) return;
  _source = source;
  _context = context;
  if (_maxThreads > 1)
    for (long p = 0; p < _panels; ++p) _progress[p].store(-1, std::memory_order_relaxed);
  runJob(threadBody, this, _maxThreads);
}

void SymmetricProduct::runThread(int thread, int threads) {
  double* scratch = _scratch.get() + static_cast<long>(thread) * kPanelRows * _blockSize;
  if (threads == 1) {
    for (long p = 0; p < _panels; ++p)
      for (long b = firstBlock(p); b < _blocks; ++b) processItem(p, b, scratch);
    return;
  }
  // Item (panel p, block b) needs (p, b - 1), whose sums it continues, and
  // (p - 1, b), whose terms its W entries must have first; both lie on the
  // diagonal p + b - 1, and the latter belongs to this thread.
  const long diagonals = _panels + _blocks - 1;
  for (long d = 0; d < diagonals; ++d) {
    for (long b = thread; b < _blocks && b <= d; b += threads) {
      const long p = d - b;
      if (p >= _panels || b < firstBlock(p)) continue;
      if (b > firstBlock(p)) {
        SpinWait wait;
        while (_progress[p].load(std::memory_order_acquire) < b - 1) wait.pause();
      }
      processItem(p, b, scratch);
      _progress[p].store(b, std::memory_order_release);
    }
  }
}

void SymmetricProduct::processItem(long panel, long block, double* scratch) {
  const long j0 = panel * kPanelRows;
  const int rows = _n - j0 < kPanelRows ? static_cast<int>(_n - j0) : kPanelRows;
  const long blockBegin = block * _blockSize;
  const long blockEnd = _n - blockBegin < _blockSize ? _n : blockBegin + _blockSize;
  double* chains = _chains.get() + panel * kPanelRows * _m;
  const double* segment[kPanelRows];
  if (block == firstBlock(panel)) {
    // Each row from its diagonal: the panel's own block first, in row order.
    for (int r = 0; r < rows; ++r)
      segment[r] = _source(_context, j0 + r, j0 + r, blockEnd, scratch + r * _blockSize);
    panelTriangle(segment, rows, _P.get(), _W.get(), chains, _count, j0);
    if (rows == kPanelRows && j0 + kPanelRows < blockEnd) {
      for (int r = 0; r < kPanelRows; ++r) segment[r] += kPanelRows - r;
      panelProduct(segment, j0 + kPanelRows, blockEnd, _P.get(), _W.get(), chains, _count, j0);
    }
  } else {
    for (int r = 0; r < kPanelRows; ++r)
      segment[r] = _source(_context, j0 + r, blockBegin, blockEnd, scratch + r * _blockSize);
    panelProduct(segment, blockBegin, blockEnd, _P.get(), _W.get(), chains, _count, j0);
  }
  if (block == _blocks - 1)
    for (int v = 0; v < _count; ++v)
      for (int r = 0; r < rows; ++r) _W[v][j0 + r] = chains[v * kPanelRows + r];
}
