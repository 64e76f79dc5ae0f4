"""Finding and running the eight programs."""

import os
import shlex
import shutil
import subprocess
import sys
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

ENV_VAR = "LSSVM_BIN_DIR"

# (program, seconds) of every run, from start to exit: what the programs
# themselves cost, as opposed to the Python around them. Kept short.
TIMINGS = []
_TIMINGS_KEPT = 1000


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


def find_program(name):
    """The path of a program: in $LSSVM_BIN_DIR when it is set, else in the
    build directory of this repository, else on PATH."""
    looked = []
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
    return [str(word) for word in launcher]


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


def run(name, directory, kernel_word, memory=False, launcher=None, verbose=False):
    """Runs one program on a directory and returns its standard output.

    The directory is given to the program with its trailing separator. With
    verbose the console output is shown while the program runs. A non-zero
    exit status raises ProgramError with the program's own message.
    """
    command = launcher_words(launcher) + [find_program(name), os.path.join(directory, ""), kernel_word]
    if memory:
        command.append("M")
    start = time.perf_counter()
    try:
        proc = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
    except OSError as exc:
        raise ProgramNotFoundError("cannot start %s: %s" % (shlex.join(command), exc)) from exc
    out_chunks, err_chunks = [], []
    if verbose:
        err_thread = threading.Thread(target=_pump, args=(proc.stderr, sys.stderr, err_chunks))
        err_thread.start()
        _pump(proc.stdout, sys.stdout, out_chunks)
        err_thread.join()
        proc.wait()
        out, err = b"".join(out_chunks), b"".join(err_chunks)
    else:
        out, err = proc.communicate()
    proc.stdout.close()
    proc.stderr.close()
    TIMINGS.append((name, time.perf_counter() - start))
    del TIMINGS[:-_TIMINGS_KEPT]
    stdout = out.decode("utf-8", "replace")
    if proc.returncode != 0:
        raise ProgramError(name, proc.returncode, err.decode("utf-8", "replace"), stdout, command)
    return stdout
