// The product W += A * P of a symmetric matrix A of order n, supplied as row
// segments on and right of its diagonal, with several vectors at once, on
// every thread of the pool.
//
// Each W_v[i] receives its terms P_v[j] * A(i, j) in ascending j, each
// product rounded to double before it is added, onto the value W_v[i] held
// before: exactly the sums of the element-by-element traversal (terms of the
// rows above first, in row order, then the diagonal, then the rest of row i).
// The rows are taken eight at a time (a panel): every W_v[c] right of the
// panel receives the panel's eight terms in row order, while the panel's own
// eight sums run along the columns side by side. No sum is ever split: each
// is done by one thread, in order, so the results do not depend on the
// number of threads.
//
// The work is cut into items: a group of four panels over one block of
// columns. Each block takes the groups in order (its W entries receive the
// panels in row order) and each group takes the blocks in order (its sums
// run along the columns). With several threads the blocks are dealt out
// back and forth, so that each thread's blocks carry an equal share of the
// triangle; a thread runs the ready item of the oldest group among its own
// blocks, or, when none is ready, among the others', so threads of different
// speeds share the work.
#ifndef LSSVM_SYMPRODUCT_H
#define LSSVM_SYMPRODUCT_H

#include <atomic>
#include <memory>

class SymmetricProduct {
 public:
  // Returns p with p[c - colBegin] = A(row, c) for c = colBegin ... colEnd - 1,
  // always with colBegin >= row: a pointer into stored rows, or the values
  // written into scratch (room for colEnd - colBegin values). Called from
  // several threads at once.
  using RowSource = const double* (*)(void* context, long row, long colBegin, long colEnd,
                                      double* scratch);
  // Writes A(row, c) for rows rowBegin ... rowEnd - 1 and columns
  // colBegin ... colEnd - 1 to out[(row - rowBegin) * stride + (c - colBegin)];
  // elements left of the diagonal may hold anything. Called from several
  // threads at once.
  using BlockSource = void (*)(void* context, long rowBegin, long rowEnd, long colBegin,
                               long colEnd, double* out, long stride);

  // n: order of A; m: number of vectors; rowsStored: rows are read in place
  // through a RowSource (a cache) rather than computed as blocks.
  SymmetricProduct(long n, int m, bool rowsStored);
  ~SymmetricProduct();
  SymmetricProduct(const SymmetricProduct&) = delete;
  SymmetricProduct& operator=(const SymmetricProduct&) = delete;

  // For every vector v with active[v] (all vectors when active is null):
  // W_v[i] receives P_v[j] * A(i, j), j = 0 ... n - 1 in order. P and W are
  // blocks of m vectors of length n.
  void multiply(RowSource rows, BlockSource blocks, void* context, const double* P, double* W,
                const bool* active);

  // One vector of a product over vectors kept anywhere. With labels (n
  // values, each exactly +1 or -1) the matrix of this vector is the labelled
  // one, (labels[i] * labels[j]) * A(i, j) off the diagonal and A(i, i) on
  // it, while the source still supplies A: several label vectors then share
  // one pass over A.
  //
  // A vector may name rows zeroBegin ... zeroEnd - 1 on which its P is zero
  // and whose W the caller does not use: the product then leaves out, where
  // whole panels and blocks of eight columns allow, the terms of those rows
  // and columns, and every other W[i] is still the same double. A left-out
  // term is P[j] * A'(i, j) with P[j] = +0 or -0, a zero, and a sum that
  // does not start from -0 never changes when a zero is added (+0 + -0 =
  // +0; a row labelled -1 starts from y_i * W[i] = -0 when W[i] = +0, and
  // leaves as 0 - sum = +0 whichever zero it ends with). So W must not hold
  // -0 on entry in the other rows.
  struct Vector {
    const double* P;
    double* W;
    const double* labels;  // null: A itself
    long zeroBegin = 0;
    long zeroEnd = 0;
  };
  // W[i] receives P[j] * A'(i, j), j = 0 ... n - 1 in order, for each of the
  // count (at most m) vectors, A' being the vector's matrix. The labelled
  // terms are the same doubles: P[j] * ((y_i * y_j) * A(i, j)) equals
  // y_i * ((y_j * P[j]) * A(i, j)) exactly, so the sum of a row with label
  // +1 is that of the vector y * P, and that of a row with label -1 is its
  // negation, the sum run on -W[i]: rounding to nearest is symmetric, so
  // every partial sum is the exact negation of the labelled one, except that
  // an exact zero is +0 where the labelled sum has +0 too (a sum that does
  // not start from -0 never becomes -0). So W enters as y * W and leaves as
  // W or 0 - W. W must not hold -0 on entry in rows labelled -1.
  void multiply(RowSource rows, BlockSource blocks, void* context, const Vector* vectors,
                int count);
  // What P[c] or W[c] of a vector with these labels enters the product as,
  // and what the sum of its row c leaves as.
  static double labelledEntry(const double* labels, long c, double value) {
    return labels != nullptr ? labels[c] * value : value;
  }
  static double labelledResult(const double* labels, long c, double sum) {
    return labels != nullptr && labels[c] < 0.0 ? 0.0 - sum : sum;
  }

