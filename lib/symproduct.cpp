#include "symproduct.h"

#include <algorithm>
#include <cstdint>

#include "binfile.h"
#include "parallel.h"
#include "simd.h"

namespace {

// Columns per block: computed rows are built in a per-thread scratch of
// eight block-long rows that stays in the first cache levels; stored rows
// are read in place, in longer pieces, but in enough blocks to keep every
// thread busy.
constexpr long kComputedBlock = 256;
constexpr long kStoredBlock = 2048;
constexpr long kStoredBlockMin = 512;

long storedBlock(long n, int threads) {
  if (threads <= 1) return kStoredBlock;
  long block = (n / (2L * threads) + 7) / 8 * 8;
  if (block < kStoredBlockMin) block = kStoredBlockMin;
  return block > kStoredBlock ? kStoredBlock : block;
}
// Below these orders one thread does the whole product: the work of an
// item would not pay for handing it over.
constexpr long kParallelComputed = 512;
constexpr long kParallelStored = 2000;

void threadBody(void* context, int thread, int threads) {
  static_cast<SymmetricProduct*>(context)->runThread(thread, threads);
}

}  // namespace

SymmetricProduct::SymmetricProduct(long n, int m, bool rowsStored)
    : _n(n), _m(m), _rowsStored(rowsStored) {
  _maxThreads = n >= (rowsStored ? kParallelStored : kParallelComputed) ? poolThreads() : 1;
  _blockSize = rowsStored ? storedBlock(n, _maxThreads) : kComputedBlock;
  _panels = (n + kPanelRows - 1) / kPanelRows;
  _blocks = (n + _blockSize - 1) / _blockSize;
  // Four panels share each block of P and W while it is in the first cache
  // levels; one thread alone streams stored rows best eight at a time.
  _groupPanels = rowsStored && _maxThreads == 1 ? 1 : 4;
  _groups = (_panels + _groupPanels - 1) / _groupPanels;
  // Every thread's scratch on pages of its own, every group's sums on lines
  // of their own.
  _scratchStride = separatedStride(kPanelRows * _blockSize);
  _scratchStorage = binfile::allocate<double>(_maxThreads * _scratchStride + kPageDoubles,
                                              "the solver's vectors");
  _scratch = alignToPage(_scratchStorage.get());
  _chainGroupStride = separatedLineStride(_groupPanels * kPanelRows * m);
  _chainStorage =
      binfile::allocate<double>(_groups * _chainGroupStride + kPageDoubles, "the solver's vectors");
  _chains = alignToPage(_chainStorage.get());
  _progress = std::unique_ptr<Slot[]>(
      new (std::nothrow) Slot[static_cast<std::size_t>(_maxThreads > 1 ? _groups : 0)]);
  _state = std::unique_ptr<Slot[]>(
      new (std::nothrow) Slot[static_cast<std::size_t>(_maxThreads > 1 ? _blocks : 0)]);
  _blockFacts = std::unique_ptr<BlockFacts[]>(
      new (std::nothrow) BlockFacts[static_cast<std::size_t>(_maxThreads > 1 ? _blocks : 0)]);
  _groupFirst = std::unique_ptr<long[]>(
      new (std::nothrow) long[static_cast<std::size_t>(_maxThreads > 1 ? _groups : 0)]);
  if (_maxThreads > 1 && (!_progress || !_state || !_blockFacts || !_groupFirst))
    binfile::fail("ERROR not enough memory for the solver's vectors !\n");
  if (_maxThreads > 1) {
    for (long b = 0; b < _blocks; ++b) _blockFacts[b] = {lastGroup(b), owner(b, _maxThreads)};
    for (long g = 0; g < _groups; ++g) _groupFirst[g] = groupFirstBlock(g);
  }
  // Each block of columns keeps its P and W on pages of their own, each
  // group of eight values filling one cache line.
  _storage =
      binfile::allocate<double>(_blocks * regionStride(m) + kPageDoubles, "the solver's vectors");
  _blocked = alignToPage(_storage.get());
  _vectors = binfile::allocate<Vector>(m, "the solver's vectors");
  _parts = binfile::allocate<Part>(m, "the solver's vectors");
  _cuts = binfile::allocate<long>(2L * m, "the solver's vectors");
  _laneGroup = binfile::allocate<int>(m, "the solver's vectors");
}

