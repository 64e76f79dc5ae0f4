#include "stripproduct.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "binfile.h"
#include "packed.h"
#include "parallel.h"
#include "simd.h"

namespace {

// The distance from one stored row segment of a panel to the next: whole
// cache lines, and one more, so that the eight rows a panel reads side by
// side never fall at distances of a page (they would compete for the same
// few lines of the first-level cache).
long valueStride(long length) {
  return (length + 7) / 8 * 8 + 8;
}

// The length of a row region of stored values. A panel reads its eight
// regions side by side, at the same offset in each: eight streams a region
// length apart. When some multiple of that length falls on or near a
// multiple of 128 KB, streams meet in the same sets of the second-level
// cache (and banks of the memory), and a block is read up to twice as
// slowly. A long region is therefore padded to 16.5 KB past a multiple of
// 32 KB (at most 32 KB more per region): the eight streams then lie in
// different eighths of every 128 KB and of every 4 KB (the first-level
// cache's sets). A short one is padded to whole cache lines and one more.
constexpr std::int64_t kSpreadFrom = 2048;    // 16 KB of values
constexpr std::int64_t kSpreadPeriod = 4096;  // 32 KB
constexpr std::int64_t kSpreadOffset = 2112;  // 16.5 KB
std::int64_t regionLength(std::int64_t values) {
  std::int64_t length = valueStride(values);
  if (length >= kSpreadFrom)
    length += (kSpreadOffset - length % kSpreadPeriod + kSpreadPeriod) % kSpreadPeriod;
  return length;
}

// With several threads, computed rows are worked out for this many panels
// at a time, on every thread of the rank, before one thread adds up their
// terms in order.
constexpr long kChunkPanels = 32;

}  // namespace

