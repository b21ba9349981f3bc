#include "capture/split/part_seed.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/response/storable.h"
#include "jsonio/budget.h"
#include "jsonio/value_reader.h"

namespace capture::split {

namespace {

constexpr std::string_view kOverRoom = "capture read-back past its room";

// What the tree being read holds, as the reader charges a tree, claimed a
// step at a time up to `ceiling`; without a claim nothing is counted.
class TreeCharge {
 public:
  explicit TreeCharge(jsonio::Claim* claim, std::uint64_t ceiling = 0) : claim_(claim), ceiling_(ceiling) {}

  void add(jsonio::Reader& r, std::uint64_t bytes) {
    if (claim_ == nullptr) return;
    tree_ += bytes;
    if (tree_ <= claim_->held()) return;
    const std::uint64_t step = std::max<std::uint64_t>(tree_ - claim_->held(), kStep);
    if (claim_->held() + step > ceiling_) {
      over_room_ = true;
      r.fail(std::string(kOverRoom));
    }
    if (!claim_->add(step)) {
      refused_now_ = true;
      r.fail(std::string(kOverRoom));
    }
  }
  // The read was refused for want of room that could never be had.
  bool over_room() const { return over_room_; }
  // The read was refused for room others hold now.
  bool refused_now() const { return refused_now_; }

 private:
  static constexpr std::uint64_t kStep = 1 << 20;
  jsonio::Claim* claim_;
  std::uint64_t ceiling_;
  std::uint64_t tree_ = 0;
  bool over_room_ = false;
  bool refused_now_ = false;
};

boost::json::value read_value(jsonio::Reader& r, Builder& builder, std::uint64_t threshold, TreeCharge& charge) {
  switch (r.peek()) {
    case jsonio::Kind::Object: {
      charge.add(r, jsonio::kValueBytes + jsonio::kContainerBytes);
      boost::json::object o;
      r.begin_object();
      std::string key;
      while (r.next_key(key)) {
        charge.add(r, jsonio::kMemberBytes + jsonio::string_bytes(key.size()));
        boost::json::value v = read_value(r, builder, threshold, charge);
        // A repeated key keeps its first place and takes the later value.
        o[key] = std::move(v);
      }
      return o;
    }
    case jsonio::Kind::Array: {
      charge.add(r, jsonio::kValueBytes + jsonio::kContainerBytes);
      boost::json::array a;
      r.begin_array();
      while (r.next_element()) a.push_back(read_value(r, builder, threshold, charge));
      return a;
    }
    case jsonio::Kind::String: {
      std::string s = r.read_string();
      // A part holds the string as the record would: storable.
      if (s.find('\0') != std::string::npos) s = response::replace_nul(s);
      if (s.size() < threshold) {
        charge.add(r, jsonio::kValueBytes + jsonio::kStringHeaderBytes + jsonio::string_bytes(s.size()));
        return boost::json::value(s);
      }
      std::optional<boost::json::object> ref = builder.string_part(s);
      if (!ref) r.fail(std::string(kPartNotKept));
      return std::move(*ref);
    }
    default:
      charge.add(r, jsonio::kValueBytes);
      return r.read_value();
  }
}

// A read-only mapping of a whole file.
class Mapped {
 public:
  explicit Mapped(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    ok_ = true;
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ok_ = false;
        size_ = 0;
      } else {
        data_ = p;
      }
    }
  }
  ~Mapped() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  bool ok() const { return ok_; }
  std::string_view text() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

std::optional<boost::json::value> read_seeded_with(std::string_view text, Builder& builder, TreeCharge& charge) {
  const std::uint64_t threshold = builder.store().part_threshold_bytes();
  auto result = jsonio::read_text<boost::json::value>(
      text, [&](jsonio::Reader& r, boost::json::value& out) { out = read_value(r, builder, threshold, charge); });
  if (!result) return std::nullopt;
  boost::json::value read = std::move(result).value();
  response::normalize(read);  // the keys, which stay in the value
  return read;
}

}  // namespace

std::optional<boost::json::value> read_seeded(std::string_view text, Builder& builder) {
  TreeCharge uncounted(nullptr);
  return read_seeded_with(text, builder, uncounted);
}

SeededFile read_seeded_file(const spill::SpillFile& file, std::uint64_t bytes, spill::ReadBackRoom& room,
                            Builder& builder, const relay::Secrets& secrets) {
  SeededFile out{ReadBack::unreadable, std::nullopt, std::make_unique<jsonio::Claim>(&room)};
  // The mapped text and the rule's reading of it are held while it is read.
  jsonio::Claim text(&room);
  const std::uint64_t text_room =
      bytes > UINT64_MAX / kReadBackBytesPerByte ? UINT64_MAX : bytes * kReadBackBytesPerByte;
  if (text_room > room.ceiling()) {
    out.outcome = ReadBack::over_room;
    return out;
  }
  if (!text.cover(text_room)) {
    out.outcome = ReadBack::no_room_now;
    return out;
  }
  int fd = file.open_for_reading();
  if (fd < 0) return out;
  Mapped mapped(fd);
  ::close(fd);
  if (!mapped.ok()) return out;
  TreeCharge charge(out.held.get(), room.ceiling() - text_room);
  // The request's secrets cut where the answer spells them: copied only
  // then.
  if (std::optional<std::string> scrubbed = secrets.scrubbed_json(mapped.text())) {
    out.value = read_seeded_with(*scrubbed, builder, charge);
  } else {
    out.value = read_seeded_with(mapped.text(), builder, charge);
  }
  if (out.value) out.outcome = ReadBack::read;
  else if (charge.over_room()) out.outcome = ReadBack::over_room;
  else if (charge.refused_now()) out.outcome = ReadBack::no_room_now;
  return out;
}

}  // namespace capture::split
