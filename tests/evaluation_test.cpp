// classify_points and estimate_points: labels and estimates of new points,
// the result files, the console, and every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One of the two evaluation programs with its files and console texts.
struct Evaluation {
  // Selects the banner and the wording of the progress text, and tells the tests whether results
  // are 32-bit labels or doubles.
  bool classifier;
  const char* program;
  const char* samples;
  const char* targets;
  const char* params;
  const char* coefficients;
  const char* points;
  const char* result;

  std::string banner() const { return harness::banner(classifier); }
  // Ends before "done!", so it is also the whole remaining console of a run that fails while
  // computing or writing its results.
  std::string calculating(int n) const {
    return std::string(classifier ? " Calculating classification of "
                                  : " Calculating approximation of ") +
           std::to_string(n) + " points . . . ";
  }
  std::string console(int n) const { return banner() + calculating(n) + "done! \n\n"; }

  // The training files, the coefficient file (b first, then alfa column by
  // column) and the points file.
  void write(const TempDir& tmp, const std::vector<std::vector<double>>& trainingPoints,
             const std::vector<std::vector<double>>& targetColumns, const std::string& paramBytes,
             const std::vector<double>& coefficientValues, const std::string& pointBytes) const {
    // Nothing here checks that the sizes agree, so the caller has to supply m * (n + 1)
    // coefficients for n points and m columns; some tests break this on purpose. The points come
    // as raw bytes so that truncated or padded files can be written too.
    writeFile(tmp.path(samples), samplesFile(trainingPoints));
    writeFile(tmp.path(targets), targetsFile(targetColumns));
    writeFile(tmp.path(params), paramBytes);
    writeFile(tmp.path(coefficients), Bytes().f64s(coefficientValues).str());
    writeFile(tmp.path(points), pointBytes);
  }
};

// Initialised by position, so the names must follow the order of the fields: samples, targets,
// params, coefficients, points, result. All of them are strings, and a swap would compile.
const Evaluation kClassify = {true,          "classify_points", "lssvm_cx.in",
                              "lssvm_cy.in", "lssvm_cpar.in",   "lssvm_tc.out",
                              "lssvm_cl.in", "lssvm_cl.out"};
const Evaluation kEstimate = {false,           "estimate_points", "lssvm_ax.in",  "lssvm_ay.in",
                              "lssvm_apar.in", "lssvm_ta.out",    "lssvm_app.in", "lssvm_app.out"};

const std::string kParams = paramsFile(1.0, 0, {1.0}, 1e-6, 1e-9, 10);

// The worked example: one training point (1, 2) with target -1, alfa 0.5 and
// b 0.25. With the linear kernel the new point (2, 1) has the kernel value 4,
// the decision value 0.5 * (-1) * 4 + 0.25 = -1.75 and the estimate 2.25.
void writeWorkedExample(const TempDir& tmp, const Evaluation& e, const std::string& points) {
  e.write(tmp, {{1.0, 2.0}}, {{-1.0}}, kParams, {0.25, 0.5}, points);
}

