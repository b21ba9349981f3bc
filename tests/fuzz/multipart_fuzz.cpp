// The multipart reader over any body, whole and cut into pieces: the same
// bytes give the same parts, the same content and the same verdict however
// they arrive, and a part's content is never empty-delivered.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "multipart/parser.h"

namespace {

struct Seen final : multipart::Handler {
  std::vector<multipart::PartHead> heads;
  std::vector<std::string> contents;
  bool open = false;

  bool on_part_begin(multipart::PartHead head) override {
    fuzz::require(!open, "a part begins inside another");
    heads.push_back(std::move(head));
    contents.emplace_back();
    open = true;
    return true;
  }
  bool on_part_data(std::string_view bytes) override {
    fuzz::require(open && !bytes.empty(), "content outside a part, or an empty piece");
    contents.back().append(bytes);
    return true;
  }
  bool on_part_end() override {
    fuzz::require(open, "a part ends that never began");
    open = false;
    return true;
  }
};

struct Outcome {
  multipart::Status status;
  multipart::Failure failure;
  Seen seen;
};

template <typename Pieces>
Outcome read(const Pieces& pieces) {
  // A small body limit lets short inputs reach the size bound, and a small
  // head limit the part-head bound.
  multipart::Parser parser("zz", multipart::Policy{.body_limit = 3000, .max_head_bytes = 96});
  Outcome out{multipart::Status::more, multipart::Failure::malformed, {}};
  for (std::string_view piece : pieces) {
    out.status = parser.feed(piece, out.seen);
    if (out.status != multipart::Status::more) break;
  }
  if (out.status == multipart::Status::more) out.status = parser.finish();
  if (out.status == multipart::Status::failed) out.failure = parser.failure();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split split = fuzz::split(data, size);
  const std::vector<std::string_view> whole{split.stream};
  const Outcome a = read(whole);
  const Outcome b = read(split.pieces);
  fuzz::require(a.status == b.status, "the verdict depends on the cuts");
  if (a.status == multipart::Status::failed) {
    fuzz::require(a.failure == b.failure, "the failure depends on the cuts");
    return 0;
  }
  fuzz::require(a.seen.heads == b.seen.heads, "the part heads depend on the cuts");
  fuzz::require(a.seen.contents == b.seen.contents, "the content depends on the cuts");
  return 0;
}