SymmetricProduct::~SymmetricProduct() = default;

void SymmetricProduct::multiply(RowSource rows, BlockSource blocks, void* context, const double* P,
                                double* W, const bool* active) {
  int count = 0;
  for (int v = 0; v < _m; ++v)
    if (active == nullptr || active[v])
      _vectors[count++] = {P + static_cast<long>(v) * _n, W + static_cast<long>(v) * _n, nullptr};
  run(rows, blocks, context, count);
}

void SymmetricProduct::multiply(RowSource rows, BlockSource blocks, void* context,
                                const Vector* vectors, int count) {
  if (count > _m) count = _m;
  for (int i = 0; i < count; ++i) _vectors[i] = vectors[i];
  run(rows, blocks, context, count);
}

void SymmetricProduct::run(RowSource rows, BlockSource blocks, void* context, int count) {
  _count = count;
  if (_count == 0 || _n <= 0) return;
  _interleaved = interleavedVectors(_count);
  findParts();
  _rowSource = rows;
  _blockSource = blocks;
  _context = context;
  if (_maxThreads > 1) {
    for (long g = 0; g < _groups; ++g) _progress[g].value.store(-1, std::memory_order_relaxed);
    for (long b = 0; b < _blocks; ++b) _state[b].value.store(0, std::memory_order_relaxed);
    _arrived.value.store(0, std::memory_order_relaxed);
  }
  runJob(threadBody, this, _maxThreads);
}

void SymmetricProduct::findParts() {
  _leaveOut = false;
  _partCount = 0;
  _cutCount = 0;
  if (!panelPartsAvailable()) return;
  for (int v = 0; v < _count; ++v)
    if (_vectors[v].zeroBegin < _vectors[v].zeroEnd) _leaveOut = true;
  if (!_leaveOut) return;
  auto add = [&](int first, int last, bool interleaved, long rowBegin, long rowEnd) {
    // Whole blocks of eight columns (the last one may end at n).
    long skipBegin = (rowBegin + 7) / 8 * 8;
    long skipEnd = rowEnd == _n ? _n : rowEnd / 8 * 8;
    if (skipBegin >= skipEnd) skipBegin = skipEnd = 0;
    _parts[_partCount++] = {first, last, interleaved, rowBegin, rowEnd, skipBegin, skipEnd};
    if (skipBegin < skipEnd) {
      _cuts[_cutCount++] = skipBegin;
      _cuts[_cutCount++] = skipEnd;
    }
    for (int v = first; v < last; ++v) _laneGroup[v] = interleaved ? first : -1;
  };
  // The rows all vectors first ... last - 1 are zero on.
  auto common = [&](int first, int last, long* rowBegin, long* rowEnd) {
    *rowBegin = 0;
    *rowEnd = _n;
    for (int v = first; v < last; ++v) {
      *rowBegin = std::max(*rowBegin, _vectors[v].zeroBegin);
      *rowEnd = std::min(*rowEnd, _vectors[v].zeroEnd);
    }
    if (*rowBegin >= *rowEnd) *rowBegin = *rowEnd = 0;
  };
  auto runEnd = [&](int first) {
    int last = first + 1;
    while (last < _count && _vectors[last].zeroBegin == _vectors[first].zeroBegin &&
           _vectors[last].zeroEnd == _vectors[first].zeroEnd)
      ++last;
    return last;
  };
  // Interleaved groups within the runs of equal zero rows, when they hold
  // at least half of the vectors; else the usual groups (the first
  // count / 8 * 8 vectors), each leaving out only what all its vectors do.
  int grouped = 0;
  for (int first = 0; first < _count;) {
    const int last = runEnd(first);
    grouped += (last - first) / 8 * 8;
    first = last;
  }
  long rowBegin = 0;
  long rowEnd = 0;
  int rest = 0;
  if (2 * grouped < _count) {
    for (; rest + 8 <= _interleaved; rest += 8) {
      common(rest, rest + 8, &rowBegin, &rowEnd);
      add(rest, rest + 8, true, rowBegin, rowEnd);
    }
  }
  for (int first = rest; first < _count;) {
    const int last = runEnd(first);
    common(first, first + 1, &rowBegin, &rowEnd);
    int v = first;
    if (2 * grouped >= _count)
      for (; v + 8 <= last; v += 8) add(v, v + 8, true, rowBegin, rowEnd);
    if (v < last) add(v, last, false, rowBegin, rowEnd);
    first = last;
  }
  std::sort(_cuts.get(), _cuts.get() + _cutCount);
  _cutCount = static_cast<int>(std::unique(_cuts.get(), _cuts.get() + _cutCount) - _cuts.get());
}

