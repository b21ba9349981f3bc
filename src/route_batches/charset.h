#pragma once
// Text fields of an upload decoded by the charset their part declares: the
// label resolved as the WHATWG Encoding Standard resolves labels, a leading
// byte-order mark taking precedence, and every malformed sequence replaced
// by U+FFFD so that decoding never fails. Decoders other than UTF-8,
// UTF-16, windows-1252 and the two special encodings are glibc's iconv.

#include <optional>
#include <string>
#include <string_view>

namespace route_batches {

// The canonical name of the encoding a label names (case-insensitive,
// surrounding ASCII white space ignored), or none for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// UTF-8 text of `bytes` in the charset of `content_type` (UTF-8 when it has
// none or names no known encoding). Linear in the input.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& content_type);

}  // namespace route_batches
