// One rank's part of the product W += A * P when the rows of the symmetric
// matrix A are shared out among ranks in consecutive ranges.
//
// The rank owns the rows rowBegin ... rowEnd - 1. Every W_v[c] must receive
// its terms P_v[j] * A(j, c) in ascending j: the terms of the rows above the
// rank's range come first, from the ranks before it, so the rank starts each
// W_v[c], c >= rowBegin, from the running sum that the previous rank passes
// on, adds its own rows' terms in row order and passes the sums of the
// columns right of its range on to the next rank. The sums of its own rows
// (W_v[i], rowBegin <= i < rowEnd) run along their rows as in the
// one-process product and are complete when the last block is done.
//
// The columns from rowBegin on are cut into blocks (the same cuts on every
// rank); the blocks are taken in column order, each with all of the rank's
// panels (eight rows) in row order, so that a block's sums can be passed on
// as soon as it is done and the next rank can start while this one goes on.
// The arithmetic is that of the one-process product: the same panel loops,
// the same order of every sum. Computed rows are worked out on every thread
// of the rank, a few panels at a time; their terms are added up by one.
#ifndef LSSVM_MPI_RANKPRODUCT_H
#define LSSVM_MPI_RANKPRODUCT_H

#include <memory>
#include <vector>

class RankProduct {
 public:
  // Stored rows: returns a pointer to A(row, c), c = colBegin ... colEnd - 1,
  // colBegin >= row, row inside the rank's range.
  using RowSource = const double* (*)(void* context, long row, long colBegin, long colEnd);
  // Computed rows: A(row, c) for the rows rowBegin ... rowEnd - 1 and columns
  // colBegin ... colEnd - 1 into out[(row - rowBegin) * stride + (c - colBegin)].
  using BlockSource = void (*)(void* context, long rowBegin, long rowEnd, long colBegin,
                               long colEnd, double* out, long stride);
  // Incoming running sums of the columns colBegin ... colEnd - 1 for the
  // active vectors, into sums[i * (colEnd - colBegin) + (c - colBegin)].
  using Receive = void (*)(void* context, long colBegin, long colEnd, int count, double* sums);
  // Outgoing running sums, same layout.
  using Send = void (*)(void* context, long colBegin, long colEnd, int count, const double* sums);

  // cuts: the block boundaries from rowBegin to n, ascending, both ends
  // included, each a multiple of 8 except n. Returns nullptr when memory
  // cannot be had.
  static std::unique_ptr<RankProduct> create(long n, int m, long rowBegin, long rowEnd,
                                             const std::vector<long>& cuts, long maxBlock);

  // For the active vectors (all when active is null): W_v[c] for c >= rowBegin
  // starts from receive() (or, with receive null, from W itself), takes the
  // rank's rows' terms; the columns from rowEnd on go to send(); the rank's own
  // rows' sums are left in ownSums()[i * (rowEnd - rowBegin) + (row - rowBegin)],
  // i the index among the active vectors. P holds every vector in full.
  void multiply(RowSource rows, BlockSource blocks, void* context, Receive receive, Send send,
                void* link, const double* P, const double* W, const bool* active);

  const double* ownSums() const { return _own.get(); }
  int activeCount() const { return _count; }
  const int* activeVectors() const { return _vectors.get(); }

 private:
  RankProduct() = default;
  double* layoutBlock(long column) const;
  void computeRows(long first, long last, long c0, long c1);
  void processPanel(long slot, long panel, long c0, long c1, bool stored);

  long _n = 0;
  int _m = 0;
  long _a = 0;
  long _b = 0;
  std::vector<long> _cuts;
  long _panels = 0;
  std::unique_ptr<double[]> _layout;   // P and W of columns _a ... _n - 1, blocked
  std::unique_ptr<double[]> _chains;   // 8 * _m per panel
  std::unique_ptr<double[]> _scratch;  // computed rows of a few panels over one block
  std::unique_ptr<double[]> _sums;     // one block's sums, vector after vector
  std::unique_ptr<double[]> _own;      // the own rows' sums
  std::unique_ptr<int[]> _vectors;
  long _maxBlock = 0;
  int _count = 0;
  int _interleaved = 0;
  RowSource _rowSource = nullptr;
  BlockSource _blockSource = nullptr;
  void* _context = nullptr;
};

#endif
