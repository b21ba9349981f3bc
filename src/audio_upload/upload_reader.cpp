#include "audio_upload/upload_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "common/base64.h"
#include "common/string_room.h"
#include "jsonio/reader.h"
#include "multipart/parser.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace audio_upload {
namespace {

using errors::PublicError;

PublicError invalid(std::string message, std::optional<std::string> param = std::nullopt) {
  PublicError e = PublicError::make(400, "invalid_request", std::move(message),
                                    "invalid_request_error");
  e.param = std::move(param);
  return e;
}

struct FormatRow {
  std::string_view word;
  std::string_view content_type;
};

constexpr std::array<FormatRow, 9> kFormats = {{
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},
    {"mp4", "audio/mp4"},
    {"mpeg", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"webm", "audio/webm"},
}};

// The most values a JSON upload may hold, and what each may cost beside its
// text (the value, its member entry, its place on the parser's stack, the
// allocator's header): with strings no longer than their text, a bound on
// the parsed document that is known before it is parsed.
constexpr std::size_t kJsonValues = 4096;
constexpr std::uint64_t kJsonValueRoom = std::uint64_t{kJsonValues} * 128;

// Whatever form was read, the audio's size is checked last.
UploadResult checked(Upload upload) {
  if (upload.audio.bytes.size() > kAudioLimit) {
    return common::unexpected(PublicError::request_too_large());
  }
  return upload;
}

// Whether a well-formed decimal that no double holds is too small for one
// (rather than too large): its leading digit's power of ten is negative.
bool below_every_double(std::string_view s) {
  if (s.front() == '-') s.remove_prefix(1);
  std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Saturates far beyond any double's range, so a long exponent cannot wrap.
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The power of ten of the digit at hand.
  auto position = static_cast<std::int64_t>(point) - 1;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') return position + exponent < 0;
    --position;
  }
  return true;
}

// "temperature" as a number when its trimmed text is a finite decimal; one
// too small for a double reads as zero, as a decimal reader rounds it.
std::optional<double> decimal(std::string_view s) {
  s = text::trim_white_space(s);
  if (!s.empty() && s.front() == '+' && s.size() > 1 && s[1] != '-' && s[1] != '+') {
    s.remove_prefix(1);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range && below_every_double(s)) return s.front() == '-' ? -0.0 : 0.0;
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string_view without_list_suffix(std::string_view name) {
  while (text::ends_with(name, "[]")) name.remove_suffix(2);
  return name;
}

// The JSON form, from its whole body; the body's text is let go once parsed,
// before the audio is decoded.
UploadResult json_upload(std::string& body) {
  jsonio::ParseOptions options;
  options.max_values = kJsonValues;
  auto parsed = jsonio::parse(body, options);
  const std::uint64_t text = body.size();
  std::string().swap(body);
  if (!parsed || !parsed->is_object()) return common::unexpected(PublicError::invalid_json());
  boost::json::object fields = std::move(parsed->get_object());
  if (fields.contains("source_url")) {
    PublicError e = PublicError::make(
        400, "unsupported_parameter",
        "source_url is not supported. Upload the audio as a multipart file or as input_audio "
        "base64.",
        "invalid_request_error");
    return common::unexpected(std::move(e));
  }
  auto it = fields.find("input_audio");
  if (it == fields.end() || !it->value().is_object()) {
    return common::unexpected(
        invalid("The upload must carry a multipart file part or an input_audio object."));
  }
  boost::json::object input = std::move(it->value().get_object());
  // Moves the last member into the gap, as every member removal does.
  fields.erase(it);

  for (const auto& member : input) {
    std::string_view key = member.key();
    if (key != "data" && key != "format") {
      std::string k(key);
      return common::unexpected(invalid(
          "input_audio." + k + " is not supported; input_audio takes data and format.",
          "input_audio." + k));
    }
  }
  const boost::json::value* data = input.if_contains("data");
  if (data == nullptr || !data->is_string()) {
    return common::unexpected(invalid("input_audio.data must be base64 audio."));
  }
  std::optional<std::string> bytes = common::base64_decode_strict(data->get_string());
  if (!bytes) return common::unexpected(invalid("input_audio.data is not valid base64."));

  std::string word = "wav";
  if (const boost::json::value* format = input.if_contains("format")) {
    word = format->is_string() ? text::ascii_lowercase(format->get_string()) : std::string();
  }
  const FormatRow* row = nullptr;
  for (const FormatRow& r : kFormats) {
    if (r.word == word) row = &r;
  }
  if (row == nullptr) {
    return common::unexpected(invalid(
        "input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, opus, wav, or webm.",
        "input_audio.format"));
  }
  Upload upload;
  upload.fields = std::move(fields);
  upload.audio.bytes = std::move(*bytes);
  upload.audio.filename = "audio." + word;
  upload.audio.content_type = std::string(row->content_type);
  // The other members take no more than their text did.
  upload.held = upload.audio.bytes.capacity() + (text - data->get_string().size()) + kJsonValueRoom;
  return checked(std::move(upload));
}

}  // namespace

