/*
 * Streams run records to a binary log through one append handle. The constructor begins record 0;
 * pair writes to the current record and buffers the others; finish patches counts and advances.
 * After a failed open, nothing is written.
 */
#include "engine/progress.h"

#include <cstdio>
#include <iomanip>
#include <iostream>

namespace engine {

IterationLog::IterationLog(const std::string& path, int records)
    : _path(path), _records(static_cast<std::size_t>(records)) {
  _file.reset(std::fopen(path.c_str(), "ab"));
  if (!_file) {
    std::cerr << "Error opening logfile : " << path << " !\n";
    _broken = true;
  }
  if (records > 0) begin(0);
}

IterationLog::~IterationLog() {
  _file.reset();
}

void IterationLog::begin(int record) {
  if (_broken) return;
  Record& r = _records[static_cast<std::size_t>(record)];
  // Before the first write, an append stream's position need not be the end, so ftell needs this
  // seek.
  std::fseek(_file.get(), 0, SEEK_END);
  r.start = std::ftell(_file.get());
  const std::int32_t placeholder = 0;
  std::fwrite(&placeholder, sizeof placeholder, 1, _file.get());
  if (!r.held.empty()) std::fwrite(r.held.data(), sizeof(double), r.held.size(), _file.get());
  r.held.clear();
  r.held.shrink_to_fit();
}

void IterationLog::pair(int record, double Fi, double rho) {
  if (_broken) return;
  if (record == _current) {
    const double values[2] = {Fi, rho};
    std::fwrite(values, sizeof(double), 2, _file.get());
  } else {
    Record& r = _records[static_cast<std::size_t>(record)];
    r.held.push_back(Fi);
    r.held.push_back(rho);
  }
}

void IterationLog::patch(int record) {
  // Flushed first so the placeholder is on disk before the second handle overwrites it; the append
  // handle cannot, as its writes go to the end whatever the seek.
  std::fflush(_file.get());
  binfile::File log(std::fopen(_path.c_str(), "r+b"));
  if (!log) {
    std::cerr << "Error opening logfile : " << _path << " !\n";
    return;
  }
  const Record& r = _records[static_cast<std::size_t>(record)];
  std::fseek(log.get(), r.start, SEEK_SET);
  std::fwrite(&r.count, sizeof r.count, 1, log.get());
}

void IterationLog::finish(int record, std::int32_t count) {
  Record& r = _records[static_cast<std::size_t>(record)];
  r.count = count;
  r.finished = true;
  if (_broken) return;
  const int records = static_cast<int>(_records.size());
  // Every complete record at the front gets its count; the next one is
  // written out and continues directly.
  while (_current < records && _records[static_cast<std::size_t>(_current)].finished) {
    // If record 1 of three finishes first, finish(0) later patches 0, writes 1's held pairs,
    // patches 1 and begins 2.
    patch(_current);
    ++_current;
    if (_current < records) begin(_current);
  }
}

}  // namespace engine
