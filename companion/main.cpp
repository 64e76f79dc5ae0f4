// lssvm_data: the way from CSV tables to the programs' binary files and back.
// The README describes the commands and walks through an example.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "binfile.h"
#include "fileformat.h"
#include "plot.h"
#include "table.h"

using table::formatNumber;
using table::refuse;
using table::Table;

namespace {

// Printed by dispatch when there is no command or help is asked for. The option names and defaults
// are written out by hand here, so a change to the option sets given to parseCommandLine or to a
// fallback in prepare needs the same change in this text.
const char* const kUsage =
    "usage: lssvm_data <command> <kind> ... [options]   (kind: classifier or estimator)\n"
    "\n"
    "  prepare <kind> TRAIN.csv DIR --target NAME [options]\n"
    "        write the three training files into DIR from a CSV table\n"
    "        --target NAME        target column (classifier: one column of class names;\n"
    "                             estimator: one or more numeric columns)\n"
    "        --features A,B,...   feature columns (default: every other column)\n"
    "        --ignore A,B,...     columns that are not features\n"
    "        --standardise        scale every feature to mean 0 and deviation 1\n"
    "        --sigma S            RBF width (default: square root of the number of features)\n"
    "        --gamma G            regularisation constant for every point (default 1)\n"
    "        --gamma-column NAME  one regularisation constant per point from this column\n"
    "        --eps E              relative residual tolerance of CG (default 1e-6)\n"
    "        --delta-stop D       stop when the cost changes by less than D (default 0: off)\n"
    "        --max-iter K         iteration limit (default: the number of points)\n"
    "        --positive CLASS     two classes: the class labelled +1 (default: first by name)\n"
    "  points <kind> POINTS.csv DIR\n"
    "        write the points file for the evaluation programs (same columns, same scaling)\n"
    "  decision classifier DIR\n"
    "        write into DIR/decision/ the files with which estimate_points computes the\n"
    "        classifier's decision values (run: estimate_points DIR/decision/ KERNEL)\n"
    "  results <kind> DIR             labels or estimates as CSV, with class names\n"
    "        (and the decision values and the class of the largest, once computed)\n"
    "  coefficients <kind> DIR        bias terms and support values as CSV\n"
    "  training <kind> DIR            the training files as CSV\n"
    "  parameters <kind> DIR          the parameter file as CSV\n"
    "  log <kind> DIR [--outputs M]   the iteration log as CSV\n"
    "  plot <kind> DIR [--outputs M] [--title T]\n"
    "        the iteration log as an SVG chart of the residual norms\n"
    "  score <kind> DIR TRUTH.csv [--target NAME]\n"
    "        accuracy (classifier) or RMSE and R^2 (estimator) against the truth\n"
    "\n"
    "  Every command that prints takes -o FILE (--output FILE) to write FILE instead.\n";

// ---------------------------------------------------------------------------
// Command line

struct CommandLine {
  // The arguments that are not options, in the order given and without the program name and the
  // command, since the commands start parsing at index 2. Positional 0 is therefore the kind.
  std::vector<std::string> positional;
  // By option name without the dashes. Each occurrence of an option appends one string, which lets
  // value() take the last one and list() join them all.
  std::map<std::string, std::vector<std::string>> values;
  // Options that take no value; giving one twice has the same effect as giving it once.
  std::set<std::string> flags;

  bool has(const std::string& name) const { return values.count(name) > 0; }
  // The last occurrence wins: with --sigma 1 --sigma 2 the value is 2. The lookup throws when the
  // option was not given, so callers ask has() first.
  const std::string& value(const std::string& name) const { return values.at(name).back(); }
  // Every value of a repeatable option, each split at commas unless it is
  // a whole name that `keep` accepts (a column name with a comma in it).
  template <class Keep>
  std::vector<std::string> list(const std::string& name, Keep keep) const {
    // Occurrences are joined in command line order: --features A,B --features C gives A, B, C. An
    // option that is absent gives an empty list.
    std::vector<std::string> out;
    if (!has(name)) return out;
    for (const std::string& v : values.at(name)) {
      // This test must come before the splitting. With a table column called "size, cm" the whole
      // value is one name; split first, it would become two names that the table does not have.
      if (keep(v)) {
        out.push_back(v);
        continue;
      }
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = v.find(',', start);
        // Empty pieces are kept, so "A,,B" gives three names with an empty one in the middle. The
        // last piece runs to the end of the string, which is also the path of a value without any
        // comma.
        out.push_back(
            v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    return out;
  }
  // The variant for values that have no table to check names against: no value is accepted whole,
  // so every comma separates.
  std::vector<std::string> list(const std::string& name) const {
    return list(name, [](const std::string&) { return false; });
  }
};

// Declared noreturn because callers depend on it: kindOf and dispatch end in a call to it instead
// of a return statement, and parseCommandLine goes on to read the next argument right after its
// check.
[[noreturn]] void usageError(const std::string& problem) {
  refuse(problem + "; run lssvm_data help for the commands and options");
}

// Sorts the arguments from index `first` on into positionals, flags and options with a value. A
// command states which options it knows through the two sets; any other name is refused here, so
// the commands need no check of their own for unknown options. The command name serves the message
// alone.
CommandLine parseCommandLine(int argc, char** argv, int first, const std::string& command,
                             const std::set<std::string>& valueOptions,
                             const std::set<std::string>& flagOptions) {
  CommandLine cl;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Has to happen before the length test below, which would take the two characters of -o for a
    // positional argument.
    if (arg == "-o") arg = "--output";
    // An option needs two dashes and at least one more character. A lone "--" and words with a
    // single dash, such as "-1", therefore count as positional arguments.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      cl.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool inlineValue = false;
    // Split at the first equals sign, so the value may contain more of them: --title=a=b has the
    // name title and the value a=b.
    const std::size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      inlineValue = true;
    }
    // Both spellings are stored under one name, so the code that looks up the flag has one name to
    // ask for.
    if (name == "standardize") name = "standardise";
    if (flagOptions.count(name)) {
      if (inlineValue) usageError("option --" + name + " takes no value");
      cl.flags.insert(name);
    } else if (valueOptions.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= argc) usageError("option --" + name + " needs a value");
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // dashes. Advancing i keeps it from being read again as an argument of its own.
        value = argv[++i];
      }
      cl.values[name].push_back(value);
    } else {
      usageError("lssvm_data " + command + " has no option --" + name);
    }
  }
  return cl;
}

// Takes the name without dashes. The fallback is returned as it is; a range such as "positive" is
// the caller's business, which prepare checks on the result so that given and default values pass
// the same test.
double numberOption(const CommandLine& cl, const std::string& name, double fallback) {
  if (!cl.has(name)) return fallback;
  double v = 0;
  std::string problem;
  if (!table::parseNumber(cl.value(name), v, problem)) refuse("option --" + name + ": " + problem);
  return v;
}

// A whole number that fits a positive 32-bit integer. The text is read into 64 bits first, so that
// 3000000000 is recognised as too large instead of being cut down to some other number.
std::int32_t countOption(const CommandLine& cl, const std::string& name, std::int64_t fallback) {
  // The fallback is not range-checked here. prepare passes its row count and compares that with
  // binfile::kMaxPoints before it writes anything.
  if (!cl.has(name)) return static_cast<std::int32_t>(fallback);
  const std::string& text = cl.value(name);
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer test demands that the whole text was used: "12x" stops at the x and is refused.
  // from_chars also accepts no leading space or plus sign, and it reports a number too large for
  // 64 bits through ec.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 1 || v > 2147483647)
    refuse("option --" + name + ": not a whole number from 1 to 2147483647: \"" + text + "\"");
  return static_cast<std::int32_t>(v);
}

// ---------------------------------------------------------------------------
// The two model kinds and the text files lssvm_data keeps next to the
// binary files.

struct Kind {
  // Decides between labels and real values as targets, and so which branch a command takes.
  bool classifier;
  // Points to one of the two constant tables in fileformat, so a Kind can be copied freely and
  // owns nothing.
  const fileformat::FileNames* files;
  // Used in messages and as the start of the name of the columns file.
  const char* word;
};

