// Inline image validation: accepted types, Base64 bounds, the WebP container
// walk, header limits and the full decode, with images encoded at test time.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "image_output/image.h"
#include "image_output/webp/chunks.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "support/child_peak.h"
#include "support/image_samples.h"

namespace {

namespace ts = testing_support;

// One image on a budget of its own.
image_output::ImageResult inline_image(std::string_view type, std::string_view text) {
  // A fresh budget for each call keeps one case's verdict from depending on the pixels charged by
  // earlier ones.
  image_output::DecodeBudget budget;
  return image_output::inline_image(type, text, budget);
}
image_output::ImageResult chat_image(const boost::json::value& part) {
  image_output::DecodeBudget budget;
  return image_output::chat_image(part, budget);
}

// The two refusal texts that the tests tell apart: kInvalid for input that is broken, mislabelled
// or malformed, and kLimits for input that costs too much, which may be a whole image.
const std::string kInvalid = "provider returned an invalid generated image";
const std::string kLimits = "provider generated image exceeds validation limits";

// The failure text, or "" when the image passed.
std::string verdict(const std::string& type, const std::string& bytes) {
  // Cases hold raw image bytes; the encoding happens here, so the Base64 is well formed and a
  // refusal concerns the type or the image.
  auto got = inline_image(type, common::base64_encode(bytes));
  if (got) {
    // A passing image must come back as a data URL with the same type and the same bytes, not
    // re-encoded.
    EXPECT_EQ(*got, "data:" + type + ";base64," + common::base64_encode(bytes));
    return "";
  }
  const auto& f = got.error();
  // Each refusal that passes through here must also be a malformed response that asks for neither
  // failover nor a retry, whichever text it carries.
  EXPECT_EQ(f.failure_class, errors::FailureClass::malformed_response);
  EXPECT_FALSE(f.failover_eligible);
  EXPECT_FALSE(f.retryable_same_deployment);
  return f.safe_message;
}

TEST(InlineImage, ValidImagesOfEveryFormatComeBackAsTheSameUrl) {
  struct Case {
    const char* type;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"image/png", ts::sample_png(17, 9, true)},
      {"image/png", ts::sample_png(3, 40, false)},
      {"image/jpeg", ts::sample_jpeg(33, 21, false)},
      {"image/jpeg", ts::sample_jpeg(8, 8, true)},
      {"image/gif", ts::sample_gif(12, 7, 1)},
      {"image/gif", ts::sample_gif(5, 5, 3)},
      {"image/webp", ts::sample_webp(16, 10, false)},
      {"image/webp", ts::sample_webp(7, 3, true)},
      {"image/webp", ts::sample_animated_webp(6, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.type, c.bytes), "") << c.type;
}

TEST(InlineImage, DamagedOrMislabelledImagesAreInvalid) {
  const std::string png = ts::sample_png(20, 20, true);
  const std::string jpeg = ts::sample_jpeg(32, 32, false);
  const std::string gif = ts::sample_gif(10, 10, 1);
  const std::string webp = ts::sample_webp(16, 16, false);
  struct Case {
    const char* type;
    std::string bytes;
  };
  std::string corrupt_png = png;
  // In a PNG the closing IEND chunk takes the last 12 bytes and the checksum of the chunk before
  // it another 4, so a byte 20 from the end lies in the last IDAT's data.
  corrupt_png[corrupt_png.size() - 20] ^= 0x55;  // inside IDAT: checksum and data
  // Sound bytes under another format's type are refused just as damaged ones are. The 16385 x 1
  // PNG is tiny in decoded bytes, so it must come out as invalid and not as past the limits. The
  // WebP that lost a single byte no longer has the length its RIFF header declares.
  const std::vector<Case> cases = {
      {"image/jpeg", png},
      {"image/png", jpeg},
      {"image/gif", webp},
      {"image/png", png.substr(0, png.size() / 2)},
      {"image/png", corrupt_png},
      {"image/png", ts::png_with_header(4, 4, 6, "not zlib data")},
      {"image/png", ts::png_with_header(16385, 1, 2, "x")},
      {"image/jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"image/gif", gif.substr(0, gif.size() - 8)},
      {"image/webp", webp.substr(0, webp.size() - 1)},
      {"image/png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.type, c.bytes), kInvalid) << c.type;
}

TEST(InlineImage, HeaderSizeLimitsComeBeforeTheDecode) {
  // 8192 x 8192 RGBA is 268,435,456 decoded bytes.
  EXPECT_EQ(verdict("image/png", ts::png_with_header(8192, 8192, 6, "x")), kLimits);
  // 4096 x 4096 RGBA is exactly 67,108,864 bytes: the size check passes and
  // the broken data fails at the decode.
  EXPECT_EQ(verdict("image/png", ts::png_with_header(4096, 4096, 6, "x")), kInvalid);
  // One row more is 16,384 bytes over the bound. The data is just as broken as above, so getting
  // kLimits instead of kInvalid shows that the header was judged before any decode.
  EXPECT_EQ(verdict("image/png", ts::png_with_header(4096, 4097, 6, "x")), kLimits);
}

TEST(InlineImage, DecodeWorkIsBoundedAcrossFramesAndScans) {
  struct Case {
    const char* what;
    const char* type;
    std::string bytes;
    std::string expected;
  };
  using image_output::kMaxJpegScans;
  // Four frames of 4096 x 4096 are exactly kMaxDecodedPixels. An image
  // past a bound may be whole: it exceeds the limits, it is not invalid.
  static_assert(image_output::kMaxDecodedPixels == 4ull * 4096 * 4096);
  // The bound is 67,108,864 pixels over all frames. Sixteen frames of 2048 x 2048 fill it, so 17
  // pass it; 512 x 512 is 262,144 pixels, so 256 frames fill it and 300 do not fit. A 1 x 1 frame
  // is charged as 65,536 pixels, which allows 1024 of them. Scans are counted apart from pixels:
  // the 16 x 16 JPEGs are far below the pixel bound and still reach kLimits.
  const std::vector<Case> cases = {
      {"GIF frames up to the pixel bound", "image/gif", ts::gif_constant_frames(4096, 4096, 4), ""},
      {"GIF frames past it", "image/gif", ts::gif_constant_frames(4096, 4096, 5), kLimits},
      {"small GIF frames past it", "image/gif", ts::gif_constant_frames(2048, 2048, 17), kLimits},
      {"256 GIF frames of 512 x 512 fill the bound", "image/gif", ts::gif_constant_frames(512, 512, 256), ""},
      {"the 257th passes it", "image/gif", ts::gif_constant_frames(512, 512, 257), kLimits},
      {"300 WebP frames of 512 x 512", "image/webp", ts::animated_webp_constant(512, 512, 300), kLimits},
      // Every frame counts as at least 256 x 256 pixels.
      {"tiny GIF frames up to the bound", "image/gif", ts::gif_constant_frames(1, 1, 1024), ""},
      {"tiny GIF frames past it", "image/gif", ts::gif_constant_frames(1, 1, 1025), kLimits},
      {"tiny WebP frames up to the bound", "image/webp", ts::animated_webp_constant(1, 1, 1024), ""},
      {"tiny WebP frames past it", "image/webp", ts::animated_webp_constant(1, 1, 1025), kLimits},
      {"WebP frames up to the pixel bound", "image/webp", ts::animated_webp_constant(4096, 4096, 4), ""},
      {"WebP frames past it", "image/webp", ts::animated_webp_constant(4096, 4096, 5), kLimits},
      {"JPEG scans up to the bound", "image/jpeg", ts::progressive_jpeg(16, 16, kMaxJpegScans), ""},
      {"JPEG scans past it", "image/jpeg", ts::progressive_jpeg(16, 16, kMaxJpegScans + 1), kLimits},
      {"JPEG scan once", "image/jpeg", ts::jpeg_with_repeated_scan(16, 16, 1), ""},
      {"JPEG scan repeated inconsistently", "image/jpeg", ts::jpeg_with_repeated_scan(16, 16, 2), kInvalid},
      {"JPEG scan repeated consistently", "image/jpeg",
       ts::repeat_jpeg_scan(ts::progressive_jpeg(16, 16, 2), 1, kMaxJpegScans), kLimits},
  };
  // The label is printed because the type alone would not tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.type, c.bytes), c.expected) << c.what;
}

TEST(DecodeBudget, ChargesPixelsPerEventAndPerAttempt) {
  using image_output::kMaxAttemptDecodedPixels;
  using image_output::kMaxEventDecodedPixels;
  // Charges count against two totals, one for the current event and one for the whole attempt. A
  // charge passes only if it fits in both, and landing exactly on a bound is allowed.
  image_output::DecodeBudget budget;
  EXPECT_TRUE(budget.charge(kMaxEventDecodedPixels - 1));
  EXPECT_TRUE(budget.charge(1));
  EXPECT_FALSE(budget.charge(1)) << "one pixel past the event's bound";
  // Starting an event clears the event's total only; the attempt's total goes on growing, as the
  // last charges below show.
  budget.start_event();
  EXPECT_TRUE(budget.charge(kMaxEventDecodedPixels));
  // What remains of the attempt after two full events. The test relies on this being no more than
  // one event's bound, since otherwise the charge of exactly this amount would be refused by the
  // event's total and not reach the attempt's.
  const std::uint64_t left = kMaxAttemptDecodedPixels - 2 * kMaxEventDecodedPixels;
  budget.start_event();
  EXPECT_FALSE(budget.charge(left + 1)) << "a refused charge costs nothing";
  EXPECT_TRUE(budget.charge(left));
  budget.start_event();
  EXPECT_FALSE(budget.charge(1)) << "one pixel past the attempt's bound";
  // Running out of pixels is not expiry; only the deadline sets that, and this budget was given
  // none.
  EXPECT_FALSE(budget.expired());
}

TEST(DecodeBudget, NothingIsDecodedFromTheDeadlineOn) {
  image_output::DecodeBudget budget;
  budget.set_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(budget.charge(1));
  // The steady clock never runs backwards, so by the next charge this deadline has been reached
  // and no sleep is needed. The bound is inclusive: the deadline's own instant already counts as
  // late.
  budget.set_deadline(std::chrono::steady_clock::now());
  EXPECT_FALSE(budget.charge(1));
  EXPECT_TRUE(budget.expired());
}

TEST(InlineImage, ImagesPastTheSharedBudgetExceedTheLimits) {
  // A 4096 x 4096 still image is a quarter of an image's own bound; eight
  // fill an event's, a ninth passes it.
  static_assert(image_output::kMaxEventDecodedPixels == 8ull * 4096 * 4096);
  const std::string big = common::base64_encode(ts::animated_webp_constant(4096, 4096, 1));
  const std::string small = common::base64_encode(ts::sample_png(4, 4, false));
  image_output::DecodeBudget budget;
  // Stops at the first failure, because the refusal below means something only after exactly eight
  // charges have filled the event.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(image_output::inline_image("image/webp", big, budget)) << i;
  // Small images are charged at least 256 x 256 pixels each.
  auto refused = image_output::inline_image("image/png", small, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().safe_message, kLimits);
  // An image whose animation frames pass the shared budget midway.
  budget.start_event();
  // Six of the event's eight shares are used, so two are left. The four-frame animation that
  // follows fits an image's own bound of four, hence its refusal can come only from the shared
  // budget.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(image_output::inline_image("image/webp", big, budget)) << i;
  const std::string frames = common::base64_encode(ts::animated_webp_constant(4096, 4096, 4));
  auto cut = image_output::inline_image("image/webp", frames, budget);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().safe_message, kLimits);
  // Past the deadline nothing is decoded, small images included.
  image_output::DecodeBudget late;
  // The budget is otherwise untouched, so the deadline alone causes this refusal, and it carries
  // the same text as a limit.
  late.set_deadline(std::chrono::steady_clock::now());
  auto expired = image_output::inline_image("image/png", small, late);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().safe_message, kLimits);
  EXPECT_TRUE(late.expired());
}

TEST(InlineImage, PngTextAndDeclaredChunkLengthsCostNoMemory) {
  // 64 MiB counted in KiB, the unit of the peaks below.
  constexpr long kBoundKb = 64 * 1024;
  // Eight text chunks of 48 MiB each: a decoder that inflated and kept them
  // would hold 384 MiB.
  const std::string text = common::base64_encode(ts::png_with_text(8, 48u << 20));
  // Checks the sample itself: the 384 MiB of text must have compressed to a short input, or the
  // memory measured would partly be the input's own.
  ASSERT_LT(text.size(), 2'000'000u);
  // An ancillary chunk that declares about 1.1 GB in a file of a hundred bytes.
  std::string declared = ts::sample_png(1, 1, false);
  // A PNG chunk starts with a four-byte length before its type, so stepping back 4 lands on the
  // boundary between two chunks.
  const std::size_t idat = declared.find("IDAT") - 4;
  // The length is big-endian, so 0x42000000 declares 1,107,296,256 bytes. The explicit count of 18
  // is needed because the literal holds NUL bytes, at which a plain conversion would stop; it
  // takes in the literal's closing NUL as well.
  declared.insert(idat, std::string("\x42\x00\x00\x00zTXtComment\0\0", 18));
  const std::string huge = common::base64_encode(declared);

  // Resident memory shows text that was inflated and kept. The second measurement looks at virtual
  // memory, since a buffer reserved for the declared length but never written would not show up as
  // resident.
  const ts::MemoryPeak kept = ts::added_peak([&] { (void)inline_image("image/png", text); });
  EXPECT_LT(kept.resident_kb, kBoundKb);
  const ts::MemoryPeak reserved = ts::added_peak([&] { (void)inline_image("image/png", huge); });
  EXPECT_LT(reserved.virtual_kb, kBoundKb);

  // Outside the measured runs, the verdicts: bulky text alone does not make an image invalid,
  // while a chunk longer than the file does.
  EXPECT_TRUE(inline_image("image/png", text));
  EXPECT_EQ(inline_image("image/png", huge).error().safe_message, kInvalid);
}

TEST(InlineImage, DeclaredTypeAndBase64Rules) {
  const std::string png64 = common::base64_encode(ts::sample_png(2, 2, false));
  struct Case {
    std::string type;
    std::string text;
    // A reference is enough here, as the cases name only kInvalid and kLimits, which outlive the
    // table.
    const std::string& expected;
  };
  // One character more than 16 MiB (16,777,216).
  const std::string oversized(16'777'217, 'A');
  // The type is matched with its case and is judged before the length: the same oversized text
  // gives kLimits under image/png but kInvalid under image/bmp. The last three break the Base64
  // itself, with a lost final character, a trailing newline, and more data after the padding.
  const std::vector<Case> cases = {
      {"image/PNG", png64, kInvalid},
      {"image/bmp", png64, kInvalid},
      {"", png64, kInvalid},
      {"image/png", oversized, kLimits},
      {"image/bmp", oversized, kInvalid},
      {"image/png", png64.substr(0, png64.size() - 1), kInvalid},
      {"image/png", png64 + "\n", kInvalid},
      {"image/png", "QQ==QQ==", kInvalid},
  };
  for (const auto& c : cases) {
    auto got = inline_image(c.type, c.text);
    ASSERT_FALSE(got) << c.type;
    EXPECT_EQ(got.error().safe_message, c.expected) << c.type;
  }
}

TEST(ChatImage, ReadsTheDataUrl) {
  const std::string png64 = common::base64_encode(ts::sample_png(3, 3, true));
  // The URL is pasted into the JSON unescaped, so it must hold no quote, backslash or control
  // character.
  auto part = [](const std::string& url) {
    return *jsonio::parse(R"({"type":"image_url","image_url":{"url":")" + url + R"("}})");
  };
  auto ok = chat_image(part("data:image/png;base64," + png64));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "data:image/png;base64," + png64);

  // Only a data URL with an accepted type and the `;base64,` marker is read; a web address is
  // refused like any other malformed URL. The later entries are spelled as std::string because a
  // braced list in a range-for needs one element type.
  for (const std::string& url : {"data:image/PNG;base64," + png64, "data:image/png," + png64,
                                 std::string("https://example.test/a.png"), std::string("data:"),
                                 std::string("data;base64,")}) {
    auto got = chat_image(part(url));
    ASSERT_FALSE(got) << url.substr(0, 30);
    EXPECT_EQ(got.error().safe_message, kInvalid);
  }
  // Wrong shapes are refused as ordinary failures: a string where the object belongs, a number as
  // the URL, and a part that is an array.
  EXPECT_FALSE(chat_image(*jsonio::parse(R"({"image_url":"x"})")));
  EXPECT_FALSE(chat_image(*jsonio::parse(R"({"image_url":{"url":5}})")));
  EXPECT_FALSE(chat_image(*jsonio::parse("[]")));
}

TEST(ChatImage, ValueShape) {
  // The exact text also fixes the key order, with `type` first. The URL is wrapped as given: these
  // bytes are no PNG, and building the value does not check them.
  EXPECT_EQ(jsonio::compact_json(image_output::chat_image_value("data:image/png;base64,AA==")),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}})");
}

