// Binary file access shared by every module: opening input files that may be
// missing or directories, checked little-endian reads, atomic replacement of
// result files, and allocations whose size comes from outside.
#ifndef LSSVM_BINFILE_H
#define LSSVM_BINFILE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace binfile {

// Thrown after a failure's message has been printed; the program's entry
// catches it and ends with exit status 1.
struct Failure {};

// Prints `message` on the error stream exactly as given and throws Failure.
[[noreturn]] void fail(const std::string& message);

// "ERROR <what> : <path> !\n" on the error stream, then Failure.
[[noreturn]] void failFile(const std::string& what, const std::string& path);

// The largest number of points a samples or points file may hold.
constexpr std::int64_t kMaxPoints = 2147483646;  // 2^31 - 2

// Allocates n default-initialised elements without throwing (a negative n
// counts as 0); null when the memory cannot be had.
template <class T>
std::unique_ptr<T[]> tryAllocate(std::int64_t n) {
  if (n < 0) n = 0;
  const std::uint64_t limit = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T);
  return std::unique_ptr<T[]>(static_cast<std::uint64_t>(n) < limit
                                  ? new (std::nothrow) T[static_cast<std::size_t>(n)]
                                  : nullptr);
}

// The same; on failure prints "ERROR not enough memory for <what> !" and
// throws Failure.
template <class T>
std::unique_ptr<T[]> allocate(std::int64_t n, const char* what) {
  std::unique_ptr<T[]> p = tryAllocate<T>(n);
  if (!p) fail(std::string("ERROR not enough memory for ") + what + " !\n");
  return p;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An input file opened for binary reading, with its length. A directory or
// anything that is not a regular file counts as a file that cannot be opened.
class InputFile {
 public:
  // Returns false (and leaves the object closed) when the file cannot be opened.
  bool open(const std::string& path);
  bool isOpen() const { return _file != nullptr; }
  std::int64_t length() const { return _length; }
  const std::string& path() const { return _path; }

  // Reads count values at the current position; prints "ERROR read failed"
  // and throws when fewer arrive.
  void readDoubles(double* out, std::int64_t count);
  std::int32_t readInt32();
  double readDouble();
  void seek(std::int64_t offset);
  void close() { _file.reset(); }

 private:
  File _file;
  std::int64_t _length = 0;
  std::string _path;
};

// Throws with "ERROR value not finite : <path> !" when any value is NaN or infinite.
void requireFinite(const double* values, std::int64_t count, const std::string& path);
bool allFinite(const double* values, std::int64_t count);

// Writes a result file atomically: the bytes go to path + ".part", which is
// renamed over path only after everything was written and closed. A failed
// write removes the temporary file and leaves an earlier file untouched.
class AtomicWriter {
 public:
  // Returns false when the final path is a directory or the temporary file
  // cannot be created; the caller prints its own message for that case.
  bool open(const std::string& path);
  void write(const void* data, std::size_t bytes);
  void writeInt32(std::int32_t value) { write(&value, sizeof value); }
  void writeDoubles(const double* values, std::int64_t count) {
    write(values, static_cast<std::size_t>(count) * sizeof(double));
  }
  // Closes and renames. Returns false after any failed write, close or
  // rename; the temporary file is removed then.
  bool commit();
  ~AtomicWriter();

 private:
  File _file;
  std::string _path;
  std::string _tmp;
  bool _ok = true;
};

}  // namespace binfile

#endif
