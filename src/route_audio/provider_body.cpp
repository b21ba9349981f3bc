/*
 * Builds the multipart/form-data bytes of a transcription attempt and the boundary that separates
 * their parts. A caller first makes a boundary from the request id, then passes it to
 * multipart_body, which appends the payload's fields and then the audio to one string. Field
 * values and audio are searched for the boundary before they are appended, and a hit gives up the
 * whole body, so a retry needs a fresh boundary. Header parameters are filtered instead:
 * characters that could end the line or the quotes are dropped.
 */
#include "route_audio/provider_body.h"

#include <array>
#include <cstdint>

#include <openssl/rand.h>

#include "common/sha256.h"
#include "jsonio/compact_json.h"

namespace route_audio {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// The 12 characters of the prefix, 41 of the id, one hyphen and 16 hexadecimal digits make 70, the
// longest boundary multipart allows. A longer prefix or suffix must take its room from here.
constexpr std::size_t kBoundaryIdChars = 41;

std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

void open_part(std::string& body, std::string_view boundary) {
  body += "--";
  body += boundary;
  body += kCrlf;
}

// A value the delimiter would cut short. The boundary's random suffix is
// unknown to the sender of the content, so a match runs at most through the
// known prefix: the search stays linear in practice.
bool holds_delimiter(std::string_view content, std::string_view delimiter) {
  return content.find(delimiter) != std::string_view::npos;
}

}  // namespace

std::string escape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '"') out.push_back(c);
  }
  return out;
}

// The name is filtered but the value goes in byte for byte, so the caller must have searched it
// for the delimiter first.
void encode_multipart(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  open_part(body, boundary);
  body += "Content-Disposition: form-data; name=\"";
  body += escape_quoted(name);
  body += "\"\r\n\r\n";
  body += value;
  body += kCrlf;
}

std::string upload_boundary(std::string_view request_id, std::string_view suffix) {
  std::string out = "tes-gateway-";
  std::size_t kept = 0;
  for (char c : request_id) {
    if (kept == kBoundaryIdChars) break;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
      ++kept;
    }
  }
  out.push_back('-');
  out += suffix;
  return out;
}

std::string upload_boundary(std::string_view request_id) {
  std::array<std::uint8_t, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // No random source: a fixed suffix is still checked against the content.
    bytes.fill(0);
  }
  return upload_boundary(request_id, common::hex_lower(bytes.data(), bytes.size()));
}

std::optional<std::string> multipart_body(const boost::json::value& payload, const audio_upload::AudioUpload& audio,
                                          std::string_view boundary) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // A value opening the body could also start with the delimiter less its CRLF.
  const std::string_view bare(delimiter.data() + 2, delimiter.size() - 2);
  std::string body;
  body.reserve(audio.bytes.size() + 1024);
  auto add = [&](std::string_view name, std::string_view value) {
    // The shorter form is contained in the full delimiter, so this one search finds both.
    if (holds_delimiter(value, bare)) return false;
    encode_multipart(body, boundary, name, value);
    return true;
  };
  if (const boost::json::object* members = payload.if_object()) {
    for (const auto& member : *members) {
      const boost::json::value& v = member.value();
      bool ok = true;
      if (v.is_string()) {
        ok = add(member.key(), v.get_string());
      } else if (v.is_number()) {
        ok = add(member.key(), jsonio::compact_json(v));
      } else if (v.is_array()) {
        for (const boost::json::value& element : v.get_array()) {
          // Elements that are not strings are passed over, and the first refused one ends the loop
          // with ok false. An array of "a", 1 and "b" gives two parts under the same name.
          if (element.is_string() && !(ok = add(member.key(), element.get_string()))) break;
        }
      }
      if (!ok) return std::nullopt;
    }
  }
  if (holds_delimiter(audio.bytes, bare)) return std::nullopt;
  open_part(body, boundary);
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"";
  body += escape_quoted(audio.filename);
  body += "\"\r\nContent-Type: ";
  body += without_line_breaks(audio.content_type);
  body += "\r\n\r\n";
  body += audio.bytes;
  // The delimiter brings the CRLF that ends the audio, which is why none is appended before it;
  // the two hyphens that follow make it the closing one.
  body += delimiter;
  body += "--\r\n";
  return body;
}

}  // namespace route_audio
