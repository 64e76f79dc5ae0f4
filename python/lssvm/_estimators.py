"""LSSVMClassifier and LSSVMRegressor: scikit-learn estimators that train and
apply LS-SVM models with the eight programs, through their files."""

import contextlib
import math
import numbers
import os
import warnings

import numpy as np
import sklearn.utils.validation
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_array
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, column_or_1d

from . import _files
from ._programs import SOLVERS, Job, command_for, program_for


def _validate_data(estimator, *args, **kwargs):
    """scikit-learn's validate_data where it is public (1.6 and later), the
    estimators' own _validate_data method before."""
    public = getattr(sklearn.utils.validation, "validate_data", None)
    if public is not None:
        return public(estimator, *args, **kwargs)
    return estimator._validate_data(*args, **kwargs)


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


def _check_sample_weight(sample_weight, n):
    """sample_weight as n finite, non-negative doubles (a number: the same
    for every sample)."""
    if isinstance(sample_weight, numbers.Number):
        return np.full(n, float(sample_weight))
    sample_weight = check_array(sample_weight, ensure_2d=False, dtype=np.float64, input_name="sample_weight")
    if sample_weight.ndim != 1:
        raise ValueError("Sample weights must be 1D array or scalar")
    if sample_weight.shape != (n,):
        raise ValueError("sample_weight.shape == %r, expected %r!" % (sample_weight.shape, (n,)))
    return sample_weight


def _scale_sigma(X):
    """sqrt(d * Var(X)), the variance over every value of X (as SVC's
    gamma='scale' takes it); 1 when every value is the same."""
    with np.errstate(over="ignore", invalid="ignore"):
        spread = X.shape[1] * float(X.var())
    if not math.isfinite(spread):
        raise ValueError("sigma='scale': the variance of X overflows; scale the features or give sigma")
    return math.sqrt(spread) if spread > 0 else 1.0


@contextlib.contextmanager
def _unchanged_on_failure(estimator):
    """A fit that fails (an exception, a refusal, an interrupt) leaves the
    estimator as it was: the previous fit, or no fitted attributes."""
    saved = dict(estimator.__dict__)
    try:
        yield
    except BaseException:
        estimator.__dict__.clear()
        estimator.__dict__.update(saved)
        raise


def _unconverged(cost, norm, thresholds, delta_stop, previous_costs):
    """The right-hand sides of one CG run (its iteration log: cost and
    residual norm per iteration, shape (iterations, rhs)) that met neither
    stop rule and ended above tol * |b|: those the iteration limit stopped.
    The rules are those of the programs: residual norm < tol * |b|, or a
    change of |cost| below delta_stop (measured against the saved costs
    when the run resumed)."""
    if cost.shape[0] == 0:
        return np.zeros(thresholds.shape[0], bool)
    magnitudes = np.abs(cost)
    before = np.vstack([previous_costs[None, :], magnitudes[:-1]])
    cost_rule = np.any(np.abs(magnitudes - before) < delta_stop, axis=0)
    return (norm[-1] > thresholds) & ~cost_rule