// The multipart form: builds the text fields and the file as the parts
// arrive; the first refusal is kept and stops the parser.
class MultipartUpload final : public multipart::Handler {
 public:
  MultipartUpload(std::string boundary, std::optional<std::uint64_t> most)
      : parser_(std::move(boundary), multipart::Policy{kBodyLimit, 16 * 1024}), most_(most) {
    value_.reserve(kTextValueLimit);
  }

  std::optional<PublicError> feed(std::string_view chunk) {
    // The file takes at most the whole piece: its room is made once here
    // (or where it begins), never by the appends.
    pending_ = chunk.size();
    if (current_ == Current::file) {
      std::string& bytes = file_->bytes;
      const std::size_t room = common::grown_room(bytes.capacity(), bytes.size() + chunk.size(), most_);
      if (room > bytes.capacity()) common::reserve_exactly(bytes, room);
    }
    return outcome(parser_.feed(chunk, *this));
  }

  std::uint64_t held_after(std::size_t more) const {
    std::uint64_t file = common::grown_room(0, more, most_);  // a file part may begin
    if (file_) {
      const std::string& bytes = file_->bytes;
      file = current_ == Current::file ? common::grown_room(bytes.capacity(), bytes.size() + more, most_)
                                       : bytes.capacity();
    }
    return file + value_.capacity() + text_held_;
  }

  UploadResult finish() {
    if (auto e = outcome(parser_.finish())) return common::unexpected(std::move(*e));
    if (!file_) return common::unexpected(invalid("The upload must carry a multipart part named file."));
    Upload upload;
    upload.fields = std::move(fields_);
    upload.audio = std::move(*file_);
    upload.held = upload.audio.bytes.capacity() + text_held_;
    return checked(std::move(upload));
  }

  // The body broke off, or outgrew its limit, at the parser's position.
  PublicError failure(bool size_limit) const {
    if (parser_.in_part()) {
      return current_ == Current::file
                 ? invalid("The multipart file part is malformed or truncated.")
                 : invalid("A multipart text field is malformed.");
    }
    if (size_limit) return PublicError::request_too_large();
    return invalid("The multipart upload is malformed or truncated.");
  }

  // multipart::Handler
  bool on_part_begin(multipart::PartHead head) override {
    std::string name = head.name.value_or(std::string());
    if (name != "file") {
      current_ = Current::text;
      name_ = std::move(name);
      value_.clear();
      return true;
    }
    if (file_) return stop(invalid("The upload must carry exactly one file part.", "file"));
    AudioUpload file;
    file.filename = head.filename ? std::move(*head.filename) : "audio";
    file.content_type =
        head.content_type ? std::move(*head.content_type) : "application/octet-stream";
    if (text::count_chars(file.filename) > kMaxFilenameChars ||
        text::count_chars(file.content_type) > kMaxContentTypeChars) {
      return stop(invalid(
          "The file part's filename must be at most 256 characters and its content type at most "
          "128.",
          "file"));
    }
    common::reserve_exactly(file.bytes, common::grown_room(0, pending_, most_));
    file_ = std::move(file);
    current_ = Current::file;
    return true;
  }

  bool on_part_data(std::string_view bytes) override {
    if (current_ == Current::file) {
      file_->bytes.append(bytes);
      return true;
    }
    if (bytes.size() > kTextValueLimit - value_.size()) {
      return stop(invalid("The " + name_ + " field is longer than " +
                              std::to_string(kTextValueLimit) + " bytes.",
                          std::string(without_list_suffix(name_))));
    }
    value_.append(bytes);
    return true;
  }

  bool on_part_end() override {
    if (current_ == Current::file) {
      current_ = Current::none;  // the file's room grows no more
      return true;
    }
    if (!jsonio::valid_utf8(value_)) return stop(invalid("A multipart text field is not UTF-8."));
    return add_text_field();
  }

 private:
  enum class Current : std::uint8_t { none, file, text };

  bool stop(PublicError e) {
    refusal_ = std::move(e);
    return false;
  }