// The accepted words are exact and in lower case. There is no return at the end because usageError
// does not come back.
Kind kindOf(const std::string& word) {
  if (word == "classifier") return {true, &fileformat::kClassifierFiles, "classifier"};
  if (word == "estimator") return {false, &fileformat::kEstimatorFiles, "estimator"};
  usageError("the kind must be classifier or estimator, not \"" + word + "\"");
}

// The directory as a prefix for the fixed file names.
std::string prefixOf(const std::string& dir) {
  // An empty name stands for the current directory. Adding just a slash to it would give "/", the
  // root of the file system.
  if (dir.empty()) return "./";
  return dir.back() == '/' ? dir : dir + "/";
}

// The kind is part of the name, so a classifier and an estimator prepared in the same directory
// keep separate column files.
std::string columnsPath(const Kind& kind, const std::string& prefix) {
  return prefix + kind.word + "_columns.csv";
}
std::string classesPath(const std::string& prefix) {
  return prefix + "classifier_classes.txt";
}

// What `prepare` recorded about the table: the feature columns with the
// mean and deviation they were standardised with, the target columns and
// the gamma column.
struct ColumnInfo {
  // The order matters: entry z describes feature z of the samples file. points looks the names up
  // in this order, and mean and deviation are indexed the same way.
  std::vector<std::string> features;
  std::vector<double> mean;       // empty when the features were not standardised
  std::vector<double> deviation;  // as mean
  // In the order of the output columns for an estimator. For a classifier this is the one column
  // that holds the class names.
  std::vector<std::string> targets;
  // Empty when one gamma holds for every point.
  std::string gammaColumn;
  // The mean alone is asked because prepare and readColumns always append to mean and deviation
  // together.
  bool standardised() const { return !mean.empty(); }
};

// The counterpart of readColumns: one row for each column of the table that has a role, with the
// role in the first cell. Features that were not standardised get empty mean and deviation cells,
// and it is by these that readColumns tells the two cases apart.
std::string columnsText(const ColumnInfo& info) {
  std::string text = table::csvLine({"role", "name", "mean", "deviation"});
  for (std::size_t z = 0; z < info.features.size(); ++z)
    text += table::csvLine({"feature", info.features[z],
                            info.standardised() ? formatNumber(info.mean[z]) : "",
                            info.standardised() ? formatNumber(info.deviation[z]) : ""});
  for (const std::string& t : info.targets) text += table::csvLine({"target", t, "", ""});
  if (!info.gammaColumn.empty()) text += table::csvLine({"gamma", info.gammaColumn, "", ""});
  return text;
}

// Reads back what columnsText wrote. The roles may be mixed in any order, but the order of rows
// within features and within targets is kept, since it gives the order of the matrix columns.
ColumnInfo readColumns(const std::string& path) {
  const Table t = Table::read(path);
  const std::size_t role = t.column("role");
  const std::size_t name = t.column("name");
  const std::size_t mean = t.column("mean");
  const std::size_t deviation = t.column("deviation");
  ColumnInfo info;
  bool scaled = false;
  for (std::size_t r = 0; r < t.rowCount(); ++r) {
    const std::string& kind = t.cell(r, role);
    if (kind == "feature") {
      info.features.push_back(t.cell(r, name));
      const bool hasScale = !t.cell(r, mean).empty() || !t.cell(r, deviation).empty();
      // The first feature decides for the whole file. Scaling must be there for all features or
      // for none: standardised() answers for the model as a whole, and mean and deviation need one
      // entry for each feature to be indexed by z.
      if (info.features.size() == 1) scaled = hasScale;
      if (hasScale != scaled)
        refuse(t.where(r, mean) + ": some features have a mean and deviation, others not");
      if (scaled) {
        info.mean.push_back(t.number(r, mean));
        info.deviation.push_back(t.number(r, deviation));
        // standardise divides by this number. Written as a negated comparison, the test refuses
        // NaN as well as zero and negative values.
        if (!(info.deviation.back() > 0)) refuse(t.where(r, deviation) + ": not positive");
      }
    } else if (kind == "target") {
      info.targets.push_back(t.cell(r, name));
    } else if (kind == "gamma") {
      info.gammaColumn = t.cell(r, name);
    } else {
      refuse(t.where(r, role) + ": unknown role \"" + kind + "\"");
    }
  }
  if (info.features.empty()) refuse(path + ": no feature columns");
  return info;
}

// The error_code overload does not throw, so a path that cannot be examined counts as no file. A
// directory of that name does not count either.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The order of the lines carries meaning: class r belongs to output column r, and with two classes
// the first is the one labelled +1. Sorting this list would swap names between columns.
std::vector<std::string> readClasses(const std::string& path) {
  const Table t = Table::read(path);  // a one-column table: the header, then one class a line
  std::vector<std::string> classes;
  for (std::size_t r = 0; r < t.rowCount(); ++r) classes.push_back(t.cell(r, 0));
  return classes;
}

// Written through csvLine because readClasses reads the file as a table, so class names go through
// the same CSV handling in both directions.
std::string classesText(const std::vector<std::string>& classes) {
  std::string text = table::csvLine({"class"});
  for (const std::string& c : classes) text += table::csvLine({c});
  return text;
}

std::string outputColumnsText(std::int32_t outputs) {
  return std::to_string(outputs) + (outputs == 1 ? " output column" : " output columns");
}

// Two classes share one column whose sign separates them; more classes get one column each. So 2
// classes give 1 output, 3 give 3.
std::int32_t outputsForClasses(std::size_t classes) {
  return static_cast<std::int32_t>(classes == 2 ? 1 : classes);
}

// Names of the output columns of a model in DIR: class names (with the
// classes themselves) for a classifier, target names for an estimator, and
// output1, output2, ... when lssvm_data did not prepare the directory.
struct OutputNames {
  // One name for each output column.
  std::vector<std::string> names;
  // For two classes this holds both names while `names` holds one, so its size tells the two-class
  // case from one-vs-rest in the functions that choose a class.
  std::vector<std::string> classes;  // empty when unknown
};

// `outputs` is the column count found in dataFile. When the recorded names do not match that count
// the files do not belong together, and refusing is better than printing values under wrong names;
// dataFile itself is named in the message.
OutputNames outputNames(const Kind& kind, const std::string& prefix, std::int32_t outputs,
                        const std::string& dataFile) {
  OutputNames out;
  if (kind.classifier && fileExists(classesPath(prefix))) {
    const std::vector<std::string> classes = readClasses(classesPath(prefix));
    if (outputsForClasses(classes.size()) != outputs)
      refuse(classesPath(prefix) + " names " + std::to_string(classes.size()) + " classes (" +
             outputColumnsText(outputsForClasses(classes.size())) + "), but " + dataFile + " has " +
             outputColumnsText(outputs));
    out.classes = classes;
    out.names = classes;
    // The single column is named after the first class, the one its +1 stands for. out.classes
    // keeps both, which is needed to name a point labelled -1.
    if (classes.size() == 2) out.names.resize(1);
    return out;
  }
  if (!kind.classifier && fileExists(columnsPath(kind, prefix))) {
    const ColumnInfo info = readColumns(columnsPath(kind, prefix));
    if (static_cast<std::int64_t>(info.targets.size()) != outputs)
      refuse(columnsPath(kind, prefix) + " names " + std::to_string(info.targets.size()) +
             " target columns, but " + dataFile + " has " + outputColumnsText(outputs));
    out.names = info.targets;
    return out;
  }
  // Reached when there is no names file for this kind. The numbers start at 1, and for a
  // classifier `classes` stays empty, which tells callers that no class can be predicted.
  for (std::int32_t r = 0; r < outputs; ++r) out.names.push_back("output" + std::to_string(r + 1));
  return out;
}

// The class of a point from its labels: the class of the one output that
// says +1 (one-vs-rest), or for two classes the sign of the single output.
// Empty when no single class is named.
std::string predictedClass(const std::vector<std::string>& classes,
                           const std::vector<std::int32_t>& labels) {
  // A single output column serves both classes here, so labels has one entry while classes has
  // two; the loop further down would not fit.
  if (classes.size() == 2) {
    if (labels[0] == 1) return classes[0];
    if (labels[0] == -1) return classes[1];
    return "";
  }
  // With classes A, B, C the labels -1, +1, -1 give B. Labels +1, +1, -1 give an empty name
  // because two columns claim the point, and three times -1 gives an empty name because none does.
  std::string found;
  int plus = 0;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    if (labels[r] == 1) {
      ++plus;
      found = classes[r];
    } else if (labels[r] != -1) {
      // A label other than +1 and -1 makes the whole row undecided, even if another column says
      // +1.
      return "";
    }
  }
  return plus == 1 ? found : "";
}