class _LSSVMBase(BaseEstimator):
    """What the classifier and the regressor share; see their docstrings."""

    _kind = None

    def __init__(
        self,
        kernel="rbf",
        sigma="scale",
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
        n_jobs=None,
        solver="cg",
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
        self.n_jobs = n_jobs
        self.solver = solver

    @property
    def _kind_word(self):
        return "classifier" if self._kind is _files.CLASSIFIER else "estimator"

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

    def _sigma_value(self, X):
        if isinstance(self.sigma, str):
            if self.sigma == "scale":
                sigma = _scale_sigma(X)
                if self.kernel == "rbf" and sigma * sigma < _TINY:
                    raise ValueError(
                        "sigma='scale' gives sigma**2 = %r, too small for the RBF kernel (the features "
                        "vary too little); scale the features or give sigma" % (sigma * sigma)
                    )
                return sigma
            if self.sigma == "auto":
                return math.sqrt(X.shape[1])
            raise ValueError("sigma must be a positive number, 'scale' or 'auto', got %r" % (self.sigma,))
        sigma = _real("sigma", self.sigma, 0.0, low_open=True)
        if self.kernel == "rbf" and sigma * sigma < _TINY:
            raise ValueError("sigma is too small for the RBF kernel: sigma**2 must be a normal double")
        return sigma

    def _solver(self):
        if not isinstance(self.solver, str) or self.solver not in SOLVERS:
            raise ValueError("solver must be 'cg' or 'pcg', got %r" % (self.solver,))
        return self.solver

    def _order(self, n, solver):
        """The most iterations one run makes: the order of the eight
        programs' system (N + 1 for the estimator's bordered one), N for the
        engine, whose systems all have order N."""
        return n + (self._kind is _files.ESTIMATOR and solver == "cg")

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

    def _n_jobs(self):
        if self.n_jobs is None:
            return None
        n_jobs = _integer("n_jobs", self.n_jobs, -(2**31), 2**31)
        if n_jobs == 0:
            raise ValueError("n_jobs must be None or a non-zero integer, got 0")
        return n_jobs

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

    def _check_params(self, X):
        """Every parameter checked before any program runs."""
        word = self._kernel_word()
        sigma = self._sigma_value(X)
        order = self._order(X.shape[0], self._solver())
        self._solver_params(order)
        self._use_cache(order)
        self._n_jobs()
        _real("gamma", self.gamma, 0.0, low_open=True)
        return word, sigma

    # ------------------------------------------------------------------
    # Data

    def _weighted(self, X, Y, sample_weight):
        """Drops the points of weight 0; refuses negative weights."""
        if sample_weight is None:
            return X, Y, None
        sample_weight = _check_sample_weight(sample_weight, X.shape[0])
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

    def _job(self, prefix, keep=False):
        return Job(
            self.work_dir,
            keep=keep and self.work_dir is not None,
            prefix=prefix,
            launcher=self.launcher,
            n_jobs=self._n_jobs(),
            verbose=self.verbose,
        )

    def _right_hand_sides(self, Y):
        """The right-hand sides of each CG run, as (order, rhs) blocks: per
        classifier column its labels and ones; for the estimator one run of
        [0; y_f] for every output f."""
        if self._kind is _files.CLASSIFIER:
            return [np.column_stack([Y[:, t], np.ones(Y.shape[0])]) for t in range(Y.shape[1])]
        return [np.vstack([np.zeros((1, Y.shape[1])), Y])]

    def _train(self, action, X, Y, gammas, word, sigma, max_iter=None, solver="cg"):
        """Writes the training files (and the saved state when resuming or
        starting from a guess) into a directory of this fit's own, runs one
        training program and takes the model, the saved state and the
        iteration log back. Returns the new attributes (nothing of the
        estimator is changed here) and the report of the right-hand sides
        the iteration limit stopped.

        The saved state goes back with its iteration count set to 0, so that
        the run may make up to max_iter iterations (at most the order of the
        system) whatever earlier runs made."""
        kind = self._kind
        n, m = X.shape[0], Y.shape[1]
        order = self._order(n, solver)
        eps, delta_stop, limit = self._solver_params(order, max_iter)
        params = _files.params_bytes(sigma, gammas, eps, delta_stop, limit)
        memory = self._use_cache(order)
        if solver == "pcg":
            state_names = [_files.pcg_state_name(kind)]
            with_zero_count = _files.with_pcg_count
        else:
            state_names = [_files.restart_name(kind, t) for t in range(m if kind is _files.CLASSIFIER else 1)]
            with_zero_count = _files.with_count
        name, before, after = command_for(self._kind_word, action, solver)
        with self._job("fit-", keep=True) as job:
            _files.write_training_files(job.path, kind, X, Y, params)
            if action != "fresh":
                for state_name in state_names:
                    _files.write(job.path, state_name, with_zero_count(self._restart_state[state_name], 0))
            job.run(name, word, memory, before, after)
            coefficients = _files.read(job.path, kind["coefficients"])
            state = {state_name: _files.read(job.path, state_name) for state_name in state_names}
            log = _files.read(job.path, kind["log"])
            fit_dir = job.path if job.keep else None
        intercept, coef = _files.read_coefficients(coefficients, m, n)
        blocks = self._right_hand_sides(Y)
        new = {}
        if solver == "pcg":
            runs, iterations, stopped = self._pcg_report(action, state[state_names[0]], log, blocks)
            new["preconditioner_rank_"] = _files.read_pcg_state(state[state_names[0]])["rank"]
        else:
            runs = _files.read_log(log, blocks[0].shape[1])
            iterations = np.array([_files.restart_count(state[state_name]) for state_name in state_names])
            stopped = self._cg_report(action, runs, blocks, state_names, eps, delta_stop)

        if action == "more" and len(getattr(self, "cost_history_", ())) == len(runs):
            costs = [np.vstack([a, b]) for a, b in zip(self.cost_history_, (r[0] for r in runs))]
            norms = [np.vstack([a, b]) for a, b in zip(self.residual_history_, (r[1] for r in runs))]
            iterations = iterations + np.atleast_1d(self.n_iter_)
        else:
            costs = [r[0] for r in runs]
            norms = [r[1] for r in runs]
        new.update(
            {
                "_train_X": X,
                "_train_Y": Y,
                "_params": params,
                "_kernel_arg": word,
                "_gammas_used": gammas,
                "_restart_state": state,
                "_solver_used": solver,
                "sigma_": sigma,
                "support_vectors_": X,
                "cost_history_": costs,
                "residual_history_": norms,
                "fit_dir_": fit_dir,
            }
        )
        return new, (intercept, coef, iterations), (stopped, min(limit, order), eps)

    def _cg_report(self, action, runs, blocks, restart_names, eps, delta_stop):
        """(run, right-hand side, relative residual) of every right-hand side
        of the eight programs' runs that the iteration limit stopped, from
        their iteration logs."""
        stopped = []
        for run_index, ((cost, norm), B) in enumerate(zip(runs, blocks)):
            # tol * |b| as the programs form it: the squares summed in order.
            norm_b = np.sqrt(np.add.accumulate(B * B, axis=0)[-1])
            if action == "more":
                previous = _files.restart_previous_costs(self._restart_state[restart_names[run_index]], B.shape[1])
            else:
                previous = np.zeros(B.shape[1])
            for v in np.flatnonzero(_unconverged(cost, norm, norm_b * eps, delta_stop, previous)):
                stopped.append((run_index, int(v), float(norm[-1, v] / norm_b[v])))
        return stopped

    def _pcg_report(self, action, state_bytes, log, blocks):
        """The engine's run: its log records, the iterations of each (per
        classifier column: until both its sets stopped) and the sets that
        the iteration limit stopped, as (run, right-hand side, relative
        residual), from the stop flags and residuals of its state file.

        The engine's sets: per classifier column its labels and ones, as the
        eight programs; for the estimator ones (the bias system, shared by
        every output, named as right-hand side -1) and then each output's
        targets. Its log holds, for the estimator, the bordered system's cost
        and residual per output at the current model, which is not what the
        sets stop on: the state file is."""
        state = _files.read_pcg_state(state_bytes)
        classifier = self._kind is _files.CLASSIFIER
        empty = ()
        if action == "more" and classifier:
            # Columns whose two sets had stopped take no iteration: their
            # records are empty.
            before = _files.read_pcg_state(self._restart_state[_files.pcg_state_name(self._kind)])["stopped"]
            empty = set(np.flatnonzero(before[0::2] & before[1::2]).tolist())
        runs = _files.read_log(log, blocks[0].shape[1], empty)
        if classifier and len(runs) == len(blocks):
            iterations = np.array([cost.shape[0] for cost, _ in runs])
        else:
            iterations = np.full(len(blocks), state["count"])
        if classifier:
            rhs = [B[:, v] for B in blocks for v in range(B.shape[1])]
            names = [(t, v) for t, B in enumerate(blocks) for v in range(B.shape[1])]
        else:
            Y = blocks[0][1:]
            rhs = [np.ones(Y.shape[0])] + [Y[:, f] for f in range(Y.shape[1])]
            names = [(0, -1)] + [(0, f) for f in range(Y.shape[1])]
        stopped = []
        for s in np.flatnonzero(~state["stopped"]):
            # The norms as the engine forms them: the squares summed in order.
            norm_r = math.sqrt(np.add.accumulate(state["R"][s] * state["R"][s])[-1])
            norm_b = math.sqrt(np.add.accumulate(rhs[s] * rhs[s])[-1])
            stopped.append(names[s] + (norm_r / norm_b if norm_b > 0 else 0.0,))
        return runs, iterations, stopped

    def _warn_unconverged(self, report):
        stopped, limit, eps = report
        if not stopped:
            return
        parts = ["%s: relative residual %.3g" % (self._rhs_name(run, v), residual) for run, v, residual in stopped]
        warnings.warn(
            "%s: the conjugate-gradient iterations stopped at their limit of %d before the residual fell "
            "below tol * |b| (tol=%g): %s. Call continue_fit() to iterate further from here, or fit "
            "with a larger max_iter."
            % (type(self).__name__, limit, eps, "; ".join(parts)),
            ConvergenceWarning,
            stacklevel=3,
        )

    def _fit_or_guess(self, X, Y, gammas, same_columns=True):
        word, sigma = self._check_params(X)
        solver = self._solver()
        # The engine has no start from a guess: with solver='pcg' every fit
        # starts afresh.
        warm = (
            self.warm_start
            and solver == "cg"
            and getattr(self, "_solver_used", "cg") == "cg"
            and same_columns
            and hasattr(self, "_restart_state")
            and self._train_X.shape == X.shape
            and self._train_Y.shape == Y.shape
            and np.array_equal(self._train_X, X)
        )
        self.__dict__.pop("preconditioner_rank_", None)
        return self._train("guess" if warm else "fresh", X, Y, gammas, word, sigma, solver=solver)

    def continue_fit(self, max_iter=None):
        """Continues the CG iterations of the last fit from its saved state
        (train_*_more; with solver='pcg' ``lssvm train ... --continue``), for
        instance after a fit stopped by its iteration limit
        (ConvergenceWarning).

        max_iter: further iterations allowed in this call (default: the
        estimator's max_iter, else the order of the system), whatever the
        earlier runs made; each call makes at most the order of the system.
        n_iter_ counts the iterations of the fit and of every continue_fit
        since. The training set, kernel, sigma, gamma and solver are those of
        the last fit; tol, delta_stop, cache_matrix, launcher, n_jobs and
        work_dir are the current ones. With solver='pcg' the systems that
        stopped stay stopped (only those the iteration limit stopped go on;
        a smaller tol needs a new fit); the eight programs start every
        right-hand side again. A failed call leaves the estimator as it was.
        Returns self.
        """
        check_is_fitted(self)
        with _unchanged_on_failure(self):
            new, model, report = self._train(
                "more",
                self._train_X,
                self._train_Y,
                self._gammas_used,
                self._kernel_arg,
                self.sigma_,
                max_iter,
                getattr(self, "_solver_used", "cg"),
            )
            new.update(self._model(*model, self._train_Y))
            self.__dict__.update(new)
        self._warn_unconverged(report)
        return self

    def _run_estimate(self, X, coef):
        """estimate_points on the training set with the given coefficients
        (intercept, (m, N)) at the points X: the (P, m) values it writes."""
        kind = _files.ESTIMATOR
        intercept, support = coef
        with self._job("predict-") as job:
            _files.write_training_files(job.path, kind, self._train_X, self._train_Y, self._params)
            _files.write(job.path, kind["coefficients"], _files.coefficients_bytes(intercept, support))
            _files.write(job.path, kind["points"], _files.points_bytes(X))
            job.run(program_for("estimator", "evaluate"), self._kernel_arg)
            data = _files.read(job.path, kind["results"])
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
    sigma : float, 'scale' or 'auto', default 'scale'
        [sigma] Width of the RBF kernel. 'scale' is sqrt(d * Var(X)), Var(X)
        being the variance of all values of the training points (d times it
        is the mean squared distance of a point from the centre, per two);
        1 when all values are equal. It is the counterpart of SVC's
        gamma='scale', which is 1 / sigma^2 of it. 'auto' is sqrt(d), the
        same for standardised features. Note: this is not SVC's ``gamma``;
        SVC's gamma corresponds to 1 / sigma^2.
    degree : int, default 3
        Degree of the polynomial kernel (1 to 10000).
    gamma : float, default 1.0
        [gamma] Regularisation constant: the weight of the squared errors in
        the cost, 1/gamma is added to the diagonal of the kernel matrix. Plays
        the role of SVC's ``C``: larger means less regularisation. With
        sample_weight, point i gets gamma * sample_weight[i].
    tol : float, default 1e-6
        [eps] A right-hand side stops when its residual norm falls below
        tol * |b|. One that the iteration limit stops above it gives a
        ``sklearn.exceptions.ConvergenceWarning`` naming it and the relative
        residual it reached.
    delta_stop : float, default 0.0
        [deltaStop] A right-hand side also stops when its cost function
        changes by less than this in an iteration; 0 switches the rule off.
    max_iter : int or None, default None
        [iteration limit] CG iterations per solver; None is the number of
        training points (the order of the system), which is also the most
        one run makes.
    cache_matrix : bool or 'auto', default 'auto'
        [M flag] Keep the packed upper triangle of the system matrix in memory
        (8 * N * (N + 1) / 2 bytes) instead of recomputing it every iteration.
        'auto' keeps it when it needs at most half of the memory available now
        and at most 4 GiB. It changes no result.
    warm_start : bool, default False
        A new fit on the same points (after dropping weight-0 points) and the
        same classes starts CG from the previous solution
        (``train_classifier_from_guess``): new labels, gamma, sigma or kernel
        may change. It may run max_iter iterations (None: N), whatever the
        previous fit ran. Only with solver='cg' (after a fit with 'cg'); with
        'pcg' a fit starts afresh.
    verbose : bool, default False
        Show the programs' console output (the progress table) as they run.
    work_dir : path or None, default None
        Where the programs' files go. None: a temporary directory per fit
        and per prediction, removed afterwards. Given: created when missing;
        every fit (and continue_fit) works in a new directory of its own
        under it, named fit-XXXXXXXX and kept (``fit_dir_``) with the
        training files, coefficients, iteration log and restart files;
        predictions work in predict-XXXXXXXX directories under it, removed
        afterwards. Fits of clones sharing one work_dir (GridSearchCV with
        n_jobs) thus never meet. A fit that fails removes its directory.
    launcher : str, list of str or None
        Words put before the program on its command line, e.g. ``'nice'``.
        A launcher that names mpirun, mpiexec or orterun (e.g.
        ``'mpirun -np 2'``) runs the MPI build of the programs, found in
        $LSSVM_MPI_BIN_DIR, else in the mpi/ directory beside the programs
        ($LSSVM_BIN_DIR/mpi or build/mpi); its results are byte for byte
        those of one process.
    n_jobs : int or None, default None
        CPUs a program may use (its threads follow its CPU affinity): None
        every CPU of this process's affinity; k > 0 k of them (the first k
        not held by another program of this package at the moment, so
        that concurrent fits with n_jobs=1 in a grid search run on
        different cores); -1 all, -2 all but one. It changes no result.
    solver : {'cg', 'pcg'}, default 'cg'
        'cg': conjugate gradients by the eight programs
        (``train_classifier`` and its companions). 'pcg': the preconditioned
        engine ``lssvm train classifier`` (``lssvm train estimator``), the
        same model in far fewer iterations at large gamma, from the same
        files and with the same stop rules (tol and delta_stop per system,
        max_iter at most N). It has no start from a guess: with 'pcg',
        warm_start is ignored and every fit starts afresh (continue_fit
        resumes as with 'cg'). Predictions are the same programs either way.
        'cg' stays the default: on small sets the preconditioner's factor
        costs more than the plain iterations it saves.

    Attributes
    ----------
    classes_ : array (k,)
    support_vectors_ : array (N, d), the training points (all are support
        vectors in an LS-SVM; points of weight 0 are left out).
    support_values_ : array (m, N), alpha as ``lssvm_tc.out`` holds it.
    dual_coef_ : array (m, N), alpha * y, the coefficients of the decision
        function.
    intercept_ : array (m,), the bias terms b.
    n_iter_ : int array (m,), CG iterations of each column's solver (with
        every ``continue_fit`` since the fit added). With solver='pcg' the
        columns run together: each column's count is the iterations until
        both its systems stopped.
    preconditioner_rank_ : int, with solver='pcg' only: the rank of the
        preconditioner ``lssvm train`` chose (or resumed with).
    cost_history_, residual_history_ : lists (one per column) of arrays
        (iterations, 2): cost function and residual norm per iteration, set 1
        (the labels) and set 2 (ones), from the iteration log.
    fit_dir_ : the directory of the last fit under work_dir, or None.
    sigma_ : the sigma used. n_features_in_, feature_names_in_ as usual.
    """

    _kind = _files.CLASSIFIER

    def fit(self, X, y, sample_weight=None):
        """Trains on X (n, d) with labels y (n,), any hashable labels. A fit
        that fails leaves the estimator as it was."""
        with _unchanged_on_failure(self):
            X, y = _validate_data(self, X, y, dtype=np.float64)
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
            same = not hasattr(self, "classes_") or np.array_equal(self.classes_, classes)
            new, model, report = self._fit_or_guess(X, Y, gammas, same_columns=same)
            new.update(self._model(*model, Y))
            new["classes_"] = classes
            self.__dict__.update(new)
        self._warn_unconverged(report)
        return self

    def _model(self, intercept, alpha, iterations, Y, one_output=None):
        return {
            "support_values_": alpha,
            "dual_coef_": alpha * Y.T,
            "intercept_": intercept,
            "n_iter_": iterations,
        }

    def _rhs_name(self, column, v):
        classes = self.classes_
        target = classes[1] if classes.shape[0] == 2 else classes[column]
        return "column %d (class %r), %s" % (column, target, "labels" if v == 0 else "ones")

    def decision_function(self, X):
        """Decision values: (P,) for two classes (> 0 means classes_[1]),
        (P, k) for k >= 3, from estimate_points."""
        check_is_fitted(self)
        X = _validate_data(self, X, dtype=np.float64, reset=False)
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
    has order N + 1, so max_iter=None means N + 1; with solver='pcg' the
    systems have order N and max_iter=None means N).

    Attributes
    ----------
    support_vectors_ : array (N, d), the training points.
    dual_coef_ : array (N,) for y of shape (n,), else (N, m): the support
        values alpha.
    intercept_ : float for y of shape (n,), else array (m,): the bias terms.
    n_iter_ : int, CG iterations of the solver (with every ``continue_fit``
        since the fit added).
    preconditioner_rank_ : int, with solver='pcg' only: the rank of the
        preconditioner.
    cost_history_, residual_history_ : lists with one array (iterations, m):
        cost function and residual norm of each output per iteration.
    fit_dir_ : the directory of the last fit under work_dir, or None.
    sigma_, n_features_in_, feature_names_in_.
    """

    _kind = _files.ESTIMATOR

    def fit(self, X, y, sample_weight=None):
        """Trains on X (n, d) with targets y (n,) or (n, m). A fit that
        fails leaves the estimator as it was."""
        with _unchanged_on_failure(self):
            X, y = _validate_data(self, X, y, dtype=np.float64, y_numeric=True, multi_output=True)
            one_output = y.ndim == 1
            Y = np.asarray(y, dtype=np.float64).reshape(X.shape[0], -1)
            if Y.shape[1] == 0:
                raise ValueError("y has no output columns")
            X, Y, weights = self._weighted(X, Y, sample_weight)
            gammas = self._gammas(weights, X.shape[0])
            new, model, report = self._fit_or_guess(X, Y, gammas)
            new.update(self._model(*model, Y, one_output))
            self.__dict__.update(new)
        self._warn_unconverged(report)
        return self

    def _model(self, intercept, coef, iterations, Y, one_output=None):
        if one_output is None:
            one_output = self._y_1d
        return {
            "_y_1d": one_output,
            "_intercept": intercept,
            "_coef": coef,
            "dual_coef_": coef[0].copy() if one_output else coef.T.copy(),
            "intercept_": float(intercept[0]) if one_output else intercept,
            "n_iter_": int(iterations[0]),
        }

    def _rhs_name(self, run, v):
        if v < 0:
            return "ones (the bias system of every output)"
        return "output %d" % v

    def predict(self, X):
        """Estimates (P,) or (P, m), from estimate_points."""
        check_is_fitted(self)
        X = _validate_data(self, X, dtype=np.float64, reset=False)
        values = self._run_estimate(X, (self._intercept, self._coef))
        return values[:, 0] if self._y_1d else values

    def _more_tags(self):
        return {"multioutput": True}

    def __sklearn_tags__(self):
        # scikit-learn 1.6 and later read the tags here.
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags
