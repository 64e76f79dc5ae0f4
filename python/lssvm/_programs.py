"""Finding and running the programs: which program does which job, where it
is found (the one-process build, or the MPI build under an MPI launcher),
and the job that runs programs in a directory of its own and leaves neither
a process nor a directory behind when anything goes wrong."""

import contextlib
import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PROGRAMS = (
    "train_classifier",
    "train_classifier_more",
    "train_classifier_from_guess",
    "classify_points",
    "train_estimator",
    "train_estimator_more",
    "train_estimator_from_guess",
    "estimate_points",
)

# The program of each job: (model kind, how the run starts) for training,
# (model kind, "evaluate") for predictions. "fresh" starts from zero, "more"
# resumes the saved state, "guess" starts anew from the saved solution.
# Training has one table per solver: "cg" the eight programs' conjugate
# gradients, "pcg" the preconditioned engine of the program lssvm (which has
# no start from a guess). An entry is (program, words before DIR, words after
# KERNEL and M); predictions are the eight programs' whatever the solver.
_JOBS = {
    ("classifier", "fresh"): "train_classifier",
    ("classifier", "more"): "train_classifier_more",
    ("classifier", "guess"): "train_classifier_from_guess",
    ("classifier", "evaluate"): "classify_points",
    ("estimator", "fresh"): "train_estimator",
    ("estimator", "more"): "train_estimator_more",
    ("estimator", "guess"): "train_estimator_from_guess",
    ("estimator", "evaluate"): "estimate_points",
}
_PCG_JOBS = {
    ("classifier", "fresh"): ("lssvm", ("train", "classifier"), ()),
    ("classifier", "more"): ("lssvm", ("train", "classifier"), ("--continue",)),
    ("estimator", "fresh"): ("lssvm", ("train", "estimator"), ()),
    ("estimator", "more"): ("lssvm", ("train", "estimator"), ("--continue",)),
}
SOLVERS = ("cg", "pcg")

ENV_VAR = "LSSVM_BIN_DIR"
MPI_ENV_VAR = "LSSVM_MPI_BIN_DIR"

# Launcher words that start MPI jobs: under them the MPI build of the
# programs runs (mpirun.openmpi, mpiexec.hydra and the like count too).
_MPI_LAUNCHERS = ("mpirun", "mpiexec", "orterun")

# (program, seconds) of every run, from start to exit: what the programs
# themselves cost, as opposed to the Python around them. Kept short.
TIMINGS = []
_TIMINGS_KEPT = 1000

# How long an ended program may take to go after SIGTERM before SIGKILL.
_GRACE_SECONDS = 3.0


def program_for(kind, action):
    """The program that does this job for this model kind (the eight
    programs)."""
    return _JOBS[(kind, action)]


def command_for(kind, action, solver="cg"):
    """(program, words before DIR, words after KERNEL and M) of this job for
    this model kind and solver."""
    if solver == "pcg":
        return _PCG_JOBS[(kind, action)]
    return _JOBS[(kind, action)], (), ()


class ProgramNotFoundError(FileNotFoundError):
    """A program could not be found; the message lists every place searched."""


class ProgramError(RuntimeError):
    """A program ended with a non-zero exit status.

    Attributes: ``program`` (its name), ``returncode`` (the exit status;
    negative: killed by that signal), ``message`` (its error stream, exactly),
    ``stdout`` (its standard output), ``command`` (the command line run).
    """

    def __init__(self, program, returncode, message, stdout, command):
        self.program = program
        self.returncode = returncode
        self.message = message
        self.stdout = stdout
        self.command = command
        text = message.strip() or "(no message)"
        super().__init__("%s ended with exit status %d: %s" % (program, returncode, text))

    def __reduce__(self):
        # Rebuilt from its fields, so that it survives being sent between
        # processes (joblib workers).
        return (type(self), (self.program, self.returncode, self.message, self.stdout, self.command))


