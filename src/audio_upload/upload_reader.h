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
};

using UploadResult = common::Expected<Upload, errors::PublicError>;

// Why the route could not read the body to its end.
enum class BodyFailure : std::uint8_t {
  size_limit,  // more than the route's body limit
  broken,      // the body stream broke off
};

// The JSON form's body, already read whole (within kBodyLimit).
UploadResult parse_json_upload(std::string_view body);

class MultipartUpload;

class UploadReader {
 public:
  // `content_type` is the request's Content-Type value (null when absent);
  // it chooses the form.
  explicit UploadReader(const std::string* content_type);
  ~UploadReader();
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  // The next bytes of the body. A refusal ends the read: feed nothing more.
  std::optional<errors::PublicError> feed(std::string_view chunk);
  // The body ended.
  UploadResult finish();
  // The body could not be read to its end: the refusal for that moment.
  errors::PublicError fail(BodyFailure why);

 private:
  std::optional<errors::PublicError> refused_;  // set once the read has failed
  bool multipart_ = false;
  std::string json_body_;
  std::unique_ptr<MultipartUpload> multipart_upload_;
};

}  // namespace audio_upload