// The class of a point from its decision values: for two classes the sign
// of the single value (as its label), otherwise the class of the largest
// value; of equal largest values the first class in the order of the
// columns. Values that are not numbers take no part; empty when none is one.
std::string largestValueClass(const std::vector<std::string>& classes,
                              const std::vector<double>& values) {
  if (classes.size() == 2) {
    if (std::isnan(values[0])) return "";
    // Zero counts as the first class. readDecisionValues uses the same rule when it compares
    // values with labels, and the two must stay alike.
    return values[0] >= 0 ? classes[0] : classes[1];
  }
  // values.size() stands for "none found yet", as it is no valid index.
  std::size_t best = values.size();
  // The strict comparison keeps the earlier of two equal values: 0.2, NaN, 0.7, 0.7 picks index 2.
  // NaN has to be skipped explicitly, because once chosen as best no later value would compare
  // greater than it.
  for (std::size_t r = 0; r < values.size(); ++r)
    if (!std::isnan(values[r]) && (best == values.size() || values[r] > values[best])) best = r;
  return best == values.size() ? "" : classes[best];
}

// The one way text files leave the program, for the record files of prepare as well as for
// --output. The file counts as written when commit succeeds; a failure there is refused like a
// failure to open.
void writeText(const std::string& path, const std::string& text) {
  binfile::AtomicWriter out;
  if (!out.open(path)) refuse("opening output file " + path + " !");
  out.write(text.data(), text.size());
  if (!out.commit()) refuse("writing " + path + " !");
}

// Commands build their complete text before they call this. An input refused halfway through
// therefore leaves neither a partial table on standard output nor a touched output file.
void emit(const CommandLine& cl, const std::string& text) {
  if (cl.has("output")) {
    writeText(cl.value("output"), text);
  } else {
    std::cout << text;
    std::cout.flush();
  }
}

// `form` is the usage of the command without the program name. Since unknown options are refused
// during parsing, a wrong count here means a missing or surplus plain argument.
void expectPositional(const CommandLine& cl, std::size_t count, const std::string& form) {
  if (cl.positional.size() != count) usageError("usage: lssvm_data " + form);
}

// The values of the chosen columns as a point set, feature-major.
fileformat::Samples featureMatrix(const Table& t, const std::vector<std::size_t>& columns) {
  // The columns may be in any order and need not be neighbours in the table; column z of the
  // result is columns[z].
  fileformat::Samples s;
  s.dim = static_cast<std::int32_t>(columns.size());
  s.count = static_cast<std::int64_t>(t.rowCount());
  s.values.resize(columns.size() * t.rowCount());
  // Feature-major means that the values of one feature lie together: point i of feature z is at i
  // + z * n. With 3 points, point 2 of feature 1 is at 2 + 1 * 3 = 5. The targets, labels,
  // estimates and support values in this program are indexed in the same way.
  for (std::size_t z = 0; z < columns.size(); ++z)
    for (std::size_t i = 0; i < t.rowCount(); ++i)
      s.values[i + z * t.rowCount()] = t.number(i, columns[z]);
  return s;
}