def _repository_build_dirs():
    """build/ of the repository this package comes from: the source tree
    when it is used in place, or the tree it was installed from."""
    roots = [os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))]
    try:
        from ._origin import SOURCE_ROOT
    except ImportError:
        SOURCE_ROOT = None
    if SOURCE_ROOT:
        roots.append(SOURCE_ROOT)
    dirs = []
    for root in roots:
        if os.path.isfile(os.path.join(root, "CMakeLists.txt")) and os.path.isdir(
            os.path.join(root, "tools")
        ):
            d = os.path.join(root, "build")
            if d not in dirs:
                dirs.append(d)
    return dirs


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_program(name, mpi=False):
    """The path of a program: in $LSSVM_BIN_DIR when it is set, else in the
    build directory of this repository, else on PATH.

    With mpi, the MPI build of the program: in $LSSVM_MPI_BIN_DIR when it is
    set, else in the mpi/ directory beside the programs ($LSSVM_BIN_DIR/mpi,
    build/mpi); never on PATH, where the one-process programs are found.
    """
    looked = []
    if mpi:
        places = []
        mpi_dir = os.environ.get(MPI_ENV_VAR)
        if mpi_dir:
            places.append((mpi_dir, "from %s" % MPI_ENV_VAR))
        else:
            looked.append("%s is not set" % MPI_ENV_VAR)
        env_dir = os.environ.get(ENV_VAR)
        if env_dir:
            places.append((os.path.join(env_dir, "mpi"), "from %s" % ENV_VAR))
        places += [(os.path.join(d, "mpi"), None) for d in _repository_build_dirs()]
        for d, origin in places:
            path = os.path.join(d, name)
            if _executable(path):
                return path
            looked.append("%s (%s)" % (path, origin) if origin else path)
        raise ProgramNotFoundError(
            "MPI program %s not found (the launcher starts MPI jobs); looked in: %s. Build the "
            "MPI programs (cmake -DLSSVM_MPI=ON) or set %s to the directory that holds them."
            % (name, "; ".join(looked), MPI_ENV_VAR)
        )
    env_dir = os.environ.get(ENV_VAR)
    if env_dir:
        path = os.path.join(env_dir, name)
        if _executable(path):
            return path
        looked.append("%s (from %s)" % (path, ENV_VAR))
    else:
        looked.append("%s is not set" % ENV_VAR)
    for d in _repository_build_dirs():
        path = os.path.join(d, name)
        if _executable(path):
            return path
        looked.append(path)
    found = shutil.which(name)
    if found:
        return found
    looked.append("PATH=%s" % os.environ.get("PATH", ""))
    raise ProgramNotFoundError(
        "program %s not found; looked in: %s. Build the programs (make) or set %s "
        "to the directory that holds them." % (name, "; ".join(looked), ENV_VAR)
    )


def launcher_words(launcher):
    if launcher is None:
        return []
    if isinstance(launcher, str):
        return shlex.split(launcher)
    return [os.fspath(word) if isinstance(word, os.PathLike) else str(word) for word in launcher]


def starts_mpi_jobs(words):
    """Whether a launcher names an MPI launcher (mpirun, mpiexec, orterun)."""
    return any(os.path.basename(word).split(".")[0] in _MPI_LAUNCHERS for word in words)


# ----------------------------------------------------------------------
# Cores


def cpus_for(n_jobs):
    """None (the program keeps this process's CPU affinity) when n_jobs is
    None or asks for every CPU of it, else (the CPUs allowed, sorted; how
    many of them the program gets). Negative n_jobs counts as joblib does:
    -1 every CPU, -2 all but one."""
    if n_jobs is None:
        return None
    allowed = sorted(os.sched_getaffinity(0))
    k = n_jobs if n_jobs > 0 else len(allowed) + 1 + n_jobs
    if k >= len(allowed):
        return None
    return allowed, max(k, 1)


def _lock_dir():
    for d in ("/run/lock", "/dev/shm"):
        if os.path.isdir(d) and os.access(d, os.W_OK | os.X_OK):
            return os.path.join(d, "lssvm-cpus-%d" % os.getuid())
    return os.path.join(tempfile.gettempdir(), "lssvm-cpus-%d" % os.getuid())


