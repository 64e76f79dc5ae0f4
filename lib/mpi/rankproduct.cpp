#include "rankproduct.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "binfile.h"
#include "parallel.h"
#include "simd.h"

namespace {

// Computed rows are worked out for this many panels at a time, on every
// thread of the rank, before one thread adds up their terms in order.
constexpr long kChunkPanels = 32;

}  // namespace

std::unique_ptr<RankProduct> RankProduct::create(long n, int m, long rowBegin, long rowEnd,
                                                 const std::vector<long>& cuts, long maxBlock) {
  std::unique_ptr<RankProduct> product(new (std::nothrow) RankProduct());
  if (!product) return nullptr;
  RankProduct& p = *product;
  p._n = n;
  p._m = m;
  p._a = rowBegin;
  p._b = rowEnd;
  p._cuts = cuts;
  p._maxBlock = maxBlock;
  p._panels = (rowEnd - rowBegin + kPanelRows - 1) / kPanelRows;
  const long layoutBlocks = (n - rowBegin + 7) / 8;
  p._layout = binfile::tryAllocate<double>(layoutBlocks * blockedStride(m));
  p._chains = binfile::tryAllocate<double>(p._panels * kPanelRows * m);
  p._scratch = binfile::tryAllocate<double>(kChunkPanels * kPanelRows * maxBlock);
  p._sums = binfile::tryAllocate<double>(maxBlock * m);
  p._own = binfile::tryAllocate<double>((rowEnd - rowBegin) * m);
  p._vectors = binfile::tryAllocate<int>(m);
  if (!p._layout || !p._chains || !p._scratch || !p._sums || !p._own || !p._vectors) return nullptr;
  return product;
}

double* RankProduct::layoutBlock(long column) const {
  return _layout.get() + (column - _a) / 8 * blockedStride(_count);
}

void RankProduct::multiply(RowSource rows, BlockSource blocks, void* context, Receive receive,
                           Send send, void* link, const double* P, const double* W,
                           const bool* active) {
  _count = 0;
  for (int v = 0; v < _m; ++v)
    if (active == nullptr || active[v]) _vectors[_count++] = v;
  if (_count == 0 || _a >= _b) return;
  _interleaved = interleavedVectors(_count);
  _rowSource = rows;
  _blockSource = blocks;
  _context = context;
  const long stride = blockedStride(_count);
  for (std::size_t k = 0; k + 1 < _cuts.size(); ++k) {
    const long c0 = _cuts[k];
    const long c1 = _cuts[k + 1];
    const long width = c1 - c0;
    // The running sums this block starts from.
    double* sums = _sums.get();
    if (receive != nullptr) {
      receive(link, c0, c1, _count, sums);
    } else {
      for (int i = 0; i < _count; ++i)
        for (long c = c0; c < c1; ++c) sums[i * width + (c - c0)] = W[_vectors[i] * _n + c];
    }
    // P and W of the block into the blocked layout (zeros beyond the last column).
    double* target = layoutBlock(c0);
    for (long g = c0; g < c1; g += 8, target += stride) {
      for (int i = 0; i < _count; ++i) {
        const long offset = static_cast<long>(_vectors[i]) * _n;
        for (int q = 0; q < 8; ++q) {
          const long c = g + q;
          const long at = blockedOffset(i, q, _interleaved);
          target[at] = c < c1 ? P[offset + c] : 0.0;
          target[8L * _count + at] = c < c1 ? sums[i * width + (c - c0)] : 0.0;
        }
      }
    }
    const bool stored = _blockSource == nullptr;
    long reaching = 0;  // the panels whose rows reach into the block
    while (reaching < _panels && _a + reaching * kPanelRows < c1) ++reaching;
    for (long chunk = 0; chunk < reaching; chunk += kChunkPanels) {
      const long last = std::min(reaching, chunk + kChunkPanels);
      if (!stored) computeRows(chunk, last, c0, c1);
      for (long panel = chunk; panel < last; ++panel)
        processPanel(panel - chunk, panel, c0, c1, stored);
    }
    if (c0 >= _b) {
      // Passed on: the block's sums, now holding this rank's rows' terms too.
      const double* source = layoutBlock(c0) + 8L * _count;
      for (long g = c0; g < c1; g += 8, source += stride)
        for (int i = 0; i < _count; ++i)
          for (int q = 0; q < 8 && g + q < c1; ++q)
            sums[i * width + (g + q - c0)] = source[blockedOffset(i, q, _interleaved)];
      send(link, c0, c1, _count, sums);
    }
  }
  const long own = _b - _a;
  for (long panel = 0; panel < _panels; ++panel) {
    const double* chains = _chains.get() + panel * kPanelRows * _m;
    const long j0 = _a + panel * kPanelRows;
    for (int i = 0; i < _count; ++i)
      for (int r = 0; r < kPanelRows && j0 + r < _b; ++r)
        _own[i * own + (j0 + r - _a)] = chains[i * kPanelRows + r];
  }
}

