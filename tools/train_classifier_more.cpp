// Program train_classifier_more: see README.md for its command line.
#include "entry.h"

int main(int argc, char** argv) {
  return runProgram(Program::TrainClassifierMore, argc, argv);
}