class _Cpus:
    """k CPUs of the allowed ones for one program, the first k that no other
    program of this package holds at the moment (in any process: one locked
    file per CPU), so that concurrent fits limited to one core each (a grid
    search with n_jobs=2) run on different cores. Alone, a program gets the
    first k. Where fewer than k are free, the first ones held by others
    complete the set."""

    def __init__(self, allowed, k):
        self.files = []
        chosen = []
        try:
            d = _lock_dir()
            os.makedirs(d, exist_ok=True)
            for cpu in allowed:
                if len(chosen) == k:
                    break
                f = open(os.path.join(d, "cpu%d" % cpu), "a")
                try:
                    fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    f.close()
                    continue
                self.files.append(f)
                chosen.append(cpu)
        except OSError:
            pass  # no place for the locks: the first k
        for cpu in allowed:
            if len(chosen) == k:
                break
            if cpu not in chosen:
                chosen.append(cpu)
        self.cpus = sorted(chosen)

    def release(self):
        for f in self.files:
            f.close()
        self.files = []


# ----------------------------------------------------------------------
# Signals


class _Terminated(BaseException):
    """SIGTERM arrived while a job ran: the job cleans up, then Python ends
    by SIGTERM as it would have at once."""


def _end_by_sigterm():
    """Python ends the way SIGTERM would have ended it at once."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


class _Signals:
    """While a job runs in the main thread, SIGTERM (when Python would die of
    it at once) raises _Terminated, so that the job can end its program and
    remove its directory first; SIGINT raises KeyboardInterrupt as usual.
    Both wait while a program is being started (hold), so that no program
    starts without the job knowing it. In other threads nothing changes."""

    def __init__(self):
        self.saved = {}
        self.holding = False
        self.deferred = None

    def install(self):
        if threading.current_thread() is not threading.main_thread():
            return
        for signum, default in ((signal.SIGTERM, signal.SIG_DFL), (signal.SIGINT, signal.default_int_handler)):
            try:
                if signal.getsignal(signum) is default:
                    signal.signal(signum, self._handle)
                    self.saved[signum] = default
            except (ValueError, OSError):
                pass

    def restore(self):
        for signum, handler in self.saved.items():
            signal.signal(signum, handler)
        self.saved = {}

    def _handle(self, signum, frame):
        exc = KeyboardInterrupt() if signum == signal.SIGINT else _Terminated()
        if self.holding:
            if self.deferred is None:
                self.deferred = exc
            return
        raise exc

    @contextlib.contextmanager
    def hold(self):
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
            if self.deferred is not None:
                exc, self.deferred = self.deferred, None
                raise exc


def _end_process_group(proc):
    """Ends a program and everything it started (its process group): SIGTERM,
    then SIGKILL after a grace period; reaps it. The leader is reaped last, so
    that its group id cannot be reused while signals go to it."""
    if proc.returncode is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except (ProcessLookupError, PermissionError):
            pass
        deadline = time.monotonic() + _GRACE_SECONDS
        while time.monotonic() < deadline:
            try:
                if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                    break
            except ChildProcessError:
                break
            time.sleep(0.01)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


def _pump(stream, sink, chunks):
    """Copies a program's output to sink as it comes, keeping it too."""
    while True:
        data = os.read(stream.fileno(), 65536)
        if not data:
            break
        chunks.append(data)
        if sink is not None:
            sink.write(data.decode("utf-8", "replace"))
            sink.flush()


@contextlib.contextmanager
def _cpus_of_this_thread(cpus):
    """While a program is started: this thread's CPU affinity set to cpus, so
    that the program inherits it (a started process takes the affinity of
    the thread that starts it); the thread's own affinity comes back after.
    No code runs in the new process before the program, so that starting it
    stays cheap (no copy of this process's memory)."""
    if cpus is None:
        yield
        return
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


_DEATH_SIGNAL = None


def _death_signal_words():
    """setpriv --pdeathsig TERM --: the program (or the launcher) gets SIGTERM
    when the Python thread that started it goes away, even by SIGKILL, where
    no cleanup of ours runs. Empty where setpriv cannot do it."""
    global _DEATH_SIGNAL
    if _DEATH_SIGNAL is None:
        words = []
        setpriv = shutil.which("setpriv")
        if setpriv:
            try:
                check = subprocess.run(
                    [setpriv, "--pdeathsig", "TERM", "--", "true"],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    timeout=10,
                )
                if check.returncode == 0:
                    words = [setpriv, "--pdeathsig", "TERM", "--"]
            except (OSError, subprocess.SubprocessError):
                pass
        _DEATH_SIGNAL = words
    return _DEATH_SIGNAL


# ----------------------------------------------------------------------
# Jobs


