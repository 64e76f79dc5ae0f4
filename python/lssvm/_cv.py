"""LSSVMClassifierCV and LSSVMRegressorCV: sigma and gamma chosen by K-fold
cross-validation with the program ``lssvm select``, then the final model
fitted on all the data with the best pair."""

import shutil

import numpy as np
from scipy.stats import rankdata
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, column_or_1d

from . import _files
from ._estimators import (
    _TINY,
    LSSVMClassifier,
    LSSVMRegressor,
    _integer,
    _real,
    _unchanged_on_failure,
    _validate_data,
)

# The default grid: sigma='scale' times these (one sigma for the linear and
# polynomial kernels, which do not use it), and these gammas.
_DEFAULT_SIGMA_FACTORS = (0.5, 1.0, 2.0)
_DEFAULT_GAMMAS = (0.1, 1.0, 10.0)

# The parameters the final model takes over as they are.
_SHARED = (
    "kernel",
    "degree",
    "tol",
    "delta_stop",
    "max_iter",
    "cache_matrix",
    "verbose",
    "work_dir",
    "launcher",
    "n_jobs",
    "solver",
)


def _number_word(value):
    """A double as the shortest decimal that reads back to it."""
    return repr(float(value))


def _grid_values(name, values):
    """The entries of a grid parameter: a non-empty one-dimensional sequence."""
    if isinstance(values, (str, bytes)) or not hasattr(values, "__len__") or np.ndim(values) != 1:
        raise ValueError("%s must be a non-empty sequence of values, got %r" % (name, values))
    values = list(values)
    if len(values) == 0:
        raise ValueError("%s must be a non-empty sequence of values, got an empty one" % name)
    return values


def _checked_entry(name, index, check, value):
    """check(value), with the entry named in its refusal."""
    try:
        return check(value)
    except ValueError as exc:
        raise ValueError("%s[%d]: %s" % (name, index, exc)) from None


