// Training by the preconditioned engine: the same training files, kernel
// argument and coefficient file as the eight programs, solved by block
// preconditioned conjugate gradients (engine/pcg.h) with a low-rank
// preconditioner (engine/lowrank.h).
//
// The classifier: for output column t with labels y (each +1 or -1), the
// two systems of the eight programs, Y (K + D) Y eta = y and
// Y (K + D) Y nu = 1, sets 2t and 2t + 1; b = (1 . eta) / (y . eta),
// alfa = nu - ((1 . eta) * eta) / (y . eta). The estimator: (K + D) eta = 1
// (set 1) and (K + D) nu_f = y_f (set f + 2) for output f;
// b_f = (1 . nu_f) / (1 . eta), alfa_f = nu_f - b_f * eta. Every set of a run
// advances through one product of the shared matrix per iteration.
#ifndef LSSVM_ENGINE_TRAIN_H
#define LSSVM_ENGINE_TRAIN_H

#include <string>

namespace engine {

struct TrainOptions {
  bool classifier = true;
  std::string dir;     // the directory prefix, as the eight programs take it
  std::string kernel;  // the kernel type, as the eight programs take it
  bool memoryIntensive = false;
  long rank = -1;  // -1: automatic
  bool resume = false;
};

// Runs one training; returns the exit status (0 done, 1 refused or
// incomplete). Every refusal prints its message first.
int train(const TrainOptions& options);

// The state file of a run, in the directory: "pcg_c.tmp" or "pcg_a.tmp".
const char* stateFileName(bool classifier);

}  // namespace engine

#endif
