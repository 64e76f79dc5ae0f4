// Model selection by cross-validation: the scores of every (sigma, gamma)
// of a grid on K folds of one training set, at the cost of a few trainings.
//
// Row i of the training set is in fold i mod K. Fold k's model is the
// engine's model (engine/train.h) of the rows outside fold k, scored on
// fold k's rows. For each sigma there is one kernel matrix of the whole set
// (one cache fill with M) and one low-rank factor of it; every gamma and
// every fold use them: a fold's system is the whole set's with the fold's
// rows left out (its vectors are zero there), a gamma changes only the
// diagonal, and the preconditioner of a gamma is a prefix of the one factor.
// All folds' right-hand sides of one (sigma, gamma) advance together
// through one product per iteration.
//
// Scores: the classifier's accuracy (one output column: the sign of the
// decision value, 0 counting as +1, against the label; several columns: a
// point is right when the column of its largest decision value, the first
// on ties, is labelled +1), the estimator's R^2 (1 - SS_res / SS_tot per
// output column about the fold's own mean; 1 or 0 when SS_tot is 0, as
// SS_res is 0 or not), the mean over output columns.
#ifndef LSSVM_ENGINE_SELECT_H
#define LSSVM_ENGINE_SELECT_H

#include <string>
#include <vector>

namespace engine {

struct SelectOptions {
  bool classifier = true;
  std::string dir;     // the directory prefix, as the eight programs take it
  std::string kernel;  // the kernel type, as the eight programs take it
  bool memoryIntensive = false;
  std::vector<double> sigmas;  // empty: the parameter file's sigma
  // Empty: the parameter file's gamma, or 1 when it holds one gamma per
  // point. With one gamma per point every grid value g scales them.
  std::vector<double> gammas;
  long folds = 5;
};

// Runs the search; returns the exit status (0: the table and the best
// parameter file were written; 1: refused or failed, nothing written).
int select(const SelectOptions& options);

// The files it writes in the directory: the table and the best pair's
// parameter file.
const char* selectTableName();
const char* bestParametersName(bool classifier);

}  // namespace engine

#endif
