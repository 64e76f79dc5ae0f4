// The preconditioned engine (lssvm train) against train_classifier, side by
// side in one run, as the programs run (each a process of its own, timed
// from start to end: loading, cache fill, factor and iterations):
//   - iterations at the parameter file's eps (1e-6) on the breast cancer
//     example set (standardised, sigma^2 = 30, gamma = 1000) and on
//     synthetic sets (d = 10, standard normal features, sigma^2 = 10) of 4000
//     points at gamma = 1000 and 8000 points at gamma = 10 and 1000;
//   - seconds to the converged model with the cache (M), and their ratio;
//   - the largest difference of the two models' coefficients, relative to
//     the largest support value, and the rank the engine chose;
//   - scikit-learn's SVC.fit (C = gamma, its gamma = 1/sigma^2) on the
//     8000 points at gamma = 10, where Debian's python3-sklearn is installed.
//
// Usage: lssvm_engine_bench [--no-sklearn]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kBin = LSSVM_BIN_DIR;
const std::string kSource = LSSVM_SOURCE_DIR;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Timed {
  int status = -1;
  double seconds = 0.0;
  double processor = 0.0;  // user and system time of the process and its threads
  std::string out;
};

double childrenProcessorTime() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs a command line with its console in a file; wall-clock seconds and
// processor seconds (on a machine that others load as well, the processor
// time is the steadier figure).
Timed timed(const std::string& command, const std::string& consoleFile) {
  Timed t;
  const double start = now();
  const double cpu = childrenProcessorTime();
  const int raw = std::system((command + " > " + consoleFile + " 2>&1").c_str());
  t.seconds = now() - start;
  t.processor = childrenProcessorTime() - cpu;
  t.status = raw == -1 ? -1 : WEXITSTATUS(raw);
  t.out = readAll(consoleFile);
  return t;
}

// The largest iteration number the progress table shows.
int lastIteration(const std::string& console) {
  std::istringstream in(console);
  std::string line;
  int last = 0;
  while (std::getline(in, line)) {
    if (line.size() <= 6) continue;
    const std::string head = line.substr(0, 6);
    const std::size_t first = head.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string digits = head.substr(first);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    last = std::max(last, std::atoi(digits.c_str()));
  }
  return last;
}

// "Preconditioner of rank R; K iterations"
bool engineLine(const std::string& console, int& rank, int& iterations) {
  const std::size_t at = console.rfind("Preconditioner of rank ");
  return at != std::string::npos &&
         std::sscanf(console.c_str() + at, "Preconditioner of rank %d; %d iterations", &rank,
                     &iterations) == 2;
}

std::vector<double> doubles(const std::string& bytes) {
  std::vector<double> v(bytes.size() / 8);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 8);
  return v;
}

