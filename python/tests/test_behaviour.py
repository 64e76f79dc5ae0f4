"""Input checks, program failures, the working directory, pickling, the
console and the launcher."""

import os
import pickle
import shutil
import sys
import tempfile

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import lssvm
from conftest import blobs, regression
from lssvm import LSSVMClassifier, LSSVMRegressor, ProgramError, ProgramNotFoundError

X, Y_CLASS = blobs(n=20, d=3, classes=2)
Y_REG = regression(n=20, d=3)[1]


def with_nan():
    Z = X.copy()
    Z[3, 1] = np.nan
    return Z


def with_inf():
    Z = X.copy()
    Z[0, 0] = np.inf
    return Z


BAD_FITS = [
    # (estimator, fit arguments, exception, message fragment)
    ("both", lambda y: (with_nan(), y), ValueError, "NaN"),
    ("both", lambda y: (with_inf(), y), ValueError, "infinity"),
    ("both", lambda y: (X[:, 0], y), ValueError, "Expected 2D array"),
    ("both", lambda y: (X, y[:-1]), ValueError, "inconsistent numbers of samples"),
    ("both", lambda y: (X[:0], y[:0]), ValueError, "0 sample(s)"),
    ("both", lambda y: (X[:, :0], y), ValueError, "0 feature(s)"),
    ("both", lambda y: (X, None), ValueError, "requires y"),
    ("both", lambda y: (X, y, -np.ones(20)), ValueError, "Negative values in data passed to sample_weight"),
    ("both", lambda y: (X, y, np.zeros(20)), ValueError, "sample_weight is zero for every sample"),
    ("both", lambda y: (X, y, np.ones(19)), ValueError, "sample_weight.shape"),
    ("classifier", lambda y: (X, np.ones(20)), ValueError, "only one class"),
    ("classifier", lambda y: (X, y, (y == 1).astype(float)), ValueError, "only one class"),
    ("classifier", lambda y: (X, np.linspace(0, 1, 20)), ValueError, "Unknown label type"),
    ("regressor", lambda y: (X, np.where(np.arange(20) == 4, np.nan, y)), ValueError, "NaN"),
]

BAD_PARAMS = [
    ({"kernel": "sigmoid"}, "kernel must be"),
    ({"kernel": "poly", "degree": 0}, "degree must be in"),
    ({"kernel": "poly", "degree": 10001}, "degree must be in"),
    ({"kernel": "poly", "degree": 2.5}, "degree must be an integer"),
    ({"sigma": 0.0}, "sigma must be >"),
    ({"sigma": 1e-200}, "sigma is too small"),
    ({"sigma": "gauss"}, "sigma must be a positive number, 'scale' or 'auto'"),
    ({"sigma": None}, "sigma must be a real number"),
    ({"gamma": -1.0}, "gamma must be >"),
    ({"gamma": np.inf}, "gamma must be finite"),
    ({"tol": -1e-6}, "tol must be >="),
    ({"delta_stop": np.nan}, "delta_stop must be finite"),
    ({"max_iter": 0}, "max_iter must be in"),
    ({"max_iter": 2**31}, "max_iter must be in"),
    ({"cache_matrix": "yes"}, "cache_matrix must be"),
    ({"n_jobs": 0}, "n_jobs must be None or a non-zero integer"),
    ({"n_jobs": 1.5}, "n_jobs must be an integer"),
    ({"solver": "gmres"}, "solver must be 'cg' or 'pcg', got 'gmres'"),
    ({"solver": None}, "solver must be 'cg' or 'pcg', got None"),
]


@pytest.fixture
def no_program(monkeypatch):
    """Fails the test if a program is started."""

    def refuse(*args, **kwargs):
        raise AssertionError("a program was started")

    monkeypatch.setattr(lssvm._programs.Job, "run", refuse)


@pytest.mark.parametrize(
    "Estimator,arguments,exception,message",
    [
        (Estimator, arguments, exception, message)
        for which, arguments, exception, message in BAD_FITS
        for Estimator in (LSSVMClassifier, LSSVMRegressor)
        if which in ("both", "classifier" if Estimator is LSSVMClassifier else "regressor")
    ],
)
def test_bad_input_is_refused_before_any_program_runs(no_program, Estimator, arguments, exception, message):
    args = arguments(Y_CLASS if Estimator is LSSVMClassifier else Y_REG)
    with pytest.raises(exception, match=message.replace("(", r"\(").replace(")", r"\)")):
        Estimator().fit(*args)


