// Program train_estimator_more: see README.md for its command line.
#include "entry.h"

int main(int argc, char** argv) {
  return runProgram(Program::TrainEstimatorMore, argc, argv);
}