TEST(Evaluation, TheWorkedExampleGivesLabelMinusOneAndEstimate2_25) {
  const struct {
    const Evaluation& e;
    std::vector<std::string> extra;
    std::string result;
  } cases[] = {
      {kClassify, {}, Bytes().i32(1).i32(-1).str()},
      {kEstimate, {}, Bytes().i32(1).f64(2.25).str()},
      {kEstimate, {"M"}, Bytes().i32(1).f64(2.25).str()},  // a third argument is ignored
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeWorkedExample(tmp, c.e, pointsFile({{2.0, 1.0}}));
    // Taken before the run and extended by the result alone, so the final comparison also proves
    // that the inputs are untouched and no temporary file remains.
    auto expectedFiles = tmp.files();
    std::vector<std::string> args = {tmp.dir(), "LIN"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run(c.e.program, args);
    EXPECT_EQ(r.out, c.e.console(1)) << c.e.program;
    EXPECT_EQ(r.err, "") << c.e.program;
    EXPECT_EQ(r.status, 0) << c.e.program;
    expectedFiles[c.e.result] = c.result;
    EXPECT_EQ(tmp.files(), expectedFiles) << c.e.program;
  }
}

TEST(Evaluation, ADecisionValueOfExactlyZeroGivesPlusOne) {
  // With b = 1.5 the points (2, 1), (0, 0) and (1, 1) have the decision
  // values -0.5, 1.5 and 0.
  TempDir tmp;
  // For (1, 1) the kernel value is 1 * 1 + 1 * 2 = 3, giving 0.5 * -1 * 3 + 1.5 = 0. These numbers
  // are exact in binary, so the decision value is a true zero and not a rounded one.
  kClassify.write(tmp, {{1.0, 2.0}}, {{-1.0}}, kParams, {1.5, 0.5},
                  pointsFile({{2.0, 1.0}, {0.0, 0.0}, {1.0, 1.0}}));
  const RunResult r = run("classify_points", {tmp.dir(), "LIN"});
  EXPECT_EQ(r.status, 0);
  // After the output count the labels follow the order of the points: -1 for -0.5, then 1 for 1.5
  // and 1 for the zero.
  EXPECT_EQ(readFile(tmp.path("lssvm_cl.out")), Bytes().i32(1).i32(-1).i32(1).i32(1).str());
}

TEST(Evaluation, APointsFileWithoutAWholePointGivesNoPointsAndAFourByteResult) {
  for (const Evaluation* e : {&kClassify, &kEstimate}) {
    // A point of dimension 2 takes 16 bytes, so 15 bytes are one short of a point and must count
    // as none, just like an empty file.
    for (std::size_t length : {std::size_t{0}, std::size_t{15}}) {
      TempDir tmp;
      // Two training points of dimension 2 and two outputs.
      e->write(tmp, {{1.0, 2.0}, {3.0, 4.0}}, {{1.0, -1.0}, {-1.0, 1.0}}, kParams,
               {0.5, 0.5, 1.0, 1.0, 1.0, 1.0}, std::string(length, '\x7f'));
      const RunResult r = run(e->program, {tmp.dir(), "LIN"});
      EXPECT_EQ(r.out, e->console(0)) << e->program << " " << length;
      EXPECT_EQ(r.err, "") << e->program << " " << length;
      EXPECT_EQ(r.status, 0) << e->program << " " << length;
      // The header still gives the two outputs although no values follow it.
      EXPECT_EQ(readFile(tmp.path(e->result)), Bytes().i32(2).str()) << e->program << " " << length;
    }
  }
}

TEST(Evaluation, NoOutputColumnsGiveAFourByteResult) {
  for (const Evaluation* e : {&kClassify, &kEstimate}) {
    TempDir tmp;
    // With no outputs the expected coefficient length is 0 * (2 + 1) = 0, so the empty file passes
    // the length check. Evaluation accepts this case and still reports its 2 points, whereas
    // training refuses a set without output columns.
    e->write(tmp, {{1.0, 2.0}, {3.0, 4.0}}, {}, kParams, {}, pointsFile({{1.0, 1.0}, {2.0, 2.0}}));
    const RunResult r = run(e->program, {tmp.dir(), "RBF"});
    EXPECT_EQ(r.out, e->console(2)) << e->program;
    EXPECT_EQ(r.err, "") << e->program;
    EXPECT_EQ(r.status, 0) << e->program;
    EXPECT_EQ(readFile(tmp.path(e->result)), Bytes().i32(0).str()) << e->program;
  }
}

// The kernel values written out directly, in the documented order.
double directKernel(const std::string& type, double sigma, const std::vector<double>& a,
                    const std::vector<double>& b) {
  // The order of operations is part of the expectation, because the results are compared bit for
  // bit. Regrouping a sum or product here could change the last bit.
  double sum = 0.0;
  if (type == "RBF") {
    for (std::size_t z = 0; z < a.size(); ++z) {
      const double diff = a[z] - b[z];
      sum = sum + diff * diff;
    }
    // Multiplies by the reciprocal of sigma squared; dividing the sum by sigma squared instead can
    // round differently.
    return std::exp(sum * (-1.0 / (sigma * sigma)));
  }
  for (std::size_t z = 0; z < a.size(); ++z) sum = sum + a[z] * b[z];
  // Any type other than "RBF" must be a number here, as std::stoi throws on text such as "LIN".
  const int degree = std::stoi(type);
  const double base = sum + 1.0;
  double result = 1.0;
  // Repeated multiplication rather than std::pow, whose result may differ in the last bit.
  for (int i = 0; i < degree; ++i) result = result * base;
  return result;
}

TEST(Evaluation, ResultsEqualADirectComputationBitForBit) {
  // A fixed seed makes the run repeatable. The expectations are computed from the same drawn
  // values, so the test does not depend on which numbers the distribution yields.
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> value(-1.5, 1.5);
  const int n = 7;      // training points
  const int d = 3;      // features
  const int m = 2;      // outputs
  const int count = 3;  // new points
  auto randomPoints = [&](int k) {
    std::vector<std::vector<double>> p(static_cast<std::size_t>(k));
    for (auto& x : p)
      for (int z = 0; z < d; ++z) x.push_back(value(rng));
    return p;
  };
  for (const char* kernel : {"RBF", "3"}) {
    const double sigma = 1.3;
    const auto training = randomPoints(n);
    const auto points = randomPoints(count);
    std::vector<std::vector<double>> targets(m), alfa(m);
    std::vector<double> b;
    std::vector<double> coefficients;
    for (int r = 0; r < m; ++r) {
      b.push_back(value(rng));
      for (int g = 0; g < n; ++g) {
        targets[static_cast<std::size_t>(r)].push_back(value(rng));
        alfa[static_cast<std::size_t>(r)].push_back(value(rng));
      }
    }
    // Lays the values out as the coefficient file needs them: both b values, then the 7 alfa of
    // output 0 and the 7 of output 1, 16 doubles in total.
    coefficients = b;
    for (const auto& column : alfa)
      coefficients.insert(coefficients.end(), column.begin(), column.end());
    // Decision values and estimates: the sum over g of (alfa * y) * K or
    // alfa * K, in ascending g, then plus b.
    std::vector<std::int32_t> labels;
    std::vector<double> estimates;
    // Outputs form the outer loop and points the inner one, which is the order of the values in
    // the result files. The two vectors can therefore be compared with a file from front to back.
    for (int r = 0; r < m; ++r) {
      const auto& a = alfa[static_cast<std::size_t>(r)];
      const auto& y = targets[static_cast<std::size_t>(r)];
      for (int s = 0; s < count; ++s) {
        double decision = 0.0;
        double estimate = 0.0;
        for (int g = 0; g < n; ++g) {
          const auto gi = static_cast<std::size_t>(g);
          const double k =
              directKernel(kernel, sigma, points[static_cast<std::size_t>(s)], training[gi]);
          // The product of alfa and target is formed before the kernel value is applied, and b is
          // added after the loop. Other groupings are equal on paper but not always in the last
          // bit.
          decision = decision + (a[gi] * y[gi]) * k;
          estimate = estimate + a[gi] * k;
        }
        decision = decision + b[static_cast<std::size_t>(r)];
        estimate = estimate + b[static_cast<std::size_t>(r)];
        labels.push_back(decision >= 0 ? 1 : -1);
        estimates.push_back(estimate);
      }
    }
    // Five bytes after the last point are not read.
    const std::string pointBytes = pointsFile(points) + "\x01\x02\x03\x04\x05";
    const std::string params = paramsFile(sigma, 0, {1.0}, 1e-6, 1e-9, 10);
    for (const Evaluation* e : {&kClassify, &kEstimate}) {
      TempDir tmp;
      e->write(tmp, training, targets, params, coefficients, pointBytes);
      const RunResult r = run(e->program, {tmp.dir(), kernel});
      EXPECT_EQ(r.out, e->console(count)) << kernel << " " << e->program;
      EXPECT_EQ(r.err, "") << kernel << " " << e->program;
      EXPECT_EQ(r.status, 0) << kernel << " " << e->program;
      const std::string result = readFile(tmp.path(e->result));
      if (e->classifier) {
        // The 4-byte output count and 2 * 3 labels of 4 bytes make 28; with doubles instead of
        // labels the file has 4 + 6 * 8 = 52 bytes.
        ASSERT_EQ(result.size(), 28u) << kernel;
        EXPECT_EQ(int32sOf(result, 0)[0], m);
        EXPECT_EQ(int32sOf(result, 4), labels) << kernel;
      } else {
        ASSERT_EQ(result.size(), 52u) << kernel;
        EXPECT_EQ(int32sOf(result.substr(0, 4))[0], m);
        const std::vector<double> got = doublesOf(result, 4);
        ASSERT_EQ(got.size(), estimates.size());
        for (std::size_t i = 0; i < got.size(); ++i)
          EXPECT_EQ(got[i], estimates[i]) << kernel << " value " << i;
      }
    }
  }
}

TEST(EvaluationFailures, EachFailureHasItsMessageStatusOneAndLeavesTheFilesAlone) {
  // How far the console gets before the failure, which reveals the order of the work: coefficients
  // are checked before the banner, points after it, and results are computed and written once the
  // progress text is out.
  enum Console { Nothing, Banner, Calculating };
  struct Case {
    const char* name;
    const Evaluation& e;
    std::function<void(const TempDir&)> spoil;
    // A function instead of a fixed string, because most messages contain the path of a directory
    // that exists only once the case runs.
    std::function<std::string(const TempDir&)> message;
    Console console;
    // Just the two cases with failing writes set a cap, and it lies inside the result: 8 of the 4
    // + 3 * 4 = 16 bytes of labels, and 20 of the 4 + 3 * 8 = 28 bytes of estimates.
    long fileSizeLimit;
  };
  // The file has to go first, since mkdir fails on a name that is already taken. Where no such
  // file exists, the failed unlink does no harm.
  auto dirAt = [](const TempDir& tmp, const std::string& name) {
    unlink(tmp.path(name).c_str());
    mkdir(tmp.path(name).c_str(), 0755);
  };
  // Returns the action to be run later, so the values are captured by copy. The action replaces
  // whichever coefficient file the directory holds and thereby serves both programs.
  auto coefficients = [](const std::vector<double>& v) {
    return [v](const TempDir& tmp) {
      for (const char* name : {"lssvm_tc.out", "lssvm_ta.out"})
        if (fileExists(tmp.path(name))) writeFile(tmp.path(name), Bytes().f64s(v).str());
    };
  };
  // The text after the path is passed in because the programs differ in detail: one puts a space
  // before the exclamation mark and one does not, and some messages have no line break.
  auto text = [](const std::string& before, const char* name, const std::string& after) {
    return [=](const TempDir& tmp) { return before + tmp.path(name) + after; };
  };
  const Case cases[] = {
      {"coefficients missing", kClassify,
       [](const TempDir& tmp) { unlink(tmp.path("lssvm_tc.out").c_str()); },
       text("Error opening input file ", "lssvm_tc.out", "!"), Nothing, -1},
      {"coefficients missing", kEstimate,
       [](const TempDir& tmp) { unlink(tmp.path("lssvm_ta.out").c_str()); },
       text("Error opening input file ", "lssvm_ta.out", "!"), Nothing, -1},
      {"coefficients a directory", kClassify,
       [&](const TempDir& tmp) { dirAt(tmp, "lssvm_tc.out"); },
       text("Error opening input file ", "lssvm_tc.out", "!"), Nothing, -1},
      {"coefficients short", kClassify, coefficients({0.25}),
       text("ERROR wrong length for this training set : ", "lssvm_tc.out", " !\n"), Nothing, -1},
      {"coefficients long", kEstimate,
       [](const TempDir& tmp) {
         // Two whole doubles and one more byte, so the length must be exact and the extra byte may
         // not be ignored, unlike in the points file.
         writeFile(tmp.path("lssvm_ta.out"), Bytes().f64s({0.25, 0.5}).raw("x").str());
       },
       text("ERROR wrong length for this training set : ", "lssvm_ta.out", " !\n"), Nothing, -1},
      {"coefficients long", kClassify, coefficients({0.25, 0.5, 0.5}),
       text("ERROR wrong length for this training set : ", "lssvm_tc.out", " !\n"), Nothing, -1},
      {"alfa not finite", kClassify, coefficients({0.25, kNaN}),
       text("ERROR value not finite : ", "lssvm_tc.out", " !\n"), Nothing, -1},
      {"b not finite", kEstimate, coefficients({-kInf, 0.5}),
       text("ERROR value not finite : ", "lssvm_ta.out", " !\n"), Nothing, -1},
      {"points missing", kClassify,
       [](const TempDir& tmp) { unlink(tmp.path("lssvm_cl.in").c_str()); },
       text("ERROR opening input file ", "lssvm_cl.in", " !\n"), Banner, -1},
      {"points missing", kEstimate,
       [](const TempDir& tmp) { unlink(tmp.path("lssvm_app.in").c_str()); },
       text("ERROR opening input file ", "lssvm_app.in", "!\n"), Banner, -1},
      {"points a directory", kEstimate, [&](const TempDir& tmp) { dirAt(tmp, "lssvm_app.in"); },
       text("ERROR opening input file ", "lssvm_app.in", "!\n"), Banner, -1},
      {"points not finite", kClassify,
       [](const TempDir& tmp) {
         // The first point is valid and the bad value sits in the second, so the check has to look
         // beyond the first point.
         writeFile(tmp.path("lssvm_cl.in"), pointsFile({{2.0, 1.0}, {kNaN, 0.0}}));
       },
       text("ERROR value not finite : ", "lssvm_cl.in", " !\n"), Banner, -1},
      {"points not finite", kEstimate,
       [](const TempDir& tmp) {
         writeFile(tmp.path("lssvm_app.in"), pointsFile({{2.0, 1.0}, {0.0, kInf}}));
       },
       text("ERROR value not finite : ", "lssvm_app.in", " !\n"), Banner, -1},
      {"label file a directory", kClassify, [&](const TempDir& tmp) { dirAt(tmp, "lssvm_cl.out"); },
       [](const TempDir&) { return std::string("Error opening output file !"); }, Calculating, -1},
      {"estimate file a directory", kEstimate,
       [&](const TempDir& tmp) { dirAt(tmp, "lssvm_app.out"); },
       [](const TempDir&) { return std::string("Error opening output file lssvm_app.out !"); },
       Calculating, -1},
      {"temporary label file cannot be created", kClassify,
       [&](const TempDir& tmp) { dirAt(tmp, "lssvm_cl.out.part"); },
       [](const TempDir&) { return std::string("Error opening output file !"); }, Calculating, -1},
      {"labels cannot be written", kClassify, [](const TempDir&) {},
       text("ERROR writing ", "lssvm_cl.out", " !\n"), Calculating, 8},
      {"estimates cannot be written", kEstimate, [](const TempDir&) {},
       text("ERROR writing ", "lssvm_app.out", " !\n"), Calculating, 20},
      {"estimate overflows", kEstimate,
       [](const TempDir& tmp) {
         // alfa 1e300 times the kernel value 1e10 + 2e10.
         writeFile(tmp.path("lssvm_ta.out"), Bytes().f64s({0.25, 1e300}).str());
         // The kernel value of the second point is 3e10, and 1e300 times that exceeds the double
         // range of about 1.8e308. The first and third points have finite estimates, yet none of
         // them is written.
         writeFile(tmp.path("lssvm_app.in"), pointsFile({{2.0, 1.0}, {1e10, 1e10}, {0.0, 0.0}}));
       },
       text("ERROR numbers overflowed during evaluation : ", "lssvm_app.in", " !\n"), Calculating,
       -1},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    // The worked example with three points and an earlier result file.
    writeWorkedExample(tmp, c.e, pointsFile({{2.0, 1.0}, {0.0, 0.0}, {1.0, 1.0}}));
    // Must survive each failure. This also covers writes that break off halfway, where neither a
    // shortened result nor a leftover temporary file may appear.
    writeFile(tmp.path(c.e.result), "an earlier result");
    c.spoil(tmp);
    // Taken after the spoiling, so that the damage itself does not count as a change made by the
    // program.
    const auto before = tmp.files();
    RunOptions options;
    options.fileSizeLimit = c.fileSizeLimit;
    const RunResult r = run(c.e.program, {tmp.dir(), "LIN"}, options);
    const std::string out = c.console == Nothing  ? ""
                            : c.console == Banner ? c.e.banner()
                                                  : c.e.banner() + c.e.calculating(3);
    EXPECT_EQ(r.err, c.message(tmp)) << c.name << " " << c.e.program;
    EXPECT_EQ(r.out, out) << c.name << " " << c.e.program;
    EXPECT_EQ(r.status, 1) << c.name << " " << c.e.program;
    EXPECT_EQ(tmp.files(), before) << c.name << " " << c.e.program;
  }
}

TEST(EvaluationFailures, MoreThan2To31Minus2PointsAreRefused) {
  // A sparse points file of 2^31 - 1 points of dimension 1: nothing is allocated.
  TempDir tmp;
  kEstimate.write(tmp, {{1.0}}, {{1.0}}, kParams, {0.0, 1.0}, "");
  // The shift is done in 64 bits because 1 << 31 does not fit a 32-bit int. The file gets a length
  // of 8 * (2^31 - 1) = 17179869176 bytes, the smallest count of one-dimensional points that is
  // refused.
  ASSERT_EQ(truncate(tmp.path("lssvm_app.in").c_str(), 8 * ((std::int64_t{1} << 31) - 1)), 0);
  const RunResult r = run("estimate_points", {tmp.dir(), "LIN"});
  EXPECT_EQ(r.err, "ERROR too many points : " + tmp.path("lssvm_app.in") + " !\n");
  EXPECT_EQ(r.out, kEstimate.banner());
  EXPECT_EQ(r.status, 1);
  // Just the absence of a result is checked here; comparing whole directories as above would read
  // the huge points file into memory.
  EXPECT_FALSE(fileExists(tmp.path("lssvm_app.out")));
  unlink(tmp.path("lssvm_app.in").c_str());
}

}  // namespace
