#include "respond/request_budget.h"

#include <algorithm>
#include <optional>

#include "bridge/bridge.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "respond/respond.h"
#include "text/unicode.h"

namespace respond {

RequestBudget::~RequestBudget() {
  if (account_ == nullptr) return;
  account_->refund(held_);
  account_->end_reservation();
}

bool RequestBudget::charge(std::uint64_t bytes) {
  if (bytes > UINT64_MAX - held_) return false;
  if (account_ != nullptr && !account_->charge(bytes)) return false;
  held_ += bytes;
  return true;
}

void RequestBudget::refund(std::uint64_t bytes) {
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (account_ != nullptr) account_->refund(bytes);
}

bool RequestBudget::reserve(std::uint64_t bytes) { return account_ == nullptr || account_->reserve(bytes); }

void RequestBudget::end_reservation() {
  if (account_ != nullptr) account_->end_reservation();
}

namespace {

// The body as written, and as escaped (none for an ASCII body).
struct Forms {
  BodyForm written;
  std::optional<BodyForm> escaped;
};

Forms forms(std::string_view body) {
  const text::Utf8Shape shape = text::utf8_shape(body);
  Forms out;
  BodyForm& as_is = out.written;
  as_is.text_bytes = jsonio::json_string_size(body);
  as_is.chars = as_is.text_bytes - shape.continuation;
  as_is.width = shape.width();
  if (shape.non_ascii == 0) return out;
  // Escaped, each character is one `\\uXXXX` (a pair past U+FFFF) of one
  // byte a character.
  BodyForm escaped;
  escaped.escaped = true;
  escaped.text_bytes = as_is.text_bytes - shape.continuation + 6 * shape.non_ascii + 7 * shape.four;
  escaped.chars = escaped.text_bytes;
  // A small body goes as it is whatever its characters: a host that reads
  // its text sees the client's own unless escaping saves real memory.
  constexpr std::uint64_t kWorthEscaping = 64 * 1024;
  const auto holds = [](const BodyForm& f) { return f.text_bytes + f.chars * f.width; };
  if (holds(escaped) + kWorthEscaping <= holds(as_is)) out.escaped = escaped;
  return out;
}

}  // namespace

BodyForm written_form(std::string_view body) { return forms(body).written; }

BodyForm json_body_form(std::string_view body) {
  Forms f = forms(body);
  return f.escaped ? *f.escaped : f.written;
}

BodyForm body_form(std::string_view body) {
  Forms f = forms(body);
  // The check runs only for a body escaping would pay for.
  if (f.escaped && jsonio::validate(body)) return *f.escaped;
  return f.written;
}

std::string body_argument(std::string_view raw_key, std::string_view body, const BodyForm& form,
                          const boost::json::value& after) {
  const std::string rest = jsonio::compact_json(after);
  std::string out;
  out.reserve(24 + jsonio::json_string_size(raw_key) + form.text_bytes + rest.size());
  out += "{\"raw_key\":";
  jsonio::append_json_string(out, raw_key);
  out += ",\"body\":";
  if (form.escaped) jsonio::append_ascii_json_string(out, body);
  else jsonio::append_json_string(out, body);
  if (rest.size() > 2) {
    out += ',';
    out.append(rest, 1, rest.size() - 2);
  }
  out += '}';
  return out;
}

std::uint64_t body_argument_bytes(std::string_view raw_key, const BodyForm& form,
                                  const server::http::Headers& headers) {
  // The members after the body are texts taken from the request's headers:
  // a header byte becomes at most two (escaped, or Latin-1 made UTF-8), and
  // a header may feed more than one member; the names and punctuation are a
  // few hundred bytes. Charging by the head the request really sent keeps a
  // small request's charge small, so thousands may wait at once.
  constexpr std::uint64_t kMemberNames = 1024;
  std::uint64_t header_bytes = 0;
  for (const server::http::HeaderField& field : headers.fields()) header_bytes += field.name.size() + field.value.size();
  const std::uint64_t others = jsonio::json_string_size(raw_key) + 6 * header_bytes + kMemberNames;
  // The text and the interpreter's copy are both held while it is handed
  // on; a header's character is at most a byte there (Latin-1).
  return jsonio::string_bytes(form.text_bytes + others) + bridge::kInterpreterText + (form.chars + others) * form.width;
}

errors::PublicError over_budget_error() { return *body_refusal(server::http::BodyError::busy); }

}  // namespace respond
