"""The package used as a scikit-learn user would: concurrent fits of clones,
interrupts and SIGTERM, warm starts along a gamma path, the convergence
warning, refits that fail, MPI through the launcher, n_jobs, sigma='scale',
and fits checked against a dense solve of the LS-SVM system."""

import contextlib
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
import sklearn.utils.validation
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.model_selection import GridSearchCV
from sklearn.utils import parallel_backend

import lssvm
from conftest import BIN, ROOT, blobs, dense_system, params_file, rbf_matrix, read, regression
from lssvm import LSSVMClassifier, LSSVMRegressor, ProgramError


@contextlib.contextmanager
def no_convergence_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        yield


# ----------------------------------------------------------------------
# The fitted model is the solution of the LS-SVM system


def relative_residual(A, B, x):
    return np.linalg.norm(B - A @ x, axis=0) / np.linalg.norm(B, axis=0)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("solver", ["cg", "pcg"])
@pytest.mark.parametrize("classes", [2, 3])
def test_classifier_equals_a_dense_solve_of_its_systems(classes, solver):
    X, y = blobs(n=24, d=2, classes=classes, seed=11)
    P = blobs(n=9, d=2, classes=classes, seed=12)[0]
    weights = 0.5 + (np.arange(24) % 4) * 0.25
    clf = LSSVMClassifier(sigma=1.7, gamma=3.0, tol=1e-12, solver=solver).fit(X, y, sample_weight=weights)
    columns = [1] if classes == 2 else range(classes)
    decision = clf.decision_function(P).reshape(P.shape[0], -1)
    for r, c in enumerate(columns):
        labels = np.where(y == c, 1.0, -1.0)
        A, B = dense_system(X, np.ones((24, 1)), 3.0 * weights, 1.7, labels=labels)
        exact = np.linalg.solve(A, B)[:, 0]
        np.testing.assert_allclose(clf.intercept_[r], exact[0], rtol=1e-8)
        np.testing.assert_allclose(clf.support_values_[r], exact[1:], rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(clf.dual_coef_[r], exact[1:] * labels, rtol=1e-8, atol=1e-10)
        expected = rbf_matrix(P, X, 1.7) @ (exact[1:] * labels) + exact[0]
        np.testing.assert_allclose(decision[:, r], expected, rtol=1e-8, atol=1e-10)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize(
    # The eight programs' bordered system, weighted, does not reach 1e-12 in
    # its N + 1 iterations; the engine's does.
    "solver,weights",
    [("cg", None), ("pcg", None), ("pcg", 0.25 + (np.arange(25) % 3) * 1.5)],
)
def test_regressor_equals_a_dense_solve_of_its_system(solver, weights):
    X, Y = regression(n=25, d=3, outputs=2, seed=4)
    P = regression(n=7, d=3, seed=5)[0]
    reg = LSSVMRegressor(sigma=2.0, gamma=5.0, tol=1e-12, solver=solver).fit(X, Y, sample_weight=weights)
    A, B = dense_system(X, Y, 5.0 if weights is None else 5.0 * weights, 2.0)
    exact = np.linalg.solve(A, B)
    np.testing.assert_allclose(reg.intercept_, exact[0], rtol=1e-8)
    np.testing.assert_allclose(reg.dual_coef_, exact[1:], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(reg.predict(P), rbf_matrix(P, X, 2.0) @ exact[1:] + exact[0], rtol=1e-8, atol=1e-10)


# ----------------------------------------------------------------------
# Concurrent fits of clones


def barrier_launcher(tmp_path, parties):
    """A launcher that holds every program until `parties` of them are
    waiting, so that concurrent fits certainly overlap: each has written its
    files before any program reads them."""
    script = (
        'touch "$0.$$"; i=0; '
        'while [ "$(ls "$0".* | wc -l)" -lt %d ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; '
        'exec "$@"' % parties
    )
    return ["sh", "-c", script, str(tmp_path / "barrier")]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")  # gamma=100 of the grid
def test_concurrent_fits_of_clones_in_one_work_dir_never_meet(tmp_path):
    work = tmp_path / "shared"
    base = LSSVMRegressor(sigma=1.5, gamma=4.0, tol=1e-10, work_dir=work, launcher=barrier_launcher(tmp_path, 2))
    data = [regression(n=30, d=2, seed=1), regression(n=40, d=2, seed=2)]
    P = regression(n=5, d=2, seed=3)[0]
    alone = [LSSVMRegressor(sigma=1.5, gamma=4.0, tol=1e-10).fit(X, y) for X, y in data]

    clones = [clone(base), clone(base)]
    errors = []

    def fit(est, X, y):
        try:
            est.fit(X, y)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=fit, args=(est, X, y)) for est, (X, y) in zip(clones, data)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for est, ref, (X, y) in zip(clones, alone, data):
        np.testing.assert_array_equal(est.dual_coef_, ref.dual_coef_)
        assert est.intercept_ == ref.intercept_
        np.testing.assert_array_equal(est.predict(P), ref.predict(P))
        assert read(est.fit_dir_, "lssvm_ax.in")[4:] == X.T.tobytes()
    assert clones[0].fit_dir_ != clones[1].fit_dir_

    # A grid search of two workers over one work_dir scores as one worker does.
    X, y = blobs(n=60, d=2, classes=2, seed=8)
    grid = {"gamma": [0.1, 1.0, 10.0, 100.0]}
    serial = GridSearchCV(LSSVMClassifier(), grid, cv=3).fit(X, y)
    with parallel_backend("threading", n_jobs=2):
        parallel = GridSearchCV(LSSVMClassifier(work_dir=work), grid, cv=3, n_jobs=2).fit(X, y)
    np.testing.assert_array_equal(parallel.cv_results_["mean_test_score"], serial.cv_results_["mean_test_score"])
    assert not np.any(np.isnan(parallel.cv_results_["mean_test_score"]))


# ----------------------------------------------------------------------
# Interrupts and SIGTERM

CHILD = r"""
import os, signal, sys, tempfile
import numpy as np
sys.path.insert(0, sys.argv[3])
from lssvm import LSSVMRegressor

mode, record = sys.argv[1], sys.argv[2]
work_dir = sys.argv[4] if len(sys.argv) > 4 else None
X = np.random.RandomState(0).normal(size=(3000, 5))
# tol=0: the residual rule never stops it; thousands of iterations.
est = LSSVMRegressor(tol=0.0, cache_matrix=False, work_dir=work_dir,
                     launcher=["sh", "-c", 'echo $$ > "$0"; exec "$@"', record])
if mode == "exception":
    def alarm(signum, frame):
        if os.path.exists(record) and os.path.getsize(record):
            raise RuntimeError("raised while the program runs")
    signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)
try:
    est.fit(X, X[:, 0])
except (KeyboardInterrupt, RuntimeError) as exc:
    signal.setitimer(signal.ITIMER_REAL, 0)
    pid = int(open(record).read())
    # Still alive: the program must be gone already, not a zombie.
    print("caught", type(exc).__name__, "program", "alive" if os.path.exists("/proc/%d" % pid) else "gone")
    print("fitted" if hasattr(est, "n_iter_") else "not fitted")
"""


def program_started(record, child):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(record) and os.path.getsize(record) and child.poll() is None:
            time.sleep(0.3)  # well into the run
            return int(open(record).read())
        if child.poll() is not None:
            break
        time.sleep(0.02)
    pytest.fail("the program did not start: %r" % (child.communicate(),))


def program_ended(pid):
    """Gone, or a zombie left to a parent that does not reap (Python itself
    having been killed)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/status" % pid) as f:
                if any(line.startswith("State:") and "Z" in line for line in f):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize(
    "how,in_work_dir",
    [("SIGINT", False), ("SIGTERM", False), ("SIGTERM", True), ("exception", False), ("SIGKILL", False)],
)
def test_an_interrupted_fit_leaves_no_program_and_no_directory(tmp_path, how, in_work_dir):
    if how == "SIGKILL" and not lssvm._programs._death_signal_words():
        pytest.skip("setpriv --pdeathsig is not available")
    temp = tmp_path / "tmp"
    temp.mkdir()
    work = tmp_path / "work"
    record = str(tmp_path / "pid")
    args = [sys.executable, "-c", CHILD, "exception" if how == "exception" else "wait", record, os.path.join(ROOT, "python")]
    if in_work_dir:
        args.append(str(work))
    env = dict(os.environ, TMPDIR=str(temp))
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        pid = program_started(record, child)
        if how != "exception":
            # To Python alone, not to its process group.
            child.send_signal(getattr(signal, how))
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if how == "SIGKILL":
        # Nothing of Python's runs: the program ends by the signal it gets
        # when its parent goes; the directory stays.
        assert child.returncode == -signal.SIGKILL
        assert program_ended(pid)
        return
    if how == "SIGTERM":
        assert child.returncode == -signal.SIGTERM, err
        assert not os.path.exists("/proc/%d" % pid)
    else:
        assert child.returncode == 0, err
        caught = "KeyboardInterrupt" if how == "SIGINT" else "RuntimeError"
        assert out == "caught %s program gone\nnot fitted\n" % caught
    assert os.listdir(temp) == []
    if in_work_dir:
        assert os.listdir(work) == []


# ----------------------------------------------------------------------
# Warm starts and continue_fit


def test_warm_start_along_a_gamma_path_reaches_tol_as_cold_fits_do():
    X, y = regression(n=100, d=2, seed=3)
    tol = 1e-8
    warm = LSSVMRegressor(sigma=1.0, tol=tol, warm_start=True)
    with no_convergence_warning():
        for gamma in [1.0, 10.0, 20.0, 40.0]:
            warm.set_params(gamma=gamma).fit(X, y)
            cold = LSSVMRegressor(sigma=1.0, gamma=gamma, tol=tol).fit(X, y)
            A, B = dense_system(X, y[:, None], gamma, 1.0)
            for est in (warm, cold):
                x = np.concatenate([[est.intercept_], est.dual_coef_])[:, None]
                assert relative_residual(A, B, x)[0] < 3 * tol, (gamma, est is warm, est.n_iter_)
            np.testing.assert_allclose(warm.dual_coef_, cold.dual_coef_, rtol=0, atol=1e-5 * np.abs(cold.dual_coef_).max())


@pytest.mark.parametrize("solver", ["cg", "pcg"])
@pytest.mark.parametrize("Estimator", [LSSVMClassifier, LSSVMRegressor])
def test_continue_fit_makes_its_whole_budget_after_a_full_run(Estimator, solver):
    X, y = blobs(n=20, d=2, classes=2, seed=1) if Estimator is LSSVMClassifier else regression(n=20, d=2)
    # The order of the system: the eight programs' estimator has the bordered one.
    order = 21 if Estimator is LSSVMRegressor and solver == "cg" else 20
    # tol=0 never stops: every run makes exactly its budget.
    est = Estimator(tol=0.0, solver=solver)
    with pytest.warns(ConvergenceWarning):
        est.fit(X, y)
    assert np.all(np.atleast_1d(est.n_iter_) == order)
    with pytest.warns(ConvergenceWarning):
        est.continue_fit(max_iter=5)
    assert np.all(np.atleast_1d(est.n_iter_) == order + 5)
    assert all(h.shape[0] == order + 5 for h in est.cost_history_)
    with pytest.warns(ConvergenceWarning):
        est.continue_fit()
    assert np.all(np.atleast_1d(est.n_iter_) == 2 * order + 5)


def state_file(data):
    """An engine state file (pcg_c.tmp, pcg_a.tmp) read field by field:
    (rank, iterations, stopped flags, R as (sets, N))."""
    n, sets, rank, count = struct.unpack_from("<4i", data, 16)
    offset = 32 + 4 * rank
    stopped = struct.unpack_from("<%di" % sets, data, offset)
    offset += 4 * sets + 8 * sets + 16 * sets * n
    R = np.array(struct.unpack_from("<%dd" % (sets * n), data, offset)).reshape(sets, n)
    assert offset + 8 * sets * n == len(data)
    return rank, count, stopped, R


@pytest.mark.parametrize("Estimator", [LSSVMClassifier, LSSVMRegressor])
def test_pcg_continue_fit_equals_an_uninterrupted_fit(tmp_path, Estimator):
    classifier = Estimator is LSSVMClassifier
    X, y = blobs(n=40, d=3, classes=3, seed=5) if classifier else regression(n=40, d=3, outputs=2)
    P = X[:9] + 0.3
    params = dict(gamma=100.0 if classifier else 10.0, tol=1e-10, solver="pcg")
    with no_convergence_warning():
        whole = Estimator(work_dir=tmp_path / "whole", **params).fit(X, y)
    iterations = np.atleast_1d(whole.n_iter_)
    total = int(iterations.max())
    # The classifier splits where its first column has just stopped, so that
    # the resumed run starts with a finished column (its log record empty).
    first = int(iterations.min()) if classifier else total // 2
    assert 0 < first < total
    parts = Estimator(max_iter=first, work_dir=tmp_path / "parts", **params)
    with pytest.warns(ConvergenceWarning):
        parts.fit(X, y)
    with no_convergence_warning():
        parts.continue_fit(max_iter=total - first)
    assert parts.predict(P).tobytes() == whole.predict(P).tobytes()
    stem = "c" if classifier else "a"
    for name in ["lssvm_t%s.out" % stem]:
        assert read(parts.fit_dir_, name) == read(whole.fit_dir_, name)
    # The state the same but for the count, which is the resumed run's own.
    state = "pcg_%s.tmp" % stem
    assert read(parts.fit_dir_, state)[32:] == read(whole.fit_dir_, state)[32:]
    assert state_file(read(parts.fit_dir_, state))[1] == total - first
    np.testing.assert_array_equal(parts.n_iter_, whole.n_iter_)
    assert parts.preconditioner_rank_ == whole.preconditioner_rank_
    for a, b in zip(parts.cost_history_ + parts.residual_history_, whole.cost_history_ + whole.residual_history_):
        np.testing.assert_array_equal(a, b)


def test_warm_start_and_continue_fit_keep_to_the_solver_of_the_last_fit(tmp_path):
    X, y = regression(n=30, d=2)
    est = LSSVMRegressor(sigma=1.0, gamma=1.0, tol=1e-8, solver="pcg", warm_start=True, work_dir=tmp_path)
    est.fit(X, y)
    # The engine has no start from a guess: a warm start with 'pcg' fits afresh.
    est.set_params(gamma=3.0).fit(X, y)
    cold = LSSVMRegressor(sigma=1.0, gamma=3.0, tol=1e-8, solver="pcg").fit(X, y)
    assert est.dual_coef_.tobytes() == cold.dual_coef_.tobytes()
    assert est.n_iter_ == cold.n_iter_
    # Nor is there a CG state to start 'cg' from after a 'pcg' fit.
    est.set_params(solver="cg").fit(X, y)
    cold = LSSVMRegressor(sigma=1.0, gamma=3.0, tol=1e-8).fit(X, y)
    assert est.dual_coef_.tobytes() == cold.dual_coef_.tobytes()
    assert not hasattr(est, "preconditioner_rank_")
    # continue_fit resumes the state it has, whatever solver is set now.
    est.set_params(solver="pcg", tol=0.0)
    with pytest.warns(ConvergenceWarning):
        est.continue_fit(max_iter=2)
    assert "app_tmp" in os.listdir(est.fit_dir_) and "pcg_a.tmp" not in os.listdir(est.fit_dir_)
    assert est.n_iter_ == cold.n_iter_ + 2


# ----------------------------------------------------------------------
# The convergence warning


def test_a_fit_stopped_by_its_limit_warns_with_the_residual_reached():
    X, y = regression(n=30, d=2, outputs=2, seed=6)
    with pytest.warns(ConvergenceWarning) as caught:
        reg = LSSVMRegressor(gamma=10.0, tol=1e-10, max_iter=5).fit(X, y)
    assert len(caught) == 1
    text = str(caught[0].message)
    norms = np.linalg.norm(np.vstack([np.zeros((1, 2)), y]), axis=0)
    for f in (0, 1):
        assert "output %d: relative residual %.3g" % (f, reg.residual_history_[0][-1, f] / norms[f]) in text
    assert "limit of 5" in text and "tol=1e-10" in text
    # Continued until tol is reached: no warning.
    with no_convergence_warning():
        reg.continue_fit(max_iter=31)
    assert reg.n_iter_ < 36

    # A classifier names the column, its class and the right-hand side.
    X, y = blobs(n=30, d=2, classes=3, seed=2)
    with pytest.warns(ConvergenceWarning, match=r"column 2 \(class 2\), ones: relative residual"):
        LSSVMClassifier(tol=1e-10, max_iter=3).fit(X, y)


@pytest.mark.parametrize("solver", ["cg", "pcg"])
@pytest.mark.parametrize(
    "params",
    [
        {"tol": 1e-6},  # converges before the limit
        {"tol": 1e-10, "max_iter": 3, "delta_stop": 1e6},  # the cost rule stops it
    ],
)
def test_no_warning_when_a_stop_rule_ended_the_run(params, solver):
    X, y = regression(n=30, d=2, seed=6)
    with no_convergence_warning():
        reg = LSSVMRegressor(solver=solver, **params).fit(X, y)
    assert reg.n_iter_ < 30


def test_pcg_warns_for_the_sets_its_iteration_limit_stopped(tmp_path):
    # The engine's sets: the estimator's ones (the bias system every output
    # shares) and each output's targets. With tiny targets the cost rule
    # stops the outputs at once; the limit stops the ones alone.
    X, y = regression(n=30, d=2, outputs=2, seed=6)
    y = y * 1e-6
    with pytest.warns(ConvergenceWarning) as caught:
        reg = LSSVMRegressor(solver="pcg", gamma=1000.0, tol=1e-12, delta_stop=1e-9, max_iter=3, work_dir=tmp_path)
        reg.fit(X, y)
    assert len(caught) == 1
    text = str(caught[0].message)
    rank, count, stopped, R = state_file(read(reg.fit_dir_, "pcg_a.tmp"))
    assert stopped == (0, 1, 1) and count == 3
    relative = np.linalg.norm(R[0]) / np.sqrt(30)
    assert text.count("relative residual") == 1
    assert "ones (the bias system of every output): relative residual %.3g." % relative in text
    assert "limit of 3" in text and "tol=1e-12" in text

    # Every set stopped by its limit: each named, the classifier's by column.
    X, y = blobs(n=30, d=2, classes=3, seed=2)
    with pytest.warns(ConvergenceWarning) as caught:
        clf = LSSVMClassifier(solver="pcg", gamma=1000.0, tol=1e-12, max_iter=2, work_dir=tmp_path).fit(X, y)
    text = str(caught[0].message)
    rank, count, stopped, R = state_file(read(clf.fit_dir_, "pcg_c.tmp"))
    assert stopped == (0,) * 6 and rank == clf.preconditioner_rank_
    for t in range(3):
        for v, name in enumerate(["labels", "ones"]):
            relative = np.linalg.norm(R[2 * t + v]) / np.sqrt(30)
            assert "column %d (class %d), %s: relative residual %.3g" % (t, t, name, relative) in text
    with no_convergence_warning():
        clf.continue_fit(max_iter=28)


# ----------------------------------------------------------------------
# Refits that fail


def refused_by_a_program(est, X, y):
    est.set_params(launcher=["sh", "-c", "echo refused >&2; exit 1"])
    try:
        est.fit(X, y)
    finally:
        est.set_params(launcher=None)


FAILED_REFITS = [
    # (estimator, first fit, failing refit, exception)
    (
        LSSVMRegressor,
        lambda: regression(n=12, d=3, outputs=2),
        lambda est, X, y: est.fit(X, y[:, 0], sample_weight=np.zeros(12)),
        ValueError,
    ),
    (
        LSSVMClassifier,
        lambda: blobs(n=12, d=3, classes=2),
        lambda est, X, y: est.set_params(gamma=-1.0).fit(np.hstack([X, X[:, :2]]), y),
        ValueError,
    ),
    (LSSVMClassifier, lambda: blobs(n=12, d=3, classes=3), lambda est, X, y: refused_by_a_program(est, X[:8], y[:8]), ProgramError),
    (LSSVMRegressor, lambda: regression(n=12, d=3), lambda est, X, y: refused_by_a_program(est, X * 2, y), ProgramError),
]


@pytest.mark.parametrize("Estimator,first,refit,exception", FAILED_REFITS)
def test_a_failed_refit_leaves_the_previous_fit_intact(Estimator, first, refit, exception):
    X, y = first()
    P = X[:4] + 0.25
    est = Estimator(gamma=2.0, warm_start=True).fit(X, y)
    before = dict(est.__dict__)
    predicted = est.predict(P)
    with pytest.raises(exception):
        refit(est, X, y)
    est.set_params(gamma=2.0)
    assert est.__dict__.keys() == before.keys()
    for name, value in before.items():
        assert est.__dict__[name] is value, name
    np.testing.assert_array_equal(est.predict(P), predicted)


def test_a_failed_first_fit_or_continue_fit_changes_nothing():
    X, y = regression(n=12, d=3)
    est = LSSVMRegressor(launcher=["sh", "-c", "exit 1"])
    with pytest.raises(ProgramError):
        est.fit(X, y)
    assert not hasattr(est, "n_features_in_")
    with pytest.raises(NotFittedError):
        est.predict(X)
    est.set_params(launcher=None).fit(X, y)
    before = dict(est.__dict__)
    with pytest.raises(ProgramError):
        est.set_params(launcher=["sh", "-c", "exit 1"]).continue_fit()
    assert {k: v for k, v in est.__dict__.items() if k != "launcher"} == {
        k: v for k, v in before.items() if k != "launcher"
    }


# ----------------------------------------------------------------------
# MPI through the launcher

MPI_BIN = os.path.join(BIN, "mpi")


@pytest.mark.skipif(
    shutil.which("mpirun") is None
    or not all(os.access(os.path.join(MPI_BIN, p), os.X_OK) for p in ("train_estimator", "lssvm")),
    reason="mpirun or the MPI programs are not there",
)
@pytest.mark.parametrize("solver", ["cg", "pcg"])
@pytest.mark.parametrize("Estimator", [LSSVMClassifier, LSSVMRegressor])
def test_mpirun_as_launcher_runs_the_mpi_programs_with_the_bytes_of_one_process(tmp_path, monkeypatch, Estimator, solver):
    monkeypatch.setenv("OMPI_ALLOW_RUN_AS_ROOT", "1")
    monkeypatch.setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    X, y = blobs(n=40, d=3, classes=3, seed=4) if Estimator is LSSVMClassifier else regression(n=40, d=3, outputs=2)
    P = X[:7] + 0.5
    one = Estimator(gamma=3.0, tol=1e-9, solver=solver, work_dir=tmp_path / "one").fit(X, y)
    record = tmp_path / "command"
    launcher = ["sh", "-c", 'printf "%s\\n" "$@" >> "$0"; exec "$@"', str(record), "mpirun", "-q", "--oversubscribe", "-np", "2"]
    ranks = Estimator(gamma=3.0, tol=1e-9, solver=solver, work_dir=tmp_path / "two", launcher=launcher).fit(X, y)
    kind = "classifier" if Estimator is LSSVMClassifier else "estimator"
    words = record.read_text().split("\n")
    program = ["train_%s" % kind] if solver == "cg" else ["lssvm", "train", kind]
    program[0] = os.path.join(MPI_BIN, program[0])
    assert words[: 5 + len(program)] == ["mpirun", "-q", "--oversubscribe", "-np", "2"] + program
    for name in sorted(os.listdir(one.fit_dir_)):
        assert read(ranks.fit_dir_, name) == read(one.fit_dir_, name), name
    assert sorted(os.listdir(ranks.fit_dir_)) == sorted(os.listdir(one.fit_dir_))
    assert ranks.predict(P).tobytes() == one.predict(P).tobytes()
    assert os.path.join(MPI_BIN, "estimate_points") in record.read_text().split("\n")


def test_an_mpi_launcher_without_mpi_programs_says_so(tmp_path, monkeypatch):
    monkeypatch.setenv("LSSVM_MPI_BIN_DIR", str(tmp_path))
    monkeypatch.setenv("LSSVM_BIN_DIR", str(tmp_path))
    monkeypatch.setattr(lssvm._programs, "_repository_build_dirs", lambda: [])
    X, y = regression(n=10, d=2)
    with pytest.raises(lssvm.ProgramNotFoundError, match="MPI program train_estimator not found") as info:
        LSSVMRegressor(launcher="mpiexec -n 2").fit(X, y)
    assert os.path.join(str(tmp_path), "train_estimator") in str(info.value)
    assert os.path.join(str(tmp_path), "mpi", "train_estimator") in str(info.value)


# ----------------------------------------------------------------------
# n_jobs


def affinity_launcher(record):
    return ["sh", "-c", 'grep Cpus_allowed_list /proc/$$/status | cut -f2 >> "$0"; exec "$@"', str(record)]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_n_jobs_sets_the_cpus_of_the_program(tmp_path):
    import fcntl

    cpus = sorted(os.sched_getaffinity(0))
    X, y = regression(n=15, d=2)
    record = tmp_path / "cpus"
    reference = LSSVMRegressor().fit(X, y)
    for n_jobs in (None, -1, 1, len(cpus) + 5):
        est = LSSVMRegressor(n_jobs=n_jobs, launcher=affinity_launcher(record)).fit(X, y)
        np.testing.assert_array_equal(est.dual_coef_, reference.dual_coef_)
    allowed = ",".join(map(str, cpus))
    lines = record.read_text().split()
    assert len(lines) == 4
    assert lines[2] == str(cpus[0])
    for line in lines[:2] + lines[3:]:
        expanded = []
        for part in line.split(","):
            low, _, high = part.partition("-")
            expanded += list(range(int(low), int(high or low) + 1))
        assert ",".join(map(str, expanded)) == allowed

    # While another program holds the first CPU, n_jobs=1 takes the next.
    lock_dir = lssvm._programs._lock_dir()
    os.makedirs(lock_dir, exist_ok=True)
    with open(os.path.join(lock_dir, "cpu%d" % cpus[0]), "a") as held:
        fcntl.flock(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        record.unlink()
        LSSVMRegressor(n_jobs=1, launcher=affinity_launcher(record)).fit(X, y)
        assert record.read_text().split() == [str(cpus[1])]


# ----------------------------------------------------------------------
# sigma


def test_sigma_scale_is_the_default_and_takes_the_variance_of_the_training_points(tmp_path):
    X, y = blobs(n=30, d=4, classes=2, seed=3)
    X = X * np.array([1.0, 3.0, 0.5, 2.0])
    weights = np.ones(30)
    weights[:6] = 0.0
    clf = LSSVMClassifier(work_dir=tmp_path).fit(X, y, sample_weight=weights)
    kept = X[6:]
    sigma = np.sqrt(4 * kept.var())
    assert clf.get_params()["sigma"] == "scale"
    assert clf.sigma_ == sigma
    assert read(clf.fit_dir_, "lssvm_cpar.in") == params_file(sigma, [1.0] * 24, 1e-6, 0.0, 24)
    explicit = LSSVMClassifier(sigma=sigma).fit(kept, y[6:])
    np.testing.assert_array_equal(clf.dual_coef_, explicit.dual_coef_)
    assert LSSVMClassifier(sigma="auto").fit(X, y).sigma_ == 2.0
    # Every value the same: 1, as SVC's gamma='scale' takes then.
    assert LSSVMRegressor().fit(np.full((5, 2), 3.0), np.arange(5.0)).sigma_ == 1.0


# ----------------------------------------------------------------------
# scikit-learn's public validation


def test_the_public_validate_data_is_used_where_scikit_learn_has_it(monkeypatch):
    calls = []
    original = getattr(BaseEstimator, "_validate_data", None)

    def validate_data(estimator, *args, **kwargs):
        calls.append(type(estimator).__name__)
        return original(estimator, *args, **kwargs)

    if original is None:
        pytest.skip("this scikit-learn has no private _validate_data to stand in for the public one")
    # A newer scikit-learn: the public function, no private method.
    monkeypatch.setattr(sklearn.utils.validation, "validate_data", validate_data, raising=False)
    monkeypatch.delattr(BaseEstimator, "_validate_data")
    X, y = regression(n=12, d=2)
    LSSVMRegressor().fit(X, y).predict(X)
    assert calls == ["LSSVMRegressor", "LSSVMRegressor"]
