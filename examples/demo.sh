#!/usr/bin/env bash
# make demo: trains and evaluates the three example data sets with the
# programs in the build directory, through lssvm_data, and leaves every file
# in demo-output/ (made afresh on every run).
#
#   breast_cancer  RBF classifier, two classes       -> test accuracy
#   iris           RBF classifier, three classes     -> test accuracy (one-vs-rest,
#                                                       class of the largest decision value)
#   diabetes       RBF function estimator            -> test RMSE and R^2
#   iris           convergence chart of the CG runs  -> demo-output/iris_convergence.svg
#
# The features are standardised with the training split's mean and deviation.
# sigma and gamma are chosen by 5-fold cross-validation on the training split
# alone, by lssvm select (row i in fold i mod 5; grid sigma = {4, 2, 1, 0.5} x
# sqrt(features), gamma = {0.1, 1, 10, 100}; the best mean validation score,
# ties to the smoother model); the test splits are used for nothing but the
# final figures.
#
# usage: bash examples/demo.sh <build dir>
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# The build directory as the commands are shown: relative when it is inside.
SHOWN=${BUILD#"$ROOT"/}
DATA=examples/data
OUT=demo-output
for program in lssvm_data lssvm train_classifier classify_points train_estimator estimate_points; do
  if [ ! -x "$BUILD/$program" ]; then
    echo "demo: $BUILD/$program is missing; build first (make demo does)" >&2
    exit 1
  fi
done
rm -rf "$OUT"
mkdir -p "$OUT"

heading() { printf '\n==== %s ====\n\n' "$*"; }

# A command line as it would be typed, with the build directory as shown.
typed() {
  local word line="\$"
  for word in "${@/#$BUILD/$SHOWN}"; do
    if [[ $word =~ [^A-Za-z0-9_./=+-] ]]; then word="'$word'"; fi
    line+=" $word"
  done
  echo "$line"
}

# Runs a command, showing it first; its console output is shown whole.
show() {
  typed "$@"
  "$@"
}

# Runs a command, showing it; its console output goes to a file of which the
# first and last lines are shown.
show_summarised() {
  local keep=$1
  shift
  echo "$(typed "$@") > $keep"
  "$@" >"$keep"
  local lines
  lines=$(wc -l <"$keep")
  if [ "$lines" -le 40 ]; then
    cat "$keep"
  else
    # The start of the table, the stop and progress messages of the middle,
    # and the end.
    head -n 22 "$keep"
    echo "      [... the rest of the table is in $keep; its stop and progress lines:]"
    sed -n "23,$((lines - 14))p" "$keep" | grep -E 'stopped|completed|Maximal|Adjusting|rror' || true
    echo "      [... and its last lines:]"
    tail -n 14 "$keep"
  fi
}

# Chooses sigma and gamma for the training files in dir by 5-fold
# cross-validation and puts the best pair's parameter file in place.
# choose <kind> <dir> <number of features>
choose() {
  local kind=$1 dir=$2 features=$3 sigmas="" factor
  for factor in 4 2 1 0.5; do
    sigmas+=${sigmas:+,}$(awk -v f="$factor" -v d="$features" 'BEGIN { printf "%.6g", f * sqrt(d) }')
  done
  local parameters=lssvm_cpar
  if [ "$kind" = estimator ]; then parameters=lssvm_apar; fi
  show "$BUILD/lssvm" select "$kind" "$dir/" RBF M --sigma "$sigmas" --gamma 0.1,1,10,100
  show cp "$dir/$parameters.best" "$dir/$parameters.in"
  echo
}

# The value of a "name: value ..." line of lssvm_data score, to 4 decimals,
# with what follows it (the counts).
figure() {
  awk -v key="$1" 'index($0, key ": ") == 1 {
    sub(/^[^:]*: /, ""); value = $1; $1 = ""; printf "%.4f%s", value, $0 }' "$2"
}

# --------------------------------------------------------------------------
heading "1. breast_cancer: RBF classifier, two classes, 30 features"
D=$OUT/breast_cancer
show "$BUILD/lssvm_data" prepare classifier $DATA/breast_cancer/train.csv $D \
  --target diagnosis --standardise
echo
choose classifier $D 30
# M keeps the system matrix in memory: faster for a few hundred points.
show "$BUILD/train_classifier" $D/ RBF M
show "$BUILD/lssvm_data" points classifier $DATA/breast_cancer/test.csv $D
show "$BUILD/classify_points" $D/ RBF
show "$BUILD/lssvm_data" results classifier $D -o $D/predictions.csv
echo "(first lines of $D/predictions.csv:)"
head -n 4 $D/predictions.csv
show "$BUILD/lssvm_data" score classifier $D $DATA/breast_cancer/test.csv | tee $D/score.txt

# --------------------------------------------------------------------------
heading "2. iris: RBF classifier, three classes one-vs-rest, 4 features"
D=$OUT/iris
show "$BUILD/lssvm_data" prepare classifier $DATA/iris/train.csv $D \
  --target species --standardise
echo
choose classifier $D 4
show_summarised $D/train_classifier.txt "$BUILD/train_classifier" $D/ RBF M
show "$BUILD/lssvm_data" points classifier $DATA/iris/test.csv $D
show "$BUILD/classify_points" $D/ RBF
# The labels alone leave a point without a class where no column or several
# say +1. The decision values of the three columns, computed by
# estimate_points from alpha * y, give every point the class of the largest.
show "$BUILD/lssvm_data" decision classifier $D
show "$BUILD/estimate_points" $D/decision/ RBF
show "$BUILD/lssvm_data" results classifier $D -o $D/predictions.csv
echo "($D/predictions.csv: the label of each column, its decision value, the class:)"
cat $D/predictions.csv
show "$BUILD/lssvm_data" score classifier $D $DATA/iris/test.csv | tee $D/score.txt
echo
show "$BUILD/lssvm_data" log classifier $D -o $D/log.csv
show "$BUILD/lssvm_data" plot classifier $D -o $OUT/iris_convergence.svg \
  --title "Iris, one-vs-rest RBF classifier: residual norm per CG iteration"

# --------------------------------------------------------------------------
heading "3. diabetes: RBF function estimator, 10 features"
D=$OUT/diabetes
show "$BUILD/lssvm_data" prepare estimator $DATA/diabetes/train.csv $D \
  --target progression --standardise
echo
choose estimator $D 10
show_summarised $D/train_estimator.txt "$BUILD/train_estimator" $D/ RBF M
show "$BUILD/lssvm_data" points estimator $DATA/diabetes/test.csv $D
show "$BUILD/estimate_points" $D/ RBF
show "$BUILD/lssvm_data" results estimator $D -o $D/predictions.csv
show "$BUILD/lssvm_data" score estimator $D $DATA/diabetes/test.csv | tee $D/score.txt

# --------------------------------------------------------------------------
heading "Summary (test splits)"
printf 'breast_cancer  test accuracy %s  (%s)\n' \
  "$(figure "class accuracy" $OUT/breast_cancer/score.txt)" "required: at least 0.96"
printf 'iris           test accuracy %s  (%s)\n' \
  "$(figure "class accuracy" $OUT/iris/score.txt)" "required: at least 0.93"
printf 'diabetes       test RMSE %s, R^2 %s  (%s)\n' \
  "$(figure "RMSE of progression" $OUT/diabetes/score.txt)" \
  "$(figure "R^2 of progression" $OUT/diabetes/score.txt)" "required: R^2 at least 0.45"
echo "convergence chart: $OUT/iris_convergence.svg"
echo "every file of the demo: $OUT/"
