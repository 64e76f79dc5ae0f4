// Where a conjugate-gradient solver's progress goes: the progress table and
// the messages on the console, and the solver's record in the binary
// iteration log. The solver computes and hands its figures to an output;
// the output formats them (the same table for every solver that prints one)
// and decides when they are written: ConsoleOutput at once, HeldOutput
// (heldoutput.h) when it is released.
#ifndef LSSVM_SOLVEROUTPUT_H
#define LSSVM_SOLVEROUTPUT_H

#include <ostream>
#include <string>

#include "binfile.h"

class SolverOutput {
 public:
  virtual ~SolverOutput();

  // Standard output and the error stream, or what stands for them.
  virtual std::ostream& out() = 0;
  virtual std::ostream& err() = 0;

  // The solver's record in the iteration log: begun where the solver starts
  // (a count of 0 appended to the log), then one pair (cost function, rho)
  // per right-hand side and iteration, and ended with the number of
  // iterations written over the count. A log that cannot be opened prints
  // "Error opening logfile : P !" on the error stream, at the beginning or
  // at the end, and the work goes on.
  virtual void beginLogRecord() = 0;
  virtual void logPair(double cost, double rho) = 0;
  virtual void endLogRecord(int iterations) = 0;

  // The progress table on out(), in the solver's order: the header, then
  // per iteration its number, a row per active right-hand side (v counted
  // from 0), the stop message of each one that stops, and the empty line
  // that ends the iteration.
  void tableHeader(long kMax, double deltaStop, const double* epsTimesNormB, int vectors);
  void iterationNumber(int k);
  void tableRow(bool firstOfIteration, int v, double cost, double deltaCost, double norm);
  enum class Stop { CostFunction, Residual, NoProgress };
  // threshold: deltaStop for the cost-function rule, eps * norm(B) for the
  // residual rule (not printed for NoProgress).
  void stopped(int v, Stop rule, double threshold);
  void endOfIteration();
  // "Adjusting maximal number of iterations to limit !"
  void iterationLimitLowered(long limit);
  // The line after the last iteration when the iteration limit stopped it.
  void iterationLimitReached();
};

// Prints on std::cout and std::cerr and writes the log file at once. One
// record at a time; the records of solvers that run one after another may
// share it.
class ConsoleOutput : public SolverOutput {
 public:
  explicit ConsoleOutput(std::string logFileName);
  ~ConsoleOutput() override;
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  std::ostream& out() override;
  std::ostream& err() override;
  void beginLogRecord() override;
  void logPair(double cost, double rho) override;
  void endLogRecord(int iterations) override;

 private:
  std::string _logFileName;
  binfile::File _logFile;
  long _logStartPos = 0;
  bool _logOpened = false;
};

#endif