TEST(DecodedByteSize, ByColourTypeAndOverflow) {
  using image_output::ColorType;
  // The size is width x height x bytes per pixel: 4 for Rgba8, 1 for L8, 4 for La16 (two 16-bit
  // channels), 6 for Rgb16 and 16 for Rgba32F.
  EXPECT_EQ(image_output::decoded_byte_size(4096, 4096, ColorType::Rgba8), 67'108'864u);
  EXPECT_EQ(image_output::decoded_byte_size(10, 10, ColorType::L8), 100u);
  EXPECT_EQ(image_output::decoded_byte_size(10, 10, ColorType::La16), 400u);
  EXPECT_EQ(image_output::decoded_byte_size(10, 10, ColorType::Rgb16), 600u);
  EXPECT_EQ(image_output::decoded_byte_size(10, 10, ColorType::Rgba32F), 1600u);
  // Here the pixel count itself is 2^64 and overflows. In the next case it is 2^62, which still
  // fits, and only the multiplication by 4 bytes reaches 2^64, so both steps need a check.
  EXPECT_EQ(image_output::decoded_byte_size(1ull << 32, 1ull << 32, ColorType::L8), std::nullopt);
  EXPECT_EQ(image_output::decoded_byte_size(1ull << 31, 1ull << 31, ColorType::Rgba8), std::nullopt);
}

