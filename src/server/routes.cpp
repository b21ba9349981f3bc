#include "server/routes.h"

#include "audio_upload/upload_reader.h"
#include "route_audio/handlers.h"
#include "route_decisions/serve.h"
#include "server/handlers.h"

namespace server {

std::shared_ptr<const http::Router> build_routes(const AppState& state,
                                                 bool native_usage_enabled) {
  auto router = std::make_shared<http::Router>();
  router->add("GET", "/v1/models",
              [state](http::Request& r) { return models(state, r); });
  router->add("GET", "/v1/models/{model_id}",
              [state](http::Request& r) { return model_detail(state, r); });
  // The model routes of later parts go here, in table order: chat
  // completions, embeddings, the two decision routes, images, audio speech
  // and transcriptions (body limit 36001108), responses (POST and the GET
  // WebSocket upgrade), messages and token counting, then batches and files
  // (POST /v1/files with body limit 115343360).
  router->add("POST", "/v1/velmora",
              [state](http::Request& r) { return route_decisions::decisions(state, r); });
  router->add("POST", "/v1/decisions",
              [state](http::Request& r) { return route_decisions::openai_decisions(state, r); });
  router->add("POST", "/v1/audio/speech",
              [state](http::Request& r) { return route_audio::speech(state, r); });
  http::RouteOptions upload;
  upload.body_limit = audio_upload::kBodyLimit;
  router->add("POST", "/v1/audio/transcriptions",
              [state](http::Request& r) { return route_audio::transcriptions(state, r); }, upload);
  router->add("GET", "/health/live", [](http::Request&) { return health_live(); });
  router->add("GET", "/health/ready", [state](http::Request&) { return health_ready(state); });
  router->add("GET", "/metrics.json", [state](http::Request&) { return metrics_json(state); });
  router->add("GET", "/metrics", [state](http::Request&) { return metrics_text(state); });
  if (native_usage_enabled) {
    router->add("GET", "/usage.json", [state](http::Request& r) { return usage_json(state, r); });
    router->add("GET", "/usage", [state](http::Request& r) { return usage_page(state, r); });
  }
  router->set_fallback([state](http::Request&) { return unknown_route(state); });
  return router;
}

}  // namespace server