@pytest.mark.parametrize("Estimator", [LSSVMClassifier, LSSVMRegressor])
@pytest.mark.parametrize("params,message", BAD_PARAMS)
def test_bad_parameters_are_refused_before_any_program_runs(no_program, Estimator, params, message):
    with pytest.raises(ValueError, match=message):
        Estimator(**params).fit(X, Y_CLASS if Estimator is LSSVMClassifier else Y_REG)


def test_predict_checks_its_input():
    clf = LSSVMClassifier().fit(X, Y_CLASS)
    with pytest.raises(ValueError, match="X has 2 features, but LSSVMClassifier is expecting 3"):
        clf.predict(X[:, :2])
    with pytest.raises(ValueError, match="NaN"):
        clf.decision_function(with_nan())
    with pytest.raises(NotFittedError):
        LSSVMRegressor().predict(X)
    with pytest.raises(NotFittedError):
        LSSVMRegressor().continue_fit()


@pytest.mark.parametrize(
    "Estimator,in_the_way,message",
    [
        (LSSVMClassifier, "lssvm_tc.out", "Error opening output file!"),
        (LSSVMRegressor, "app_tmp", "ERROR opening file {dir}app_tmp !\n"),
    ],
)
def test_program_refusal_raises_its_message_and_exit_status(tmp_path, Estimator, in_the_way, message):
    # A directory in the way of a result file, made in the fit's directory
    # just before the program starts.
    launcher = ["sh", "-c", 'mkdir "$2%s" && exec "$@"' % in_the_way, "launch"]
    with pytest.raises(ProgramError) as info:
        Estimator(work_dir=tmp_path, launcher=launcher).fit(X, Y_CLASS if Estimator is LSSVMClassifier else Y_REG)
    error = info.value
    fit_dir = error.command[len(launcher) + 1]
    assert os.path.dirname(os.path.dirname(fit_dir)) == str(tmp_path)
    assert error.message == message.format(dir=fit_dir)
    assert error.returncode == 1
    assert error.program == ("train_classifier" if Estimator is LSSVMClassifier else "train_estimator")
    assert "exit status 1" in str(error)
    assert isinstance(error, RuntimeError)
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.message, copy.returncode, str(copy)) == (error.message, error.returncode, str(error))
    # The failed fit's directory is gone.
    assert os.listdir(tmp_path) == []


def test_program_not_found_says_where_it_looked(tmp_path, monkeypatch):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("LSSVM_BIN_DIR", str(empty))
    monkeypatch.setenv("PATH", str(empty))
    monkeypatch.setattr(lssvm._programs, "_repository_build_dirs", lambda: [str(tmp_path / "repo" / "build")])
    with pytest.raises(ProgramNotFoundError) as info:
        LSSVMRegressor().fit(X, Y_REG)
    text = str(info.value)
    assert os.path.join(str(empty), "train_estimator") in text
    assert os.path.join(str(tmp_path), "repo", "build", "train_estimator") in text
    assert "PATH=" + str(empty) in text
    assert isinstance(info.value, FileNotFoundError)


def test_programs_are_found_through_the_environment_variable(tmp_path, monkeypatch):
    # A directory named by LSSVM_BIN_DIR wins over the build directory.
    for name in ("train_estimator", "estimate_points"):
        os.symlink(lssvm.find_program(name), tmp_path / name)
    monkeypatch.setenv("LSSVM_BIN_DIR", str(tmp_path))
    assert lssvm.find_program("train_estimator") == str(tmp_path / "train_estimator")
    LSSVMRegressor().fit(X, Y_REG).predict(X)


@pytest.mark.parametrize("Estimator", [LSSVMClassifier, LSSVMRegressor])
def test_pickled_estimator_predicts_the_same_after_its_work_dir_is_gone(tmp_path, Estimator):
    y = Y_CLASS if Estimator is LSSVMClassifier else np.column_stack([Y_REG, -Y_REG])
    est = Estimator(work_dir=tmp_path / "w").fit(X, y)
    before = est.predict(X)
    shutil.rmtree(tmp_path / "w")
    copy = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(copy.predict(X), before)
    np.testing.assert_array_equal(est.predict(X), before)
    assert copy.get_params() == est.get_params()
    # The copy can still continue its CG run.
    copy.set_params(work_dir=None).continue_fit(max_iter=1)


