/*
 * Gives the tests scratch directories, byte strings in the programs' binary input layouts, and a
 * way to start a built program and collect what it prints. A test usually builds file contents
 * with Bytes or with the helpers on top of it, writes them under a TempDir, and passes that
 * directory to run. That call starts a child process, reads its two output streams until both
 * close, and returns them with the exit status. Output files are then read back whole and compared
 * as bytes or decoded into numbers. Numbers are copied in the host's own representation, so the
 * layouts are little-endian only on a little-endian host.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harness {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lssvm-test-XXXXXX";
  // mkdtemp replaces the trailing X characters in place, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // path() only concatenates, so the slash has to be part of the stored name.
  _dir = std::string(buf.data()) + "/";
}

namespace {
void removeTree(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link is unlinked itself and its target is left
  // alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      closedir(d);
    }
    // rmdir fails on a directory that still has entries, so the children go first.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
}  // namespace

TempDir::~TempDir() {
  removeTree(_dir.substr(0, _dir.size() - 1));
}

std::map<std::string, std::string> TempDir::files() const {
  std::map<std::string, std::string> result;
  if (DIR* d = opendir(_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      struct stat st;
      // Subdirectories are left out, so a comparison of two snapshots covers regular files only.
      if (stat((_dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        result[name] = readFile(_dir + name);
    }
    closedir(d);
  }
  return result;
}

Bytes& Bytes::i32(std::int32_t v) {
  _s.append(reinterpret_cast<const char*>(&v), 4);
  return *this;
}
Bytes& Bytes::f64(double v) {
  _s.append(reinterpret_cast<const char*>(&v), 8);
  return *this;
}
Bytes& Bytes::f64s(const std::vector<double>& v) {
  for (double x : v) f64(x);
  return *this;
}
Bytes& Bytes::raw(const std::string& s) {
  _s += s;
  return *this;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this check covers it too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing file gives an empty string and no error; use fileExists to tell it from an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<double> doublesOf(const std::string& bytes, std::size_t offset) {
  std::vector<double> v;
  // Up to 7 bytes left over at the end are dropped. The copy through memcpy allows an unaligned
  // start, such as offset 4 after an int32 header.
  for (std::size_t p = offset; p + 8 <= bytes.size(); p += 8) {
    double x;
    std::memcpy(&x, bytes.data() + p, 8);
    v.push_back(x);
  }
  return v;
}

std::vector<std::int32_t> int32sOf(const std::string& bytes, std::size_t offset) {
  std::vector<std::int32_t> v;
  for (std::size_t p = offset; p + 4 <= bytes.size(); p += 4) {
    std::int32_t x;
    std::memcpy(&x, bytes.data() + p, 4);
    v.push_back(x);
  }
  return v;
}

std::string pointsFile(const std::vector<std::vector<double>>& points) {
  Bytes b;
  // The first point sets the dimension, so no later point may be shorter.
  const std::size_t d = points.empty() ? 0 : points[0].size();
  // The points (1, 2) and (3, 4) are stored as 1, 3, 2, 4.
  for (std::size_t z = 0; z < d; ++z)
    for (const auto& p : points) b.f64(p[z]);
  return b.str();
}

std::string samplesFile(const std::vector<std::vector<double>>& points) {
  const std::int32_t d = points.empty() ? 1 : static_cast<std::int32_t>(points[0].size());
  return Bytes().i32(d).raw(pointsFile(points)).str();
}

std::string targetsFile(const std::vector<std::vector<double>>& columns) {
  Bytes b;
  b.i32(static_cast<std::int32_t>(columns.size()));
  for (const auto& c : columns) b.f64s(c);
  return b.str();
}

std::string paramsFile(double sigma, std::int32_t flag, const std::vector<double>& gammas,
                       double eps, double deltaStop, std::int32_t maxIter) {
  // The fixed fields take 32 bytes and each gamma 8 more, so a file with one gamma has 40 bytes.
  return Bytes().f64(sigma).i32(flag).f64s(gammas).f64(eps).f64(deltaStop).i32(maxIter).str();
}

std::string programPath(const std::string& name) {
  return std::string(LSSVM_BIN_DIR) + "/" + name;
}

namespace {
std::string drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}
}  // namespace

namespace {

RunResult runExecutable(const std::string& exe, const std::string& name,
                        const std::vector<std::string>& args, const RunOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (options.fileSizeLimit >= 0) {
      // An ignored signal stays ignored across execv, so a write past the limit fails with an
      // error instead of killing the program.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{static_cast<rlim_t>(options.fileSizeLimit),
                 static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (options.memoryLimitMiB >= 0) {
#if defined(__SANITIZE_ADDRESS__)
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string setting = std::string(asan != nullptr ? asan : "") +
                                  ":allocator_may_return_null=1:max_allocation_size_mb=" +
                                  std::to_string(options.memoryLimitMiB);
      setenv("ASAN_OPTIONS", setting.c_str(), 1);
#else
      // Converts MiB to bytes: 1024 becomes 1073741824.
      const rlim_t bytes = static_cast<rlim_t>(options.memoryLimitMiB) << 20;
      rlimit lim{bytes, bytes};
      setrlimit(RLIMIT_AS, &lim);
#endif
    }
    if (!options.cpuList.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      std::stringstream ss(options.cpuList);
      std::string item;
      while (std::getline(ss, item, ',')) CPU_SET(std::stoi(item), &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    std::vector<char*> argv;
    // The pointers borrow from name and args, which stay alive until execv replaces the process
    // image.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the destructors and stream flushes that the child
    // inherited from the test process.
    _exit(127);
  }
  // While the parent holds a write end open, reading that pipe never reaches end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  // Read both pipes without letting either fill up.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open[i] = false;
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still open.
        fds[i].fd = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  // Waiting comes after the reading, since a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  // A program killed by signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  (void)drain;
  return r;
}

}  // namespace

RunResult run(const std::string& name, const std::vector<std::string>& args,
              const RunOptions& options) {
  return runExecutable(programPath(name), name, args, options);
}

RunResult runPath(const std::string& exe, const std::vector<std::string>& args,
                  const RunOptions& options) {
  return runExecutable(exe, exe, args, options);
}

std::string banner(bool classifier) {
  const std::string rule = "--------------------------------------------------------\n";
  return "\n" + rule +
         (classifier ? "| Least Squares Support Vector Machine Classifier      |\n"
                     : "| Least Squares Support Vector Machine Approximator    |\n") +
         "| LS-SVM conjugate-gradient tools                      |\n"
         "| Documentation: README.md                             |\n" +
         rule + "\n";
}

// The default stream format keeps six significant digits: 0.1234567 prints as 0.123457.
std::string fmt(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace harness
