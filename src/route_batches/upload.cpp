#include "route_batches/upload.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "common/base64.h"
#include "errors/public_error.h"
#include "jsonio/compact_json.h"
#include "respond/respond.h"
#include "route_batches/batches.h"
#include "route_batches/charset.h"
#include "runtime/blocking.h"
#include "server/http/router.h"
#include "text/ascii.h"

namespace route_batches {

namespace asio = boost::asio;
namespace json = boost::json;
using server::http::Response;

namespace {

// Files longer than this are encoded, and purposes longer than this decoded,
// on the blocking pool.
constexpr std::size_t kInlineLimit = 64 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;

// The boundary of a multipart/form-data Content-Type.
std::optional<std::string> form_boundary(const server::http::Headers& headers) {
  const std::string* type = headers.find("content-type");
  if (type == nullptr) return std::nullopt;
  std::string_view essence(*type);
  essence = essence.substr(0, essence.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  if (!text::iequals_ascii(essence, "multipart/form-data")) return std::nullopt;
  return multipart::boundary_from_content_type(*type);
}

// 413 "request_too_large" for a body past the limit, else 400
// "invalid_request" for an upload that is malformed or cut short.
errors::PublicError multipart_error(multipart::Failure failure) {
  if (failure == multipart::Failure::size_limit) return errors::PublicError::request_too_large();
  return errors::PublicError::make(400, "invalid_request", "The multipart upload is malformed or truncated.",
                                   "invalid_request_error");
}

// Keeps the last "file" part (bytes and file name) and the last "purpose"
// part (bytes and content type); every other part is passed over.
class UploadParts : public multipart::Handler {
 public:
  // `declared`: the body's declared length, already checked against the
  // upload limit; the file's room is made once from it.
  explicit UploadParts(std::optional<std::uint64_t> declared) : declared_(declared) {}

  bool on_part_begin(multipart::PartHead head) override {
    target_ = nullptr;
    if (head.name == "file") {
      file_name_ = std::move(head.filename);
      // A later file part replaces the earlier one in the same room: the
      // room is made once, however many parts the body holds.
      if (file_) {
        file_->clear();
      } else {
        file_.emplace();
        if (declared_ && *declared_ <= kUploadLimit) file_->reserve(static_cast<std::size_t>(*declared_));
      }
      target_ = &*file_;
    } else if (head.name == "purpose") {
      purpose_type_ = std::move(head.content_type);
      purpose_ = std::string();
      target_ = &*purpose_;
    }
    return true;
  }
  bool on_part_data(std::string_view bytes) override {
    if (target_ != nullptr) target_->append(bytes);
    return true;
  }
  bool on_part_end() override {
    target_ = nullptr;
    return true;
  }

  std::optional<std::string> file_;
  std::optional<std::string> file_name_;
  std::optional<std::string> purpose_;
  std::optional<std::string> purpose_type_;

 private:
  std::optional<std::uint64_t> declared_;
  std::string* target_ = nullptr;
};

// Reads the whole body through the parser; the refusal, if any. A body the
// server stopped reading on its own account is answered as on every route,
// not as the client's broken upload.
asio::awaitable<std::optional<errors::PublicError>> read_parts(server::http::Request& request,
                                                               multipart::Parser& parser, UploadParts& parts) {
  if (request.body == nullptr) {
    parser.finish();
    co_return multipart_error(parser.failure());
  }
  request.body->limit(kUploadLimit);
  std::string chunk;
  for (;;) {
    chunk.clear();
    auto n = co_await request.body->read_some(chunk, kReadPiece);
    if (!n) {
      if (auto refused = respond::body_refusal(n.error())) co_return refused;
      co_return multipart_error(n.error() == server::http::BodyError::limit_exceeded ? multipart::Failure::size_limit
                                                                                     : multipart::Failure::malformed);
    }
    if (*n == 0) {
      if (parser.finish() == multipart::Status::failed) co_return multipart_error(parser.failure());
      co_return std::nullopt;
    }
    switch (parser.feed(chunk, parts)) {
      case multipart::Status::failed:
        co_return multipart_error(parser.failure());
      case multipart::Status::done:
        co_return std::nullopt;
      case multipart::Status::more:
      case multipart::Status::stopped:
        break;
    }
  }
}

}  // namespace

std::string file_create_argument(const json::value& head, std::string_view file) {
  constexpr std::string_view kMember = ",\"content_b64\":\"";
  std::string out;
  out.reserve(jsonio::compact_json_size(head) + kMember.size() + common::base64_length(file.size()) + 1);
  jsonio::append_compact_json(out, head);
  out.pop_back();  // the closing brace, written again after the last member
  out += kMember;
  common::base64_append(out, file);
  out += "\"}";
  return out;
}

namespace {

// Work linear in `size` bytes, run on the blocking pool when it is large.
asio::awaitable<void> linear_work(std::size_t size, std::function<void()> work) {
  if (size <= kInlineLimit) {
    work();
    co_return;
  }
  co_await runtime::run_blocking(std::move(work));
}

}  // namespace

asio::awaitable<Response> files_create(server::AppState state, server::http::Request& request) {
  std::optional<std::string> boundary = form_boundary(request.headers);
  if (!boundary) {
    co_return server::http::plain_text_rejection("Invalid `boundary` for `multipart/form-data` request");
  }
  auto permit = co_await acquire_batch_permit(state);
  if (!permit) co_return respond::error_response(permit.error());
  auto key = co_await pre_authenticate(state, request.headers);
  if (!key) co_return respond::error_response(key.error());
  multipart::Parser parser(std::move(*boundary), multipart::Policy{kUploadLimit});
  UploadParts parts(request.body != nullptr ? request.body->declared_length() : std::nullopt);
  if (auto refused = co_await read_parts(request, parser, parts)) co_return respond::error_response(*refused);
  if (!parts.file_) {
    co_return respond::error_response(errors::PublicError::make(
        400, "invalid_request", "The upload must carry a multipart part named file.", "invalid_request_error"));
  }
  if (parts.file_->size() > kUploadLimit) co_return respond::error_response(errors::PublicError::request_too_large());

  std::string purpose;
  if (parts.purpose_) {
    std::function<void()> decode = [&] { purpose = decode_text(*parts.purpose_, parts.purpose_type_); };
    co_await linear_work(parts.purpose_->size(), std::move(decode));
  }
  json::value head(json::object_kind);
  json::object& fields = head.get_object();
  fields["bearer_key"] = std::move(*key);
  fields["purpose"] = std::move(purpose);
  fields["filename"] = parts.file_name_ ? *parts.file_name_ : std::string("batch.jsonl");
  // The Base64 goes straight into the call's text, so the file is held twice
  // at most: its bytes and that text, which the bridge then takes over.
  std::string argument;
  std::function<void()> encode = [&] { argument = file_create_argument(head, *parts.file_); };
  co_await linear_work(parts.file_->size(), std::move(encode));
  parts.file_.reset();
  co_return co_await plane_call(state, "file_create", std::move(argument));
}

}  // namespace route_batches
