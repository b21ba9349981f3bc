#pragma once
// The multipart/form-data request a transcription attempt sends: one text
// part per member of the rung's prepared payload, then the audio as the
// "file" part. The boundary carries a random suffix and is checked against
// everything it encloses, so no content can end a part early.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "audio_upload/upload_reader.h"

namespace route_audio {

// The text without its CR, LF and double-quote characters: what a quoted
// header parameter may carry.
std::string escape_quoted(std::string_view text);

// Appends one text part named `name` holding `value`.
void encode_multipart(std::string& body, std::string_view boundary, std::string_view name, std::string_view value);

// "tes-gateway-", the ASCII letters and digits of the request id (at most
// 41 of them), "-" and `suffix`; at most 70 characters with a 16-character
// suffix.
std::string upload_boundary(std::string_view request_id, std::string_view suffix);
// The same with 16 random lower-case hexadecimal digits as the suffix.
std::string upload_boundary(std::string_view request_id);

// The whole request body: the payload's text parts (strings; numbers as
// their JSON text; the string elements of arrays, each under the member's
// name), the file part, and the close delimiter. None when the delimiter
// occurs in any value or in the audio: the caller picks another boundary.
std::optional<std::string> multipart_body(const boost::json::value& payload, const audio_upload::AudioUpload& audio,
                                          std::string_view boundary);

}  // namespace route_audio
