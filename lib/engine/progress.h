// The engine's iteration log, in the format of the eight programs: run
// records of (cost, squared residual norm) pairs in the binary log, so that
// lssvm_data log and plot read it. (Its progress table goes through
// SolverOutput, the eight programs' own.)
#ifndef LSSVM_ENGINE_PROGRESS_H
#define LSSVM_ENGINE_PROGRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "binfile.h"

namespace engine {

// The run records of one training in the log (which was emptied before):
// record t holds `vectors` pairs per iteration. Records are written in
// order: record t goes to the file as soon as every record before it is
// complete; until then its pairs are held in memory. Each record is a count
// (0 until the record is complete) and its pairs, as the eight programs
// write them; failures to open the log print the eight programs' messages
// and the training goes on.
class IterationLog {
 public:
  IterationLog(const std::string& path, int records);
  ~IterationLog();
  IterationLog(const IterationLog&) = delete;
  IterationLog& operator=(const IterationLog&) = delete;

  // The next pair of record t (pairs come iteration by iteration, vector
  // by vector).
  void pair(int record, double Fi, double rho);
  // Record t is complete with `count` iterations.
  void finish(int record, std::int32_t count);

 private:
  struct Record {
    std::vector<double> held;
    std::int32_t count = 0;
    bool finished = false;
    long start = 0;
  };
  void begin(int record);
  void patch(int record);

  std::string _path;
  binfile::File _file;
  bool _broken = false;
  std::vector<Record> _records;
  int _current = 0;
};

}  // namespace engine

#endif
