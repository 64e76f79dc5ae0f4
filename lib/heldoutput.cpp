#include "heldoutput.h"

#include <iostream>

// The class declares the buffers before the streams, so the streams receive buffers that are
// already built.
HeldOutput::HeldOutput()
    : _outBuffer(this, Kind::Out),
      _errBuffer(this, Kind::Err),
      _out(&_outBuffer),
      _err(&_errBuffer) {}

HeldOutput::Buffer::int_type HeldOutput::Buffer::overflow(int_type c) {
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
  if (_chunks.empty() || _chunks.back().kind != kind) _chunks.push_back({kind, std::string()});
  _chunks.back().text.append(s, n);
}

void HeldOutput::replay(void (*action)(void* context), void* context) {
  std::vector<Chunk> chunks;
  // Swapping first leaves the store empty, so output held during an action stays for the next
  // replay.
  chunks.swap(_chunks);
  for (const Chunk& chunk : chunks) {
    const auto size = static_cast<std::streamsize>(chunk.text.size());
    if (chunk.kind == Kind::Out)
      std::cout.write(chunk.text.data(), size);
    else if (chunk.kind == Kind::Err)
      std::cerr.write(chunk.text.data(), size);
    else
      action(context);
  }
}