class _LSSVMCVBase(BaseEstimator):
    """What the two cross-validating estimators share; see their docstrings."""

    _Estimator = None

    def __init__(
        self,
        sigmas=None,
        gammas=None,
        cv=5,
        kernel="rbf",
        degree=3,
        tol=1e-6,
        delta_stop=0.0,
        max_iter=None,
        cache_matrix="auto",
        verbose=False,
        work_dir=None,
        launcher=None,
        n_jobs=None,
        solver="cg",
    ):
        self.sigmas = sigmas
        self.gammas = gammas
        self.cv = cv
        self.kernel = kernel
        self.degree = degree
        self.tol = tol
        self.delta_stop = delta_stop
        self.max_iter = max_iter
        self.cache_matrix = cache_matrix
        self.verbose = verbose
        self.work_dir = work_dir
        self.launcher = launcher
        self.n_jobs = n_jobs
        self.solver = solver

    def _final(self, **params):
        """An unfitted model with this estimator's shared parameters."""
        return self._Estimator(**{name: getattr(self, name) for name in _SHARED}, **params)

    # ------------------------------------------------------------------
    # The grid

    def _folds(self, n):
        folds = _integer("cv", self.cv, 2, 2**31 - 1)
        if n < folds:
            raise ValueError(
                "cv=%d folds need at least %d samples, got n_samples=%d; give a smaller cv" % (folds, folds, n)
            )
        return folds

    def _sigma_grid(self, model, X):
        """The sigmas as numbers: entries 'scale' and 'auto' resolved on the
        training points as the final model resolves sigma, every value
        checked as sigma=value would be."""
        if self.sigmas is None:
            scale = model.set_params(sigma="scale")._sigma_value(X)
            entries = [scale * f for f in _DEFAULT_SIGMA_FACTORS] if model.kernel == "rbf" else [scale]
        else:
            entries = _grid_values("sigmas", self.sigmas)
        values = []
        for i, entry in enumerate(entries):
            values.append(_checked_entry("sigmas", i, lambda s: model.set_params(sigma=s)._sigma_value(X), entry))
        return values

    def _gamma_grid(self, weights):
        """The gammas as numbers; with sample weights every gamma * weight
        must be a normal, finite double, as in the final model's fit."""
        entries = _DEFAULT_GAMMAS if self.gammas is None else _grid_values("gammas", self.gammas)
        values = []
        for i, entry in enumerate(entries):
            gamma = _checked_entry("gammas", i, lambda g: _real("gamma", g, 0.0, low_open=True), entry)
            if gamma < _TINY:
                raise ValueError(
                    "gammas[%d]: gamma must be at least the smallest normal double, got %r" % (i, gamma)
                )
            if weights is not None:
                products = gamma * weights
                if not np.all(np.isfinite(products)):
                    raise ValueError("gammas[%d]: gamma * sample_weight overflows for some points" % i)
                if np.any(products < _TINY):
                    raise ValueError(
                        "gammas[%d]: gamma * sample_weight is below the smallest normal double for some points" % i
                    )
            values.append(gamma)
        return values

    # ------------------------------------------------------------------
    # The selection

    def _select(self, model, X, Y, weights, word, sigmas, gammas, folds):
        """Writes the training files into a directory of this fit's own, runs
        ``lssvm select`` on them and reads its table and best pair back.

        The parameter file holds gamma 1, or the sample weights as per-point
        gammas (weighting flag 1), which each grid gamma g scales: point i
        then has g * sample_weight[i], as in the final model's fit."""
        kind = model._kind
        n = X.shape[0]
        # The fold systems have fewer rows than N: max_iter=None (N) never
        # stops one of them before the order of its system.
        eps, delta_stop, limit = model._solver_params(n)
        file_gammas = np.array([1.0]) if weights is None else weights
        params = _files.params_bytes(sigmas[0], file_gammas, eps, delta_stop, limit)
        after = (
            "--sigma",
            ",".join(_number_word(s) for s in sigmas),
            "--gamma",
            ",".join(_number_word(g) for g in gammas),
            "--folds",
            str(folds),
        )
        best_name = kind["params"][: -len(".in")] + ".best"
        with model._job("select-", keep=True) as job:
            _files.write_training_files(job.path, kind, X, Y, params)
            job.run("lssvm", word, model._use_cache(n), ("select", model._kind_word), after)
            table = _files.read(job.path, "select.csv")
            best_params = _files.read(job.path, best_name)
            select_dir = job.path if job.keep else None
        return table, best_params, select_dir

    @staticmethod
    def _read_table(data, sigmas, gammas, folds):
        """select.csv as arrays: sigma, gamma, scores (rows, folds), mean,
        deviation, iterations; its grid checked against the one asked for."""
        lines = data.decode("ascii").splitlines()
        names = ["sigma", "gamma"] + ["fold%d" % k for k in range(folds)] + ["mean", "deviation", "iterations"]
        header = ",".join(names)
        expected_rows = len(sigmas) * len(gammas)
        if not lines or lines[0] != header or len(lines) != expected_rows + 1:
            raise RuntimeError(
                "lssvm select wrote a table of another layout than expected (%d rows under %r)"
                % (expected_rows, header)
            )
        rows = [line.split(",") for line in lines[1:]]
        if any(len(row) != folds + 5 for row in rows):
            raise RuntimeError("lssvm select wrote a row of the wrong length")
        numbers = np.array([[float(v) for v in row[:-1]] for row in rows])
        iterations = np.array([int(row[-1]) for row in rows])
        sigma, gamma = numbers[:, 0], numbers[:, 1]
        asked = np.repeat(sigmas, len(gammas)), np.tile(gammas, len(sigmas))
        if not (np.array_equal(sigma, asked[0]) and np.array_equal(gamma, asked[1])):
            raise RuntimeError("lssvm select wrote a table for another grid than the one asked for")
        return sigma, gamma, numbers[:, 2 : 2 + folds], numbers[:, 2 + folds], numbers[:, 3 + folds], iterations

    @staticmethod
    def _best_row(mean, sigma, gamma):
        """The program's choice: the highest mean; ties go to the larger
        sigma, then the smaller gamma."""
        return min(range(mean.shape[0]), key=lambda i: (-mean[i], -sigma[i], gamma[i]))

    @staticmethod
    def _check_best_file(data, sigma, gamma, weights):
        """The parameter file lssvm select wrote for its best pair names the
        pair chosen here from its table."""
        file_sigma = float(np.frombuffer(data, dtype=_files.F8, count=1)[0])
        flag = int(np.frombuffer(data, dtype=_files.I4, count=1, offset=8)[0])
        count = 1 if flag == 0 else weights.shape[0]
        file_gammas = np.frombuffer(data, dtype=_files.F8, count=count, offset=12)
        expected = np.array([gamma]) if flag == 0 else gamma * weights
        if file_sigma != sigma or (flag == 0) != (weights is None) or not np.array_equal(file_gammas, expected):
            raise RuntimeError(
                "lssvm select's parameter file of the best pair does not hold the best row of its table "
                "(sigma %r, gamma %r)" % (sigma, gamma)
            )

    def _search(self, X_all, y_all, sample_weight, X, Y, weights):
        """The whole search on the prepared training set (X, Y: the points
        kept, labels as +-1 columns or targets), then the final fit on
        (X_all, y_all) as given. Returns the new attributes."""
        model = self._final()
        word = model._kernel_word()
        folds = self._folds(X.shape[0])
        sigmas = self._sigma_grid(model, X)
        gammas = self._gamma_grid(weights)
        # Every parameter of the final model is checked before any program runs.
        model.set_params(sigma=sigmas[0], gamma=gammas[0])._check_params(X)
        table, best_params, select_dir = self._select(model, X, Y, weights, word, sigmas, gammas, folds)
        try:
            return self._results_and_final(
                table, best_params, select_dir, sigmas, gammas, folds, weights, X_all, y_all, sample_weight
            )
        except BaseException:
            # A fit that fails leaves no directory behind, as the final
            # model's own fit does.
            if select_dir is not None:
                shutil.rmtree(select_dir, ignore_errors=True)
            raise

    def _results_and_final(
        self, table, best_params, select_dir, sigmas, gammas, folds, weights, X_all, y_all, sample_weight
    ):
        """cv_results_ and the best pair from the program's files, then the
        final fit."""
        sigma, gamma, scores, mean, deviation, iterations = self._read_table(table, sigmas, gammas, folds)
        best = self._best_row(mean, sigma, gamma)
        self._check_best_file(best_params, sigma[best], gamma[best], weights)

        pairs = [{"sigma": float(s), "gamma": float(g)} for s, g in zip(sigma, gamma)]
        # The layout of GridSearchCV's cv_results_.
        results = {}
        for name in ("sigma", "gamma"):
            column = np.ma.MaskedArray(np.empty(len(pairs)), mask=True, dtype=object)
            for i, pair in enumerate(pairs):
                column[i] = pair[name]
            results["param_" + name] = column
        results["params"] = pairs
        for k in range(folds):
            results["split%d_test_score" % k] = scores[:, k].copy()
        results["mean_test_score"] = mean
        results["std_test_score"] = deviation
        results["rank_test_score"] = rankdata(-mean, method="min").astype(np.int32)
        results["n_iter"] = iterations

        final = self._final(**pairs[best]).fit(X_all, y_all, sample_weight=sample_weight)
        return {
            "cv_results_": results,
            "best_index_": best,
            "best_params_": dict(pairs[best]),
            "best_score_": float(mean[best]),
            "best_estimator_": final,
            "n_iter_": final.n_iter_,
            "n_splits_": folds,
            "select_dir_": select_dir,
        }

    def _more_tags(self):
        # A zero weight is the same as leaving the point out, but the check
        # also shuffles the points: other folds, which may choose another
        # pair. (scikit-learn 1.6 and later take this list from the tests.)
        return {
            "_xfail_checks": {
                "check_sample_weights_invariance": "the folds follow the order of the rows (row i is in fold "
                "i mod cv): the same points in another order may choose another (sigma, gamma)"
            }
        }

    def _checked_X(self, X):
        check_is_fitted(self)
        return _validate_data(self, X, dtype=np.float64, reset=False)

    def predict(self, X):
        """The final model's predictions."""
        X = self._checked_X(X)
        return self.best_estimator_.predict(X)


