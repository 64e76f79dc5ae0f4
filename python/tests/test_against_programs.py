"""A fit through the package gives the same bytes as the programs run by hand
on files written here independently."""

import os
import struct

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

from conftest import (
    as_bytes,
    blobs,
    by_hand,
    doubles,
    int32s,
    params_file,
    points_file,
    read,
    regression,
    samples_file,
    targets_file,
    write,
)
from lssvm import LSSVMClassifier, LSSVMRegressor

# Tight tolerances on purpose: some fits end at their iteration limit, which
# the byte comparisons here do not mind.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

KERNEL_WORDS = {"rbf": "RBF", "linear": "LIN"}


def kernel_word(kernel, degree):
    return KERNEL_WORDS.get(kernel, str(degree))


def label_columns(y):
    """+1/-1 columns: one for two classes (+1 = the larger), one per class else."""
    classes = sorted(set(y))
    if len(classes) == 2:
        return [[1.0 if v == classes[1] else -1.0 for v in y]]
    return [[1.0 if v == c else -1.0 for v in y] for c in classes]


CLASSIFIER_CASES = [
    # kernel, degree, sigma, gamma, classes, labels as strings, weights
    ("rbf", 3, 1.5, 2.0, 2, False, None),
    ("linear", 3, 1.0, 0.5, 3, True, None),
    ("poly", 2, 1.0, 1.0, 2, True, "weights"),
    ("rbf", 3, 2.0, 10.0, 4, False, "weights"),
]


@pytest.mark.parametrize("kernel,degree,sigma,gamma,n_classes,strings,weighted", CLASSIFIER_CASES)
def test_classifier_coefficients_and_predictions_equal_programs_run_by_hand(
    tmp_path, kernel, degree, sigma, gamma, n_classes, strings, weighted
):
    X, y = blobs(n=36, d=3, classes=n_classes, seed=n_classes)
    if strings:
        y = np.array(["class %d" % v for v in y])
    P = blobs(n=17, d=3, classes=n_classes, seed=99)[0]
    weights = None
    if weighted:
        weights = 0.25 + (np.arange(X.shape[0]) % 5) * 0.5
        weights[[3, 10]] = 0.0  # left out
    clf = LSSVMClassifier(kernel=kernel, degree=degree, sigma=sigma, gamma=gamma, tol=1e-9, work_dir=tmp_path / "fit")
    clf.fit(X, y, sample_weight=weights)

    keep = np.ones(X.shape[0], bool) if weights is None else weights > 0
    Xk, yk = X[keep], y[keep]
    gammas = [gamma] if weights is None else [gamma * w for w in weights[keep]]
    columns = label_columns(list(yk))
    word = kernel_word(kernel, degree)
    hand = tmp_path / "hand"
    hand.mkdir()
    files = {
        "lssvm_cx.in": samples_file(Xk),
        "lssvm_cy.in": targets_file(columns),
        "lssvm_cpar.in": params_file(sigma, gammas, 1e-9, 0.0, Xk.shape[0]),
    }
    for name, data in files.items():
        write(hand, name, data)
        assert read(clf.fit_dir_, name) == data, name
    by_hand("train_classifier", hand, word)
    coefficients = read(hand, "lssvm_tc.out")
    assert read(clf.fit_dir_, "lssvm_tc.out") == coefficients
    assert as_bytes(np.concatenate([clf.intercept_, clf.support_values_.ravel()])) == coefficients
    assert read(clf.fit_dir_, "log_c.tmp") == read(hand, "log_c.tmp")
    assert list(clf.classes_) == sorted(set(yk))
    np.testing.assert_array_equal(clf.support_vectors_, Xk)

    # Labels of classify_points: the sign (0 counts as +1) of each decision column.
    write(hand, "lssvm_cl.in", points_file(P))
    by_hand("classify_points", hand, word)
    m = len(columns)
    labels = np.array(int32s(read(hand, "lssvm_cl.out"), 4)).reshape(m, -1).T
    decision = clf.decision_function(P).reshape(P.shape[0], -1)
    np.testing.assert_array_equal(np.where(decision >= 0, 1, -1), labels)
    predicted = clf.predict(P)
    if m == 1:
        np.testing.assert_array_equal(predicted, clf.classes_[(labels[:, 0] == 1).astype(int)])
    else:
        np.testing.assert_array_equal(predicted, clf.classes_[np.argmax(decision, axis=1)])

    # Decision values: estimate_points with the support values alpha * y.
    alpha = doubles(coefficients)[m:]
    products = [a * t for a, t in zip(alpha, [v for c in columns for v in c])]
    est = tmp_path / "estimate"
    est.mkdir()
    write(est, "lssvm_ax.in", files["lssvm_cx.in"])
    write(est, "lssvm_ay.in", files["lssvm_cy.in"])
    write(est, "lssvm_apar.in", files["lssvm_cpar.in"])
    write(est, "lssvm_ta.out", coefficients[: 8 * m] + as_bytes(products))
    write(est, "lssvm_app.in", points_file(P))
    by_hand("estimate_points", est, word)
    assert read(est, "lssvm_app.out")[4:] == as_bytes(decision.T)


