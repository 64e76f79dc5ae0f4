// Console output held back in memory, in the order it was produced on the
// two streams, to be printed later as if it had been printed then. A solver
// whose turn to print has not come yet writes into one of these.
#ifndef LSSVM_HELDOUTPUT_H
#define LSSVM_HELDOUTPUT_H

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

class HeldOutput {
 public:
  HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Streams that stand for standard output and the error stream.
  std::ostream& out() { return _out; }
  std::ostream& err() { return _err; }
  // Marks the point at which an action (opening the iteration log) is due.
  void mark() { _chunks.push_back({Kind::Mark, std::string()}); }

  // Prints everything held on std::cout and std::cerr in the order it was
  // produced, calling action(context) at each mark, and empties the store.
  void replay(void (*action)(void* context), void* context);

 private:
  enum class Kind { Out, Err, Mark };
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

  std::vector<Chunk> _chunks;
  Buffer _outBuffer;
  Buffer _errBuffer;
  std::ostream _out;
  std::ostream _err;
};

#endif
