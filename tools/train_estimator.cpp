// Program train_estimator: see README.md for its command line.
#include "entry.h"

int main(int argc, char** argv) {
  return runProgram(Program::TrainEstimator, argc, argv);
}