bool SymmetricProduct::partNeeded(int part, long cBegin, long cEnd, long j0, int rows) const {
  const Part& p = _parts[part];
  if (p.rowBegin <= j0 && j0 + rows <= p.rowEnd) return false;
  return !(p.skipBegin <= cBegin && cEnd <= p.skipEnd);
}

void SymmetricProduct::panelColumns(const double* const* rows, long cBegin, long cEnd,
                                    double* panelBlock, double* chains, long j0) {
  if (!_leaveOut) {
    panelProduct(rows, cBegin, cEnd, layoutBlock(cBegin), panelBlock, _count, chains, _interleaved);
    return;
  }
  // The columns in pieces between the cuts (the chains go on from piece to
  // piece); each piece for the parts that need it, neighbouring parts kept
  // column after column taken together.
  int k = 0;
  for (long s = cBegin; s < cEnd;) {
    while (k < _cutCount && _cuts[k] <= s) ++k;
    const long t = k < _cutCount && _cuts[k] < cEnd ? _cuts[k] : cEnd;
    const double* shifted[kPanelRows];
    for (int r = 0; r < kPanelRows; ++r) shifted[r] = rows[r] + (s - cBegin);
    double* blocks = layoutBlock(s);
    int pending = -1;  // the first vector of plain parts not yet run
    int pendingEnd = -1;
    for (int p = 0; p < _partCount; ++p) {
      const Part& part = _parts[p];
      const bool needed = partNeeded(p, s, t, j0, kPanelRows);
      if (needed && !part.interleaved) {
        if (pending < 0) pending = part.first;
        pendingEnd = part.last;
        continue;
      }
      if (pending >= 0) {
        panelProductPart(shifted, s, t, blocks, panelBlock, _count, chains, pending, pendingEnd,
                         false);
        pending = -1;
      }
      if (needed)
        panelProductPart(shifted, s, t, blocks, panelBlock, _count, chains, part.first, part.last,
                         true);
    }
    if (pending >= 0)
      panelProductPart(shifted, s, t, blocks, panelBlock, _count, chains, pending, pendingEnd,
                       false);
    s = t;
  }
}

long SymmetricProduct::offsetOf(int v, int q) const {
  if (!_leaveOut) return blockedOffset(v, q, _interleaved);
  const int g = _laneGroup[v];
  return g >= 0 ? 8L * g + 8 * q + (v - g) : 8L * v + q;
}

long SymmetricProduct::regionStride(int vectors) const {
  return separatedStride(_blockSize / 8 * blockedStride(vectors));
}

double* SymmetricProduct::layoutBlock(long column) const {
  return _blocked + column / _blockSize * regionStride(_count) +
         column % _blockSize / 8 * blockedStride(_count);
}

