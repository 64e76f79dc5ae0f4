"""LSSVMClassifierCV and LSSVMRegressorCV: the cross-validation table against
an independent brute-force cross-validation by dense solves, the best pair
and its final model, and the refusals."""

import math
import os

import numpy as np
import pytest

import lssvm
from conftest import blobs, dense_system, rbf_matrix, regression
from lssvm import LSSVMClassifier, LSSVMClassifierCV, LSSVMRegressor, LSSVMRegressorCV, ProgramError

TOL = 1e-12


def fold_masks(n, folds):
    """Row i is in fold i mod K."""
    return [np.arange(n) % folds == k for k in range(folds)]


def summary(scores):
    """The mean of the folds' scores summed in order, and the population
    deviation."""
    mean = sum(scores) / len(scores)
    return mean, math.sqrt(sum((s - mean) ** 2 for s in scores) / len(scores))


def classifier_fold_scores(X, labels, sigma, gammas, folds):
    """Accuracy per validation fold. labels: (N, m) +-1 columns. Each
    column's model solves [0 y'; y Y(K+D)Y][b; alpha] = [0; 1]; its decision
    value is sum_j alpha_j y_j K(x, x_j) + b. One column: the sign (0 counts
    as +1) against the label; several: right when the column of the largest
    value is +1 for the point."""
    scores = []
    for valid in fold_masks(X.shape[0], folds):
        train = ~valid
        values = []
        for t in range(labels.shape[1]):
            y = labels[train, t]
            A, B = dense_system(X[train], np.ones((y.shape[0], 1)), gammas[train], sigma, labels=y)
            solution = np.linalg.solve(A, B)[:, 0]
            values.append(rbf_matrix(X[valid], X[train], sigma) @ (solution[1:] * y) + solution[0])
        values = np.column_stack(values)
        truth = labels[valid]
        if labels.shape[1] == 1:
            right = np.where(values[:, 0] >= 0, 1.0, -1.0) == truth[:, 0]
        else:
            right = truth[np.arange(truth.shape[0]), np.argmax(values, axis=1)] == 1.0
        scores.append(np.count_nonzero(right) / truth.shape[0])
    return scores


def regressor_fold_scores(X, Y, sigma, gammas, folds):
    """R^2 per validation fold (the mean over output columns) of the model
    solving [0 1'; 1 K+D][b; alpha] = [0; y]."""
    scores = []
    for valid in fold_masks(X.shape[0], folds):
        train = ~valid
        A, B = dense_system(X[train], Y[train], gammas[train], sigma)
        solution = np.linalg.solve(A, B)
        estimates = rbf_matrix(X[valid], X[train], sigma) @ solution[1:] + solution[0]
        truth = Y[valid]
        r2 = []
        for f in range(Y.shape[1]):
            residual = np.sum((truth[:, f] - estimates[:, f]) ** 2)
            total = np.sum((truth[:, f] - truth[:, f].mean()) ** 2)
            r2.append(1.0 - residual / total if total > 0 else float(residual == 0))
        scores.append(sum(r2) / len(r2))
    return scores


def brute_force(fold_scores, sigmas, gammas, weights, folds):
    """The table row by row (sigma outer, gamma inner): (sigma, gamma, fold
    scores, mean, deviation)."""
    rows = []
    for sigma in sigmas:
        for gamma in gammas:
            scores = fold_scores(sigma, gamma * weights, folds)
            rows.append((sigma, gamma, scores) + summary(scores))
    return rows


def check_table(est, rows, folds, tolerance):
    """cv_results_, best_* and the ranks against the brute-force rows."""
    results = est.cv_results_
    assert est.n_splits_ == folds
    assert [p for p in results["params"]] == [{"sigma": r[0], "gamma": r[1]} for r in rows]
    for name, column in (("param_sigma", 0), ("param_gamma", 1)):
        assert isinstance(results[name], np.ma.MaskedArray) and not np.any(results[name].mask)
        assert list(results[name]) == [r[column] for r in rows]
    compare = np.testing.assert_array_equal if tolerance == 0 else (
        lambda a, b: np.testing.assert_allclose(a, b, rtol=0, atol=tolerance)
    )
    for k in range(folds):
        compare(results["split%d_test_score" % k], [r[2][k] for r in rows])
    assert "split%d_test_score" % folds not in results
    compare(results["mean_test_score"], [r[3] for r in rows])
    np.testing.assert_allclose(results["std_test_score"], [r[4] for r in rows], rtol=0, atol=max(tolerance, 1e-15))
    means = [r[3] for r in rows]
    # 1 = best; equal means share the lowest rank.
    np.testing.assert_array_equal(results["rank_test_score"], [1 + sum(m > mine for m in means) for mine in means])
    # Highest mean, ties to the larger sigma, then the smaller gamma.
    best = max(range(len(rows)), key=lambda i: (means[i], rows[i][0], -rows[i][1]))
    assert est.best_index_ == best
    assert est.best_params_ == {"sigma": rows[best][0], "gamma": rows[best][1]}
    assert est.best_score_ == results["mean_test_score"][best]
    return best


