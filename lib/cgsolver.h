// Conjugate gradients for several right-hand sides at once over a symmetric
// matrix that a derived class supplies. The progress table and the binary
// iteration log go to the SolverOutput that the solver is given.
#ifndef LSSVM_CGSOLVER_H
#define LSSVM_CGSOLVER_H

#include <memory>

#include "binfile.h"
#include "distribution.h"
#include "solveroutput.h"
#include "symproduct.h"

class CGSolver {
 public:
  // output: where the progress table and the iteration-log record go; it
  // must outlive the solver (the destructor ends the record).
  CGSolver(int numberOfVectors, long size, double* vectorsB, double eps, double deltaStop,
           long kMax, SolverOutput& output);
  virtual ~CGSolver();
  CGSolver(const CGSolver&) = delete;
  CGSolver& operator=(const CGSolver&) = delete;

  // Runs the iterations and returns the solution block (owned by the solver).
  double* solve();

  // The iterations of solve() one step at a time, so that several solvers
  // can advance side by side with one product for all of them: beginSolve(),
  // then for as long as finishIteration() returns true: beginIteration(),
  // the product it lists, finishIteration().
  void beginSolve();
  // Starts an iteration: lists the product it needs, W_v = A * P_v of every
  // active vector v, as {P_v, W_v, labels} in vectors (room for every
  // vector, W cleared) and returns their number.
  int beginIteration(SymmetricProduct::Vector* vectors, const double* labels);
  // The rest of the iteration once the product is done; returns true when
  // another iteration follows (else the solve is over).
  bool finishIteration();

 protected:
  // Element (row, column) of the symmetric matrix A.
  virtual double getElementOfA(long row, long column) = 0;

  // Row interface for the fast product: returns A(row, c) for
  // c = colBegin ... colEnd - 1, either as a pointer into the derived class's
  // own storage or written into scratch (room for colEnd - colBegin values).
  // Each value must equal getElementOfA(row, c) bit for bit. The base version
  // asks getElementOfA for every element. When providesRows() is true it is
  // called from several threads at once and must not change the object.
  virtual const double* getRowOfA(long row, long colBegin, long colEnd, double* scratch);
  // The rectangle rowBegin ... rowEnd - 1 by colBegin ... colEnd - 1 (colBegin
  // >= rowBegin) into out[(row - rowBegin) * stride + (c - colBegin)]; used by
  // the product instead of getRowOfA when the rows are not stored. Elements
  // left of the diagonal may hold any value. The base version copies rows
  // from getRowOfA. Called from several threads at once.
  virtual void getBlockOfA(long rowBegin, long rowEnd, long colBegin, long colEnd, double* out,
                           long stride);
  // True when getRowOfA is cheaper than element-by-element access and may be
  // used by the product. A class that only supplies getElementOfA keeps the
  // blocked element-by-element traversal and its exact call count.
  virtual bool providesRows() const { return false; }
  // True when getRowOfA returns pointers into stored rows (segments that
  // start on or right of the diagonal) instead of computing them.
  virtual bool rowsAreStored() const { return false; }

  // W_v += A * P_v through getRowOfA for every vector v with active[v] (all
  // when active is null), each W_v[i] taking its terms P_v[j] * A(i, j) in
  // ascending j onto the value it held. Needs providesRows().
  void multiplyByRows(const double* P, double* W, const bool* active);

  long getSize() const { return _size; }

  // Rows shared out among the ranks: the product then runs on them (set by
  // the derived class at construction; null in one process).
  std::unique_ptr<distribution::SharedSystem> _sharedRows;

  SolverOutput& output() { return _output; }

  int _k = 0;
  int _kMax = 0;
  double* _vectorsB = nullptr;
  std::unique_ptr<double[]> _vectorsR;
  std::unique_ptr<double[]> _vectorsP;
  std::unique_ptr<double[]> _vectorsW;
  std::unique_ptr<double[]> _vectorsX;
  std::unique_ptr<double[]> _rho;
  std::unique_ptr<double[]> _previousFi;
  long _size = 0;
  int _numberOfVectors = 0;

 private:
  // Marks the vectors active in this iteration and clears W.
  void beginIteration();
  void endSolve();
  // Fills W = A * P for the active vectors and returns p^T A p per vector.
  std::unique_ptr<double[]> calculatePtAP();
  // p_v^T W_v for every active vector.
  std::unique_ptr<double[]> sumsOfPtW();
  void productElementByElement();
  void productByRows();
  void resetVectors(double* vectors);
  long min(long a, long b) const { return a < b ? a : b; }

  SolverOutput& _output;
  long _baseRow = 0;
  long _baseColumn = 0;
  std::unique_ptr<double[]> _epsTimesNormB;
  double _deltaStop = 0.0;
  std::unique_ptr<bool[]> _accurateEnough;
  // Flags of the current iteration: active at its start, and unable to step.
  std::unique_ptr<bool[]> _active;
  std::unique_ptr<bool[]> _noStep;
  std::unique_ptr<SymmetricProduct> _product;
  // Between the steps of an iteration.
  std::unique_ptr<double[]> _previousRhoStore;
  std::unique_ptr<double[]> _pTAp;
};

#endif
