// Program lssvm: the preconditioned training engine, by subcommand.
//
//   lssvm train classifier|estimator DIR KERNEL [M] [--rank R] [--continue]
//   lssvm select classifier|estimator DIR KERNEL [M] [--sigma S1,S2,...]
//                [--gamma G1,G2,...] [--folds K]
//
// Without arguments, or with arguments it cannot use, it prints what went
// wrong and its usage on the error stream and ends with exit status 1.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "distribution.h"
#include "engine/select.h"
#include "engine/train.h"
#include "kernelchoice.h"

namespace {

// Turns the command line into an engine::TrainOptions or engine::SelectOptions and hands it to the
// engine. main passes its arguments through distribution::run to runCommand, which picks the
// command by the first word; that command sorts the remaining words into options and positional
// words and has readPositional interpret the latter. A fault found on the way goes through
// usageError, which returns 1 before the engine is called. Faults that depend on the training
// files can only show up later, in the engine.
const char* const kUsage =
    "usage: lssvm train classifier DIR KERNEL [M] [--rank R]\n"
    "       lssvm train estimator DIR KERNEL [M] [--rank R]\n"
    "       lssvm train classifier|estimator DIR KERNEL [M] --continue\n"
    "       lssvm select classifier|estimator DIR KERNEL [M] [--sigma S1,S2,...]\n"
    "                    [--gamma G1,G2,...] [--folds K]\n"
    "\n"
    "  train     trains a model from the training files in DIR, as train_classifier\n"
    "            and train_estimator do, by preconditioned conjugate gradients, and\n"
    "            writes the same coefficient file (lssvm_tc.out, lssvm_ta.out)\n"
    "  DIR       the directory prefix of the files, with its trailing separator\n"
    "  KERNEL    RBF, LIN or a polynomial degree, as for the eight programs\n"
    "  M         keep the kernel matrix in memory\n"
    "  --rank R  the rank of the preconditioner (default: chosen automatically)\n"
    "  --continue  go on from the state a run stopped by its iteration limit left\n"
    "            in DIR (pcg_c.tmp, pcg_a.tmp), with that run's rank\n"
    "  select    scores every (sigma, gamma) of the grid by K-fold cross-validation\n"
    "            (row i in fold i mod K) and writes DIR/select.csv and the best\n"
    "            pair's parameter file DIR/lssvm_cpar.best (lssvm_apar.best)\n"
    "  --sigma   the sigma values (default: the parameter file's sigma)\n"
    "  --gamma   the gamma values (default: the parameter file's gamma; with one\n"
    "            gamma per point each value scales them, default 1)\n"
    "  --folds K the number of folds, from 2 to the number of points (default 5)\n";

// Returns the exit status so that a caller can report and leave in one statement. An empty message
// prints the usage alone.
int usageError(const std::string& message) {
  if (!message.empty()) std::cerr << "lssvm: " << message << "\n";
  std::cerr << kUsage;
  return 1;
}

// A whole number from 0 to 2147483647, digits only.
bool parseRank(const std::string& text, long& rank) {
  // Ten digits at most keep value at or below 9999999999, which a 64-bit long holds, so the loop
  // cannot overflow before the range check. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 2147483647L) return false;
  // Written only on success; after a refusal the caller's value is unchanged.
  rank = value;
  return true;
}

// The words every command takes: the kind, DIR, KERNEL and an optional M.
// Returns what is wrong with them, or nothing.
std::string readPositional(const std::string& command, const std::vector<std::string>& positional,
                           bool& classifier, std::string& dir, std::string& kernel,
                           bool& memoryIntensive) {
  // The kind is checked before the number of words, so a misspelt kind is named even when DIR and
  // KERNEL are absent too. The output arguments may be partly set when a problem is returned, so
  // the caller must not use them then.
  if (positional.empty()) return command + " needs classifier or estimator";
  if (positional[0] == "classifier")
    classifier = true;
  else if (positional[0] == "estimator")
    classifier = false;
  else
    return command + " needs classifier or estimator, not " + positional[0];
  if (positional.size() < 3) return command + " needs DIR and KERNEL";
  dir = positional[1];
  kernel = positional[2];
  if (positional.size() >= 4) {
    // A fourth word must be M; a fifth is reported only once the fourth has passed.
    if (positional[3] != "M") return "unexpected argument " + positional[3];
    memoryIntensive = true;
  }
  if (positional.size() > 4) return "unexpected argument " + positional[4];
  return "";
}

int trainCommand(const std::vector<std::string>& args) {
  engine::TrainOptions options;
  std::vector<std::string> positional;
  bool rankGiven = false;
  // Options may stand before, between or after the positional words, which keep their relative
  // order.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--rank") {
      if (rankGiven) return usageError("--rank is given twice");
      // The word after --rank is always taken as its value, so "--rank --continue" fails here
      // instead of setting resume.
      if (i + 1 >= args.size() || !parseRank(args[i + 1], options.rank))
        return usageError("--rank needs a whole number from 0 to 2147483647");
      rankGiven = true;
      ++i;
    } else if (a == "--continue") {
      if (options.resume) return usageError("--continue is given twice");
      options.resume = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usageError("unknown option " + a);
    } else {
      // Only a double dash marks an option. A word with a single dash lands here and is judged by
      // its position.
      positional.push_back(a);
    }
  }
  const std::string problem = readPositional("train", positional, options.classifier, options.dir,
                                             options.kernel, options.memoryIntensive);
  if (!problem.empty()) return usageError(problem);
  // Tested after the loop, so the two options clash in either order.
  if (rankGiven && options.resume)
    return usageError("--continue keeps the rank of the run it resumes; leave out --rank");
  return engine::train(options);
}