std::unique_ptr<StripProduct> StripProduct::create(long n, int m, long rowBegin, long rowEnd,
                                                   const std::vector<long>& cuts) {
  std::unique_ptr<StripProduct> product(new (std::nothrow) StripProduct());
  if (!product) return nullptr;
  StripProduct& p = *product;
  try {
    p._cuts = cuts;
    p._reaching.resize(cuts.size() - 1);
    p._valueStart.resize(cuts.size() - 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  p._n = n;
  p._m = m;
  p._a = rowBegin;
  p._b = rowEnd;
  p._panels = (rowEnd - rowBegin + kPanelRows - 1) / kPanelRows;
  // The stored values lie in eight row regions: region r holds row r of
  // every panel, block after block, each block's panels in order, each from
  // the panel's first column in the block (a panel of fewer rows keeps room
  // for eight). A block's values begin at the same offset in every region,
  // and each region runs on from one block into the next, so that the eight
  // streams of a strip's panels are padded once, not once per block.
  std::int64_t values = 0;
  for (int k = 0; k < p.blocks(); ++k) {
    const long c0 = p.blockBegin(k);
    const long c1 = p.blockEnd(k);
    p._maxBlock = std::max(p._maxBlock, c1 - c0);
    const long reaching = std::min(p._panels, (c1 - rowBegin + kPanelRows - 1) / kPanelRows);
    p._reaching[static_cast<std::size_t>(k)] = reaching;
    p._valueStart[static_cast<std::size_t>(k)] = values;
    for (long panel = 0; panel < reaching; ++panel)
      values += valueStride(c1 - p.panelBegin(panel, c0));
  }
  p._region = regionLength(values);
  p._threads = poolThreads();
  p._chunkPanels = p._threads > 1 ? kChunkPanels : 1;
  const long layoutBlocks = (n - rowBegin + 7) / 8;
  p._layout = binfile::tryAllocate<double>(layoutBlocks * blockedStride(m));
  p._chains = binfile::tryAllocate<double>(p._panels * kPanelRows * m);
  p._scratch = binfile::tryAllocate<double>(p._chunkPanels * kPanelRows * valueStride(p._maxBlock));
  p._vectors = binfile::tryAllocate<int>(m);
  if (!p._layout || !p._chains || !p._scratch || !p._vectors) return nullptr;
  return product;
}

int StripProduct::panelRows(long panel) const {
  const long j0 = _a + panel * kPanelRows;
  return _b - j0 < kPanelRows ? static_cast<int>(_b - j0) : kPanelRows;
}

long StripProduct::panelBegin(long panel, long c0) const {
  const long j0 = _a + panel * kPanelRows;
  return j0 > c0 ? j0 : c0;
}

bool StripProduct::reserveValues() {
  const std::int64_t total = kPanelRows * _region;
  _valueStorage = binfile::tryAllocate<double>(total + 8);
  if (!_valueStorage) return false;
  // Every panel's rows start on a cache line.
  const auto address = reinterpret_cast<std::uintptr_t>(_valueStorage.get());
  _values = _valueStorage.get() + (64 - address % 64) % 64 / sizeof(double);
  packed::adviseLargePages(_values, total);
  return true;
}

void StripProduct::fillValues(BlockSource source, void* context) {
  // Block after block, each block's panels in order on one thread.
  std::atomic<int> next{0};
  auto work = [&](int, int) {
    for (int k = next.fetch_add(1); k < blocks(); k = next.fetch_add(1)) {
      const long c0 = blockBegin(k);
      const long c1 = blockEnd(k);
      double* values = _values + _valueStart[static_cast<std::size_t>(k)];
      for (long panel = 0; panel < _reaching[static_cast<std::size_t>(k)]; ++panel) {
        const long j0 = _a + panel * kPanelRows;
        const long from = panelBegin(panel, c0);
        source(context, j0, j0 + panelRows(panel), from, c1, values, _region);
        values += valueStride(c1 - from);
      }
    }
  };
  runJob(work, _b - _a >= 256 ? _threads : 1);
}

double* StripProduct::layoutBlock(long column) const {
  return _layout.get() + (column - _a) / 8 * blockedStride(_count);
}

void StripProduct::begin(const double* P, const bool* active) {
  _P = P;
  _count = 0;
  for (int v = 0; v < _m; ++v)
    if (active == nullptr || active[v]) _vectors[_count++] = v;
  _interleaved = interleavedVectors(_count);
}

void StripProduct::runBlock(int k, BlockSource source, void* context, const double* in,
                            double* out) {
  if (_count == 0 || _a >= _b) return;
  const long c0 = blockBegin(k);
  const long c1 = blockEnd(k);
  const long stride = blockedStride(_count);
  // P and the incoming sums of the block into the blocked layout (zeros
  // beyond the last column).
  double* target = layoutBlock(c0);
  for (long g = c0; g < c1; g += 8, target += stride) {
    for (int i = 0; i < _count; ++i) {
      const long offset = static_cast<long>(_vectors[i]) * _n;
      for (int q = 0; q < 8; ++q) {
        const long c = g + q;
        const long at = blockedOffset(i, q, _interleaved);
        target[at] = c < c1 ? _P[offset + c] : 0.0;
        target[8L * _count + at] = c < c1 ? in[(c - c0) * _count + i] : 0.0;
      }
    }
  }
  const long reaching = _reaching[static_cast<std::size_t>(k)];
  const double* segment[kPanelRows] = {};
  if (_values) {
    const double* values = _values + _valueStart[static_cast<std::size_t>(k)];
    for (long panel = 0; panel < reaching; ++panel) {
      for (int r = 0; r < panelRows(panel); ++r) segment[r] = values + r * _region;
      values += valueStride(c1 - panelBegin(panel, c0));
      processPanel(segment, panel, c0, c1);
    }
  } else {
    for (long chunk = 0; chunk < reaching; chunk += _chunkPanels) {
      const long last = std::min(reaching, chunk + _chunkPanels);
      computeRows(source, context, chunk, last, c0, c1);
      for (long panel = chunk; panel < last; ++panel) {
        const long rowStride = valueStride(_maxBlock);
        const double* values = _scratch.get() + (panel - chunk) * kPanelRows * rowStride;
        for (int r = 0; r < panelRows(panel); ++r) segment[r] = values + r * rowStride;
        processPanel(segment, panel, c0, c1);
      }
    }
  }
  if (!passesOn(k) || out == nullptr) return;
  // Passed on: the block's sums, now holding this strip's rows' terms too.
  const double* from = layoutBlock(c0) + 8L * _count;
  for (long g = c0; g < c1; g += 8, from += stride)
    for (int i = 0; i < _count; ++i)
      for (int q = 0; q < 8 && g + q < c1; ++q)
        out[(g + q - c0) * _count + i] = from[blockedOffset(i, q, _interleaved)];
}

void StripProduct::ownSums(double* out) const {
  const long own = _b - _a;
  for (long panel = 0; panel < _panels; ++panel) {
    const double* chains = _chains.get() + panel * kPanelRows * _m;
    const long j0 = _a + panel * kPanelRows;
    for (int i = 0; i < _count; ++i)
      for (int r = 0; r < panelRows(panel); ++r)
        out[i * own + (j0 + r - _a)] = chains[i * kPanelRows + r];
  }
}

// The values of the panels first ... last - 1 over the block, as
// processPanel reads them, on every thread of the rank: each value is the
// same double whichever thread computes it.
void StripProduct::computeRows(BlockSource source, void* context, long first, long last, long c0,
                               long c1) {
  std::atomic<long> next{first};
  auto work = [&](int, int) {
    for (long panel = next.fetch_add(1); panel < last; panel = next.fetch_add(1)) {
      const long j0 = _a + panel * kPanelRows;
      source(context, j0, j0 + panelRows(panel), panelBegin(panel, c0), c1,
             _scratch.get() + (panel - first) * kPanelRows * valueStride(_maxBlock),
             valueStride(_maxBlock));
    }
  };
  runJob(work, last - first >= 2 ? _threads : 1);
}

// The panel's rows over the block c0 ... c1 - 1, as the one-process product
// does it: on the panel's first block its diagonal triangle and then the
// rest of the block, elsewhere the whole block. segment[r][c - from] =
// A(j0 + r, c), from the panel's first column in the block.
void StripProduct::processPanel(const double* const* segment, long panel, long c0, long c1) {
  const long j0 = _a + panel * kPanelRows;
  const int rows = panelRows(panel);
  double* chains = _chains.get() + panel * kPanelRows * _m;
  double* panelBlock = layoutBlock(j0);
  if (j0 >= c0) {
    const double* diagonal[kPanelRows] = {};
    for (int r = 0; r < rows; ++r) diagonal[r] = segment[r] + r;
    panelTriangle(diagonal, rows, panelBlock, _count, chains, _interleaved);
    if (rows == kPanelRows && j0 + kPanelRows < c1) {
      const double* rest[kPanelRows] = {};
      for (int r = 0; r < kPanelRows; ++r) rest[r] = segment[r] + kPanelRows;
      panelProduct(rest, j0 + kPanelRows, c1, layoutBlock(j0 + kPanelRows), panelBlock, _count,
                   chains, _interleaved);
    }
  } else {
    panelProduct(segment, c0, c1, layoutBlock(c0), panelBlock, _count, chains, _interleaved);
  }
}