REGRESSOR_CASES = [
    # kernel, degree, sigma, gamma, outputs, weights
    ("rbf", 3, 1.2, 3.0, 1, None),
    ("linear", 3, 1.0, 0.7, 2, None),
    ("poly", 3, 1.0, 2.0, 1, "weights"),
    ("rbf", 3, 0.8, 5.0, 3, "weights"),
]


@pytest.mark.parametrize("kernel,degree,sigma,gamma,outputs,weighted", REGRESSOR_CASES)
def test_regressor_coefficients_and_predictions_equal_programs_run_by_hand(
    tmp_path, kernel, degree, sigma, gamma, outputs, weighted
):
    X, y = regression(n=30, d=2, outputs=outputs)
    P = regression(n=11, d=2, seed=7)[0]
    weights = None
    if weighted:
        weights = 0.5 + (np.arange(X.shape[0]) % 3)
        weights[[0, 7]] = 0.0
    reg = LSSVMRegressor(kernel=kernel, degree=degree, sigma=sigma, gamma=gamma, tol=1e-9, work_dir=tmp_path / "fit")
    reg.fit(X, y, sample_weight=weights)

    keep = np.ones(X.shape[0], bool) if weights is None else weights > 0
    Xk = X[keep]
    Y = y.reshape(X.shape[0], -1)[keep]
    gammas = [gamma] if weights is None else [gamma * w for w in weights[keep]]
    word = kernel_word(kernel, degree)
    hand = tmp_path / "hand"
    hand.mkdir()
    files = {
        "lssvm_ax.in": samples_file(Xk),
        "lssvm_ay.in": targets_file(Y.T),
        "lssvm_apar.in": params_file(sigma, gammas, 1e-9, 0.0, Xk.shape[0] + 1),
    }
    for name, data in files.items():
        write(hand, name, data)
        assert read(reg.fit_dir_, name) == data, name
    by_hand("train_estimator", hand, word)
    coefficients = read(hand, "lssvm_ta.out")
    assert read(reg.fit_dir_, "lssvm_ta.out") == coefficients
    intercept = np.atleast_1d(reg.intercept_)
    coef = reg.dual_coef_.reshape(Xk.shape[0], -1).T
    assert as_bytes(np.concatenate([intercept, coef.ravel()])) == coefficients
    assert read(reg.fit_dir_, "log_a.tmp") == read(hand, "log_a.tmp")

    write(hand, "lssvm_app.in", points_file(P))
    by_hand("estimate_points", hand, word)
    predicted = reg.predict(P)
    assert predicted.shape == ((P.shape[0],) if outputs == 1 else (P.shape[0], outputs))
    assert read(hand, "lssvm_app.out")[4:] == as_bytes(predicted.reshape(P.shape[0], -1).T)


