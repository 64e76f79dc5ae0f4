/*
 * While output is held, two stream buffers feed text into one ordered chunk list, so text sent to
 * out() and err() keeps its relative order. Log pairs gather in a list of their own. release()
 * replays the chunks, then the pairs, and later calls go straight to the direct output. Callers
 * should fetch out() or err() anew after release(), since a reference taken earlier still fills
 * the chunk list.
 */
#include "heldoutput.h"

#include <iostream>

HeldOutput::HeldOutput(std::string logFileName)
    : _direct(std::move(logFileName)),
      _outBuffer(this, Kind::Out),
      _errBuffer(this, Kind::Err),
      _out(&_outBuffer),
      _err(&_errBuffer) {}

HeldOutput::~HeldOutput() = default;

HeldOutput::Buffer::int_type HeldOutput::Buffer::overflow(int_type c) {
  // Returning eof would signal failure and set the stream's badbit, so a call without a character
  // answers with another value.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  _owner->append(_kind, &ch, 1);
  return c;
}

std::streamsize HeldOutput::Buffer::xsputn(const char* s, std::streamsize n) {
  _owner->append(_kind, s, static_cast<std::size_t>(n));
  return n;
}

void HeldOutput::append(Kind kind, const char* s, std::size_t n) {
  // Adjacent writes of one kind share a chunk: Out "a", Out "b", Err "c" gives two chunks, "ab"
  // and "c".
  if (_chunks.empty() || _chunks.back().kind != kind) _chunks.push_back({kind, std::string()});
  _chunks.back().text.append(s, n);
}

std::ostream& HeldOutput::out() {
  return _holding ? _out : _direct.out();
}

std::ostream& HeldOutput::err() {
  return _holding ? _err : _direct.err();
}

void HeldOutput::beginLogRecord() {
  if (_holding)
    _chunks.push_back({Kind::LogRecord, std::string()});
  else
    _direct.beginLogRecord();
}

void HeldOutput::logPair(double cost, double rho) {
  if (!_holding) {
    _direct.logPair(cost, rho);
    return;
  }
  _pairs.push_back(cost);
  _pairs.push_back(rho);
}

void HeldOutput::endLogRecord(int iterations) {
  if (!_holding) _direct.endLogRecord(iterations);
}

void HeldOutput::release() {
  if (!_holding) return;
  _holding = false;
  std::vector<Chunk> chunks;
  chunks.swap(_chunks);
  for (const Chunk& chunk : chunks) {
    const auto size = static_cast<std::streamsize>(chunk.text.size());
    if (chunk.kind == Kind::Out)
      std::cout.write(chunk.text.data(), size);
    else if (chunk.kind == Kind::Err)
      std::cerr.write(chunk.text.data(), size);
    else
      _direct.beginLogRecord();
  }
  for (std::size_t i = 0; i + 1 < _pairs.size(); i += 2) _direct.logPair(_pairs[i], _pairs[i + 1]);
  _pairs.clear();
  _pairs.shrink_to_fit();
}
