// The conjugate-gradient solver with its state saved to a restart file at the
// end of every solve, and loaded from one to resume or to take the saved
// solution as the initial guess of a new start.
#ifndef LSSVM_CGSOLVEX_H
#define LSSVM_CGSOLVEX_H

#include <string>

#include "cgsolver.h"

class CGSolverExtended : public CGSolver {
 public:
  // Thrown by solve when the final state holds a value that is not finite
  // although every input was; nothing has been written then.
  struct Overflow {};

  // restartValuesFile: a restart file to load, or null for a fresh start.
  CGSolverExtended(int numberOfVectors, long size, double* vectorsB, double eps, double deltaStop,
                   long kMax, SolverOutput& output, const char* restartValuesFile);
  ~CGSolverExtended() override;

  // Solves from the chosen start and saves the final state to
  // restartValuesFile. Returns the solution block, owned by the solver.
  double* solve(const char* restartValuesFile, bool onlyInitialGuess);

  // The same in steps, for solvers that advance side by side: solve() is
  // the initial-guess start when asked (beginInitialGuess(), the product it
  // lists, finishInitialGuess()), the iterations of CGSolver and
  // finishSolve().
  // Lists the product of the initial-guess start, R_v += A * P_v for every
  // vector v (P_v holding -X_v and R_v the right-hand side), as {P_v, R_v,
  // labels} in vectors; returns their number.
  int beginInitialGuess(SymmetricProduct::Vector* vectors, const double* labels);
  void finishInitialGuess();
  // Saves the final state to restartValuesFile; returns the solution block.
  // Throws Overflow when the state is not finite.
  double* finishSolve(const char* restartValuesFile);

  // False when the final state could not be saved (its message was printed).
  bool restartSaved() const { return _restartSaved; }

  // Checks that the restart file at path can serve a solver of m vectors of
  // length n: it opens, has the exact length, a valid count and finite
  // values. Prints the refusal and throws binfile::Failure otherwise.
  static void checkRestartFile(const std::string& path, int numberOfVectors, long size);

 protected:
  double getElementOfA(long row, long column) override = 0;

  int _startIteration = 0;

 private:
  void beginInitialGuess();
  void loadRestartFile(const char* path, long kMax);
  void makeInitialGuessStart();
  void saveRestartFile(const char* path);

  bool _restartSaved = true;
};

#endif
