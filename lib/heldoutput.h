// A solver's output held back in memory until its turn to print comes: the
// console text in the order it was produced on the two streams, the point at
// which its iteration-log record begins, and its log pairs. Released, it is
// printed and written as if it had been then, and from then on it prints and
// logs at once. Side-by-side classifier columns hold every column's output
// but the first that is not finished yet.
#ifndef LSSVM_HELDOUTPUT_H
#define LSSVM_HELDOUTPUT_H

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "solveroutput.h"

class HeldOutput : public SolverOutput {
 public:
  explicit HeldOutput(std::string logFileName);
  ~HeldOutput() override;
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  std::ostream& out() override;
  std::ostream& err() override;
  // While held, the record's beginning is marked where it was due (the log
  // is opened there when released) and its pairs are kept; a record ended
  // while still held was never opened and leaves nothing.
  void beginLogRecord() override;
  void logPair(double cost, double rho) override;
  void endLogRecord(int iterations) override;

  // Prints everything held on std::cout and std::cerr in the order it was
  // produced, begins the log record at its place and writes the held
  // pairs; from then on prints and logs at once.
  void release();

 private:
  enum class Kind { Out, Err, LogRecord };
  struct Chunk {
    Kind kind;
    std::string text;
  };
  class Buffer : public std::streambuf {
   public:
    Buffer(HeldOutput* owner, Kind kind) : _owner(owner), _kind(kind) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    HeldOutput* _owner;
    Kind _kind;
  };
  void append(Kind kind, const char* s, std::size_t n);

  ConsoleOutput _direct;
  bool _holding = true;
  std::vector<Chunk> _chunks;
  std::vector<double> _pairs;
  Buffer _outBuffer;
  Buffer _errBuffer;
  std::ostream _out;
  std::ostream _err;
};

#endif