class Job:
    """Runs programs in a directory of its own.

    The directory is a new temporary directory, or with work_dir a new
    directory under it (prefix names it: "fit-" or "predict-"). It is removed
    at the end unless keep is true and the job succeeded. On any exception,
    KeyboardInterrupt or SIGTERM, the running program and all it started are
    ended and reaped and the directory removed before the exception goes on
    (after SIGTERM Python then ends by SIGTERM).

    launcher: words before the program; one that names mpirun, mpiexec or
    orterun runs the MPI build of the programs. n_jobs: the CPUs the program
    may use (see cpus_for). verbose: the console output is shown as it comes.
    """

    def __init__(self, work_dir=None, keep=False, prefix="fit-", launcher=None, n_jobs=None, verbose=False):
        self.work_dir = work_dir
        self.keep = keep
        self.prefix = prefix
        self.launcher = launcher_words(launcher)
        self.mpi = starts_mpi_jobs(self.launcher)
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.path = None
        self._proc = None
        self._signals = _Signals()

    def __enter__(self):
        self._signals.install()
        try:
            if self.work_dir is None:
                self.path = tempfile.mkdtemp(prefix="lssvm-")
            else:
                parent = os.fspath(self.work_dir)
                os.makedirs(parent, exist_ok=True)
                self.path = tempfile.mkdtemp(prefix=self.prefix, dir=parent)
        except BaseException as exc:
            owner = signal.SIGTERM in self._signals.saved
            self._signals.restore()
            if owner and isinstance(exc, _Terminated):
                _end_by_sigterm()
            raise
        return self

    def _cleanup(self, failed):
        if self._proc is not None:
            _end_process_group(self._proc)
            self._proc = None
        if self.path is not None and (failed or not self.keep):
            shutil.rmtree(self.path, ignore_errors=True)

    def __exit__(self, exc_type, exc, tb):
        failed = exc_type is not None
        pending = None
        # A second interrupt while cleaning up does not stop the cleaning.
        while True:
            try:
                self._cleanup(failed)
                break
            except (KeyboardInterrupt, _Terminated) as interrupt:
                failed = True
                if pending is None:
                    pending = interrupt
        owner = signal.SIGTERM in self._signals.saved
        self._signals.restore()
        if owner and (isinstance(pending, _Terminated) or exc_type is _Terminated):
            _end_by_sigterm()
        if pending is not None:
            raise pending
        return False

    def run(self, name, kernel_word, memory=False, before=(), after=()):
        """Runs one program on the job's directory and returns its standard
        output: PROGRAM [before...] DIR KERNEL [M] [after...]. A non-zero
        exit status raises ProgramError with the program's own message."""
        command = self.launcher + [find_program(name, self.mpi), *before, os.path.join(self.path, ""), kernel_word]
        if memory:
            command.append("M")
        command.extend(after)
        if shutil.which(command[0]) is None:
            raise ProgramNotFoundError("cannot start %s: %s not found" % (shlex.join(command), command[0]))
        words = _death_signal_words() + command
        choice = cpus_for(self.n_jobs)
        cpus = _Cpus(*choice) if choice is not None else None
        start = time.perf_counter()
        try:
            with self._signals.hold(), _cpus_of_this_thread(cpus.cpus if cpus is not None else None):
                try:
                    self._proc = subprocess.Popen(
                        words,
                        stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        start_new_session=True,
                    )
                except OSError as exc:
                    raise ProgramNotFoundError("cannot start %s: %s" % (shlex.join(command), exc)) from exc
            proc = self._proc
            if self.verbose:
                out_chunks, err_chunks = [], []
                err_thread = threading.Thread(target=_pump, args=(proc.stderr, sys.stderr, err_chunks), daemon=True)
                err_thread.start()
                _pump(proc.stdout, sys.stdout, out_chunks)
                err_thread.join()
                proc.wait()
                out, err = b"".join(out_chunks), b"".join(err_chunks)
            else:
                out, err = proc.communicate()
            proc.stdout.close()
            proc.stderr.close()
            self._proc = None
        finally:
            if cpus is not None:
                cpus.release()
        TIMINGS.append((name, time.perf_counter() - start))
        del TIMINGS[:-_TIMINGS_KEPT]
        stdout = out.decode("utf-8", "replace")
        if proc.returncode != 0:
            raise ProgramError(name, proc.returncode, err.decode("utf-8", "replace"), stdout, command)
        return stdout
