#!/usr/bin/env bash
# Chooses sigma and gamma for the demo by 5-fold cross-validation on the
# training split only (the test split is never looked at), with one
# `lssvm select` run per data set: row i of the training split is in fold
# i mod 5, and every fold is held out once while the other four train. The
# features are standardised once, with the training split's statistics. The
# best mean score wins; ties go to the smoother model (the larger sigma, then
# the smaller gamma). The whole table is left in the printed select.csv.
#
# usage: bash examples/tune.sh <build dir>      (a few seconds)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
DATA=$HERE/data
TOOL=$BUILD/lssvm_data
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# search <kind> <dataset> <target> <sigma factors> <gammas>
search() {
  local kind=$1 set=$2 target=$3 factors=$4 gammas=$5
  local train=$DATA/$set/train.csv
  local features sigmas=""
  features=$(($(head -1 "$train" | tr ',' '\n' | wc -l) - 1))
  for factor in $factors; do
    sigmas+=${sigmas:+,}$(awk -v f="$factor" -v d="$features" 'BEGIN { printf "%.6g", f * sqrt(d) }')
  done
  local dir=$WORK/$set/
  "$TOOL" prepare "$kind" "$train" "$dir" --target "$target" --standardise >/dev/null
  echo "== $set (sigma = {$factors} x sqrt($features))"
  "$BUILD/lssvm" select "$kind" "$dir" RBF M --sigma "$sigmas" --gamma "${gammas// /,}" --folds 5 |
    sed "s|$WORK/||g"
}

search classifier breast_cancer diagnosis "4 2 1 0.5" "0.1 1 10 100"
search classifier iris species "4 2 1 0.5" "0.1 1 10 100"
search estimator diabetes progression "4 2 1 0.5" "0.1 1 10 100"