// Scales every feature with the recorded mean and deviation, if any.
void standardise(fileformat::Samples& s, const ColumnInfo& info) {
  // Features prepared without scaling stay as they are. Otherwise the columns of s must be in the
  // order of info.features, as nothing but the position z links them to their mean and deviation.
  if (!info.standardised()) return;
  const std::size_t n = static_cast<std::size_t>(s.count);
  for (std::size_t z = 0; z < info.features.size(); ++z)
    for (std::size_t i = 0; i < n; ++i)
      s.values[i + z * n] = (s.values[i + z * n] - info.mean[z]) / info.deviation[z];
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// ---------------------------------------------------------------------------
// prepare

int prepare(int argc, char** argv) {
  // Everything is read, converted and checked in memory first, and the files are written at the
  // end. Parsing starts at index 2 because 0 is the program and 1 the command.
  const CommandLine cl =
      parseCommandLine(argc, argv, 2, "prepare",
                       {"target", "features", "ignore", "sigma", "gamma", "gamma-column", "eps",
                        "delta-stop", "max-iter", "positive"},
                       {"standardise"});
  expectPositional(cl, 3, "prepare <classifier|estimator> TRAIN.csv DIR --target NAME [options]");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string tablePath = cl.positional[1];
  const std::string prefix = prefixOf(cl.positional[2]);
  if (!cl.has("target")) usageError("prepare needs --target NAME");
  // The parameter file holds either one gamma or one for each point, so the two options would
  // contradict each other.
  if (cl.has("gamma") && cl.has("gamma-column"))
    usageError("give --gamma or --gamma-column, not both");
  if (cl.has("positive") && !kind.classifier) usageError("--positive is for the classifier");

  const Table t = Table::read(tablePath);
  // Passed to list() so that a column whose name contains a comma can be given as it stands in the
  // header.
  const auto isColumn = [&t](const std::string& name) { return t.has(name); };
  const std::vector<std::string> targetNames = cl.list("target", isColumn);
  if (kind.classifier && targetNames.size() != 1)
    usageError("a classifier takes one --target column of class names");
  const std::size_t n = t.rowCount();

  // Columns: targets, the gamma column, the ignored ones, the features.
  std::vector<std::size_t> targetColumns;
  for (const std::string& name : targetNames) targetColumns.push_back(t.column(name));
  // Holds column indices, not names, so a column that is named by more than one option takes one
  // place.
  std::set<std::size_t> notFeatures(targetColumns.begin(), targetColumns.end());
  std::size_t gammaColumn = 0;
  if (cl.has("gamma-column")) {
    gammaColumn = t.column(cl.value("gamma-column"));
    notFeatures.insert(gammaColumn);
  }
  for (const std::string& name : cl.list("ignore", isColumn)) notFeatures.insert(t.column(name));
  // Indices in the order in which the features will stand in the samples file.
  std::vector<std::size_t> featureColumns;
  if (cl.has("features")) {
    for (const std::string& name : cl.list("features", isColumn)) {
      const std::size_t c = t.column(name);
      // An explicit feature that is also a target would let the model see its own answer. The
      // clash is refused rather than resolved silently in favour of one option.
      if (notFeatures.count(c))
        usageError("column \"" + name +
                   "\" cannot be a feature and a target, gamma or ignored column");
      featureColumns.push_back(c);
    }
  } else {
    // Without --features the table's own column order is kept. Target, gamma and ignored columns
    // were collected before this point, which is why their options are handled first.
    for (std::size_t c = 0; c < t.columnCount(); ++c)
      if (!notFeatures.count(c)) featureColumns.push_back(c);
  }
  if (featureColumns.empty()) refuse(t.path() + ", line 1: no feature columns left");

  // Filled before the scaling step, because standardise runs over info.features and would do
  // nothing with an empty list.
  ColumnInfo info;
  for (std::size_t c : featureColumns) info.features.push_back(t.names()[c]);
  info.targets = targetNames;
  if (cl.has("gamma-column")) info.gammaColumn = cl.value("gamma-column");

  fileformat::Samples samples = featureMatrix(t, featureColumns);
  if (cl.flags.count("standardise")) {
    for (std::size_t z = 0; z < featureColumns.size(); ++z) {
      // Start of the n consecutive values of feature z, as featureMatrix laid them out.
      const double* x = samples.values.data() + z * n;
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += x[i];
      const double mean = sum / static_cast<double>(n);
      double squares = 0;
      for (std::size_t i = 0; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
      // Divides by n, not n - 1. For the values 1, 2, 3 the mean is 2, the squares add up to 2 and
      // the deviation is sqrt(2 / 3), about 0.816, so the scaled values are about -1.22, 0 and
      // 1.22.
      const double deviation = std::sqrt(squares / static_cast<double>(n));
      info.mean.push_back(mean);
      // A constant column keeps its values around 0 and is not divided.
      info.deviation.push_back(deviation > 0 && std::isfinite(deviation) ? deviation : 1.0);
    }
    // The same function that points calls later. Sharing it keeps training and evaluation points
    // on the same scale.
    standardise(samples, info);
  }

  // Targets.
  fileformat::Columns targets;
  targets.count = static_cast<std::int64_t>(n);
  std::vector<std::string> classes;
  if (kind.classifier) {
    const std::size_t c = targetColumns[0];
    // A set gives each class once and in sorted order, so the output columns do not depend on the
    // order of the rows. This is the "first by name" that decides the +1 class by default.
    std::set<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
      // An empty name must not become a class: predictedClass and largestValueClass return an
      // empty string for a point that has no class.
      if (t.cell(i, c).empty()) refuse(t.where(i, c) + ": empty class name");
      names.insert(t.cell(i, c));
    }
    if (names.size() < 2)
      refuse(t.path() + ", lines " + std::to_string(t.rows().front().line) + " to " +
             std::to_string(t.rows().back().line) + ", " + t.columnLabel(c) +
             ": only one class (\"" + *names.begin() + "\"); a classifier needs two or more");
    classes.assign(names.begin(), names.end());
    if (cl.has("positive")) {
      const auto found = std::find(classes.begin(), classes.end(), cl.value("positive"));
      if (found == classes.end())
        refuse(t.path() + ", " + t.columnLabel(c) + ": no class named \"" + cl.value("positive") +
               "\" for --positive");
      // Moves the chosen class to the front and leaves the others in order: a, b, c with
      // --positive c becomes c, a, b. With two classes this decides which one is +1; with more it
      // changes nothing but the order of the output columns.
      std::rotate(classes.begin(), found, found + 1);
    }
    targets.outputs = outputsForClasses(classes.size());
    targets.values.resize(static_cast<std::size_t>(targets.outputs) * n);
    // One-vs-rest coding. With classes A, B, C a point of class B gets -1, +1, -1 over the three
    // columns. With two classes only r = 0 runs, and the second class is simply whatever is not
    // classes[0].
    for (std::size_t r = 0; r < static_cast<std::size_t>(targets.outputs); ++r)
      for (std::size_t i = 0; i < n; ++i)
        targets.values[i + r * n] = t.cell(i, c) == classes[r] ? 1.0 : -1.0;
  } else {
    // An estimator has one output for each target column, in the order given with --target.
    targets.outputs = static_cast<std::int32_t>(targetColumns.size());
    targets.values.resize(targetColumns.size() * n);
    for (std::size_t r = 0; r < targetColumns.size(); ++r)
      for (std::size_t i = 0; i < n; ++i) targets.values[i + r * n] = t.number(i, targetColumns[r]);
  }

  // Parameters.
  fileformat::Parameters params;
  // The default grows with the number of features, for example 2 for 4 features.
  params.sigma = numberOption(cl, "sigma", std::sqrt(static_cast<double>(featureColumns.size())));
  // The negated form also refuses NaN, for which a plain "sigma <= 0" would be false. The checks
  // of gamma, eps and delta-stop below are written this way for the same reason.
  if (!(params.sigma > 0)) refuse("option --sigma: must be positive");
  if (cl.has("gamma-column")) {
    // The flag and the length of gamma belong together: with 1 there is one gamma for each point
    // in row order, with 0 there is exactly one entry.
    params.weightingFlag = 1;
    for (std::size_t i = 0; i < n; ++i) {
      params.gamma.push_back(t.number(i, gammaColumn));
      if (!(params.gamma.back() > 0))
        refuse(t.where(i, gammaColumn) + ": gamma must be positive: \"" + t.cell(i, gammaColumn) +
               "\"");
    }
  } else {
    params.weightingFlag = 0;
    params.gamma.push_back(numberOption(cl, "gamma", 1.0));
    if (!(params.gamma[0] > 0)) refuse("option --gamma: must be positive");
  }
  // Zero is allowed here, unlike for sigma and gamma.
  params.eps = numberOption(cl, "eps", 1e-6);
  if (!(params.eps >= 0)) refuse("option --eps: must not be negative");
  params.deltaStop = numberOption(cl, "delta-stop", 0.0);
  if (!(params.deltaStop >= 0)) refuse("option --delta-stop: must not be negative");
  // The default is one iteration for each point. It is narrowed to 32 bits in countOption, and the
  // row check on the next line comes before the value reaches a file.
  params.maxIter = countOption(cl, "max-iter", static_cast<std::int64_t>(n));
  if (n > static_cast<std::size_t>(binfile::kMaxPoints)) refuse(t.path() + ": too many rows");

  // Everything is checked: write.
  std::error_code ec;
  // Creates missing parent directories too. The call returns false for a directory that already
  // exists, so success is judged by ec and not by the return value.
  std::filesystem::create_directories(prefix, ec);
  if (ec) refuse("cannot create the directory " + prefix + " : " + ec.message());
  const fileformat::FileNames& f = *kind.files;
  fileformat::writeSamples(prefix + f.samples, samples);
  fileformat::writeTargets(prefix + f.targets, targets);
  fileformat::writeParameters(prefix + f.parameters, params);
  // This record is what lets points repeat the column choice and scaling, and what gives the later
  // commands their column names. It has to describe the same columns as the samples file written
  // above.
  writeText(columnsPath(kind, prefix), columnsText(info));
  // Keeps the class order that the targets were coded with; without it the labels could not be
  // turned back into class names.
  if (kind.classifier) writeText(classesPath(prefix), classesText(classes));

  std::cout << kind.word << " training set from " << tablePath << ": " << n << " point"
            << (n == 1 ? "" : "s") << ", " << featureColumns.size() << " feature"
            << (featureColumns.size() == 1 ? "" : "s");
  if (kind.classifier) {
    std::cout << ", " << classes.size() << " classes: ";
    if (classes.size() == 2)
      std::cout << classes[0] << " = +1, " << classes[1] << " = -1 (one output column)\n";
    else
      std::cout << joinNames(classes)
                << " (one output column each, +1 = the class, -1 = the rest)\n";
  } else {
    std::cout << ", " << targets.outputs << " output" << (targets.outputs == 1 ? "" : "s") << ": "
              << joinNames(targetNames) << "\n";
  }
  std::cout << (info.standardised()
                    ? "features standardised with the mean and deviation of this table\n"
                    : "features as they stand (not standardised)\n");
  // Repeats the values in force, defaults included, so the user sees what the solver will be
  // given. For a single gamma params.gamma[0] is the whole list.
  std::cout << "sigma " << formatNumber(params.sigma) << ", gamma "
            << (params.weighted() ? "per point from column " + info.gammaColumn
                                  : formatNumber(params.gamma[0]))
            << ", eps " << formatNumber(params.eps) << ", delta-stop "
            << formatNumber(params.deltaStop) << ", iteration limit " << params.maxIter << "\n";
  std::cout << "wrote " << prefix << f.samples << ", " << prefix << f.targets << ", " << prefix
            << f.parameters << ", " << columnsPath(kind, prefix);
  if (kind.classifier) std::cout << ", " << classesPath(prefix);
  std::cout << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// points

int points(int argc, char** argv) {
  // Needs a directory that prepare has filled, since the columns file tells which features to take
  // and how to scale them.
  const CommandLine cl = parseCommandLine(argc, argv, 2, "points", {}, {});
  expectPositional(cl, 3, "points <classifier|estimator> POINTS.csv DIR");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string prefix = prefixOf(cl.positional[2]);
  const ColumnInfo info = readColumns(columnsPath(kind, prefix));
  const Table t = Table::read(cl.positional[1]);
  std::vector<std::size_t> columns;
  // Columns are found by name, so POINTS.csv may have them in another order and may hold further
  // columns, such as the true values, which are left out.
  for (const std::string& name : info.features) columns.push_back(t.column(name));
  fileformat::Samples pts = featureMatrix(t, columns);
  // Uses the mean and deviation of the training table and does not compute new ones from these
  // points. With a training mean of 10 and deviation of 2, a value of 14 becomes 2 whatever the
  // other points are.
  standardise(pts, info);
  const std::string path = prefix + kind.files->points;
  fileformat::writePoints(path, pts);
  std::cout << "wrote " << path << ": " << pts.count << " points, " << pts.dim << " features"
            << (info.standardised() ? " (standardised with the training table's mean and deviation)"
                                    : "")
            << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// decision: a classifier's decision values, computed by estimate_points

// Where `decision` writes the estimator's input files for a classifier in
// DIR, and where estimate_points then writes the decision values.
std::string decisionPrefix(const std::string& prefix) {
  // A directory of its own below DIR, so the estimator files made from the classifier do not
  // overwrite those of a real estimator kept in DIR.
  return prefix + "decision/";
}

// A function estimator whose estimates are a classifier's decision values
// sum_g alfa(g)*y(g)*K(x, x_g) + b: the same training points, parameters,
// bias terms and points, with the support values alfa * y, the product that
// the classifier's evaluation multiplies every kernel value by. Its targets
// are the classifier's labels (the estimator's evaluation only counts them).
struct DecisionModel {
  fileformat::Samples samples;
  // Values at i + r * n, the same layout as coefficients.alfa, which lets decisionModel multiply
  // the two entry by entry.
  fileformat::Columns targets;
  fileformat::Parameters parameters;
  // As read from a classifier's files alfa holds the plain support values; after decisionModel it
  // holds the products with the labels.
  fileformat::Coefficients coefficients;
  // The points to evaluate, with the same number of features as samples.
  fileformat::Samples points;
};

// Reads the files of one kind in a directory, as they are.
DecisionModel readModelFiles(const std::string& prefix, const fileformat::FileNames& f) {
  // The order of the reads is fixed by what they need: the samples give the point count and the
  // dimension, the targets give the number of outputs, and the coefficients need both counts.
  DecisionModel m;
  m.samples = fileformat::readSamples(prefix + f.samples);
  m.targets = fileformat::readTargets(prefix + f.targets, m.samples.count);
  m.parameters = fileformat::readParameters(prefix + f.parameters, m.samples.count);
  m.coefficients =
      fileformat::readCoefficients(prefix + f.coefficients, m.targets.outputs, m.samples.count);
  m.points = fileformat::readPoints(prefix + f.points, m.samples.dim);
  return m;
}

// The decision-value estimator of the classifier and points in DIR.
DecisionModel decisionModel(const std::string& prefix) {
  DecisionModel m = readModelFiles(prefix, fileformat::kClassifierFiles);
  std::vector<double>& alfa = m.coefficients.alfa;
  // One index serves both arrays because their layouts agree. A support value of 0.5 at a point
  // labelled -1 becomes -0.5. The bias terms stay as they are, since the sum adds b without a
  // label factor.
  for (std::size_t i = 0; i < alfa.size(); ++i) alfa[i] = alfa[i] * m.targets.values[i];
  return m;
}

// Compares bits, not numbers: equal NaN patterns match, while 0.0 and -0.0 differ. This suits the
// question asked here, whether a file still holds exactly what would be written now. The test for
// empty vectors avoids handing memcmp a null pointer.
bool sameDoubles(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Compares everything that decision writes. The point counts need no test of their own: with equal
// dimensions they follow from the lengths of the value arrays. A field added to the parameters has
// to be added here too, or a change in it would go unnoticed.
bool sameModel(const DecisionModel& a, const DecisionModel& b) {
  const fileformat::Parameters& p = a.parameters;
  const fileformat::Parameters& q = b.parameters;
  return a.samples.dim == b.samples.dim && sameDoubles(a.samples.values, b.samples.values) &&
         a.targets.outputs == b.targets.outputs &&
         sameDoubles(a.targets.values, b.targets.values) &&
         sameDoubles({p.sigma, p.eps, p.deltaStop}, {q.sigma, q.eps, q.deltaStop}) &&
         p.weightingFlag == q.weightingFlag && p.maxIter == q.maxIter &&
         sameDoubles(p.gamma, q.gamma) && sameDoubles(a.coefficients.b, b.coefficients.b) &&
         sameDoubles(a.coefficients.alfa, b.coefficients.alfa) &&
         sameDoubles(a.points.values, b.points.values);
}

// Turns the classifier in DIR into input for estimate_points; it computes no decision value
// itself. The classifier must already be trained and its points file written, because
// decisionModel reads both.
int decision(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv, 2, "decision", {}, {});
  expectPositional(cl, 2, "decision classifier DIR");
  const Kind kind = kindOf(cl.positional[0]);
  if (!kind.classifier)
    usageError("decision values are the classifier's; an estimator's results are its values");
  const std::string prefix = prefixOf(cl.positional[1]);
  // Read completely before the directory is created, so missing or unreadable input leaves no
  // half-filled decision directory behind.
  const DecisionModel m = decisionModel(prefix);

  const std::string out = decisionPrefix(prefix);
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) refuse("cannot create the directory " + out + " : " + ec.message());
  // The data come from a classifier but are stored under the estimator's file names, since
  // estimate_points is the program that will read them.
  const fileformat::FileNames& f = fileformat::kEstimatorFiles;
  fileformat::writeSamples(out + f.samples, m.samples);
  fileformat::writeTargets(out + f.targets, m.targets);
  fileformat::writeParameters(out + f.parameters, m.parameters);
  {
    // First the bias terms, one for each output, then the support values column after column. The
    // order has to match what readCoefficients reads, because readDecisionValues reads this file
    // back to compare it. The inner block ends the writer's life before the next file is written.
    binfile::AtomicWriter coefficients;
    const std::string path = out + f.coefficients;
    if (!coefficients.open(path)) refuse("opening output file " + path + " !");
    coefficients.writeDoubles(m.coefficients.b.data(),
                              static_cast<std::int64_t>(m.coefficients.b.size()));
    coefficients.writeDoubles(m.coefficients.alfa.data(),
                              static_cast<std::int64_t>(m.coefficients.alfa.size()));
    if (!coefficients.commit()) refuse("writing " + path + " !");
  }
  fileformat::writePoints(out + f.points, m.points);
  std::cout << "wrote " << out << f.samples << ", " << out << f.targets << ", " << out
            << f.parameters << ", " << out << f.coefficients << ", " << out << f.points
            << ": the decision values of " << outputColumnsText(m.targets.outputs) << " at "
            << m.points.count << (m.points.count == 1 ? " point" : " points")
            << " as a function estimator (support values alpha * y)\n"
            << "next: estimate_points " << out
            << " KERNEL, with the kernel type of the training; then lssvm_data results "
               "classifier "
            << cl.positional[1] << "\n";
  return 0;
}

// The decision values that estimate_points left in DIR/decision/, or none
// (outputs 0) when it left none. Refused when they do not belong to the
// labels, model and points in DIR: the estimator's inputs must be what
// `decision` writes for them now, and every value's sign must give its label.
fileformat::Columns readDecisionValues(const std::string& prefix,
                                       const fileformat::Labels& labels) {
  // The estimates in this directory are one value for each point and output, in the same layout as
  // the labels they are compared with.
  const std::string dir = decisionPrefix(prefix);
  const std::string path = dir + fileformat::kEstimatorFiles.predictions;
  // No file is a normal case: callers see zero outputs and go by the labels alone.
  if (!fileExists(path)) return {};
  const fileformat::Columns values = fileformat::readEstimates(path);
  // Ends the command through refuse, so the checks below can rely on the earlier ones having
  // passed.
  const auto stale = [&]() {
    refuse(path + " holds no decision values of the model, points and labels in " + prefix +
           "; run lssvm_data decision classifier " + prefix + " and estimate_points " + dir +
           " again, or remove " + path);
  };
  // Must come first: the loop over the signs uses one index for values and labels and needs both
  // arrays to have the same shape.
  if (values.outputs != labels.outputs || values.count != labels.count) stale();
  // Builds again what decision would write now and compares it with what lies in the decision
  // directory. After a new training or a new points file the two differ, and the old values are
  // not shown next to the new labels.
  if (!sameModel(decisionModel(prefix), readModelFiles(dir, fileformat::kEstimatorFiles))) stale();
  // The inputs can agree while the estimates are still older or were computed with another kernel,
  // so the results are checked as well. A value of 0 must have the label +1, and a NaN counts as
  // -1 here because the comparison is false.
  for (std::size_t i = 0; i < values.values.size(); ++i)
    if ((values.values[i] >= 0 ? 1 : -1) != labels.values[i]) stale();
  return values;
}

// The class of point i: of the largest decision value when there are
// decision values, else of the one output whose label is +1.
std::string classOfPoint(const std::vector<std::string>& classes, const fileformat::Labels& labels,
                         const fileformat::Columns& decisions, std::size_t i) {
  // Collects the entries of point i from all output columns: they lie n apart, at i, i + n, i + 2n
  // and so on.
  const std::size_t n = static_cast<std::size_t>(labels.count);
  const std::size_t m = static_cast<std::size_t>(labels.outputs);
  // Decision values are preferred because they settle points where the labels leave several or no
  // columns with +1.
  if (decisions.outputs > 0) {
    std::vector<double> row;
    for (std::size_t r = 0; r < m; ++r) row.push_back(decisions.values[i + r * n]);
    return largestValueClass(classes, row);
  }
  std::vector<std::int32_t> row;
  for (std::size_t r = 0; r < m; ++r) row.push_back(labels.values[i + r * n]);
  return predictedClass(classes, row);
}

// ---------------------------------------------------------------------------
// results, coefficients, training, parameters

int results(int argc, char** argv) {
  // Works from the predictions file of the kind. Names come from the files of prepare where they
  // exist, so the command also runs on a directory that lssvm_data did not fill.
  const CommandLine cl = parseCommandLine(argc, argv, 2, "results", {"output"}, {});
  expectPositional(cl, 2, "results <classifier|estimator> DIR");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string prefix = prefixOf(cl.positional[1]);
  const std::string path = prefix + kind.files->predictions;
  std::string text;
  if (kind.classifier) {
    const fileformat::Labels labels = fileformat::readLabels(path);
    const OutputNames names = outputNames(kind, prefix, labels.outputs, path);
    // Checked before any row is built: decision values that do not fit the labels stop the command
    // rather than being left out.
    const fileformat::Columns decisions = readDecisionValues(prefix, labels);
    const std::size_t m = static_cast<std::size_t>(labels.outputs);
    std::vector<std::string> header = names.names;
    // The header must grow in the same order and under the same conditions as the cells of each
    // row below. For two classes A and B with decision values it reads A, decision_A, predicted.
    if (decisions.outputs > 0)
      for (const std::string& name : names.names) header.push_back("decision_" + name);
    if (!names.classes.empty()) header.push_back("predicted");
    text = table::csvLine(header);
    const std::size_t n = static_cast<std::size_t>(labels.count);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::string> cells;
      for (std::size_t r = 0; r < m; ++r) cells.push_back(std::to_string(labels.values[i + r * n]));
      if (decisions.outputs > 0)
        for (std::size_t r = 0; r < m; ++r)
          cells.push_back(formatNumber(decisions.values[i + r * n]));
      // The cell is left empty when no single class can be named; the column is still there, so
      // the rows stay equally long.
      if (!names.classes.empty())
        cells.push_back(classOfPoint(names.classes, labels, decisions, i));
      text += table::csvLine(cells);
    }
  } else {
    // Estimates carry no class logic: one column for each output, printed as they were stored.
    const fileformat::Columns estimates = fileformat::readEstimates(path);
    const OutputNames names = outputNames(kind, prefix, estimates.outputs, path);
    text = table::csvLine(names.names);
    const std::size_t n = static_cast<std::size_t>(estimates.count);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::string> cells;
      for (std::size_t r = 0; r < static_cast<std::size_t>(estimates.outputs); ++r)
        cells.push_back(formatNumber(estimates.values[i + r * n]));
      text += table::csvLine(cells);
    }
  }
  emit(cl, text);
  return 0;
}