// A comma-separated list of finite positive numbers, each read whole.
bool parseList(const std::string& text, std::vector<double>& values, std::string& problem) {
  values.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // After a final comma start equals the length of text, for which substr gives an empty string
    // and does not throw. "1," therefore yields 1 and then an empty item, and an empty text fails
    // at its first item.
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) {
      problem = "has an empty value";
      return false;
    }
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // spoil the test below.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(item.c_str(), &end);
    // The whole item must be used up: "two" stops at its start and "1x" at the x. strtod skips a
    // leading space by itself, hence the separate check. It also accepts "nan" and "inf", which
    // the next test refuses.
    if (end == item.c_str() || *end != '\0' || item[0] == ' ') {
      problem = "has \"" + item + "\", which is not a number";
      return false;
    }
    if (!std::isfinite(value) || errno == ERANGE) {
      problem = "has \"" + item + "\", which is not a finite number";
      return false;
    }
    if (!(value > 0.0)) {
      problem = "has " + item + ", which is not positive";
      return false;
    }
    values.push_back(value);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

int selectCommand(const std::vector<std::string>& args) {
  engine::SelectOptions options;
  std::vector<std::string> positional;
  bool sigmaGiven = false;
  bool gammaGiven = false;
  bool foldsGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--sigma" || a == "--gamma") {
      // The references pick the flag and the list that belong to the option at hand, so one branch
      // serves both.
      bool& given = a == "--sigma" ? sigmaGiven : gammaGiven;
      if (given) return usageError(a + " is given twice");
      if (i + 1 >= args.size()) return usageError(a + " needs a list of values, such as 1,10,100");
      std::string problem;
      std::vector<double>& values = a == "--sigma" ? options.sigmas : options.gammas;
      if (!parseList(args[i + 1], values, problem)) return usageError(a + " " + problem);
      given = true;
      ++i;
    } else if (a == "--folds") {
      long folds = 0;
      if (foldsGiven) return usageError("--folds is given twice");
      // parseRank lets 0 and 1 through, so the lower limit is added here. The upper limit is the
      // number of points, which is not known until the files are read.
      if (i + 1 >= args.size() || !parseRank(args[i + 1], folds) || folds < 2)
        return usageError("--folds needs a whole number of at least 2");
      options.folds = folds;
      foldsGiven = true;
      ++i;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  const std::string problem = readPositional("select", positional, options.classifier, options.dir,
                                             options.kernel, options.memoryIntensive);
  if (!problem.empty()) return usageError(problem);
  // This has to wait until the kernel is known, as the options may come before it. The limit is
  // the smallest normal double, about 2.2e-308: 1e-200 squares to 0 and is refused, and so is
  // 1e-154 with its square of 1e-308.
  if (isRbfKernel(options.kernel.c_str()))
    for (double sigma : options.sigmas)
      if (!(sigma * sigma >= DBL_MIN))
        return usageError("--sigma has a value too small for the RBF kernel (sigma squared is 0)");
  return engine::select(options);
}

int runCommand(int argc, char** argv) {
  if (argc < 2) return usageError("");
  const std::string command = argv[1];
  // argc is at least 2 here, so argv + 2 is at most the end of the range and args may be empty.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "train") return trainCommand(args);
  if (command == "select") return selectCommand(args);
  return usageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  // Bundles the arguments behind one pointer, because the callback has no captures and gets its
  // data through context alone.
  struct Call {
    int argc;
    char** argv;
  } call{argc, argv};
  // distribution::run receives the addresses of the same fields that the callback reads, so any
  // change it makes to argc or argv is seen by runCommand. call must outlive the run, which it
  // does as a local of main.
  return distribution::run(
      &call.argc, &call.argv,
      [](void* context) {
        const Call& c = *static_cast<Call*>(context);
        return runCommand(c.argc, c.argv);
      },
      &call);
}