def test_temporary_directories_are_removed_and_a_work_dir_keeps_one_directory_per_fit(tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    clf = LSSVMClassifier().fit(*blobs(n=20, d=2, classes=3))
    clf.predict(X[:, :2])
    assert os.listdir(scratch) == []
    assert clf.fit_dir_ is None
    work = tmp_path / "kept" / "w"
    three = LSSVMClassifier(work_dir=work).fit(*blobs(n=20, d=2, classes=3))
    assert os.listdir(work) == [os.path.basename(three.fit_dir_)]
    assert os.path.dirname(three.fit_dir_) == str(work)
    assert os.path.basename(three.fit_dir_).startswith("fit-")
    assert {"lssvm_cx.in", "lssvm_cy.in", "lssvm_cpar.in", "lssvm_tc.out", "log_c.tmp", "cl_tmp0", "cl_tmp1", "cl_tmp2"} == set(
        os.listdir(three.fit_dir_)
    )
    # A two-class fit in the same work_dir has a directory of its own, with
    # no restart file of the three-class fit; predictions leave nothing.
    two = LSSVMClassifier(work_dir=work).fit(X, Y_CLASS)
    two.predict(X)
    assert sorted(os.listdir(work)) == sorted(os.path.basename(e.fit_dir_) for e in (two, three))
    assert {"lssvm_cx.in", "lssvm_cy.in", "lssvm_cpar.in", "lssvm_tc.out", "log_c.tmp", "cl_tmp0"} == set(
        os.listdir(two.fit_dir_)
    )
    assert os.listdir(scratch) == []


def test_verbose_shows_the_programs_console(capsys):
    LSSVMClassifier().fit(*blobs(n=20, d=2, classes=3))
    assert capsys.readouterr().out == ""
    LSSVMClassifier(verbose=True).fit(*blobs(n=20, d=2, classes=3))
    out = capsys.readouterr().out
    assert "Least Squares Support Vector Machine Classifier" in out
    assert " Iteration     SetEq" in out
    assert out.index("33.3333% completed!") < out.index("66.6667% completed!") < out.index("100% completed!")
    LSSVMRegressor(verbose=True).fit(X, Y_REG).predict(X)
    out = capsys.readouterr().out
    assert "Completed!" in out and " Calculating approximation of 20 points . . . done!" in out


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize(
    "cache_matrix,kernel,expected",
    [(True, "rbf", ["RBF", "M"]), (False, "linear", ["LIN"]), ("auto", "poly", ["3", "M"])],
)
def test_launcher_prefixes_the_command_and_the_memory_flag_is_passed(tmp_path, cache_matrix, kernel, expected):
    record = tmp_path / "command.txt"
    launcher = ["sh", "-c", 'printf "%s\\n" "$@" >> "$0"; exec "$@"', str(record)]
    est = LSSVMRegressor(kernel=kernel, cache_matrix=cache_matrix, launcher=launcher, work_dir=tmp_path / "w")
    est.fit(X, Y_REG)
    words = record.read_text().split("\n")[:-1]
    assert words == [lssvm.find_program("train_estimator"), est.fit_dir_ + "/"] + expected
    # A launcher given as one string is split like a shell would.
    plain = LSSVMRegressor(kernel=kernel).fit(X, Y_REG).predict(X)
    np.testing.assert_array_equal(est.set_params(launcher="env LSSVM_UNUSED=1").predict(X), plain)


def test_weight_zero_points_are_left_out():
    w = np.ones(20)
    w[[2, 5, 11]] = 0
    keep = w > 0
    for Estimator, y in [(LSSVMClassifier, Y_CLASS), (LSSVMRegressor, Y_REG)]:
        a = Estimator().fit(X, y, sample_weight=w)
        b = Estimator().fit(X[keep], y[keep])
        np.testing.assert_array_equal(a.support_vectors_, X[keep])
        np.testing.assert_array_equal(a.dual_coef_, b.dual_coef_)
        np.testing.assert_array_equal(a.predict(X), b.predict(X))


def test_a_decision_value_of_exactly_zero_gives_the_second_class():
    # With every coefficient and the bias 0 each decision value is exactly 0:
    # predict gives classes_[1], as classify_points gives +1 for it.
    est = LSSVMClassifier().fit(X, np.where(Y_CLASS == 1, "b", "a"))
    est.dual_coef_ = np.zeros_like(est.dual_coef_)
    est.intercept_ = np.zeros_like(est.intercept_)
    np.testing.assert_array_equal(est.decision_function(X[:5]), np.zeros(5))
    np.testing.assert_array_equal(est.predict(X[:5]), np.array(["b"] * 5))