// P and W of column block b into the blocked layout (zeros beyond the last
// column, never used).
void SymmetricProduct::pack(long block) {
  const long stride = blockedStride(_count);
  const long begin = block * _blockSize;
  const long end = std::min(_n, begin + _blockSize);
  double* target = layoutBlock(begin);
  for (long c0 = begin; c0 < end; c0 += 8, target += stride) {
    for (int i = 0; i < _count; ++i) {
      const Vector& v = _vectors[i];
      for (int q = 0; q < 8; ++q) {
        const long c = c0 + q;
        const long at = offsetOf(i, q);
        // y_c * P[c]: the factor of column c in every row; y_c * W[c]: the
        // start of row c's sum, negated for label -1.
        target[at] = c < _n ? labelledEntry(v.labels, c, v.P[c]) : 0.0;
        target[8L * _count + at] = c < _n ? labelledEntry(v.labels, c, v.W[c]) : 0.0;
      }
    }
  }
}

void SymmetricProduct::unpack(long block) {
  const long stride = blockedStride(_count);
  const long begin = block * _blockSize;
  const long end = std::min(_n, begin + _blockSize);
  const double* source = layoutBlock(begin) + 8L * _count;
  for (long c0 = begin; c0 < end; c0 += 8, source += stride) {
    for (int i = 0; i < _count; ++i) {
      const Vector& v = _vectors[i];
      // A row labelled -1 ran its sum negated; its exact zero is +0.
      for (int q = 0; q < 8 && c0 + q < _n; ++q)
        v.W[c0 + q] = labelledResult(v.labels, c0 + q, source[offsetOf(i, q)]);
    }
  }
}

// An item is a group of panels over one block of columns: the group's
// panels in order, so that each W entry receives them in row order while its
// block of P and W stays in the first cache levels.
void SymmetricProduct::runItem(long group, long block, double* scratch) {
  const long last = std::min(_panels, (group + 1) * _groupPanels);
  for (long p = group * _groupPanels; p < last; ++p)
    if (block >= firstBlock(p)) processItem(p, block, scratch);
}

void SymmetricProduct::runThread(int thread, int threads) {
  double* scratch = _scratch + thread * _scratchStride;
  if (threads == 1 || threads != _maxThreads) {
    // Alone (or, never expected, on another number of threads than the
    // blocks were dealt to): the first thread does everything in order.
    if (thread != 0) return;
    for (long b = 0; b < _blocks; ++b) pack(b);
    for (long g = 0; g < _groups; ++g)
      for (long b = groupFirstBlock(g); b < _blocks; ++b) runItem(g, b, scratch);
    for (long b = 0; b < _blocks; ++b) unpack(b);
    return;
  }
  // Each thread moves its own blocks into and out of the blocked layout, so
  // that they start in its caches.
  for (long b = 0; b < _blocks; ++b)
    if (_blockFacts[b].owner == thread) pack(b);
  _arrived.value.fetch_add(1, std::memory_order_acq_rel);
  SpinWait arrival;
  while (_arrived.value.load(std::memory_order_acquire) < threads) arrival.pause();
  // Item (g, b) needs (g, b - 1), whose sums it continues, and (g - 1, b),
  // whose terms its W entries must have first. Each thread prefers the ready
  // item of the oldest group among its own blocks (whose P, W and features
  // stay in its caches), and takes a ready item of another block only when
  // none of its own is ready, so that threads of different speeds share the
  // work.
  SpinWait wait;
  // The job always runs on _maxThreads threads here (a nested job would run
  // on one).
  const BlockFacts* facts = _blockFacts.get();
  const long* groupFirst = _groupFirst.get();
  for (;;) {
    long group = -1;
    long block = -1;
    bool finished = true;  // every block has had all its groups
    for (int pass = 0; pass < 2 && block < 0; ++pass) {
      long best = _groups;
      for (long b = 0; b < _blocks; ++b) {
        if ((facts[b].owner == thread) != (pass == 0)) continue;
        const long state = _state[b].value.load(std::memory_order_acquire);
        const long due = state / 2;
        if (due > facts[b].lastGroup) continue;
        finished = false;
        if (state % 2 == 1 || due >= best) continue;
        if (b > groupFirst[due] && _progress[due].value.load(std::memory_order_acquire) < b - 1)
          continue;
        best = due;
        group = due;
        block = b;
      }
    }
    if (block >= 0) {
      if (!tryRun(group, block, scratch)) wait.pause();
    } else if (finished) {
      break;
    } else {
      wait.pause();
    }
  }
  for (long b = 0; b < _blocks; ++b)
    if (_blockFacts[b].owner == thread) unpack(b);
}

