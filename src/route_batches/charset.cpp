/*
 * Turns the bytes of a text field into UTF-8. `decode_text` settles on one canonical encoding
 * name, letting a byte-order mark override the declared label, and then runs the decoder that
 * belongs to that name. A few encodings are decoded by hand; the others go through iconv under the
 * name their table row gives. The table is constant and an iconv descriptor lives within one call,
 * so no decoding state carries over between calls.
 */
#include "route_batches/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "multipart/parser.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace route_batches {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One row of the label table. A row with an empty `iconv_name` needs its own branch in
// `decode_text` ahead of the iconv fallback, or `iconv_open` would be asked for an empty name.
struct Encoding {
  // The canonical spelling, which `decode_text` compares case-sensitively, so a row and its branch
  // must agree to the letter.
  std::string_view name;
  std::string_view iconv_name;  // empty: decoded here
  // Kept in lower case, because only the incoming label is lowercased before the comparison; a
  // capital letter here could never match.
  std::initializer_list<std::string_view> labels;
};

// The Encoding Standard's label table.
const Encoding kEncodings[] = {
    {"UTF-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", "ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3", "ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4", "ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5", "ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6", "ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", "ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", "ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", "ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", "ISO-8859-15",
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", "CP874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", "",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", "CP1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK", "GB18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", "GB18030", {"gb18030"}},
    {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", "CP932",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR", "CP949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
      "ksc5601", "ksc_5601", "windows-949"}},
    {"replacement", "",
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", "",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", "", {"x-user-defined"}},
};

// Matches the canonical name exactly and does not look at labels; null when no row has it.
const Encoding* find_encoding(std::string_view name) {
  for (const Encoding& e : kEncodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Vertical tab is not in the set, so a label wrapped in one stays unknown.
bool is_label_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// windows-1252's bytes 0x80 to 0x9F; the others are Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each byte maps to a character, so nothing is replaced here: 0x80 takes table entry 0, U+20AC,
// while 0xE9 is outside the table's range and becomes U+00E9. The reserve is only a starting size,
// since bytes from 0x80 up need two or three bytes in UTF-8.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    text::append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

// ASCII stays as it is and the upper half moves into the private use area: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF.
std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    text::append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
  }
  return out;
}

// Walks the input in two-byte units and joins surrogate pairs. A surrogate without its partner
// becomes one U+FFFD and uses up only its own unit, so the unit after it is still decoded in its
// own right.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Reads bytes i and i + 1, so the caller must have checked that both exist.
  auto unit = [&](std::size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t u = unit(i);
    // A pair needs the four bytes i to i + 3; a high surrogate in the last whole unit falls
    // through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For the units D83D DE00, 0x3D << 10 is 0xF400, and adding 0x200 and 0x10000 gives
        // U+1F600.
        text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        // The loop's own step covers one unit and this the other; without it the low half would be
        // read again as a lone surrogate.
        i += 2;
        continue;
      }
    }
    text::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : char32_t(u));
  }
  if (i < bytes.size()) text::append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

// glibc's decoder; a byte it refuses becomes U+FFFD and decoding goes on
// after it, so each byte is looked at a bounded number of times.
std::string decode_iconv(std::string_view bytes, std::string_view iconv_name) {
  iconv_t cd = iconv_open("UTF-8", std::string(iconv_name).c_str());
  // When iconv does not offer the encoding, the bytes are read as UTF-8 instead of being refused.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::repair_utf8(bytes);
  std::string out;
  std::string buffer(4096, '\0');
  // iconv's signature wants a non-const pointer, though it advances the pointer without writing to
  // the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    std::size_t done = iconv(cd, &in, &in_left, &to, &to_left);
    // Saved at once, since the append below may allocate and change errno.
    const int error = errno;
    out.append(buffer.data(), buffer.size() - to_left);
    if (done != static_cast<std::size_t>(-1)) break;
    // The output buffer filled up. `in` already stands past what was converted, so the next round
    // resumes there with the buffer free again.
    if (error == E2BIG) continue;
    text::append_utf8(out, kReplacement);
    if (error == EINVAL) break;  // a sequence cut off at the end
    // iconv leaves `in` at the start of the sequence it refused. Stepping over one byte guarantees
    // progress and gives the bytes after it a fresh try.
    ++in;
    --in_left;
    // Returns the descriptor to its initial state, so a shift made before the refused byte does
    // not carry on past it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful decoder's pending shift.
  char* to = buffer.data();
  std::size_t to_left = buffer.size();
  iconv(cd, nullptr, nullptr, &to, &to_left);
  out.append(buffer.data(), buffer.size() - to_left);
  iconv_close(cd);
  return out;
}

}  // namespace

// The returned view points into the table's string literals, so it stays valid after `label` is
// gone.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_label_blank(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_label_blank(label.back())) label.remove_suffix(1);
  const std::string lower = text::ascii_lowercase(label);
  for (const Encoding& e : kEncodings) {
    for (std::string_view l : e.labels) {
      if (l == lower) return e.name;
    }
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  std::string_view name = "UTF-8";
  if (content_type) {
    if (auto charset = multipart::content_type_parameter(*content_type, "charset")) {
      if (auto known = encoding_for_label(*charset)) name = *known;
    }
  }
  // The mark is cut off as well as obeyed, so that it does not turn up as U+FEFF at the start of
  // the text.
  if (text::starts_with(bytes, "\xEF\xBB\xBF")) {
    name = "UTF-8";
    bytes.remove_prefix(3);
  } else if (text::starts_with(bytes, "\xFF\xFE")) {
    name = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (text::starts_with(bytes, "\xFE\xFF")) {
    name = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (name == "UTF-8") return text::repair_utf8(bytes);
  if (name == "UTF-16LE") return decode_utf16(bytes, false);
  if (name == "UTF-16BE") return decode_utf16(bytes, true);
  if (name == "windows-1252") return decode_windows_1252(bytes);
  if (name == "x-user-defined") return decode_user_defined(bytes);
  // Non-empty input collapses to a single U+FFFD, whatever its length.
  if (name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  // The lookup cannot give null here: a name that gets this far came from `encoding_for_label`,
  // and so from the table.
  return decode_iconv(bytes, find_encoding(name)->iconv_name);
}

}  // namespace route_batches
