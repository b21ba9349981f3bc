#include "capture/split/part_seed.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/response/storable.h"
#include "jsonio/value_reader.h"

namespace capture::split {

namespace {

boost::json::value read_value(jsonio::Reader& r, Builder& builder, std::uint64_t threshold) {
  switch (r.peek()) {
    case jsonio::Kind::Object: {
      boost::json::object o;
      r.begin_object();
      std::string key;
      while (r.next_key(key)) {
        boost::json::value v = read_value(r, builder, threshold);
        // A repeated key keeps its first place and takes the later value.
        o[key] = std::move(v);
      }
      return o;
    }
    case jsonio::Kind::Array: {
      boost::json::array a;
      r.begin_array();
      while (r.next_element()) a.push_back(read_value(r, builder, threshold));
      return a;
    }
    case jsonio::Kind::String: {
      std::string s = r.read_string();
      // A part holds the string as the record would: storable.
      if (s.find('\0') != std::string::npos) s = response::replace_nul(s);
      if (s.size() < threshold) return boost::json::value(s);
      std::optional<boost::json::object> ref = builder.string_part(s);
      if (!ref) r.fail(std::string(kPartNotKept));
      return std::move(*ref);
    }
    default:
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

}  // namespace

std::optional<boost::json::value> read_seeded(std::string_view text, Builder& builder) {
  const std::uint64_t threshold = builder.store().part_threshold_bytes();
  auto result = jsonio::read_text<boost::json::value>(
      text, [&](jsonio::Reader& r, boost::json::value& out) { out = read_value(r, builder, threshold); });
  if (!result) return std::nullopt;
  boost::json::value read = std::move(result).value();
  response::normalize(read);  // the keys, which stay in the value
  return read;
}

std::optional<boost::json::value> read_seeded_file(const spill::SpillFile& file, Builder& builder,
                                                   const relay::Secrets& secrets) {
  int fd = file.open_for_reading();
  if (fd < 0) return std::nullopt;
  Mapped mapped(fd);
  ::close(fd);
  if (!mapped.ok()) return std::nullopt;
  // The request's secrets cut where the answer spells them: copied only
  // then.
  if (std::optional<std::string> scrubbed = secrets.scrubbed_json(mapped.text())) {
    return read_seeded(*scrubbed, builder);
  }
  return read_seeded(mapped.text(), builder);
}

}  // namespace capture::split
