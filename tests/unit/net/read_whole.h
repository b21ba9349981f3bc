#pragma once
// A response as its client reads it, whole: a body read in place from a
// stored buffer (a stream of known length, every byte queued already)
// becomes the response's `body`, as a whole body would have been.

#include <gtest/gtest.h>

#include "server/http/response.h"

namespace testing_support {

inline server::http::Response read_whole(server::http::Response r) {
  if (!r.stream || !r.stream_length) return r;
  server::http::BodyChunk chunk;
  while (r.stream->try_receive(chunk)) r.body.append(chunk.bytes());
  EXPECT_TRUE(r.stream->ended());
  EXPECT_EQ(r.body.size(), *r.stream_length);
  r.stream.reset();
  r.stream_length.reset();
  return r;
}

}  // namespace testing_support