  std::optional<PublicError> outcome(multipart::Status status) {
    switch (status) {
      case multipart::Status::more:
      case multipart::Status::done:
        return std::nullopt;
      case multipart::Status::stopped:
        return refusal_;
      case multipart::Status::failed:
        return failure(parser_.failure() == multipart::Failure::size_limit);
    }
    return refusal_;
  }

  bool add_text_field() {
    text_held_ += name_.size() + value_.size();
    if (name_.size() >= 2 && text::ends_with(name_, "[]")) {
      std::string key = name_.substr(0, name_.size() - 2);
      boost::json::value* member = fields_.if_contains(key);
      if (member == nullptr) {
        if (fields_.size() >= kMaxTextFields) return stop(invalid("The upload carries too many form fields."));
        member = &fields_.emplace(key, boost::json::array()).first->value();
      }
      // An earlier plain part of the same name keeps its value.
      if (!member->is_array()) return true;
      boost::json::array& values = member->get_array();
      bool repeated = !values.empty() && values.front().get_string() == value_;
      if (values.size() >= kMaxListValues || repeated) {
        return stop(invalid(key + " takes at most " + std::to_string(kMaxListValues) +
                                " distinct values.",
                            key));
      }
      values.emplace_back(boost::json::string(value_));
      return true;
    }
    if (fields_.size() >= kMaxTextFields) return stop(invalid("The upload carries too many form fields."));
    if (fields_.contains(name_)) {
      return stop(invalid("The " + name_ + " field appears more than once.", name_));
    }
    boost::json::value value = boost::json::string(value_);
    if (name_ == "temperature") {
      if (std::optional<double> number = decimal(value_)) value = *number;
    }
    fields_.emplace(name_, std::move(value));
    return true;
  }

  multipart::Parser parser_;
  std::optional<std::uint64_t> most_;
  std::size_t pending_ = 0;       // the bytes of the piece being parsed
  std::uint64_t text_held_ = 0;   // the names and values of the text fields kept
  boost::json::object fields_;
  std::optional<AudioUpload> file_;
  Current current_ = Current::none;
  std::string name_;
  std::string value_;
  std::optional<PublicError> refusal_;
};

UploadReader::UploadReader(const std::string* content_type, std::optional<std::uint64_t> declared)
    : most_(std::min<std::uint64_t>(declared.value_or(kBodyLimit), kBodyLimit)) {
  std::string_view type;
  if (content_type != nullptr) {
    type = *content_type;
    for (char c : type) {
      auto u = static_cast<unsigned char>(c);
      if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) {
        type = {};
        break;
      }
    }
  }
  multipart_ = text::starts_with(text::ascii_lowercase(type), "multipart/form-data");
  if (!multipart_) return;
  std::optional<std::string> boundary = multipart::boundary_from_content_type(type);
  if (!boundary) {
    refused_ = invalid("The multipart upload is malformed.");
    return;
  }
  multipart_upload_ = std::make_unique<MultipartUpload>(std::move(*boundary), most_);
}

UploadReader::~UploadReader() = default;

std::optional<PublicError> UploadReader::feed(std::string_view chunk) {
  if (refused_) return refused_;
  if (multipart_) {
    refused_ = multipart_upload_->feed(chunk);
  } else if (chunk.size() > kBodyLimit - json_body_.size()) {
    refused_ = PublicError::request_too_large();
  } else {
    const std::size_t room = held_after(chunk.size());
    if (room > json_body_.capacity()) common::reserve_exactly(json_body_, room);
    json_body_.append(chunk);
  }
  return refused_;
}

std::uint64_t UploadReader::held_after(std::size_t more) const {
  if (multipart_upload_) return multipart_upload_->held_after(more);
  return common::grown_room(json_body_.capacity(), json_body_.size() + more, most_);
}

std::uint64_t UploadReader::held_to_finish() const {
  if (multipart_upload_) return multipart_upload_->held_after(0);
  return json_body_.capacity() + json_body_.size() + kJsonValueRoom;
}

UploadResult UploadReader::finish() {
  if (refused_) return common::unexpected(*refused_);
  if (multipart_) return multipart_upload_->finish();
  return json_upload(json_body_);
}

PublicError UploadReader::fail(BodyFailure why) {
  if (!refused_) {
    // The JSON form is refused alike whatever stopped its body.
    refused_ = multipart_ ? multipart_upload_->failure(why == BodyFailure::size_limit)
                          : PublicError::request_too_large();
  }
  return *refused_;
}

}  // namespace audio_upload
