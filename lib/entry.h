// The common entry of the eight programs: argument rules, usage lines, path
// building, one model, one operation, exit status.
#ifndef LSSVM_ENTRY_H
#define LSSVM_ENTRY_H

enum class Program {
  TrainClassifier,
  TrainClassifierMore,
  TrainClassifierFromGuess,
  ClassifyPoints,
  TrainEstimator,
  TrainEstimatorMore,
  TrainEstimatorFromGuess,
  EstimatePoints,
};

// Runs the program's job and returns its exit status: 0 after the usage line
// or a completed job, 1 after a failure.
int runProgram(Program program, int argc, char** argv);

#endif
