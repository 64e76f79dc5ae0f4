// Helpers shared by the classifier and estimator training suites: the
// kernels and a dense solver computed independently of the library,
// and readers for the iteration log and the console progress table.
#ifndef LSSVM_TRAINING_FIXTURE_H
#define LSSVM_TRAINING_FIXTURE_H

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace training {

using Points = std::vector<std::vector<double>>;
using Matrix = std::vector<std::vector<double>>;

inline std::string pad(int width, const std::string& item) {
  return item.size() >= static_cast<std::size_t>(width)
             ? item
             : std::string(static_cast<std::size_t>(width) - item.size(), ' ') + item;
}

// First line of the progress table header.
inline std::string tableTitleLine() {
  return pad(10, "Iteration") + pad(10, "SetEq") + pad(17, "Costfun") + pad(22, "Delta costfun") +
         pad(16, "Rho") + "\n";
}

inline std::string tableHeader(int kMax, double deltaStop, const std::vector<double>& thresholds) {
  std::string h = tableTitleLine() + pad(4, "(") + std::to_string(kMax) + ")" + pad(42, "(") +
                  harness::fmt(deltaStop) + ")" + pad(12, "(");
  for (std::size_t v = 0; v < thresholds.size(); ++v)
    h += (v ? "/" : "") + harness::fmt(thresholds[v]);
  return h + ")\n" +
         " =========     =====         ========         =============         ===========\n\n";
}

// One row of the table: iteration number (first row) or six blanks, then the set.
inline std::string tableRow(int iteration, int set, double Fi, double deltaFi, double norm) {
  return (iteration > 0 ? pad(6, std::to_string(iteration)) : std::string(6, ' ')) +
         pad(12, std::to_string(set)) + pad(19, harness::fmt(Fi)) + pad(20, harness::fmt(deltaFi)) +
         pad(20, harness::fmt(norm)) + "\n";
}

inline const char* maxIterationsLine() {
  return "  *** Maximal number of iterations reached ***  Calculation stopped *** \n\n";
}

inline std::string adjustingLine(long n) {
  return "Adjusting maximal number of iterations to " + std::to_string(n) + " !\n";
}

inline std::string noProgressLine(int set) {
  return std::string(30, ' ') + "Calculation stopped for set " + std::to_string(set) +
         " : no further progress possible !\n";
}

// Runs a built program with its standard output and error stream joined in
// one pipe, to see the order in which the two streams were written. Returns
// the joined bytes; the exit status goes to status.
inline std::string runMerged(const std::string& program, const std::vector<std::string>& args,
                             int& status) {
  std::string command = "'" + harness::programPath(program) + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  std::string out;
  status = -1;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  const int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Kernels computed here from their definitions, not through the library.
inline double rbf(const std::vector<double>& a, const std::vector<double>& b, double sigma) {
  double d2 = 0.0;
  for (std::size_t z = 0; z < a.size(); ++z) d2 += (a[z] - b[z]) * (a[z] - b[z]);
  return std::exp(-d2 / (sigma * sigma));
}

inline double poly(const std::vector<double>& a, const std::vector<double>& b, int degree) {
  double dot = 0.0;
  for (std::size_t z = 0; z < a.size(); ++z) dot += a[z] * b[z];
  return std::pow(dot + 1.0, degree);
}

// Kernel by the command-line kernel type used in these suites: "RBF" or a degree.
inline double kernelOf(const std::string& type, double sigma, const std::vector<double>& a,
                       const std::vector<double>& b) {
  if (type[0] == 'R') return rbf(a, b, sigma);
  return poly(a, b, std::stoi(type));
}

// Gaussian elimination with partial pivoting, in long double.
inline std::vector<double> denseSolve(const Matrix& A, const std::vector<double>& rhs) {
  const std::size_t n = rhs.size();
  std::vector<std::vector<long double>> M(n, std::vector<long double>(n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) M[i][j] = A[i][j];
    M[i][n] = rhs[i];
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(M[r][c]) > std::fabs(M[pivot][c])) pivot = r;
    std::swap(M[c], M[pivot]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const long double f = M[r][c] / M[c][c];
      for (std::size_t j = c; j <= n; ++j) M[r][j] -= f * M[c][j];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    long double s = M[i][n];
    for (std::size_t j = i + 1; j < n; ++j) s -= M[i][j] * static_cast<long double>(x[j]);
    x[i] = static_cast<double>(s / M[i][i]);
  }
  return x;
}

inline double maxAbs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

inline double maxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::fmax(m, std::fabs(a[i] - b[i]));
  return m;
}

// One run record of the iteration log.
struct LogRecord {
  std::int32_t count = 0;
  std::vector<std::pair<double, double>>
      pairs;  // (Fi, rho), iteration by iteration, vector by vector
};

// Splits a log into its run records, each with m pairs per iteration.
// Returns false when the length of the file does not match the counts.
inline bool parseLog(const std::string& bytes, int m, std::vector<LogRecord>& records) {
  records.clear();
  std::size_t p = 0;
  while (p < bytes.size()) {
    if (p + 4 > bytes.size()) return false;
    LogRecord r;
    std::memcpy(&r.count, bytes.data() + p, 4);
    p += 4;
    if (r.count < 0) return false;
    const std::size_t pairs = static_cast<std::size_t>(r.count) * static_cast<std::size_t>(m);
    if (p + 16 * pairs > bytes.size()) return false;
    for (std::size_t k = 0; k < pairs; ++k) {
      double fi, rho;
      std::memcpy(&fi, bytes.data() + p, 8);
      std::memcpy(&rho, bytes.data() + p + 8, 8);
      r.pairs.emplace_back(fi, rho);
      p += 16;
    }
    records.push_back(r);
  }
  return true;
}

// The iteration numbers that the progress table shows (the first row of
// every iteration starts with the number in a field of six).
inline std::vector<int> iterationNumbers(const std::string& console) {
  std::vector<int> numbers;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= 6) continue;
    const std::string head = line.substr(0, 6);
    const std::size_t first = head.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string digits = head.substr(first);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    numbers.push_back(std::stoi(digits));
  }
  return numbers;
}

inline std::vector<int> range(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

inline std::size_t countOf(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = haystack.find(needle); p != std::string::npos;
       p = haystack.find(needle, p + needle.size()))
    ++n;
  return n;
}

}  // namespace training

#endif
