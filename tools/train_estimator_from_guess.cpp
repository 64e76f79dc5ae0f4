// Program train_estimator_from_guess: see README.md for its command line.
#include "entry.h"

int main(int argc, char** argv) {
  return runProgram(Program::TrainEstimatorFromGuess, argc, argv);
}
