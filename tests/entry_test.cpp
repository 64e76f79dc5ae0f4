// The programs' command lines: usage lines, argument counts, missing files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

using namespace harness;

namespace {

const char* const kPrograms[] = {
    "train_classifier", "train_classifier_more", "train_classifier_from_guess", "classify_points",
    "train_estimator",  "train_estimator_more",  "train_estimator_from_guess",  "estimate_points"};

std::string usageOf(const std::string& program) {
  // One program prints a different name from the one it is run by: estimate_points announces
  // itself as estimate_pts, so the expected text needs this exception.
  const std::string name = program == "estimate_points" ? "estimate_pts" : program;
  return name + " <directory for temporary files> <kernel type, 'RBF' or 'LIN'>\n";
}

TEST(Usage, EveryProgramPrintsItsUsageLineWithoutArgumentsOrWithOnlyTheDirectory) {
  for (const char* program : kPrograms) {
    TempDir tmp;
    // Both argument lists are too short, since the kernel type is missing from each. The usage
    // text is expected on standard output with status 0, not as an error.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{tmp.dir()}}) {
      const RunResult r = run(program, args);
      EXPECT_EQ(r.out, usageOf(program)) << program;
      EXPECT_EQ(r.err, "") << program;
      EXPECT_EQ(r.status, 0) << program;
    }
    EXPECT_TRUE(tmp.files().empty()) << program;
  }
}

TEST(Usage, ClassifyPointsRefusesAThirdArgument) {
  TempDir tmp;
  const RunResult r = run("classify_points", {tmp.dir(), "RBF", "M"});
  EXPECT_EQ(r.out, usageOf("classify_points"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(tmp.files().empty());
}

TEST(MissingFiles, EachMissingTrainingFileIsReportedByItsPathWithStatusOne) {
  // The three names follow the order of the contents array below, so an index picks a name and its
  // matching data together.
  struct Case {
    const char* program;
    const char* x;
    const char* y;
    const char* par;
  };
  const Case cases[] = {{"train_classifier", "lssvm_cx.in", "lssvm_cy.in", "lssvm_cpar.in"},
                        {"train_estimator", "lssvm_ax.in", "lssvm_ay.in", "lssvm_apar.in"},
                        {"classify_points", "lssvm_cx.in", "lssvm_cy.in", "lssvm_cpar.in"},
                        {"estimate_points", "lssvm_ax.in", "lssvm_ay.in", "lssvm_apar.in"}};
  for (const Case& c : cases) {
    // Each pass leaves out exactly one file in a fresh directory: with missing = 1,
    // train_classifier finds lssvm_cx.in and lssvm_cpar.in, and the error must name lssvm_cy.in.
    for (int missing = 0; missing < 3; ++missing) {
      TempDir tmp;
      const std::string names[3] = {c.x, c.y, c.par};
      const std::string contents[3] = {samplesFile({{1.0}, {2.0}}), targetsFile({{1.0, -1.0}}),
                                       paramsFile(1.0, 0, {1.0}, 1e-6, 1e-9, 10)};
      for (int f = 0; f < 3; ++f)
        if (f != missing) writeFile(tmp.path(names[f]), contents[f]);
      // Taken after the inputs are written, so the later comparison shows that a failed run adds
      // or removes no files.
      const auto before = tmp.files();
      const RunResult r = run(c.program, {tmp.dir(), "RBF"});
      EXPECT_EQ(r.err, "ERROR opening input file " + tmp.path(names[missing]) + " !\n")
          << c.program << " " << missing;
      EXPECT_EQ(r.out, "") << c.program;
      EXPECT_EQ(r.status, 1) << c.program;
      EXPECT_EQ(tmp.files(), before) << c.program;
    }
  }
}

TEST(Paths, TheDirectoryArgumentIsAPrefixWithNoSeparatorInserted) {
  TempDir tmp;
  // The last part has no trailing slash, so the expected path ends in "worklssvm_cx.in".
  const std::string prefix = tmp.dir() + "work";
  const RunResult r = run("train_classifier", {prefix, "LIN"});
  EXPECT_EQ(r.err, "ERROR opening input file " + prefix + "lssvm_cx.in !\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Paths, AVeryLongDirectoryArgumentIsUsedWhole) {
  TempDir tmp;
  std::string dir = tmp.dir();
  // Each level adds 62 characters (60 letters, a digit and a slash), 310 in total. mkdir creates
  // one level at a time, so parents must come first.
  for (int i = 0; i < 5; ++i) {
    dir += std::string(60, 'd') + std::to_string(i) + "/";
    mkdir(dir.c_str(), 0755);
  }
  // Only the parameter file is left out. A shortened path would already fail on lssvm_cx.in, and
  // the message would differ.
  writeFile(dir + "lssvm_cx.in", samplesFile({{1.0}, {2.0}}));
  writeFile(dir + "lssvm_cy.in", targetsFile({{1.0, -1.0}}));
  const RunResult r = run("train_classifier", {dir, "LIN"});
  EXPECT_EQ(r.err, "ERROR opening input file " + dir + "lssvm_cpar.in !\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