// The container walk on its own: the verdict text, or "" when it passes.
std::string walk(const std::string& chunks) {
  // Starts empty on each call, so nothing learned in one case reaches the next.
  std::optional<image_output::webp::Size> context;
  auto got = image_output::webp::chunks(chunks, context, true);
  return got ? "" : got.error().safe_message;
}

TEST(WebpWalk, CanvasFramesAndBitstreamHeaders) {
  using ts::anmf_payload;
  using ts::vp8_header_payload;
  using ts::vp8l_header_payload;
  using ts::vp8x_payload;
  using ts::webp_chunk;
  auto vp8x = [](std::uint32_t w, std::uint32_t h) { return webp_chunk("VP8X", vp8x_payload(w, h, true)); };
  // A bare 4 x 4 bitstream header with no pixel data. It suffices because the walk reads headers
  // and decodes nothing.
  const std::string frame = webp_chunk("VP8L", vp8l_header_payload(4, 4));
  struct Case {
    // The chunks alone, without the RIFF header. The cases that spell out raw bytes give a length
    // of 11 because of the NULs inside, and split the literal before "abc", whose letters would
    // otherwise be read as part of the hex escape.
    std::string chunks;
    std::string expected;
  };
  // A canvas may have 16,777,216 pixels, so 16384 x 1024 and 4096 x 4096 pass and 4097 x 4097 does
  // not; 16385 x 1 fails on its side length alone. A frame needs a canvas before it and must lie
  // within it: offset 4 plus 4 just fits a canvas of 8, offset 6 plus 4 does not. Frames may not
  // nest or hold a canvas chunk, and a bitstream's size must equal that of its frame or canvas. A
  // frame without any bitstream passes the walk.
  const std::vector<Case> cases = {
      {"", ""},
      {vp8x(16384, 1024), ""},
      {vp8x(16385, 1), kLimits},
      {vp8x(4097, 4097), kLimits},
      {vp8x(4096, 4096), ""},
      {vp8x(8, 8) + vp8x(8, 8), kInvalid},
      {webp_chunk("VP8X", "short"), kInvalid},
      {vp8x(8, 8) + webp_chunk("ANMF", anmf_payload(4, 4, 4, 4, frame)), ""},
      {webp_chunk("ANMF", anmf_payload(0, 0, 4, 4, frame)), kInvalid},
      {vp8x(8, 8) + webp_chunk("ANMF", anmf_payload(6, 0, 4, 4, frame)), kInvalid},
      {vp8x(8, 8) + webp_chunk("ANMF", anmf_payload(0, 0, 4, 4, webp_chunk("ANMF", anmf_payload(0, 0, 4, 4, frame)))), kInvalid},
      {vp8x(8, 8) + webp_chunk("ANMF", anmf_payload(0, 0, 4, 4, webp_chunk("VP8X", vp8x_payload(4, 4, false)))), kInvalid},
      {vp8x(8, 8) + webp_chunk("ANMF", anmf_payload(0, 0, 4, 4, webp_chunk("VP8L", vp8l_header_payload(5, 4)))), kInvalid},
      {vp8x(8, 8) + webp_chunk("ANMF", anmf_payload(0, 0, 4, 4, "")), ""},
      {vp8x(8, 8) + webp_chunk("ANMF", "too short"), kInvalid},
      {webp_chunk("VP8 ", vp8_header_payload(640, 480, true)), ""},
      {webp_chunk("VP8 ", vp8_header_payload(640, 480, false)), kInvalid},
      {webp_chunk("VP8 ", vp8_header_payload(0, 480, true)), kInvalid},
      {vp8x(640, 480) + webp_chunk("VP8 ", vp8_header_payload(640, 481, true)), kInvalid},
      {vp8x(640, 480) + webp_chunk("VP8 ", vp8_header_payload(640, 480, true)), ""},
      {webp_chunk("VP8L", vp8l_header_payload(16384, 1024)), ""},
      {webp_chunk("VP8L", vp8l_header_payload(16384, 1025)), kLimits},
      {webp_chunk("VP8L", "\x2E" + vp8l_header_payload(4, 4).substr(1)), kInvalid},
      {webp_chunk("VP8L", "\x2F\x00\x00\x00\x20"), kInvalid},  // version bits set
      {webp_chunk("ICCP", "abc") + webp_chunk("EXIF", "x"), ""},
      {"VP8", kInvalid},
      {std::string("XYZW\x05\x00\x00\x00" "abc", 11), kInvalid},
      // An odd-sized last chunk without its padding byte.
      {std::string("EXIF\x03\x00\x00\x00" "abc", 11), kInvalid},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Identified by index, since the chunks are binary and would print badly.
    EXPECT_EQ(walk(cases[i].chunks), cases[i].expected) << "case " << i;
  }
}

