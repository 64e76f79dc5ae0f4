// Conjugate gradients for several right-hand sides at once over a symmetric
// matrix that a derived class supplies, with a progress table on standard
// output and a binary iteration log.
#ifndef LSSVM_CGSOLVER_H
#define LSSVM_CGSOLVER_H

#include <memory>
#include <string>

#include "binfile.h"

class SymmetricProduct;

class CGSolver {
 public:
  CGSolver(int numberOfVectors, long size, double* vectorsB, double eps, double deltaStop,
           long kMax, const char* logFile);
  virtual ~CGSolver();
  CGSolver(const CGSolver&) = delete;
  CGSolver& operator=(const CGSolver&) = delete;

  // Runs the iterations and returns the solution block (owned by the solver).
  double* solve();

 protected:
  CGSolver();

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

  int _k = 0;
  int _kMax = 0;
  double* _vectorsB = nullptr;
  std::unique_ptr<double[]> _vectorsR;
  std::unique_ptr<double[]> _vectorsP;
  std::unique_ptr<double[]> _vectorsW;
  std::unique_ptr<double[]> _vectorsX;
  std::unique_ptr<double[]> _rho;
  std::unique_ptr<double[]> _previousFi;
  binfile::File _logFile;
  std::string _logFileName;
  long _logStartPos = 0;
  long _size = 0;
  int _numberOfVectors = 0;

 private:
  // Fills W = A * P for the active vectors and returns p^T A p per vector.
  std::unique_ptr<double[]> calculate_Pt_A_P();
  void productElementByElement();
  void productByRows();
  void resetVectors(double* vectors);
  long min(long a, long b) const { return a < b ? a : b; }
  void printHeader() const;

  long _baseRow = 0;
  long _baseColumn = 0;
  std::unique_ptr<double[]> _eps_times_normB;
  double _deltaStop = 0.0;
  std::unique_ptr<bool[]> _accurate_enough;
  // Flags of the current iteration: active at its start, and unable to step.
  std::unique_ptr<bool[]> _active;
  std::unique_ptr<bool[]> _noStep;
  std::unique_ptr<SymmetricProduct> _product;
  bool _logOpened = false;
};

#endif
