#pragma once
// Helpers shared by the harnesses: how an input is cut into the pieces a
// stream would deliver, and how a harness reports a broken property.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte of a streamed input chooses the cuts, the rest is the
// stream: piece lengths from 1 to (first byte % 32) + 1, varied by a small
// generator seeded with that byte, so one input is read both whole and in
// many different splits as the fuzzer mutates the first byte.
struct Split {
  std::string_view stream;
  std::vector<std::string_view> pieces;
};

inline Split split(const std::uint8_t* data, std::size_t size) {
  Split out;
  if (size == 0) return out;
  const std::uint8_t seed = data[0];
  out.stream = bytes(data + 1, size - 1);
  std::uint32_t state = seed * 2654435761u + 1;
  const std::size_t widest = seed % 32 + 1;
  for (std::size_t at = 0; at < out.stream.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t length = std::min(out.stream.size() - at, (state >> 16) % widest + 1);
    out.pieces.push_back(out.stream.substr(at, length));
    at += length;
  }
  return out;
}

// An input read a byte at a time, as a harness draws its choices from it;
// zeros once it is used up.
struct Draws {
  std::string_view data;
  std::size_t at = 0;
  bool done() const { return at >= data.size(); }
  unsigned next() { return at < data.size() ? static_cast<unsigned char>(data[at++]) : 0u; }
  unsigned next16() { return next() << 8 | next(); }
};

// Whether the input being run is an honest seed: a file of the corpus whose
// name begins "honest_", as the seed replay marks it (a fuzzer's own inputs
// never are). A harness holds an honest seed to more than any input: what
// an encoder writes must be read, not refused.
inline bool honest_seed = false;

// A property every input must keep; a broken one is a finding.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

}  // namespace fuzz
