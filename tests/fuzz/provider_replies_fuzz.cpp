// The one-body routes' readers of a provider's reply (decisions, images,
// embeddings, transcription and speech) and of their admission documents,
// over any bytes. The first byte chooses the item count asked for and the
// audio rung's billing, the rest is the reply. An accepted images or
// embeddings reply holds exactly the items asked for, and the public
// embeddings list them in input order.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/array.hpp>

#include "fuzz_input.h"
#include "jsonio/reader.h"
#include "route_audio/admission.h"
#include "route_audio/replies.h"
#include "route_decisions/answers.h"
#include "route_decisions/openai/answers.h"
#include "route_decisions/strict_json.h"
#include "one_body_route/admission.h"
#include "route_embeddings/reply.h"
#include "route_images/reply.h"

namespace {

const route_audio::AudioAdmission& audio_admission(bool tokens) {
  static const auto read = [](const char* billing) {
    const std::string rung = R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible",)"
                             R"("url":"https://api.example.com/v1/audio","headers":{},"timeout_seconds":30,)"
                             R"("idempotency_key":"k"})";
    auto a = route_audio::read_audio_admission(
        R"({"request_id":"req","alias":"whisper","alias_revision_id":"rev","exact_model_id":"m",)"
        R"("route_reason":"primary","route":[)" +
        rung + R"(],"billing_modes":[")" + billing +
        R"("],"maximum_total_attempts":3,"maximum_same_deployment_attempts":1,"maximum_audio_milli":600000,)"
        R"("token_ceilings":[[100000,100000]]})");
    fuzz::require(a.has_value(), "the fixed audio admission reads");
    return *a;
  };
  static const route_audio::AudioAdmission by_seconds = read("audio_second");
  static const route_audio::AudioAdmission by_tokens = read("token");
  return tokens ? by_tokens : by_seconds;
}

// The items of an accepted reply's public body: exactly `count`, as many as
// the provider's own "data" holds.
const boost::json::array& public_items(const one_body_route::ReplyCheck& checked, std::string_view reply,
                                       std::uint64_t count) {
  const boost::json::array* items = checked->body.at("data").if_array();
  fuzz::require(items != nullptr && items->size() == count, "an accepted reply holds exactly the items asked for");
  const auto given = jsonio::parse(reply);
  fuzz::require(given && given->is_object() && given->as_object().at("data").as_array().size() == count,
                "an accepted reply's own data holds the items asked for");
  return *items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t count = data[0] % 4;
  const std::string_view reply = fuzz::bytes(data + 1, size - 1);

  if (auto value = route_decisions::strict_json::Unique(reply)) {
    (void)route_decisions::decision_usage(*value);
    (void)route_decisions::openai::openai_decision_usage(*value);
  }
  if (auto images = route_images::check_images_reply(std::string(reply), count)) (void)public_items(images, reply, count);
  if (auto embeddings = route_embeddings::check_embeddings_reply(std::string(reply), count, "alias")) {
    const boost::json::array& items = public_items(embeddings, reply, count);
    for (std::size_t i = 0; i < items.size(); ++i) {
      fuzz::require(items[i].at("index") == boost::json::value(i), "the public embeddings are in input order");
    }
    fuzz::require(embeddings->body.at("model") == "alias", "the public embeddings name the alias");
  }
  (void)one_body_route::read_images_admission(reply);
  (void)one_body_route::read_embeddings_admission(reply);

  const route_audio::AudioAdmission& audio = audio_admission(data[0] & 4);
  (void)route_audio::read_transcription_reply(std::string(reply), audio.route[0], audio, 0);
  const std::optional<std::string> content_type =
      (data[0] & 8) ? std::optional<std::string>("text/event-stream") : std::nullopt;
  (void)route_audio::read_speech_reply(std::string(reply), content_type, audio, audio.route[0], 0);
  return 0;
}
