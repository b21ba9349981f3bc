#pragma once
// The transcription upload: a multipart/form-data body with one "file" part
// beside text parts, or a JSON object carrying the audio as base64 in
// `input_audio`. The reader is pushed the body chunk by chunk as the route
// receives it and turns either form into text fields and one audio file,
// bounded in bytes, fields and lengths; each refusal is the client's error
// with words that say which part of the upload was wrong.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/expected.h"
#include "errors/public_error.h"

namespace multipart {
class Parser;
}

namespace audio_upload {

// 26,214,400 / 3 * 4 + 1 MiB: room for the base64 of the largest audio plus
// the other JSON members; also the transcription route's body limit.
inline constexpr std::uint64_t kBodyLimit = 36'001'108;
inline constexpr std::size_t kAudioLimit = 26'214'400;
inline constexpr std::size_t kTextValueLimit = 16'384;
inline constexpr std::size_t kMaxTextFields = 32;
inline constexpr std::size_t kMaxListValues = 2;
inline constexpr std::size_t kMaxFilenameChars = 256;
inline constexpr std::size_t kMaxContentTypeChars = 128;

struct AudioUpload {
  std::string bytes;
  std::string filename;
  std::string content_type;

  bool operator==(const AudioUpload&) const = default;
};

struct Upload {
  boost::json::object fields;  // the other parameters, in the order read
  AudioUpload audio;
  // The memory the upload holds: its audio's room and a bound on its text
  // fields.
  std::uint64_t held = 0;
};

using UploadResult = common::Expected<Upload, errors::PublicError>;

// Why the route could not read the body to its end.
enum class BodyFailure : std::uint8_t {
  size_limit,  // more than the route's body limit
  broken,      // the body stream broke off
};

class MultipartUpload;

// What the reader holds is known before it takes it, so that the route can
// charge it against the request-body budget first: `held_after` before each
// `feed`, `held_to_finish` before `finish`, and the upload's `held` after.
class UploadReader {
 public:
  // `content_type` is the request's Content-Type value (null when absent);
  // it chooses the form. `declared` is the body's declared length, when it
  // has one: no buffer grows past it for the body's bytes.
  explicit UploadReader(const std::string* content_type,
                        std::optional<std::uint64_t> declared = std::nullopt);
  ~UploadReader();
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  // The next bytes of the body. A refusal ends the read: feed nothing more.
  std::optional<errors::PublicError> feed(std::string_view chunk);
  // The memory held once `more` bytes more are fed: the room of the buffers
  // then (`feed` grows them to that and no further) and the text kept.
  std::uint64_t held_after(std::size_t more) const;
  // The most held while finishing: in the JSON form the body's text, the
  // value parsed from it, then that value and the audio decoded from it.
  std::uint64_t held_to_finish() const;
  // The body ended.
  UploadResult finish();
  // The body could not be read to its end: the refusal for that moment.
  errors::PublicError fail(BodyFailure why);

 private:
  std::optional<errors::PublicError> refused_;  // set once the read has failed
  bool multipart_ = false;
  std::optional<std::uint64_t> most_;  // the body's length at most
  std::string json_body_;
  std::unique_ptr<MultipartUpload> multipart_upload_;
};

}  // namespace audio_upload
