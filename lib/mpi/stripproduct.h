// One strip's part of the product W += A * P when the rows of the symmetric
// matrix A are cut into strips of consecutive rows, dealt out among ranks.
//
// The strip holds the rows rowBegin ... rowEnd - 1. Every W_v[c] must receive
// its terms P_v[j] * A(j, c) in ascending j: the terms of the rows above the
// strip come first, from the strips before it, so the strip starts each
// W_v[c], c >= rowBegin, from the running sum that the previous strip passes
// on, adds its own rows' terms in row order and passes the sums of the
// columns right of its rows on to the next strip. The sums of its own rows
// (W_v[i], rowBegin <= i < rowEnd) run along their rows as in the
// one-process product and are complete when the last block is done.
//
// The columns from rowBegin on are cut into blocks; the blocks are taken in column order, each with all of the strip's
// panels (eight rows) in row order, so that a block's sums can be passed on
// as soon as it is done and the next strip can start while this one goes on.
// The arithmetic is that of the one-process product: the same panel loops,
// the same order of every sum.
//
// With stored values the strip keeps its part of the matrix in the order the
// blocks read it: in eight regions, region r holding row r of every panel,
// block after block, each block's panels in order. The blocks' panels then
// read eight long runs of memory in order, which the processor's prefetchers
// follow, however narrow the blocks.
// Computed values are worked out a panel at a time on a lone thread; with
// several threads, for a few panels at a time on all of them, their terms
// then added up by one.
#ifndef LSSVM_MPI_STRIPPRODUCT_H
#define LSSVM_MPI_STRIPPRODUCT_H

#include <cstdint>
#include <memory>
#include <vector>

class StripProduct {
 public:
  // A(row, c) for the rows rowBegin ... rowEnd - 1 and columns colBegin ...
  // colEnd - 1 into out[(row - rowBegin) * stride + (c - colBegin)]; values
  // left of the diagonal may be anything. Called from several threads at once.
  using BlockSource = void (*)(void* context, long rowBegin, long rowEnd, long colBegin,
                               long colEnd, double* out, long stride);

  // cuts: the block boundaries from rowBegin to n, ascending, both ends and
  // rowEnd included, each a multiple of 8 except n. Returns nullptr when
  // memory cannot be had.
  static std::unique_ptr<StripProduct> create(long n, int m, long rowBegin, long rowEnd,
                                              const std::vector<long>& cuts);

  // Room for the strip's part of the matrix; false when it cannot be had.
  bool reserveValues();
  // Computes the strip's part of the matrix into that room, on every thread.
  void fillValues(BlockSource source, void* context);

  // Starts a product over the active vectors (all when active is null); P
  // holds every vector in full and must stay until the last block is done.
  void begin(const double* P, const bool* active);
  int activeCount() const { return _count; }

  int blocks() const { return static_cast<int>(_cuts.size()) - 1; }
  long blockBegin(int k) const { return _cuts[static_cast<std::size_t>(k)]; }
  long blockEnd(int k) const { return _cuts[static_cast<std::size_t>(k) + 1]; }
  // Whether block k lies right of the strip's rows: its sums go on.
  bool passesOn(int k) const { return blockBegin(k) >= _b; }

  // Block k: W_v[c] starts from in[(c - c0) * count + i] (i the index among
  // the count active vectors; column after column, so that the sums of any
  // run of columns lie together however two strips cut their blocks), takes
  // the strip's rows' terms and, when the block passes on, is left in out in
  // the same layout. source computes the values when they are not stored.
  void runBlock(int k, BlockSource source, void* context, const double* in, double* out);

  // After the last block: the own rows' sums, out[i * rows + (row - rowBegin)].
  void ownSums(double* out) const;

 private:
  StripProduct() = default;
  double* layoutBlock(long column) const;
  void computeRows(BlockSource source, void* context, long first, long last, long c0, long c1);
  void processPanel(const double* const* segment, long panel, long c0, long c1);
  int panelRows(long panel) const;
  // The first column of a panel's values in the block starting at c0.
  long panelBegin(long panel, long c0) const;

  long _n = 0;
  int _m = 0;
  long _a = 0;
  long _b = 0;
  std::vector<long> _cuts;
  std::vector<long> _reaching;            // per block: the panels whose rows reach into it
  std::vector<std::int64_t> _valueStart;  // per block: where its stored values begin in a region
  std::int64_t _region = 0;               // the length of a row region of stored values
  long _panels = 0;
  long _maxBlock = 0;
  long _chunkPanels = 1;
  int _threads = 1;
  std::unique_ptr<double[]> _valueStorage;
  double* _values = nullptr;           // the stored part of the matrix, line aligned
  std::unique_ptr<double[]> _layout;   // P and W of columns _a ... _n - 1, blocked
  std::unique_ptr<double[]> _chains;   // 8 * _m per panel
  std::unique_ptr<double[]> _scratch;  // computed rows of a few panels over one block
  std::unique_ptr<int[]> _vectors;
  const double* _P = nullptr;
  int _count = 0;
  int _interleaved = 0;
};

#endif