_DOC_PARAMETERS = """
    Parameters
    ----------
    sigmas : sequence or None, default None
        The sigma values of the grid: each a positive number, 'scale' or
        'auto' (resolved on the training points as the final model's
        ``sigma`` is). None: sigma='scale' times 0.5, 1 and 2 for the RBF
        kernel; for the linear and polynomial kernels, which do not use
        sigma, the one value of 'scale'.
    gammas : sequence or None, default None
        The regularisation constants of the grid, each a positive number;
        None: 0.1, 1 and 10. With sample_weight, point i gets
        gamma * sample_weight[i], in the folds as in the final fit.
    cv : int, default 5
        The number of folds, at least 2. Row i of the data as passed goes to
        fold i mod cv (points of weight 0 are left out first and the rows
        counted among those kept); no shuffling. Fewer samples than folds:
        ValueError.
    kernel, degree, tol, delta_stop, max_iter, cache_matrix, verbose,
    work_dir, launcher, n_jobs, solver
        As for ``%(final)s``, for the fold solves and the final model.
        ``lssvm select`` solves the folds with its preconditioned engine,
        whatever the solver: ``solver`` is that of the final fit. tol,
        delta_stop and max_iter (None: the number of points) are the stop
        rules of every fold solve. With work_dir, the selection works in a
        directory select-XXXXXXXX under it, kept (``select_dir_``) with the
        training files, ``select.csv`` and the best pair's parameter file;
        the final fit has its own fit-XXXXXXXX. verbose shows the program's
        progress lines (one per pair).
"""