TEST(WebpWalk, RiffHeaderMustMatchTheFile) {
  std::string webp = ts::sample_webp(8, 8, true);
  // The unchanged sample must pass first, so that the refusal below can be put down to the altered
  // byte.
  EXPECT_EQ(verdict("image/webp", webp), "");
  std::string short_size = webp;
  // Byte 4 is the low byte of the little-endian RIFF size, so the header now disagrees with the
  // file's length. Even a wrap from 0 to 255 would leave it wrong.
  short_size[4] = static_cast<char>(short_size[4] - 1);
  EXPECT_EQ(verdict("image/webp", short_size), kInvalid);
  EXPECT_EQ(verdict("image/webp", "RIFF\x04\x00\x00\x00WEBX"), kInvalid);
  EXPECT_EQ(verdict("image/webp", "RIFF"), kInvalid);
  // A walk failure ends validation before the decoder sees the bytes.
  std::string big = ts::riff_webp(ts::webp_chunk("VP8X", ts::vp8x_payload(4097, 4097, false)));
  // The file has a canvas but no image data, which a decoder could only call invalid; kLimits
  // shows that the walk gave the verdict.
  EXPECT_EQ(verdict("image/webp", big), kLimits);
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(common::base64_encode(""), "");
  // One, two and three input bytes cover the three padding cases: two signs, one sign and none.
  EXPECT_EQ(common::base64_encode("f"), "Zg==");
  EXPECT_EQ(common::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(common::base64_encode("foo"), "Zm9v");
  EXPECT_EQ(common::base64_decode_strict("Zm9vYg=="), "foob");
  EXPECT_EQ(common::base64_decode_strict("Zm9vYmE="), "fooba");
  // The two symbols of the standard alphabet, with values 62 and 63: 111110 111111 repeated
  // regroups into the bytes FB FF BF.
  EXPECT_EQ(common::base64_decode_strict("+/+/"), "\xFB\xFF\xBF");
  EXPECT_EQ(common::base64_decode_strict(""), "");
  // Padding must be complete and come last. In "Zh==" and "Zm9=" the final character has nonzero
  // bits beyond the last whole byte, so they are second spellings of "Zg==" and "Zm8=" and are
  // refused. The URL-safe symbols and white space are outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm9v\n",
                          "Zm-_", "Zm 9"}) {
    EXPECT_FALSE(common::base64_decode_strict(bad)) << bad;
  }
}

}  // namespace