def label_columns(y):
    classes = np.unique(y)
    if classes.shape[0] == 2:
        return np.where(y == classes[1], 1.0, -1.0)[:, None]
    return np.where(y[:, None] == classes[None, :], 1.0, -1.0)


@pytest.mark.parametrize(
    "n_classes,spread,sigmas,gammas,folds",
    [
        # Well apart: several pairs score 1.0, and the tie rule decides.
        (2, 0.4, [0.5, 1.0, 3.0], [0.1, 10.0, 1000.0], 5),
        # Overlapping, three one-vs-rest columns, sigma='scale' in the grid.
        (3, 1.0, ["scale", 0.7, 2.0], [0.05, 1.0, 20.0], 4),
    ],
)
def test_classifier_table_equals_brute_force_cross_validation(n_classes, spread, sigmas, gammas, folds):
    X, y = blobs(n=60, d=3, classes=n_classes, seed=3)
    centres = np.array([X[y == c].mean(axis=0) for c in range(n_classes)])[y]
    X = centres + spread * (X - centres)
    labels = np.array(["c%d" % v for v in y])
    est = LSSVMClassifierCV(sigmas=sigmas, gammas=gammas, cv=folds, tol=TOL).fit(X, labels)

    # 'scale': sqrt(d * Var(X)) over every value of X.
    numbers = [math.sqrt(X.shape[1] * np.var(X)) if s == "scale" else s for s in sigmas]
    one = np.ones(X.shape[0])
    rows = brute_force(
        lambda s, g, k: classifier_fold_scores(X, label_columns(labels), s, g, k), numbers, gammas, one, folds
    )
    best = check_table(est, rows, folds, 0)
    if n_classes == 2:
        assert sum(r[3] == rows[best][3] for r in rows) > 1
    np.testing.assert_array_equal(est.classes_, ["c%d" % v for v in range(n_classes)])

    # The final model: LSSVMClassifier with the best pair on all the data.
    alone = LSSVMClassifier(tol=TOL, **est.best_params_).fit(X, labels)
    assert est.best_estimator_.get_params() == alone.get_params()
    np.testing.assert_array_equal(est.best_estimator_.dual_coef_, alone.dual_coef_)
    np.testing.assert_array_equal(est.best_estimator_.intercept_, alone.intercept_)
    P = blobs(n=15, d=3, classes=n_classes, seed=8)[0]
    np.testing.assert_array_equal(est.predict(P), alone.predict(P))
    np.testing.assert_array_equal(est.decision_function(P), alone.decision_function(P))
    assert est.score(X, labels) == alone.score(X, labels)


