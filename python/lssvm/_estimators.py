"""LSSVMClassifier and LSSVMRegressor: scikit-learn estimators that train and
apply LS-SVM models with the eight programs, through their files."""

import math
import numbers
import os
import shutil
import tempfile

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, column_or_1d

from . import _files
from ._programs import run

_TINY = np.finfo(np.float64).tiny
_INT32_LIMIT = 2**31 - 2
_AUTO_CACHE_CAP = 4 << 30


def _available_memory():
    """Bytes of memory available now (MemAvailable), or None when unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _real(name, value, low=None, low_open=False):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError("%s must be a real number, got %r" % (name, value))
    value = float(value)
    if not math.isfinite(value):
        raise ValueError("%s must be finite, got %r" % (name, value))
    if low is not None and (value < low or (low_open and value == low)):
        raise ValueError("%s must be %s %r, got %r" % (name, ">" if low_open else ">=", low, value))
    return value


def _integer(name, value, low, high):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError("%s must be an integer, got %r" % (name, value))
    value = int(value)
    if value < low or value > high:
        raise ValueError("%s must be in [%d, %d], got %d" % (name, low, high, value))
    return value


class _WorkDir:
    """The directory of one program run: the estimator's work_dir when one is
    given (created when missing, kept), else a temporary one removed on exit."""

    def __init__(self, work_dir):
        self.work_dir = work_dir

    def __enter__(self):
        if self.work_dir is None:
            self.path = tempfile.mkdtemp(prefix="lssvm-")
        else:
            self.path = os.fspath(self.work_dir)
            os.makedirs(self.path, exist_ok=True)
        return self.path

    def __exit__(self, *exc):
        if self.work_dir is None:
            shutil.rmtree(self.path, ignore_errors=True)
        return False


class _LSSVMBase(BaseEstimator):
    """What the classifier and the regressor share; see their docstrings."""

    _kind = None

    def __init__(
        self,
        kernel="rbf",
        sigma="auto",
        degree=3,
        gamma=1.0,
        tol=1e-6,
        delta_stop=0.0,
        max_iter=None,
        cache_matrix="auto",
        warm_start=False,
        verbose=False,
        work_dir=None,
        launcher=None,
    ):
        self.kernel = kernel
        self.sigma = sigma
        self.degree = degree
        self.gamma = gamma
        self.tol = tol
        self.delta_stop = delta_stop
        self.max_iter = max_iter
        self.cache_matrix = cache_matrix
        self.warm_start = warm_start
        self.verbose = verbose
        self.work_dir = work_dir
        self.launcher = launcher

    # ------------------------------------------------------------------
    # Parameters

    def _kernel_word(self):
        """The programs' kernel argument: RBF, LIN or the polynomial degree."""
        if self.kernel == "rbf":
            return "RBF"
        if self.kernel == "linear":
            return "LIN"
        if self.kernel == "poly":
            return str(_integer("degree", self.degree, 1, 10000))
        raise ValueError("kernel must be 'rbf', 'linear' or 'poly', got %r" % (self.kernel,))

    def _sigma_value(self, n_features):
        if isinstance(self.sigma, str) and self.sigma == "auto":
            return math.sqrt(n_features)
        sigma = _real("sigma", self.sigma, 0.0, low_open=True)
        if self.kernel == "rbf" and sigma * sigma < _TINY:
            raise ValueError("sigma is too small for the RBF kernel: sigma**2 must be a normal double")
        return sigma

    def _solver_params(self, order, max_iter=None):
        """eps, deltaStop and the iteration limit for a system of this order."""
        eps = _real("tol", self.tol, 0.0)
        delta_stop = _real("delta_stop", self.delta_stop, 0.0)
        if max_iter is None:
            max_iter = self.max_iter
        if max_iter is None:
            max_iter = order
        max_iter = _integer("max_iter", max_iter, 1, _INT32_LIMIT)
        return eps, delta_stop, max_iter

    def _use_cache(self, order):
        """The M flag: keep the packed upper triangle, 8*n(n+1)/2 bytes."""
        if isinstance(self.cache_matrix, str):
            if self.cache_matrix != "auto":
                raise ValueError("cache_matrix must be 'auto', True or False, got %r" % (self.cache_matrix,))
            need = 8 * order * (order + 1) // 2
            available = _available_memory()
            limit = _AUTO_CACHE_CAP if available is None else min(_AUTO_CACHE_CAP, available // 2)
            return need <= limit
        return bool(self.cache_matrix)

    def _gammas(self, sample_weight, n):
        """One gamma for every point, or one per point from the weights."""
        gamma = _real("gamma", self.gamma, 0.0, low_open=True)
        if gamma < _TINY:
            raise ValueError("gamma must be at least the smallest normal double, got %r" % gamma)
        if sample_weight is None:
            return np.array([gamma])
        gammas = gamma * sample_weight
        if not np.all(np.isfinite(gammas)):
            raise ValueError("gamma * sample_weight overflows for some points")
        if np.any(gammas < _TINY):
            raise ValueError("gamma * sample_weight is below the smallest normal double for some points")
        if n == 1:
            # A single point: one gamma is the same thing, and keeps the
            # weighting flag unambiguous.
            return gammas[:1]
        return gammas

    def _check_params(self, n_features, order):
        """Every parameter checked before any program runs."""
        word = self._kernel_word()
        sigma = self._sigma_value(n_features)
        self._solver_params(order)
        self._use_cache(order)
        _real("gamma", self.gamma, 0.0, low_open=True)
        return word, sigma

    # ------------------------------------------------------------------
    # Data

    def _weighted(self, X, Y, sample_weight):
        """Drops the points of weight 0; refuses negative weights."""
        if sample_weight is None:
            return X, Y, None
        sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        if not np.all(np.isfinite(sample_weight)):
            raise ValueError("sample_weight must be finite")
        if np.any(sample_weight < 0):
            raise ValueError("Negative values in data passed to sample_weight")
        keep = sample_weight > 0
        if not np.any(keep):
            raise ValueError("sample_weight is zero for every sample; there is nothing to fit")
        return X[keep], Y[keep], sample_weight[keep]

    # ------------------------------------------------------------------
    # Running the programs

    def _program(self, action):
        kind = "classifier" if self._kind is _files.CLASSIFIER else "estimator"
        return {"fresh": "train_%s", "guess": "train_%s_from_guess", "more": "train_%s_more"}[action] % kind

    def _train(self, action, X, Y, gammas, word, sigma, max_iter=None):
        """Writes the training files (and the saved CG state when resuming or
        starting from a guess), runs one training program and takes the model,
        the CG state and the iteration log back."""
        kind = self._kind
        n, m = X.shape[0], Y.shape[1]
        order = n if kind is _files.CLASSIFIER else n + 1
        eps, delta_stop, limit = self._solver_params(order, max_iter)
        params = _files.params_bytes(sigma, gammas, eps, delta_stop, limit)
        memory = self._use_cache(order)
        restart_names = [_files.restart_name(kind, t) for t in range(m if kind is _files.CLASSIFIER else 1)]
        with _WorkDir(self.work_dir) as d:
            _files.write_training_files(d, kind, X, Y, params)
            if action != "fresh":
                for name in restart_names:
                    _files.write(d, name, self._restart_state[name])
            run(self._program(action), d, word, memory, self.launcher, self.verbose)
            coefficients = _files.read(d, kind["coefficients"])
            state = {name: _files.read(d, name) for name in restart_names}
            log = _files.read(d, kind["log"])
        intercept, coef = _files.read_coefficients(coefficients, m, n)
        runs = _files.read_log(log, 2 if kind is _files.CLASSIFIER else m)
        if action == "more" and len(getattr(self, "cost_history_", ())) == len(runs):
            costs = [np.vstack([a, b]) for a, b in zip(self.cost_history_, (r[0] for r in runs))]
            norms = [np.vstack([a, b]) for a, b in zip(self.residual_history_, (r[1] for r in runs))]
        else:
            costs = [r[0] for r in runs]
            norms = [r[1] for r in runs]
        self._train_X = X
        self._train_Y = Y
        self._params = params
        self._kernel_arg = word
        self._gammas_used = gammas
        self._restart_state = state
        self.sigma_ = sigma
        self.support_vectors_ = X
        self.cost_history_ = costs
        self.residual_history_ = norms
        iterations = np.array([_files.restart_count(state[name]) for name in restart_names])
        return intercept, coef, iterations

    def _fit_or_guess(self, X, Y, gammas):
        word, sigma = self._check_params(X.shape[1], X.shape[0] + (self._kind is _files.ESTIMATOR))
        warm = (
            self.warm_start
            and hasattr(self, "_restart_state")
            and self._train_X.shape == X.shape
            and self._train_Y.shape == Y.shape
            and np.array_equal(self._train_X, X)
        )
        return self._train("guess" if warm else "fresh", X, Y, gammas, word, sigma)

    def continue_fit(self, max_iter=None):
        """Continues the CG iterations of the last fit from its saved state
        (train_*_more), for instance after a fit stopped by max_iter.

        max_iter: further iterations allowed in this call (default: the
        estimator's max_iter, else the order of the system); the running total
        never exceeds the order of the system. The training set, kernel, sigma
        and gamma are those of the last fit; tol and delta_stop are the
        current ones. Returns self.
        """
        check_is_fitted(self)
        intercept, coef, iterations = self._train(
            "more", self._train_X, self._train_Y, self._gammas_used, self._kernel_arg, self.sigma_, max_iter
        )
        self._set_model(intercept, coef, iterations)
        return self

    def _run_estimate(self, X, coef):
        """estimate_points on the training set with the given coefficients
        (intercept, (m, N)) at the points X: the (P, m) values it writes."""
        kind = _files.ESTIMATOR
        intercept, support = coef
        with _WorkDir(None) as d:
            _files.write_training_files(d, kind, self._train_X, self._train_Y, self._params)
            _files.write(d, kind["coefficients"], _files.coefficients_bytes(intercept, support))
            _files.write(d, kind["points"], _files.points_bytes(X))
            run("estimate_points", d, self._kernel_arg, False, self.launcher, self.verbose)
            data = _files.read(d, kind["results"])
        return _files.read_estimates(data, X.shape[0])


class LSSVMClassifier(ClassifierMixin, _LSSVMBase):
    """LS-SVM classifier trained by conjugate gradients with the programs
    ``train_classifier`` (and ``_more`` / ``_from_guess``).

    Two classes are one output column (+1 = ``classes_[1]``); k >= 3 classes
    are k one-vs-rest columns, each trained on its own. The decision value of
    column r at x is sum_i alpha_ir * y_ir * K(x, x_i) + b_r, computed by
    ``estimate_points`` with the support values alpha_ir * y_ir (exact, since
    y_ir = +-1): the value ``classify_points`` takes the sign of. ``predict``
    gives ``classes_[1]`` when the value is >= 0 (two classes, as
    ``classify_points`` does) or the class of the largest value (k >= 3).

    Parameters (the programs' names in brackets)
    ----------
    kernel : {'rbf', 'linear', 'poly'}, default 'rbf'
        exp(-|a-b|^2 / sigma^2), a.b, or (a.b + 1)^degree.
    sigma : float or 'auto', default 'auto'
        [sigma] Width of the RBF kernel. 'auto' is sqrt(n_features), which
        suits standardised features. Note: this is not SVC's ``gamma``; SVC's
        gamma corresponds to 1 / sigma^2.
    degree : int, default 3
        Degree of the polynomial kernel (1 to 10000).
    gamma : float, default 1.0
        [gamma] Regularisation constant: the weight of the squared errors in
        the cost, 1/gamma is added to the diagonal of the kernel matrix. Plays
        the role of SVC's ``C``: larger means less regularisation. With
        sample_weight, point i gets gamma * sample_weight[i].
    tol : float, default 1e-6
        [eps] A right-hand side stops when its residual norm falls below
        tol * |b|.
    delta_stop : float, default 0.0
        [deltaStop] A right-hand side also stops when its cost function
        changes by less than this in an iteration; 0 switches the rule off.
    max_iter : int or None, default None
        [iteration limit] CG iterations per solver; None is the number of
        training points (the order of the system).
    cache_matrix : bool or 'auto', default 'auto'
        [M flag] Keep the packed upper triangle of the system matrix in memory
        (8 * N * (N + 1) / 2 bytes) instead of recomputing it every iteration.
        'auto' keeps it when it needs at most half of the memory available now
        and at most 4 GiB. It changes no result.
    warm_start : bool, default False
        A new fit on the same points (after dropping weight-0 points) starts
        CG from the previous solution (``train_classifier_from_guess``): new
        labels of the same columns, gamma, sigma or kernel may change. Its
        iteration limit is, as the programs define it, min(s + max_iter, N) - s,
        s being the iterations of the previous fit.
    verbose : bool, default False
        Show the programs' console output (the progress table) as they run.
    work_dir : path or None, default None
        Directory of the programs' files. None: a temporary directory removed
        afterwards. Given: created when missing and kept, with the training
        files, coefficients, iteration log and restart files of the last fit.
    launcher : str, list of str or None
        Words put before the program on its command line, e.g.
        ``'mpirun -np 4'``.

    Attributes
    ----------
    classes_ : array (k,)
    support_vectors_ : array (N, d), the training points (all are support
        vectors in an LS-SVM; points of weight 0 are left out).
    support_values_ : array (m, N), alpha as ``lssvm_tc.out`` holds it.
    dual_coef_ : array (m, N), alpha * y, the coefficients of the decision
        function.
    intercept_ : array (m,), the bias terms b.
    n_iter_ : int array (m,), CG iterations of each column's solver (the
        running total of ``continue_fit`` calls).
    cost_history_, residual_history_ : lists (one per column) of arrays
        (iterations, 2): cost function and residual norm per iteration, set 1
        (the labels) and set 2 (ones), from the iteration log.
    sigma_ : the sigma used. n_features_in_, feature_names_in_ as usual.
    """

    _kind = _files.CLASSIFIER

    def fit(self, X, y, sample_weight=None):
        """Trains on X (n, d) with labels y (n,), any hashable labels."""
        X, y = self._validate_data(X, y, dtype=np.float64)
        check_classification_targets(y)
        y = column_or_1d(y, warn=True)
        X, y, weights = self._weighted(X, y[:, None], sample_weight)
        y = y[:, 0]
        classes, index = np.unique(y, return_inverse=True)
        if classes.shape[0] < 2:
            raise ValueError(
                "The data holds samples of only one class (%r); a classifier needs at least 2 classes."
                % (classes[0],)
            )
        if classes.shape[0] == 2:
            Y = np.where(index == 1, 1.0, -1.0)[:, None]
        else:
            Y = np.where(index[:, None] == np.arange(classes.shape[0])[None, :], 1.0, -1.0)
        gammas = self._gammas(weights, X.shape[0])
        if (
            self.warm_start
            and hasattr(self, "classes_")
            and not np.array_equal(getattr(self, "classes_"), classes)
        ):
            # Other columns: nothing to start from.
            self.__dict__.pop("_restart_state", None)
        intercept, alpha, iterations = self._fit_or_guess(X, Y, gammas)
        self.classes_ = classes
        self._set_model(intercept, alpha, iterations)
        return self

    def _set_model(self, intercept, alpha, iterations):
        self.support_values_ = alpha
        self.dual_coef_ = alpha * self._train_Y.T
        self.intercept_ = intercept
        self.n_iter_ = iterations

    def decision_function(self, X):
        """Decision values: (P,) for two classes (> 0 means classes_[1]),
        (P, k) for k >= 3, from estimate_points."""
        check_is_fitted(self)
        X = self._validate_data(X, dtype=np.float64, reset=False)
        values = self._run_estimate(X, (self.intercept_, self.dual_coef_))
        return values[:, 0] if self.classes_.shape[0] == 2 else values

    def predict(self, X):
        """Classes of the points: every point gets one."""
        values = self.decision_function(X)
        if self.classes_.shape[0] == 2:
            return self.classes_[(values >= 0).astype(np.intp)]
        return self.classes_[np.argmax(values, axis=1)]

class LSSVMRegressor(RegressorMixin, _LSSVMBase):
    """LS-SVM function estimator (regression) trained by conjugate gradients
    with the programs ``train_estimator`` (and ``_more`` / ``_from_guess``);
    ``predict`` runs ``estimate_points``. y of shape (n, m) trains m outputs
    in one CG run.

    The parameters are those of ``LSSVMClassifier`` (see there; the system
    has order N + 1, so max_iter=None means N + 1).

    Attributes
    ----------
    support_vectors_ : array (N, d), the training points.
    dual_coef_ : array (N,) for y of shape (n,), else (N, m): the support
        values alpha.
    intercept_ : float for y of shape (n,), else array (m,): the bias terms.
    n_iter_ : int, CG iterations of the solver (the running total of
        ``continue_fit`` calls).
    cost_history_, residual_history_ : lists with one array (iterations, m):
        cost function and residual norm of each output per iteration.
    sigma_, n_features_in_, feature_names_in_.
    """

    _kind = _files.ESTIMATOR

    def fit(self, X, y, sample_weight=None):
        """Trains on X (n, d) with targets y (n,) or (n, m)."""
        X, y = self._validate_data(X, y, dtype=np.float64, y_numeric=True, multi_output=True)
        self._y_1d = y.ndim == 1
        Y = np.asarray(y, dtype=np.float64).reshape(X.shape[0], -1)
        if Y.shape[1] == 0:
            raise ValueError("y has no output columns")
        X, Y, weights = self._weighted(X, Y, sample_weight)
        gammas = self._gammas(weights, X.shape[0])
        intercept, coef, iterations = self._fit_or_guess(X, Y, gammas)
        self._set_model(intercept, coef, iterations)
        return self

    def _set_model(self, intercept, coef, iterations):
        self._intercept = intercept
        self._coef = coef
        if self._y_1d:
            self.dual_coef_ = coef[0].copy()
            self.intercept_ = float(intercept[0])
        else:
            self.dual_coef_ = coef.T.copy()
            self.intercept_ = intercept
        self.n_iter_ = int(iterations[0])

    def predict(self, X):
        """Estimates (P,) or (P, m), from estimate_points."""
        check_is_fitted(self)
        X = self._validate_data(X, dtype=np.float64, reset=False)
        values = self._run_estimate(X, (self._intercept, self._coef))
        return values[:, 0] if self._y_1d else values

    def _more_tags(self):
        return {"multioutput": True}