// One row for each term of the model: first the bias terms, then one row for each training point,
// with a column for each output.
int coefficients(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv, 2, "coefficients", {"output"}, {});
  expectPositional(cl, 2, "coefficients <classifier|estimator> DIR");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string prefix = prefixOf(cl.positional[1]);
  // The coefficients are read with the point count from here and the output count from the targets
  // file.
  const fileformat::Samples samples = fileformat::readSamples(prefix + kind.files->samples);
  const std::int32_t outputs = fileformat::readOutputCount(prefix + kind.files->targets);
  const std::string path = prefix + kind.files->coefficients;
  const fileformat::Coefficients c = fileformat::readCoefficients(path, outputs, samples.count);
  std::vector<std::string> header{"term"};
  for (const std::string& name : outputNames(kind, prefix, outputs, path).names)
    header.push_back(name);
  std::string text = table::csvLine(header);
  std::vector<std::string> cells{"b"};
  for (double b : c.b) cells.push_back(formatNumber(b));
  text += table::csvLine(cells);
  const std::size_t n = static_cast<std::size_t>(c.count);
  for (std::size_t k = 0; k < n; ++k) {
    // Numbered from 1 in the order of the training points, so alpha_1 belongs to the first data
    // row of the table given to prepare. For a classifier these are the stored support values
    // without the label factor that decision multiplies in.
    cells = {"alpha_" + std::to_string(k + 1)};
    for (std::size_t r = 0; r < static_cast<std::size_t>(outputs); ++r)
      cells.push_back(formatNumber(c.alfa[k + r * n]));
    text += table::csvLine(cells);
  }
  emit(cl, text);
  return 0;
}

// Puts samples, targets and gamma of each point back into one table. The values are those in the
// files: features that prepare standardised come out scaled, and class names come out as +1 and
// -1.
int training(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv, 2, "training", {"output"}, {});
  expectPositional(cl, 2, "training <classifier|estimator> DIR");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string prefix = prefixOf(cl.positional[1]);
  const fileformat::FileNames& f = *kind.files;
  const fileformat::Samples samples = fileformat::readSamples(prefix + f.samples);
  const fileformat::Columns targets = fileformat::readTargets(prefix + f.targets, samples.count);
  const fileformat::Parameters params =
      fileformat::readParameters(prefix + f.parameters, samples.count);

  std::vector<std::string> header;
  std::string gammaName = "gamma";
  bool named = false;
  if (fileExists(columnsPath(kind, prefix))) {
    const ColumnInfo info = readColumns(columnsPath(kind, prefix));
    // A feature count that does not match makes the names useless, and the columns fall back to
    // x1, x2 and so on. For the target names outputNames is stricter and refuses a mismatch.
    if (static_cast<std::int64_t>(info.features.size()) == samples.dim) {
      header = info.features;
      named = true;
    }
    if (!info.gammaColumn.empty()) gammaName = info.gammaColumn;
  }
  if (!named)
    for (std::int32_t z = 0; z < samples.dim; ++z) header.push_back("x" + std::to_string(z + 1));
  for (const std::string& name :
       outputNames(kind, prefix, targets.outputs, prefix + f.targets).names)
    header.push_back(name);
  // Comes last in the header, as in each row below, and appears only when every point has its own
  // gamma.
  if (params.weighted()) header.push_back(gammaName);

  std::string text = table::csvLine(header);
  const std::size_t n = static_cast<std::size_t>(samples.count);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> cells;
    for (std::size_t z = 0; z < static_cast<std::size_t>(samples.dim); ++z)
      cells.push_back(formatNumber(samples.values[i + z * n]));
    for (std::size_t r = 0; r < static_cast<std::size_t>(targets.outputs); ++r)
      cells.push_back(formatNumber(targets.values[i + r * n]));
    if (params.weighted()) cells.push_back(formatNumber(params.gamma[i]));
    text += table::csvLine(cells);
  }
  emit(cl, text);
  return 0;
}

int parameters(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv, 2, "parameters", {"output"}, {});
  expectPositional(cl, 2, "parameters <classifier|estimator> DIR");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string prefix = prefixOf(cl.positional[1]);
  // Read for its point count alone, which readParameters asks for.
  const fileformat::Samples samples = fileformat::readSamples(prefix + kind.files->samples);
  const fileformat::Parameters p =
      fileformat::readParameters(prefix + kind.files->parameters, samples.count);
  std::string text = table::csvLine({"parameter", "value"});
  text += table::csvLine({"sigma", formatNumber(p.sigma)});
  text += table::csvLine({"weighting_flag", std::to_string(p.weightingFlag)});
  // With weighting there is one gamma for each point, which does not fit a table of single values;
  // the training command prints them as a column instead.
  if (!p.weighted()) text += table::csvLine({"gamma", formatNumber(p.gamma[0])});
  text += table::csvLine({"eps", formatNumber(p.eps)});
  text += table::csvLine({"delta_stop", formatNumber(p.deltaStop)});
  text += table::csvLine({"max_iter", std::to_string(p.maxIter)});
  emit(cl, text);
  return 0;
}

// ---------------------------------------------------------------------------
// log and plot

struct LogView {
  std::string path;
  // How many right-hand sides each iteration covers, and so how many entries of cost and rho
  // belong to one iteration.
  std::int32_t vectors = 0;
  std::vector<fileformat::LogRun> runs;
};

// Shared by log and plot. The number of vectors must be known before the log is read, as readLog
// takes it as an argument, so it is found from the kind, the option or the targets file.
LogView readLogOf(const Kind& kind, const std::string& prefix, const CommandLine& cl) {
  LogView view;
  view.path = prefix + kind.files->log;
  if (kind.classifier) {
    if (cl.has("outputs"))
      usageError("--outputs is for the estimator; a classifier run always has 2");
    // The two sets of a classifier run are the labels and the ones, as the chart labels call them.
    view.vectors = 2;
  } else {
    // With --outputs the targets file is not opened, so a log can be read without it. The fallback
    // of 1 is not used, because countOption is called only when the option is there.
    view.vectors = cl.has("outputs") ? countOption(cl, "outputs", 1)
                                     : fileformat::readOutputCount(prefix + kind.files->targets);
    // Can only come from the targets file, as countOption refuses numbers below 1.
    if (view.vectors < 1)
      refuse(prefix + kind.files->targets + " has no output columns; give --outputs M");
  }
  view.runs = fileformat::readLog(view.path, view.vectors);
  return view;
}

// One row for each run, iteration and right-hand side, with the three numbers counted from 1 while
// the indices in the code start at 0.
int log(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv, 2, "log", {"output", "outputs"}, {});
  expectPositional(cl, 2, "log <classifier|estimator> DIR [--outputs M]");
  const Kind kind = kindOf(cl.positional[0]);
  const LogView view = readLogOf(kind, prefixOf(cl.positional[1]), cl);
  std::string text = table::csvLine({"run", "iteration", "set", "cost", "residual_norm"});
  for (std::size_t r = 0; r < view.runs.size(); ++r) {
    const fileformat::LogRun& run = view.runs[r];
    for (std::int64_t j = 0; j < run.iterations; ++j)
      for (std::int32_t v = 0; v < run.vectors; ++v) {
        // The entries of one iteration lie together, unlike the column layout of the other files.
        // With 2 vectors, iteration index 3 and vector 1 the entry is 3 * 2 + 1 = 7.
        const std::size_t p = static_cast<std::size_t>(j * run.vectors + v);
        // The stored rho is the square of the norm, hence the square root under the heading
        // residual_norm.
        text += table::csvLine({std::to_string(r + 1), std::to_string(j + 1), std::to_string(v + 1),
                                formatNumber(run.cost[p]), formatNumber(std::sqrt(run.rho[p]))});
      }
  }
  emit(cl, text);
  return 0;
}

// Draws one curve for each run and right-hand side. Names only label the curves here, so names
// that do not fit the log are dropped, where the table commands would refuse.
int plotLog(int argc, char** argv) {
  const CommandLine cl =
      parseCommandLine(argc, argv, 2, "plot", {"output", "outputs", "title"}, {});
  expectPositional(cl, 2, "plot <classifier|estimator> DIR [--outputs M] [--title T]");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string prefix = prefixOf(cl.positional[1]);
  const LogView view = readLogOf(kind, prefix, cl);

  // Names: a classifier run trains one output column, an estimator run
  // solves one right-hand side per output.
  std::vector<std::string> names;
  std::vector<std::string> classes;
  if (kind.classifier && fileExists(classesPath(prefix))) {
    classes = readClasses(classesPath(prefix));
    // A training that stopped early or a log with further runs breaks the match between run and
    // class. Clearing the list turns the labels into plain column numbers and keeps classes[r]
    // within range further down.
    if (outputsForClasses(classes.size()) != static_cast<std::int32_t>(view.runs.size()))
      classes.clear();
  }
  if (!kind.classifier && fileExists(columnsPath(kind, prefix))) {
    const ColumnInfo info = readColumns(columnsPath(kind, prefix));
    // The same precaution for an estimator: names[v] is read below for every vector, so the list
    // must be exactly that long.
    if (static_cast<std::int32_t>(info.targets.size()) == view.vectors) names = info.targets;
  }

  std::vector<plot::Series> series;
  for (std::size_t r = 0; r < view.runs.size(); ++r) {
    const fileformat::LogRun& run = view.runs[r];
    // A run without iterations gives no curve, but it keeps its number, so the labels and colours
    // of later runs do not shift.
    if (run.iterations == 0) continue;
    for (std::int32_t v = 0; v < run.vectors; ++v) {
      plot::Series s;
      if (kind.classifier) {
        // For classes A, B, C the first run is called "A vs rest, set 1 (labels)"; for two classes
        // it is "A vs B, set 1 (labels)".
        std::string column = "column " + std::to_string(r + 1);
        if (classes.size() == 2)
          column = classes[0] + " vs " + classes[1];
        else if (!classes.empty())
          column = classes[r] + " vs rest";
        s.label = column + (v == 0 ? ", set 1 (labels)" : ", set 2 (ones)");
        // Both curves of one run share a colour and are told apart by the dash.
        s.colour = static_cast<int>(r);
        s.dash = v;
        // The label systems of all one-vs-rest columns have the same
        // residual norms: each run gets its own width to keep them apart.
        s.layer = static_cast<int>(r);
      } else {
        s.label = "set " + std::to_string(v + 1);
        if (!names.empty()) s.label += " (" + names[static_cast<std::size_t>(v)] + ")";
        // The run number goes in front and only when there are several runs, as in "run 2, set 1
        // (price)".
        if (view.runs.size() > 1) s.label = "run " + std::to_string(r + 1) + ", " + s.label;
        // Gives each pair of run and vector a number of its own. With 3 vectors, run index 1 and
        // vector 2 the result is 1 * 3 + 2 = 5.
        s.colour = static_cast<int>(r * static_cast<std::size_t>(run.vectors) +
                                    static_cast<std::size_t>(v));
        s.layer = s.colour;
      }
      if (run.unfinished) s.label += " (unfinished)";
      for (std::int64_t j = 0; j < run.iterations; ++j)
        s.values.push_back(std::sqrt(run.rho[static_cast<std::size_t>(j * run.vectors + v)]));
      series.push_back(std::move(s));
    }
  }
  const std::string title = cl.has("title") ? cl.value("title") : "Residual norm per CG iteration";
  std::string subtitle =
      std::string(kind.word) + " log " + view.path + ": " + std::to_string(view.runs.size()) +
      (view.runs.size() == 1 ? " run" : " runs") + ", " + std::to_string(view.vectors) +
      " right-hand side" + (view.vectors == 1 ? "" : "s") + " each";
  // An empty chart is still written, and the subtitle says why nothing is drawn.
  if (series.empty()) subtitle += "; no iterations to draw";
  emit(cl, plot::residualChart(title, subtitle, series));
  return 0;
}

// ---------------------------------------------------------------------------
// score