@pytest.mark.parametrize("outputs,weighted,folds,solver", [(1, False, 5, "cg"), (2, True, 3, "pcg")])
def test_regressor_table_equals_brute_force_cross_validation(tmp_path, outputs, weighted, folds, solver):
    X, y = regression(n=60, d=2, outputs=outputs, seed=5)
    sigmas, gammas = [0.3, 1.0, 3.0], [0.5, 5.0, 200.0]
    weights = None
    if weighted:
        # Points of weight 0 are left out before the folds are counted.
        weights = 0.5 + (np.arange(60) % 4) * 0.75
        weights[[1, 2, 17, 40]] = 0.0
    est = LSSVMRegressorCV(sigmas=sigmas, gammas=gammas, cv=folds, tol=TOL, solver=solver, work_dir=tmp_path)
    est.fit(X, y, sample_weight=weights)

    keep = np.ones(60, bool) if weights is None else weights > 0
    Y = y.reshape(60, -1)[keep]
    w = np.ones(keep.sum()) if weights is None else weights[keep]
    rows = brute_force(lambda s, g, k: regressor_fold_scores(X[keep], Y, s, g, k), sigmas, gammas, w, folds)
    # The solves stop at a relative residual of TOL; at sigma 3 and gamma 200 (per-point
    # gammas up to 550) the folds' systems have condition numbers of about 2e4, so a
    # fold's R^2 may move by some 1e-9 with the order of the sums.
    check_table(est, rows, folds, 1e-8)

    alone = LSSVMRegressor(tol=TOL, solver=solver, **est.best_params_).fit(X, y, sample_weight=weights)
    np.testing.assert_array_equal(est.best_estimator_.dual_coef_, alone.dual_coef_)
    np.testing.assert_array_equal(est.best_estimator_.intercept_, alone.intercept_)
    np.testing.assert_array_equal(est.predict(X[:7]), alone.predict(X[:7]))
    assert est.predict(X[:7]).shape == ((7,) if outputs == 1 else (7, 2))
    # The selection's directory is kept under work_dir beside the final fit's.
    assert os.path.dirname(est.select_dir_) == str(tmp_path)
    assert set(os.listdir(est.select_dir_)) == {
        "lssvm_ax.in",
        "lssvm_ay.in",
        "lssvm_apar.in",
        "select.csv",
        "lssvm_apar.best",
    }
    kept = (est.select_dir_, est.best_estimator_.fit_dir_)
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(d) for d in kept)


X20, Y20 = blobs(n=20, d=3, classes=2)

BAD = [
    ({"sigmas": []}, "sigmas must be a non-empty sequence"),
    ({"sigmas": 2.0}, "sigmas must be a non-empty sequence"),
    ({"sigmas": [1.0, -1.0]}, r"sigmas\[1\]: sigma must be >"),
    ({"sigmas": [1.0, "gauss"]}, r"sigmas\[1\]: sigma must be a positive number, 'scale' or 'auto'"),
    ({"gammas": [1.0, 0.0]}, r"gammas\[1\]: gamma must be >"),
    ({"gammas": [np.nan]}, r"gammas\[0\]: gamma must be finite"),
    ({"cv": 1}, r"cv must be in \[2, "),
    ({"cv": 2.5}, "cv must be an integer"),
    ({"cv": 21}, "cv=21 folds need at least 21 samples, got n_samples=20"),
    ({"kernel": "sigmoid"}, "kernel must be"),
    ({"solver": "gmres"}, "solver must be 'cg' or 'pcg'"),
]


@pytest.mark.parametrize("Estimator", [LSSVMClassifierCV, LSSVMRegressorCV])
@pytest.mark.parametrize("params,message", BAD)
def test_a_bad_grid_is_refused_before_any_program_runs(monkeypatch, Estimator, params, message):
    def refuse(*args, **kwargs):
        raise AssertionError("a program was started")

    monkeypatch.setattr(lssvm._programs.Job, "run", refuse)
    with pytest.raises(ValueError, match=message):
        Estimator(**params).fit(X20, Y20)


def test_a_failed_fit_raises_the_programs_message_and_keeps_the_last_fit(tmp_path):
    est = LSSVMClassifierCV(sigmas=[1.0, 2.0], gammas=[1.0], cv=4, work_dir=tmp_path).fit(X20, Y20)
    before = dict(est.__dict__)
    kept = sorted(os.listdir(tmp_path))
    # A directory in the way of the table, made in the selection's directory
    # just before the program starts; then a final fit that fails after the
    # selection succeeded.
    in_the_way = ["sh", "-c", 'mkdir "$4select.csv" && exec "$@"', "launch"]
    final_fails = ["sh", "-c", 'case "$1" in *train_classifier) echo "no room" >&2; exit 1;; esac; exec "$@"', "launch"]
    for launcher, program in ((in_the_way, "lssvm"), (final_fails, "train_classifier")):
        with pytest.raises(ProgramError) as info:
            est.set_params(launcher=launcher, sigmas=[3.0]).fit(X20[:16], Y20[:16])
        error = info.value
        assert (error.program, error.returncode) == (program, 1)
        if program == "lssvm":
            assert error.command[len(launcher) + 1 : len(launcher) + 3] == ["select", "classifier"]
            assert error.message.endswith(" %sselect.csv !\n" % error.command[len(launcher) + 3])
        else:
            assert error.message == "no room\n"
        assert {k: v for k, v in est.__dict__.items() if k not in ("launcher", "sigmas")} == {
            k: v for k, v in before.items() if k not in ("launcher", "sigmas")
        }
        # Neither failed fit leaves a directory.
        assert sorted(os.listdir(tmp_path)) == kept