// The panel's rows over the block c0 ... c1 - 1, as the one-process product
// does it: on the panel's first block its diagonal triangle and then the
// rest of the block, elsewhere the whole block.
// The matrix values of the panels first ... last - 1 over the block, as
// processPanel reads them, computed on every thread of the rank: each
// value is the same double whichever thread computes it.
void RankProduct::computeRows(long first, long last, long c0, long c1) {
  std::atomic<long> next{first};
  auto work = [&](int, int) {
    for (long panel = next.fetch_add(1); panel < last; panel = next.fetch_add(1)) {
      const long j0 = _a + panel * kPanelRows;
      const int rows = _n - j0 < kPanelRows ? static_cast<int>(_n - j0) : kPanelRows;
      const long colBegin = j0 >= c0 ? j0 : c0;
      _blockSource(_context, j0, j0 + rows, colBegin, c1,
                   _scratch.get() + (panel - first) * kPanelRows * _maxBlock, _maxBlock);
    }
  };
  runJob(work, last - first >= 2 ? poolThreads() : 1);
}

void RankProduct::processPanel(long slot, long panel, long c0, long c1, bool stored) {
  const long j0 = _a + panel * kPanelRows;
  const int rows = _n - j0 < kPanelRows ? static_cast<int>(_n - j0) : kPanelRows;
  double* chains = _chains.get() + panel * kPanelRows * _m;
  double* panelBlock = layoutBlock(j0);
  const bool first = j0 >= c0;
  const long colBegin = first ? j0 : c0;
  const double* segment[kPanelRows] = {};
  if (stored) {
    for (int r = 0; r < rows; ++r) {
      const long from = first ? j0 + r : c0;
      segment[r] = _rowSource(_context, j0 + r, from, c1) - (from - colBegin);
    }
    // The next panel's rows begin far from these: their first lines are asked
    // for now, so that they need not wait for memory.
    const long next = j0 + kPanelRows;
    if (next < _b && next < c1) {
      for (long row = next; row < next + kPanelRows && row < _b; ++row) {
        const double* p = _rowSource(_context, row, row > c0 ? row : c0, c1);
        __builtin_prefetch(p);
        __builtin_prefetch(p + 8);
      }
    }
  } else {
    const double* values = _scratch.get() + slot * kPanelRows * _maxBlock;
    for (int r = 0; r < rows; ++r) segment[r] = values + r * _maxBlock;
  }
  if (first) {
    const double* diagonal[kPanelRows] = {};
    for (int r = 0; r < rows; ++r) diagonal[r] = segment[r] + r;
    panelTriangle(diagonal, rows, panelBlock, _count, chains, _interleaved);
    if (rows == kPanelRows && j0 + kPanelRows < c1) {
      for (int r = 0; r < kPanelRows; ++r) segment[r] += kPanelRows;
      panelProduct(segment, j0 + kPanelRows, c1, layoutBlock(j0 + kPanelRows), panelBlock, _count,
                   chains, _interleaved);
    }
  } else {
    panelProduct(segment, c0, c1, layoutBlock(c0), panelBlock, _count, chains, _interleaved);
  }
}