_DOC_ATTRIBUTES = """
    Attributes
    ----------
    cv_results_ : dict of arrays, one entry per (sigma, gamma) pair, sigma
        in the order given (outer), gamma in the order given (inner), in the
        layout of GridSearchCV: ``param_sigma``, ``param_gamma`` (masked
        arrays of the numbers used), ``params`` (dicts), ``split0_test_score``
        ... (the score of each validation fold), ``mean_test_score``,
        ``std_test_score`` (population deviation, ddof 0), ``rank_test_score``
        (1 = best; ties share the lowest rank), and ``n_iter`` (the
        iterations of the pair's fold solves, which run together: the count
        of the last to stop).
    best_index_ : int, the row of the best pair: the highest mean score; ties
        go to the larger sigma, then the smaller gamma (the choice of
        ``lssvm select``).
    best_params_ : dict, {'sigma': ..., 'gamma': ...} of that row (numbers).
    best_score_ : float, its mean score.
    best_estimator_ : the ``%(final)s`` fitted on all the data with
        best_params_ and the shared parameters; predictions come from it.
    n_iter_ : its ``n_iter_``, the iterations of the final fit.
    n_splits_ : int, the number of folds.
    select_dir_ : the selection's directory under work_dir, or None.
    n_features_in_, feature_names_in_ as usual.
"""


class LSSVMClassifierCV(ClassifierMixin, _LSSVMCVBase):
    __doc__ = (
        """LS-SVM classifier whose sigma and gamma are chosen by K-fold
    cross-validation over a grid, with ``lssvm select classifier``; the
    final model is an ``LSSVMClassifier`` fitted on all the data with the
    best pair.

    The labels are prepared as ``LSSVMClassifier`` prepares them (two
    classes: one column, +1 = ``classes_[1]``; k >= 3: one-vs-rest
    columns). The score of a validation fold is its accuracy: with two
    classes a point's label is the sign of its decision value (0 counts as
    ``classes_[1]``), with k >= 3 the class of its largest decision value
    (the first on ties), as ``predict`` gives them. Every kept point counts
    once whatever its weight.
"""
        + _DOC_PARAMETERS
        + _DOC_ATTRIBUTES
        + """    classes_ : array (k,), the classes.
"""
    ) % {"final": "LSSVMClassifier"}

    _Estimator = LSSVMClassifier

    def fit(self, X, y, sample_weight=None):
        """Chooses sigma and gamma by cross-validation on X (n, d) with
        labels y (n,), then fits the final model. A fit that fails leaves the
        estimator as it was."""
        with _unchanged_on_failure(self):
            X, y = _validate_data(self, X, y, dtype=np.float64)
            check_classification_targets(y)
            y = column_or_1d(y, warn=True)
            Xk, yk, weights = self._final()._weighted(X, y[:, None], sample_weight)
            classes, index = np.unique(yk[:, 0], return_inverse=True)
            if classes.shape[0] < 2:
                raise ValueError(
                    "The data holds samples of only one class (%r); a classifier needs at least 2 classes."
                    % (classes[0],)
                )
            if classes.shape[0] == 2:
                Y = np.where(index == 1, 1.0, -1.0)[:, None]
            else:
                Y = np.where(index[:, None] == np.arange(classes.shape[0])[None, :], 1.0, -1.0)
            new = self._search(X, y, sample_weight, Xk, Y, weights)
            new["classes_"] = new["best_estimator_"].classes_
            self.__dict__.update(new)
        return self

    def decision_function(self, X):
        """The final model's decision values."""
        X = self._checked_X(X)
        return self.best_estimator_.decision_function(X)


class LSSVMRegressorCV(RegressorMixin, _LSSVMCVBase):
    __doc__ = (
        """LS-SVM function estimator (regression) whose sigma and gamma are
    chosen by K-fold cross-validation over a grid, with ``lssvm select
    estimator``; the final model is an ``LSSVMRegressor`` fitted on all the
    data with the best pair.

    The score of a validation fold is R^2 = 1 - SS_res / SS_tot, SS_tot
    about the fold's own mean (1 when SS_tot = 0 and SS_res = 0, else 0
    then), the mean over the output columns for y of shape (n, m): the
    rule of ``score``. Every kept point counts once whatever its weight.
"""
        + _DOC_PARAMETERS
        + _DOC_ATTRIBUTES
    ) % {"final": "LSSVMRegressor"}

    _Estimator = LSSVMRegressor

    def fit(self, X, y, sample_weight=None):
        """Chooses sigma and gamma by cross-validation on X (n, d) with
        targets y (n,) or (n, m), then fits the final model. A fit that fails
        leaves the estimator as it was."""
        with _unchanged_on_failure(self):
            X, y = _validate_data(self, X, y, dtype=np.float64, y_numeric=True, multi_output=True)
            Y = np.asarray(y, dtype=np.float64).reshape(X.shape[0], -1)
            if Y.shape[1] == 0:
                raise ValueError("y has no output columns")
            Xk, Yk, weights = self._final()._weighted(X, Y, sample_weight)
            self.__dict__.update(self._search(X, y, sample_weight, Xk, Yk, weights))
        return self

    def _more_tags(self):
        return dict(super()._more_tags(), multioutput=True)

    def __sklearn_tags__(self):
        # scikit-learn 1.6 and later read the tags here.
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags
