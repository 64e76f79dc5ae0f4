// Program lssvm: the preconditioned training engine, by subcommand.
//
//   lssvm train classifier|estimator DIR KERNEL [M] [--rank R] [--continue]
//
// Without arguments, or with arguments it cannot use, it prints what went
// wrong and its usage on the error stream and ends with exit status 1.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "distribution.h"
#include "engine/train.h"

namespace {

const char* const kUsage =
    "usage: lssvm train classifier DIR KERNEL [M] [--rank R]\n"
    "       lssvm train estimator DIR KERNEL [M] [--rank R]\n"
    "       lssvm train classifier|estimator DIR KERNEL [M] --continue\n"
    "\n"
    "  train     trains a model from the training files in DIR, as train_classifier\n"
    "            and train_estimator do, by preconditioned conjugate gradients, and\n"
    "            writes the same coefficient file (lssvm_tc.out, lssvm_ta.out)\n"
    "  DIR       the directory prefix of the files, with its trailing separator\n"
    "  KERNEL    RBF, LIN or a polynomial degree, as for the eight programs\n"
    "  M         keep the kernel matrix in memory\n"
    "  --rank R  the rank of the preconditioner (default: chosen automatically)\n"
    "  --continue  go on from the state a run stopped by its iteration limit left\n"
    "            in DIR (pcg_c.tmp, pcg_a.tmp), with that run's rank\n";

int usageError(const std::string& message) {
  if (!message.empty()) std::cerr << "lssvm: " << message << "\n";
  std::cerr << kUsage;
  return 1;
}

// A whole number from 0 to 2147483647, digits only.
bool parseRank(const std::string& text, long& rank) {
  if (text.empty() || text.size() > 10) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 2147483647L) return false;
  rank = value;
  return true;
}

int trainCommand(const std::vector<std::string>& args) {
  engine::TrainOptions options;
  std::vector<std::string> positional;
  bool rankGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--rank") {
      if (rankGiven) return usageError("--rank is given twice");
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
      positional.push_back(a);
    }
  }
  if (positional.empty()) return usageError("train needs classifier or estimator");
  if (positional[0] == "classifier")
    options.classifier = true;
  else if (positional[0] == "estimator")
    options.classifier = false;
  else
    return usageError("train needs classifier or estimator, not " + positional[0]);
  if (positional.size() < 3) return usageError("train needs DIR and KERNEL");
  options.dir = positional[1];
  options.kernel = positional[2];
  if (positional.size() >= 4) {
    if (positional[3] != "M") return usageError("unexpected argument " + positional[3]);
    options.memoryIntensive = true;
  }
  if (positional.size() > 4) return usageError("unexpected argument " + positional[4]);
  if (rankGiven && options.resume)
    return usageError("--continue keeps the rank of the run it resumes; leave out --rank");
  return engine::train(options);
}

int runCommand(int argc, char** argv) {
  if (argc < 2) return usageError("");
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "train") return trainCommand(args);
  return usageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  struct Call {
    int argc;
    char** argv;
  } call{argc, argv};
  return distribution::run(
      &call.argc, &call.argv,
      [](void* context) {
        const Call& c = *static_cast<Call*>(context);
        return runCommand(c.argc, c.argv);
      },
      &call);
}