// Claims and runs (group, block) if it is due at its block, its sums have
// arrived, and nobody has started it.
bool SymmetricProduct::tryRun(long group, long block, double* scratch) {
  long due = 2 * group;
  if (_state[block].value.load(std::memory_order_acquire) != due) return false;
  if (block > _groupFirst[group] &&
      _progress[group].value.load(std::memory_order_acquire) < block - 1)
    return false;
  if (!_state[block].value.compare_exchange_strong(due, due + 1, std::memory_order_acquire))
    return false;
  runItem(group, block, scratch);
  _progress[group].value.store(block, std::memory_order_release);
  _state[block].value.store(due + 2, std::memory_order_release);
  return true;
}

void SymmetricProduct::processItem(long panel, long block, double* scratch) {
  const long j0 = panel * kPanelRows;
  const int rows = _n - j0 < kPanelRows ? static_cast<int>(_n - j0) : kPanelRows;
  const long blockBegin = block * _blockSize;
  const long blockEnd = _n - blockBegin < _blockSize ? _n : blockBegin + _blockSize;
  double* chains =
      _chains + panel / _groupPanels * _chainGroupStride + panel % _groupPanels * kPanelRows * _m;
  double* panelBlock = layoutBlock(j0);
  const double* segment[kPanelRows] = {};
  const bool first = block == firstBlock(panel);
  const long colBegin = first ? j0 : blockBegin;
  // A block that no part needs (its panel and its columns both left out)
  // is not even read; its sums stay as they are.
  bool needed = first || !_leaveOut;
  for (int p = 0; p < _partCount && !needed; ++p)
    needed = partNeeded(p, blockBegin, blockEnd, j0, rows);
  if (!needed) {
    if (block == _blocks - 1) storeChains(panelBlock, chains, rows);
    return;
  }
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
  if (_rowsStored && first && j0 + kPanelRows < _n) {
    // The next panel's stored rows begin far apart: their first lines are
    // asked for now, so that its diagonal block need not wait for memory.
    double spare[16];
    const long next = j0 + kPanelRows;
    for (long row = next; row < next + kPanelRows && row < _n; ++row) {
      const double* p = _rowSource(_context, row, row, std::min(_n, row + 16), spare);
      __builtin_prefetch(p);
      __builtin_prefetch(p + 8);
    }
  }
  // Now segment[r][c - colBegin] = A(j0 + r, c) (for c >= j0 + r).
  if (first) {
    const double* diagonal[kPanelRows] = {};
    for (int r = 0; r < rows; ++r) diagonal[r] = segment[r] + r;
    if (_leaveOut) {
      for (int p = 0; p < _partCount; ++p)
        panelTrianglePart(diagonal, rows, panelBlock, _count, chains, _parts[p].first,
                          _parts[p].last, _parts[p].interleaved);
    } else {
      panelTriangle(diagonal, rows, panelBlock, _count, chains, _interleaved);
    }
    if (rows == kPanelRows && j0 + kPanelRows < blockEnd) {
      for (int r = 0; r < kPanelRows; ++r) segment[r] += kPanelRows;
      panelColumns(segment, j0 + kPanelRows, blockEnd, panelBlock, chains, j0);
    }
  } else {
    panelColumns(segment, blockBegin, blockEnd, panelBlock, chains, j0);
  }
  if (block == _blocks - 1) storeChains(panelBlock, chains, rows);
}

// After the last block: the panel's sums are its rows' W.
void SymmetricProduct::storeChains(double* panelBlock, const double* chains, int rows) const {
  for (int v = 0; v < _count; ++v)
    for (int r = 0; r < rows; ++r)
      panelBlock[8L * _count + offsetOf(v, r)] = chains[v * kPanelRows + r];
}