@pytest.mark.parametrize("Estimator,stem", [(LSSVMClassifier, "c"), (LSSVMRegressor, "a")])
def test_warm_start_equals_from_guess_run_and_continue_fit_equals_more_run(tmp_path, Estimator, stem):
    classifier = stem == "c"
    X, y = blobs(n=40, d=3, classes=3, seed=5) if classifier else regression(n=40, d=3)
    n = X.shape[0]
    order = n if classifier else n + 1
    names = {
        "x": "lssvm_%sx.in" % stem,
        "y": "lssvm_%sy.in" % stem,
        "par": "lssvm_%spar.in" % ("c" if classifier else "a"),
        "coef": "lssvm_tc.out" if classifier else "lssvm_ta.out",
        "log": "log_%s.tmp" % stem,
    }
    kind = "classifier" if classifier else "estimator"
    restarts = ["cl_tmp0", "cl_tmp1", "cl_tmp2"] if classifier else ["app_tmp"]
    hand = tmp_path / "hand"
    hand.mkdir()
    write(hand, names["x"], samples_file(X))
    write(hand, names["y"], targets_file(label_columns(list(y)) if classifier else [y]))

    def same_as_hand(est):
        for name in [names["coef"], names["log"]] + restarts:
            assert read(est.fit_dir_, name) == read(hand, name), name

    def restart_from_zero():
        # A resumed or warm run may make its whole budget, whatever the runs
        # before made: the saved iteration count goes back as 0.
        for name in restarts:
            write(hand, name, struct.pack("<d", 0.0) + read(hand, name)[8:])

    # A fit stopped by its iteration limit, then continued.
    est = Estimator(sigma=1.5, gamma=2.0, tol=1e-12, max_iter=3, warm_start=True, work_dir=tmp_path / "fit")
    with pytest.warns(ConvergenceWarning):
        est.fit(X, y)
    write(hand, names["par"], params_file(1.5, [2.0], 1e-12, 0.0, 3))
    by_hand("train_%s" % kind, hand, "RBF")
    same_as_hand(est)
    assert np.all(np.atleast_1d(est.n_iter_) == 3)
    first = [h.copy() for h in est.residual_history_]
    first_dir = est.fit_dir_

    with pytest.warns(ConvergenceWarning):
        est.continue_fit(max_iter=4)
    write(hand, names["par"], params_file(1.5, [2.0], 1e-12, 0.0, 4))
    restart_from_zero()
    by_hand("train_%s_more" % kind, hand, "RBF")
    same_as_hand(est)
    assert est.fit_dir_ != first_dir and os.path.isdir(first_dir)
    assert np.all(np.atleast_1d(est.n_iter_) == 7)
    for before, after in zip(first, est.residual_history_):
        assert after.shape[0] == 7
        np.testing.assert_array_equal(after[:3], before)

    # A new fit on the same points with another gamma starts from that solution.
    est.set_params(gamma=8.0, max_iter=None)
    est.fit(X, y)
    write(hand, names["par"], params_file(1.5, [8.0], 1e-12, 0.0, order))
    restart_from_zero()
    by_hand("train_%s_from_guess" % kind, hand, "RBF")
    same_as_hand(est)
    cold = Estimator(sigma=1.5, gamma=8.0, tol=1e-12).fit(X, y)
    for warm_history, cold_history in zip(est.residual_history_, cold.residual_history_):
        assert warm_history[0, 0] != cold_history[0, 0]


def test_warm_start_on_other_points_fits_afresh(tmp_path):
    X, y = regression(n=30, d=2)
    est = LSSVMRegressor(warm_start=True, tol=1e-10).fit(X, y)
    est.fit(X[:25], y[:25])
    cold = LSSVMRegressor(tol=1e-10).fit(X[:25], y[:25])
    np.testing.assert_array_equal(est.dual_coef_, cold.dual_coef_)
    assert est.intercept_ == cold.intercept_