int score(int argc, char** argv) {
  // Compares the predictions file with a table of true values. The rows are matched by position,
  // so the truth must list the points in the order in which they were given to the points command.
  const CommandLine cl = parseCommandLine(argc, argv, 2, "score", {"output", "target"}, {});
  expectPositional(cl, 3, "score <classifier|estimator> DIR TRUTH.csv [--target NAME]");
  const Kind kind = kindOf(cl.positional[0]);
  const std::string prefix = prefixOf(cl.positional[1]);
  const std::string predictionsPath = prefix + kind.files->predictions;

  const Table truth = Table::read(cl.positional[2]);
  // An explicit --target goes first; otherwise the target names recorded by prepare are used. That
  // makes the option needless when the truth table has the same column names as the training
  // table.
  std::vector<std::string> truthNames =
      cl.list("target", [&truth](const std::string& name) { return truth.has(name); });
  if (truthNames.empty() && fileExists(columnsPath(kind, prefix)))
    truthNames = readColumns(columnsPath(kind, prefix)).targets;
  if (truthNames.empty())
    usageError("score needs --target NAME: " + columnsPath(kind, prefix) + " is missing");

  std::string text;
  // Converts before dividing, because a quotient of two integers would be cut to 0 or 1.
  auto ratio = [](std::size_t a, std::size_t b) {
    return formatNumber(static_cast<double>(a) / static_cast<double>(b));
  };
  if (kind.classifier) {
    const fileformat::Labels labels = fileformat::readLabels(predictionsPath);
    const OutputNames names = outputNames(kind, prefix, labels.outputs, predictionsPath);
    const std::size_t n = static_cast<std::size_t>(labels.count);
    // As there is no key to match rows by, a different number of rows is the sign that the truth
    // belongs to other points.
    if (truth.rowCount() != n)
      refuse(truth.path() + ": " + std::to_string(truth.rowCount()) + " data rows, but " +
             predictionsPath + " holds " + std::to_string(n) + " points");
    const std::size_t m = static_cast<std::size_t>(labels.outputs);
    // Expected labels per output, from class names or from numeric ±1 columns.
    std::vector<std::int32_t> expected(n * m);
    // Filled only when class names are known; the class accuracy at the end, which reads it,
    // depends on the same condition.
    std::vector<std::string> truthClass(n);
    if (!names.classes.empty()) {
      if (truthNames.size() != 1)
        usageError("a classifier is scored against one column of class names");
      const std::size_t c = truth.column(truthNames[0]);
      for (std::size_t i = 0; i < n; ++i) {
        truthClass[i] = truth.cell(i, c);
        // A class that the training did not know has no output column, so no prediction could ever
        // be right for it. It is reported rather than counted as an error of the model.
        if (std::find(names.classes.begin(), names.classes.end(), truthClass[i]) ==
            names.classes.end())
          refuse(truth.where(i, c) + ": class \"" + truthClass[i] +
                 "\" is not one of the training classes");
        // The same coding as in prepare. With two classes m is 1, so a point of the second class
        // is expected to be -1 in the only column.
        for (std::size_t r = 0; r < m; ++r)
          expected[i + r * n] = truthClass[i] == names.classes[r] ? 1 : -1;
      }
    } else {
      // Without class names the truth must come as labels, one column for each output in the order
      // of the outputs.
      if (truthNames.size() != m)
        usageError("give one --target column of +1/-1 labels per output (" + std::to_string(m) +
                   ")");
      for (std::size_t r = 0; r < m; ++r) {
        const std::size_t c = truth.column(truthNames[r]);
        for (std::size_t i = 0; i < n; ++i) {
          const double v = truth.number(i, c);
          if (v != 1 && v != -1) refuse(truth.where(i, c) + ": not a label +1 or -1");
          expected[i + r * n] = v > 0 ? 1 : -1;
        }
      }
    }
    text += "points: " + std::to_string(n) + "\n";
    for (std::size_t r = 0; r < m; ++r) {
      std::size_t right = 0;
      // The comparison adds 1 for a match and 0 otherwise. For several classes this rates each
      // column alone, so a high share can come from the many points that are rightly -1.
      for (std::size_t i = 0; i < n; ++i) right += labels.values[i + r * n] == expected[i + r * n];
      text += "accuracy of column " + names.names[r] + ": " + ratio(right, n) + " (" +
              std::to_string(right) + " of " + std::to_string(n) + ")\n";
    }
    if (!names.classes.empty()) {
      const fileformat::Columns decisions = readDecisionValues(prefix, labels);
      std::size_t right = 0;
      std::size_t undecided = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // The same choice of class as in the predicted column of results, so the accuracy can be
        // checked against that table.
        const std::string predicted = classOfPoint(names.classes, labels, decisions, i);
        if (predicted.empty()) ++undecided;
        // An undecided point has an empty prediction and counts as wrong, since prepare admits no
        // empty class name.
        right += predicted == truthClass[i];
      }
      text += "class accuracy: " + ratio(right, n) + " (" + std::to_string(right) + " of " +
              std::to_string(n);
      // The note explains how a class was chosen, which is a question only with more than two
      // classes. With decision values the largest one decides; without them, points that lack a
      // single +1 are counted as undecided.
      if (names.classes.size() > 2 && decisions.outputs > 0)
        text += "; each point the class of its largest decision value";
      else if (names.classes.size() > 2)
        text += "; " + std::to_string(undecided) + " without exactly one +1";
      text += ")\n";
    }
  } else {
    const fileformat::Columns estimates = fileformat::readEstimates(predictionsPath);
    const std::size_t n = static_cast<std::size_t>(estimates.count);
    const std::size_t m = static_cast<std::size_t>(estimates.outputs);
    // Column r of the estimates is compared with truthNames[r], so both the number and the order
    // of the names must fit the outputs.
    if (truthNames.size() != m)
      usageError("give one --target column per output (" + std::to_string(m) + ")");
    if (truth.rowCount() != n)
      refuse(truth.path() + ": " + std::to_string(truth.rowCount()) + " data rows, but " +
             predictionsPath + " holds " + std::to_string(n) + " points");
    text += "points: " + std::to_string(n) + "\n";
    for (std::size_t r = 0; r < m; ++r) {
      const std::size_t c = truth.column(truthNames[r]);
      std::vector<double> y(n);
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        y[i] = truth.number(i, c);
        sum += y[i];
      }
      const double mean = sum / static_cast<double>(n);
      double residual = 0;
      double total = 0;
      // Needs the mean and therefore a second pass. For true values 1, 2, 3 and estimates 1, 2, 4,
      // residual is 1 and total is 2, which gives an RMSE of sqrt(1 / 3), about 0.577, and an R^2
      // of 1 - 1 / 2 = 0.5.
      for (std::size_t i = 0; i < n; ++i) {
        const double e = estimates.values[i + r * n] - y[i];
        residual += e * e;
        total += (y[i] - mean) * (y[i] - mean);
      }
      text += "RMSE of " + truthNames[r] + ": " +
              formatNumber(std::sqrt(residual / static_cast<double>(n))) + "\n";
      // When the true values are all equal, total is 0 and the quotient has no meaning, so words
      // are printed in place of a number. R^2 is negative when the estimates do worse than the
      // mean of the true values.
      text += "R^2 of " + truthNames[r] + ": " +
              (total > 0 ? formatNumber(1.0 - residual / total)
                         : std::string("undefined (the true values are all equal)")) +
              "\n";
    }
  }
  emit(cl, text);
  return 0;
}

// Commands are matched by their exact name and receive the full argument list; their return value
// becomes the exit status. The last line needs no return because usageError does not come back.
int dispatch(int argc, char** argv) {
  // Has to be tested before argv[1] is read. Calling the program without a command counts as
  // asking for help and ends with status 0.
  if (argc < 2) {
    std::cout << kUsage;
    return 0;
  }
  const std::string command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "prepare") return prepare(argc, argv);
  if (command == "points") return points(argc, argv);
  if (command == "decision") return decision(argc, argv);
  if (command == "results") return results(argc, argv);
  if (command == "coefficients") return coefficients(argc, argv);
  if (command == "training") return training(argc, argv);
  if (command == "parameters") return parameters(argc, argv);
  if (command == "log") return log(argc, argv);
  if (command == "plot") return plotLog(argc, argv);
  if (command == "score") return score(argc, argv);
  usageError("unknown command \"" + command + "\"");
}

}  // namespace

// The one place where errors become an exit status: the functions above throw instead of calling
// exit, so destructors such as those of the file writers run on the way out.
int main(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const binfile::Failure&) {
    // No message is printed here for a Failure, only the status is set.
    return 1;
  } catch (const std::bad_alloc&) {
    // Large tables are held in memory several times over, as cells, matrix and output text, so
    // running out of memory is reported in plain words. The message is a fixed string and needs no
    // new allocation for its text.
    std::cerr << "ERROR not enough memory !\n";
    return 1;
  }
}
