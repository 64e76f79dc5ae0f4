/*
 * Formats a solver's progress table and messages, and keeps its record in a binary log file. The
 * formatting methods write through the virtual out(), so a derived class only decides where the
 * text goes; ConsoleOutput picks the standard streams. Its log record depends on order:
 * beginLogRecord notes where the record's count lies, logPair appends behind it, and endLogRecord
 * goes back to that position.
 */
#include "solveroutput.h"

#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <iostream>

SolverOutput::~SolverOutput() = default;

void SolverOutput::tableHeader(long kMax, double deltaStop, const double* epsTimesNormB,
                               int vectors) {
  std::ostream& cout = out();
  cout << std::setw(10) << "Iteration" << std::setw(10) << "SetEq" << std::setw(17) << "Costfun"
       << std::setw(22) << "Delta costfun" << std::setw(16) << "Rho"
       << "\n";
  // Reads epsTimesNormB[0] unconditionally, so vectors must be at least 1.
  cout << std::setw(4) << "(" << kMax << ")" << std::setw(42) << "(" << deltaStop << ")"
       << std::setw(12) << "(" << epsTimesNormB[0];
  for (int v = 1; v < vectors; ++v) cout << "/" << epsTimesNormB[v];
  cout << ")\n";
  cout << " =========     =====         ========         =============         ===========\n\n";
}

void SolverOutput::iterationNumber(int k) {
  out() << std::setw(6) << k;
}

void SolverOutput::tableRow(bool firstOfIteration, int v, double cost, double deltaCost,
                            double norm) {
  std::ostream& cout = out();
  // The first row continues the line iterationNumber began; later rows fill its six columns with
  // blanks.
  if (!firstOfIteration) cout << std::setw(6) << " ";
  cout << std::setw(12) << (v + 1) << std::setw(19) << cost << std::setw(20) << deltaCost
       << std::setw(20) << norm << "\n";
}

void SolverOutput::stopped(int v, Stop rule, double threshold) {
  std::ostream& cout = out();
  cout << "                              Calculation stopped for set " << (v + 1) << " : ";
  if (rule == Stop::CostFunction)
    cout << "delta cost function < " << threshold << " !\n";
  else if (rule == Stop::Residual)
    cout << "rho < eps*norm(B)=" << threshold << " !\n";
  else
    cout << "no further progress possible !\n";
}

void SolverOutput::endOfIteration() {
  out() << "\n";
}

void SolverOutput::iterationLimitLowered(long limit) {
  out() << "Adjusting maximal number of iterations to " << limit << " !\n";
}

void SolverOutput::iterationLimitReached() {
  out() << "  *** Maximal number of iterations reached ***  Calculation stopped *** \n\n";
}

ConsoleOutput::ConsoleOutput(std::string logFileName) : _logFileName(std::move(logFileName)) {}

ConsoleOutput::~ConsoleOutput() = default;

std::ostream& ConsoleOutput::out() {
  return std::cout;
}

std::ostream& ConsoleOutput::err() {
  return std::cerr;
}

void ConsoleOutput::beginLogRecord() {
  _logOpened = false;
  _logFile.reset(std::fopen(_logFileName.c_str(), "ab"));
  if (!_logFile) {
    err() << "Error opening logfile : " << _logFileName << " !\n";
    return;
  }
  _logOpened = true;
  // The initial position of a stream opened for appending is implementation-defined, so ftell
  // gives the record's start only after this seek.
  std::fseek(_logFile.get(), 0, SEEK_END);
  _logStartPos = std::ftell(_logFile.get());
  const std::int32_t dummy = 0;
  std::fwrite(&dummy, sizeof dummy, 1, _logFile.get());
}

void ConsoleOutput::logPair(double cost, double rho) {
  // Without an open log the pair is dropped silently; beginLogRecord has already reported the
  // failure.
  if (!_logFile) return;
  const double pair[2] = {cost, rho};
  std::fwrite(pair, sizeof(double), 2, _logFile.get());
}

// A log that could not be opened at the beginning is not reopened here.
void ConsoleOutput::endLogRecord(int iterations) {
  if (!_logOpened) return;
  _logOpened = false;
  _logFile.reset();
  // In append mode every write lands at the end whatever the seek, so overwriting the count takes
  // a second opening with "r+b". For a record starting at byte 100, the count fills bytes 100 to
  // 103 and the pairs from 104 on stay untouched.
  binfile::File log(std::fopen(_logFileName.c_str(), "r+b"));
  if (!log) {
    err() << "Error opening logfile : " << _logFileName << " !\n";
    return;
  }
  std::fseek(log.get(), _logStartPos, SEEK_SET);
  const std::int32_t count = iterations;
  std::fwrite(&count, sizeof count, 1, log.get());
}