def test_history_holds_the_iteration_log(tmp_path):
    X, y = blobs(n=30, d=2, classes=3, seed=2)
    clf = LSSVMClassifier(tol=1e-8, work_dir=tmp_path).fit(X, y)
    log = read(clf.fit_dir_, "log_c.tmp")
    pos = 0
    for t in range(3):
        count = int32s(log[pos : pos + 4])[0]
        pairs = np.array(doubles(log[pos + 4 : pos + 4 + 32 * count])).reshape(count, 2, 2)
        pos += 4 + 32 * count
        assert clf.n_iter_[t] == count
        np.testing.assert_array_equal(clf.cost_history_[t], pairs[:, :, 0])
        np.testing.assert_array_equal(clf.residual_history_[t], np.sqrt(pairs[:, :, 1]))
    assert pos == len(log)


@pytest.mark.parametrize("Estimator,kernel,degree", [(LSSVMClassifier, "rbf", 3), (LSSVMRegressor, "poly", 2)])
def test_pcg_fit_equals_lssvm_train_run_by_hand(tmp_path, Estimator, kernel, degree):
    classifier = Estimator is LSSVMClassifier
    X, y = blobs(n=36, d=3, classes=3, seed=3) if classifier else regression(n=30, d=2, outputs=2)
    P = X[:8] + 0.25
    n = X.shape[0]
    weights = 0.25 + (np.arange(n) % 5) * 0.5
    weights[[3, 10]] = 0.0  # left out
    est = Estimator(
        kernel=kernel, degree=degree, sigma=1.5, gamma=50.0, tol=1e-9, solver="pcg", cache_matrix=True, work_dir=tmp_path / "fit"
    )
    est.fit(X, y, sample_weight=weights)

    keep = weights > 0
    gammas = [50.0 * w for w in weights[keep]]
    kept = int(keep.sum())
    stem, kind = ("c", "classifier") if classifier else ("a", "estimator")
    columns = label_columns(list(y[keep])) if classifier else y[keep].T
    hand = tmp_path / "hand"
    hand.mkdir()
    files = {
        "lssvm_%sx.in" % stem: samples_file(X[keep]),
        "lssvm_%sy.in" % stem: targets_file(columns),
        # The engine's systems have order N, its iteration limit's default.
        "lssvm_%spar.in" % stem: params_file(1.5, gammas, 1e-9, 0.0, kept),
    }
    for name, data in files.items():
        write(hand, name, data)
        assert read(est.fit_dir_, name) == data, name
    out, _ = by_hand("lssvm", hand, kernel_word(kernel, degree), "M", before=("train", kind))
    results = ["lssvm_t%s.out" % stem, "log_%s.tmp" % stem, "pcg_%s.tmp" % stem]
    assert sorted(os.listdir(est.fit_dir_)) == sorted(list(files) + results)
    for name in results:
        assert read(est.fit_dir_, name) == read(hand, name), name
    # The console's last line: the rank and the iterations.
    rank, iterations = struct.unpack("<ii", read(hand, "pcg_%s.tmp" % stem)[24:32])
    assert out.decode().endswith("Preconditioner of rank %d; %d iterations\n\n" % (rank, iterations))
    assert est.preconditioner_rank_ == rank
    assert np.max(est.n_iter_) == iterations

    # Predictions are the eight programs' with this model.
    write(hand, "lssvm_app.in", points_file(P))
    if classifier:
        decision = est.decision_function(P)
        write(hand, "lssvm_cl.in", points_file(P))
        by_hand("classify_points", hand, kernel_word(kernel, degree))
        labels = np.array(int32s(read(hand, "lssvm_cl.out"), 4)).reshape(3, -1).T
        np.testing.assert_array_equal(np.where(decision >= 0, 1, -1), labels)
    else:
        by_hand("estimate_points", hand, kernel_word(kernel, degree))
        assert read(hand, "lssvm_app.out")[4:] == as_bytes(est.predict(P).T)
