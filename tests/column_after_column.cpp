// The three classifier training programs with the classifier columns trained
// one after another, whatever their labels: the reference that the side-by-
// side training must equal byte for byte. Usage:
//   classifier_column_after_column fresh|more|guess <the program's arguments>
#include <cstring>

#include "entry.h"
#include "lssvm.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Program program = Program::TrainClassifier;
  if (std::strcmp(argv[1], "more") == 0)
    program = Program::TrainClassifierMore;
  else if (std::strcmp(argv[1], "guess") == 0)
    program = Program::TrainClassifierFromGuess;
  setClassifierColumnsSideBySide(false);
  return runProgram(program, argc - 1, argv + 1);
}
