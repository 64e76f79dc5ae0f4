/*
 * Reads and checks binary files and replaces result files through C stdio. When reading, a failed
 * open is a return value, while a short read or failed seek prints a message and throws Failure.
 * When writing, the order is open, write, commit: write only notes an error in _ok, and commit
 * reports it.
 */
#include "binfile.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace binfile {

void fail(const std::string& message) {
  std::cerr << message;
  std::cerr.flush();
  throw Failure{};
}

void failFile(const std::string& what, const std::string& path) {
  fail("ERROR " + what + " : " + path + " !\n");
}

bool InputFile::open(const std::string& path) {
  _path = path;
  _file.reset(std::fopen(path.c_str(), "rb"));
  if (!_file) return false;
  struct stat st;
  // fopen in read mode can succeed on a directory, so the type is taken from the stream just
  // opened.
  if (fstat(fileno(_file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    _file.reset();
    return false;
  }
  _length = static_cast<std::int64_t>(st.st_size);
  return true;
}

void InputFile::readDoubles(double* out, std::int64_t count) {
  if (count <= 0) return;
  const std::size_t n = static_cast<std::size_t>(count);
  if (std::fread(out, sizeof(double), n, _file.get()) != n) failFile("read failed", _path);
}

std::int32_t InputFile::readInt32() {
  std::int32_t v = 0;
  if (std::fread(&v, sizeof v, 1, _file.get()) != 1) failFile("read failed", _path);
  return v;
}

double InputFile::readDouble() {
  double v = 0;
  readDoubles(&v, 1);
  return v;
}

void InputFile::seek(std::int64_t offset) {
  if (fseeko(_file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
    failFile("read failed", _path);
}

bool allFinite(const double* values, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

void requireFinite(const double* values, std::int64_t count, const std::string& path) {
  if (!allFinite(values, count)) failFile("value not finite", path);
}

bool AtomicWriter::open(const std::string& path) {
  _path = path;
  _tmp = path + ".part";
  _ok = true;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  _file.reset(std::fopen(_tmp.c_str(), "wb"));
  return _file != nullptr;
}

void AtomicWriter::write(const void* data, std::size_t bytes) {
  if (!_file || !_ok || bytes == 0) return;
  // After one short write the later ones are skipped, and commit then removes the partial file.
  if (std::fwrite(data, 1, bytes, _file.get()) != bytes) _ok = false;
}

bool AtomicWriter::commit() {
  if (!_file) return false;
  // Releasing the stream leaves _file null, so the destructor has nothing to clean up. The result
  // of fclose matters because buffered bytes may fail only then.
  std::FILE* f = _file.release();
  if (std::fflush(f) != 0 || std::ferror(f)) _ok = false;
  if (std::fclose(f) != 0) _ok = false;
  if (_ok && std::rename(_tmp.c_str(), _path.c_str()) != 0) _ok = false;
  if (!_ok) std::remove(_tmp.c_str());
  return _ok;
}

AtomicWriter::~AtomicWriter() {
  // A stream still held here was never committed, for instance because an exception passed
  // through.
  if (_file) {
    _file.reset();
    std::remove(_tmp.c_str());
  }
}

}  // namespace binfile
