// Test helpers: temporary directories, the binary input files of the
// programs, and running a built program with its console captured.
#ifndef LSSVM_TEST_HARNESS_H
#define LSSVM_TEST_HARNESS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace harness {

// A fresh directory, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The directory with its trailing separator, as the programs expect it.
  const std::string& dir() const { return _dir; }
  std::string path(const std::string& name) const { return _dir + name; }
  // Every regular file in the directory with its bytes.
  std::map<std::string, std::string> files() const;

 private:
  std::string _dir;
};

// Little-endian byte builders for the binary formats.
class Bytes {
 public:
  Bytes& i32(std::int32_t v);
  Bytes& f64(double v);
  Bytes& f64s(const std::vector<double>& v);
  Bytes& raw(const std::string& s);
  const std::string& str() const { return _s; }

 private:
  std::string _s;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
std::vector<double> doublesOf(const std::string& bytes, std::size_t offset = 0);
std::vector<std::int32_t> int32sOf(const std::string& bytes, std::size_t offset = 0);

// The three training files in their formats. Samples are given point by
// point (points[i][z]) and stored feature-major.
std::string samplesFile(const std::vector<std::vector<double>>& points);
// targets[t][i]: column t of point i.
std::string targetsFile(const std::vector<std::vector<double>>& columns);
std::string paramsFile(double sigma, std::int32_t flag, const std::vector<double>& gammas,
                       double eps, double deltaStop, std::int32_t maxIter);
// Points file: feature-major, no header.
std::string pointsFile(const std::vector<std::vector<double>>& points);

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

struct RunOptions {
  long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
  std::string cpuList;      // restrict to these CPUs (sched_setaffinity), e.g. "0"
  // Caps the program's memory so that an allocation of more than this many
  // MiB fails: RLIMIT_AS, or under AddressSanitizer, which reserves its
  // shadow memory up front and cannot start within such a limit, its
  // allocator's max_allocation_size_mb.
  long memoryLimitMiB = -1;
};

// Runs the built program `name` with the given arguments.
RunResult run(const std::string& name, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the executable at path exe (argv[0] = exe).
RunResult runPath(const std::string& exe, const std::vector<std::string>& args,
                  const RunOptions& options = {});

std::string programPath(const std::string& name);

// The console banner that every training and evaluation prints first.
std::string banner(bool classifier);

// Default-format printing of a double, as the programs print it.
std::string fmt(double v);

}  // namespace harness

#endif