void writeRaw(std::ofstream& out, const void* data, std::size_t bytes) {
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// n standard normal points in d = 10 dimensions, labels the sign of
// x0 * x1 + x2 + 0.3 * noise; RBF sigma^2 = 10.
void writeSynthetic(const std::string& dir, int n, double gamma) {
  const int d = 10;
  std::mt19937_64 random(2024u);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(static_cast<std::size_t>(n) * d);
  std::vector<double> y(static_cast<std::size_t>(n));
  std::vector<double> point(d);
  for (int i = 0; i < n; ++i) {
    for (int z = 0; z < d; ++z) point[static_cast<std::size_t>(z)] = normal(random);
    for (int z = 0; z < d; ++z)
      x[static_cast<std::size_t>(i) + static_cast<std::size_t>(z) * n] =
          point[static_cast<std::size_t>(z)];
    const double f = point[0] * point[1] + point[2] + 0.3 * normal(random);
    y[static_cast<std::size_t>(i)] = f >= 0 ? 1.0 : -1.0;
  }
  std::ofstream xs(dir + "lssvm_cx.in", std::ios::binary);
  writeRaw(xs, &d, 4);
  writeRaw(xs, x.data(), x.size() * 8);
  std::ofstream ys(dir + "lssvm_cy.in", std::ios::binary);
  const std::int32_t one = 1;
  writeRaw(ys, &one, 4);
  writeRaw(ys, y.data(), y.size() * 8);
  std::ofstream p(dir + "lssvm_cpar.in", std::ios::binary);
  const double sigma = std::sqrt(10.0), eps = 1e-6, deltaStop = 0.0;
  const std::int32_t flag = 0, maxIter = n;
  writeRaw(p, &sigma, 8);
  writeRaw(p, &flag, 4);
  writeRaw(p, &gamma, 8);
  writeRaw(p, &eps, 8);
  writeRaw(p, &deltaStop, 8);
  writeRaw(p, &maxIter, 4);
}

void copyTrainingFiles(const std::string& from, const std::string& to) {
  for (const char* name : {"lssvm_cx.in", "lssvm_cy.in", "lssvm_cpar.in"}) {
    std::ofstream out(to + name, std::ios::binary);
    out << readAll(from + name);
  }
}

struct Row {
  std::string name;
  double gamma;
  int points;
  int cgIterations = 0;
  int pcgIterations = 0;
  int rank = 0;
  double cgSeconds = 0.0;
  double pcgSeconds = 0.0;
  double cgProcessor = 0.0;
  double pcgProcessor = 0.0;
  double difference = 0.0;
  bool ok = false;
};

// Trains the set in `dir` with both engines, each in a directory of its own.
Row compare(const std::string& name, double gamma, int points, const std::string& dir) {
  Row row{name, gamma, points};
  const std::string cgDir = dir + "cg/";
  const std::string pcgDir = dir + "pcg/";
  mkdir(cgDir.c_str(), 0755);
  mkdir(pcgDir.c_str(), 0755);
  copyTrainingFiles(dir, cgDir);
  copyTrainingFiles(dir, pcgDir);
  const Timed cg = timed(kBin + "/train_classifier " + cgDir + " RBF M", dir + "cg.txt");
  const Timed pcg = timed(kBin + "/lssvm train classifier " + pcgDir + " RBF M", dir + "pcg.txt");
  row.cgSeconds = cg.seconds;
  row.pcgSeconds = pcg.seconds;
  row.cgProcessor = cg.processor;
  row.pcgProcessor = pcg.processor;
  row.cgIterations = lastIteration(cg.out);
  int iterations = 0;
  row.ok = cg.status == 0 && pcg.status == 0 && engineLine(pcg.out, row.rank, iterations);
  row.pcgIterations = iterations;
  const auto a = doubles(readAll(cgDir + "lssvm_tc.out"));
  const auto b = doubles(readAll(pcgDir + "lssvm_tc.out"));
  if (a.size() == b.size() && a.size() > 1) {
    double largest = 0.0;
    double diff = 0.0;
    for (std::size_t i = 1; i < a.size(); ++i) {
      largest = std::max(largest, std::fabs(a[i]));
      diff = std::max(diff, std::fabs(a[i] - b[i]));
    }
    diff = std::max(diff, std::fabs(a[0] - b[0]));
    row.difference = largest > 0 ? diff / largest : diff;
  } else {
    row.ok = false;
  }
  return row;
}

void printRow(const Row& r) {
  std::printf(
      "  %-26s %6g %5d | %5d %5d %5.1fx | %5d | %6.2f %6.2f %5.2f | %6.2f %6.2f %5.2f | %7.1e%s\n",
      r.name.c_str(), r.gamma, r.points, r.cgIterations, r.pcgIterations,
      r.pcgIterations > 0 ? static_cast<double>(r.cgIterations) / r.pcgIterations : 0.0, r.rank,
      r.cgSeconds, r.pcgSeconds, r.cgSeconds > 0 ? r.pcgSeconds / r.cgSeconds : 0.0, r.cgProcessor,
      r.pcgProcessor, r.cgProcessor > 0 ? r.pcgProcessor / r.cgProcessor : 0.0, r.difference,
      r.ok ? "" : "  (a run failed)");
  std::fflush(stdout);
}

// Seconds of SVC.fit on the training files in dir (wall clock, and the
// processor time of the fit in `processor`), or a negative number.
double sklearnFit(const std::string& dir, double C, double kernelGamma, double& processor) {
  const std::string script = dir + "svc.py";
  std::ofstream py(script);
  py << "import struct, sys, time\n"
        "import numpy as np\n"
        "from sklearn.svm import SVC\n"
        "d = sys.argv[1]\n"
        "raw = open(d + 'lssvm_cx.in', 'rb').read()\n"
        "dim = struct.unpack('<i', raw[:4])[0]\n"
        "x = np.frombuffer(raw[4:], dtype='<f8')\n"
        "n = x.size // dim\n"
        "X = np.ascontiguousarray(x[:n * dim].reshape(dim, n).T)\n"
        "y = np.frombuffer(open(d + 'lssvm_cy.in', 'rb').read()[4:], dtype='<f8')[:n]\n"
        "model = SVC(C=float(sys.argv[2]), kernel='rbf', gamma=float(sys.argv[3]))\n"
        "t = time.perf_counter()\n"
        "c = time.process_time()\n"
        "model.fit(X, y)\n"
        "print(time.perf_counter() - t, time.process_time() - c)\n";
  py.close();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, " %.17g %.17g", C, kernelGamma);
  const Timed t = timed("/usr/bin/python3 " + script + " " + dir + buffer, dir + "svc.txt");
  if (t.status != 0) return -1.0;
  double seconds = -1.0;
  if (std::sscanf(t.out.c_str(), "%lf %lf", &seconds, &processor) != 2) return -1.0;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sklearn = !(argc > 1 && std::strcmp(argv[1], "--no-sklearn") == 0);
  char dirTemplate[] = "/tmp/lssvm-engine-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string root = std::string(dirTemplate) + "/";
  const double start = now();
  std::printf(
      "lssvm train (preconditioned CG, automatic rank) against train_classifier (plain CG),\n"
      "both with the cache (M), eps = 1e-6, RBF, one column; each a whole program run,\n"
      "side by side: wall-clock seconds and processor seconds (user and system time of\n"
      "all threads). 'diff.' = largest difference of the two coefficient files, relative\n"
      "to the largest support value.\n\n");
  std::printf("  %-26s %6s %5s | %5s %5s %6s | %5s | %6s %6s %5s | %6s %6s %5s | %7s\n", "set",
              "gamma", "N", "it cg", "it pcg", "fewer", "rank", "s cg", "s pcg", "ratio", "cpu cg",
              "cpu pcg", "ratio", "diff.");
  std::fflush(stdout);

  std::vector<Row> rows;
  {
    const std::string dir = root + "breast_cancer/";
    mkdir(dir.c_str(), 0755);
    const std::string prepare =
        kBin + "/lssvm_data prepare classifier " + kSource +
        "/examples/data/breast_cancer/train.csv " + dir +
        " --target diagnosis --standardise --sigma 5.477225575051661 --gamma 1000 --eps 1e-6";
    if (timed(prepare, root + "prepare.txt").status == 0) {
      rows.push_back(compare("breast cancer, sigma^2 30", 1000, 398, dir));
      printRow(rows.back());
    } else {
      std::printf("  breast cancer: lssvm_data prepare failed\n");
    }
  }
  struct Synthetic {
    int n;
    double gamma;
  };
  double pcgAt10 = -1.0;
  double pcgProcessorAt10 = -1.0;
  std::string dir8000at10;
  for (const Synthetic s : {Synthetic{4000, 1000}, Synthetic{8000, 10}, Synthetic{8000, 1000}}) {
    const std::string dir =
        root + "synthetic_" + std::to_string(s.n) + "_" + std::to_string(int(s.gamma)) + "/";
    mkdir(dir.c_str(), 0755);
    writeSynthetic(dir, s.n, s.gamma);
    rows.push_back(compare("synthetic d 10, sigma^2 10", s.gamma, s.n, dir));
    printRow(rows.back());
    if (s.n == 8000 && s.gamma == 10) {
      pcgAt10 = rows.back().pcgSeconds;
      pcgProcessorAt10 = rows.back().pcgProcessor;
      dir8000at10 = dir;
    }
  }
  if (sklearn && !dir8000at10.empty()) {
    double svcProcessor = 0.0;
    const double svc = sklearnFit(dir8000at10, 10.0, 0.1, svcProcessor);
    if (svc > 0)
      std::printf(
          "\n  scikit-learn SVC.fit (C = 10, gamma = 1/10) on the 8000 points: %.2f s "
          "(processor %.2f s);\n"
          "  lssvm train classifier M on the same set (whole run): %.2f s (processor %.2f s):\n"
          "  %.2fx the time of SVC.fit (%.2fx its processor time)\n",
          svc, svcProcessor, pcgAt10, pcgProcessorAt10, pcgAt10 / svc,
          pcgProcessorAt10 / svcProcessor);
    else
      std::printf("\n  scikit-learn SVC.fit: not measured (python3 with numpy and sklearn?)\n");
  }
  std::printf("\ntotal engine bench time %.0f s\n", now() - start);
  std::string command = "rm -rf " + root;
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