  // Runs the work of one thread (used by the pool's job).
  void runThread(int thread, int threads);

 private:
  long firstBlock(long panel) const { return panel * 8 / _blockSize; }
  long groupFirstBlock(long group) const { return firstBlock(group * _groupPanels); }
  // The last group whose rows reach into block b.
  long lastGroup(long block) const {
    const long panels =
        ((block + 1) * _blockSize + 7) / 8;  // panels starting before the block ends
    const long groups = (panels + _groupPanels - 1) / _groupPanels;
    return (groups < _groups ? groups : _groups) - 1;
  }
  // The thread that owns block b: the blocks are dealt out back and forth
  // (0, 1, ..., T - 1, T - 1, ..., 0, 0, 1, ...), so that every thread gets
  // blocks from near the start and near the end of the triangle alike.
  static int owner(long block, int threads) {
    const long round = block / threads;
    const int place = static_cast<int>(block % threads);
    return round % 2 == 0 ? place : threads - 1 - place;
  }
  // What the threads' scan reads for every block and group, worked out once.
  struct BlockFacts {
    long lastGroup;
    int owner;  // with _maxThreads threads
  };
  // The product over _vectors[0 ... count - 1].
  void run(RowSource rows, BlockSource blocks, void* context, int count);
  void processItem(long panel, long block, double* scratch);
  // The rows and columns that parts of the vectors leave out, worked out
  // for one product.
  void findParts();
  bool partNeeded(int part, long cBegin, long cEnd, long j0, int rows) const;
  // panelProduct over cBegin ... cEnd - 1 for the parts that need them.
  void panelColumns(const double* const* rows, long cBegin, long cEnd, double* panelBlock,
                    double* chains, long j0);
  void storeChains(double* panelBlock, const double* chains, int rows) const;
  // Offset of P_v[8k + q] in layout block k.
  long offsetOf(int v, int q) const;
  void runItem(long group, long block, double* scratch);
  bool tryRun(long group, long block, double* scratch);
  // From one block of columns' part of the blocked layout to the next.
  long regionStride(int vectors) const;
  // The layout block (eight columns) holding column c.
  double* layoutBlock(long column) const;
  void pack(long block);
  void unpack(long block);

  long _n;
  int _m;
  long _blockSize;
  long _panels;
  long _blocks;
  long _groupPanels;  // panels per item
  long _groups;
  int _maxThreads;
  std::unique_ptr<double[]> _scratchStorage;
  double* _scratch = nullptr;  // 8 * _blockSize per thread
  long _scratchStride = 0;
  std::unique_ptr<double[]> _chainStorage;
  double* _chains = nullptr;   // 8 * _m per panel
  long _chainGroupStride = 0;  // from one group's chains to the next
  // One value per cache line, so that threads writing neighbouring entries
  // do not disturb each other.
  struct alignas(64) Slot {
    std::atomic<long> value;
  };
  std::unique_ptr<BlockFacts[]> _blockFacts;  // per block, with several threads
  std::unique_ptr<long[]> _groupFirst;        // per group: its first block, likewise
  std::unique_ptr<Slot[]> _progress;          // per group: the last block done (-1: none)
  std::unique_ptr<Slot[]> _state;             // per block: 2 * (group due) + 1 while it runs
  Slot _arrived;                              // threads done with packing
  std::unique_ptr<double[]> _storage;         // _blocked, page aligned
  double* _blocked = nullptr;                 // P and W in the blocked layout
  std::unique_ptr<Vector[]> _vectors;         // the vectors of this product
  int _count = 0;
  int _interleaved = 0;  // vectors kept interleaved in the blocked layout
  // With vectors that name zero rows, the loops take the vectors in parts:
  // the vectors of one run of equal zero rows, in interleaved groups of
  // eight and then the rest kept column after column, each part with those
  // rows and the columns of them that whole blocks of eight cover.
  struct Part {
    int first;
    int last;
    bool interleaved;
    long rowBegin;
    long rowEnd;
    long skipBegin;
    long skipEnd;
  };
  std::unique_ptr<Part[]> _parts;  // _m
  int _partCount = 0;
  std::unique_ptr<long[]> _cuts;  // 2 * _m: where a part's left-out columns begin or end
  int _cutCount = 0;
  std::unique_ptr<int[]> _laneGroup;  // _m: the first vector of its interleaved group, or -1
  bool _leaveOut = false;             // some part leaves something out
  bool _rowsStored;
  RowSource _rowSource = nullptr;
  BlockSource _blockSource = nullptr;
  void* _context = nullptr;
};

#endif
