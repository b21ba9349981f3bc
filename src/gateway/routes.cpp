/*
 * Builds the router that maps each method and path to its handler. Handlers are lambdas holding
 * their own copy of the state, so the caller must fill in the state before building; a field
 * assigned later is not seen by them, though counters behind shared pointers stay common. Routes
 * registered through `serving` also raise the served count, while those added directly on the
 * router do not.
 */
#include "gateway/routes.h"

#include "audio_upload/upload_reader.h"
#include "route_audio/handlers.h"
#include "route_batches/batches.h"
#include "route_batches/upload.h"
#include "route_chat/chat.h"
#include "route_decisions/serve.h"
#include "route_embeddings/embeddings.h"
#include "route_images/images.h"
#include "route_messages/count_tokens.h"
#include "route_messages/messages.h"
#include "route_responses/responses.h"
#include "route_responses_ws/upgrade.h"
#include "gateway/handlers.h"
#include "server/http/upgrade.h"

namespace gateway {

std::shared_ptr<const http::Router> build_routes(const AppState& state,
                                                 bool native_usage_enabled) {
  auto router = std::make_shared<http::Router>();
  // A request to a serving route counts as served (the idle reclaim's sign
  // of work) once, as it is dispatched.
  const auto served = [count = state.served_count] { count->fetch_add(1, std::memory_order_relaxed); };
  // The router is captured by reference because this helper runs only while the table is being
  // built. The lambda it registers outlives this function, so it holds `served` and the handler by
  // value.
  auto serving = [&router, served](std::string method, std::string_view pattern, http::Handler handler,
                                   http::RouteOptions options = {}) {
    // The count goes up before the handler is called, so a request that ends in an error response
    // is counted too.
    router->add(std::move(method), pattern, [served, handler = std::move(handler)](http::Request& r) {
      served();
      return handler(r);
    }, std::move(options));
  };
  // Added directly, so listing models or reading one does not count as served work.
  router->add("GET", "/v1/models",
              [state](http::Request& r) { return models(state, r); });
  // The name in braces is the one the handler looks up: `model_detail` asks for "model_id", and a
  // different name here would make it send an empty id.
  router->add("GET", "/v1/models/{model_id}",
              [state](http::Request& r) { return model_detail(state, r); });
  // The model routes in table order: chat completions, embeddings, the two
  // decision routes, images, audio speech and transcriptions, responses (POST
  // and the GET WebSocket upgrade), messages and token
  // counting, then batches and files.
  serving("POST", "/v1/chat/completions",
              [state](http::Request& r) { return route_chat::chat(state, r); });
  serving("POST", "/v1/embeddings",
              [state](http::Request& r) { return route_embeddings::embeddings(state, r); });
  serving("POST", "/v1/velmora",
              [state](http::Request& r) { return route_decisions::decisions(state, r); });
  serving("POST", "/v1/decisions",
              [state](http::Request& r) { return route_decisions::openai_decisions(state, r); });
  serving("POST", "/v1/images/generations",
              [state](http::Request& r) { return route_images::images(state, r); });
  serving("POST", "/v1/audio/speech",
              [state](http::Request& r) { return route_audio::speech(state, r); });
  // Transcriptions carry their own body limit; the other `serving` routes, apart from the
  // WebSocket one, pass default options.
  http::RouteOptions upload;
  upload.body_limit = audio_upload::kBodyLimit;
  serving("POST", "/v1/audio/transcriptions",
              [state](http::Request& r) { return route_audio::transcriptions(state, r); }, upload);
  serving("POST", "/v1/responses",
              [state](http::Request& r) { return route_responses::responses(state, r); });
  // Each request frame of a session runs the POST handler in-process.
  http::RouteOptions websocket;
  // `serving` wraps only the plain handler, so the upgrade callback has to count itself. It also
  // takes ownership of the upgraded stream and hands it on to the session.
  websocket.upgrade = [state, served](http::Request& r, std::unique_ptr<http::UpgradedStream> up) {
    served();
    return route_responses_ws::responses_ws(state, r, std::move(up), route_responses::responses);
  };
  // The plain handler for this path only refuses; the session itself is reached through the
  // upgrade callback in the options.
  serving("GET", "/v1/responses",
              [](http::Request&) { return route_responses_ws::upgrade_refused(); }, std::move(websocket));
  serving("POST", "/v1/messages",
              [state](http::Request& r) { return route_messages::messages(state, r); });
  serving("POST", "/v1/messages/count_tokens",
              [state](http::Request& r) { return route_messages::messages_count_tokens(state, r); });
  // Batch and file requests, like the health, metrics and usage ones below, are added directly and
  // leave the served count unchanged. A client polling a batch therefore does not look like work
  // to the idle reclaim.
  router->add("GET", "/v1/batches",
              [state](http::Request& r) { return route_batches::batches_list(state, r); });
  router->add("POST", "/v1/batches",
              [state](http::Request& r) { return route_batches::batches_create(state, r); });
  router->add("GET", "/v1/batches/{batch_id}",
              [state](http::Request& r) { return route_batches::batches_retrieve(state, r); });
  router->add("POST", "/v1/batches/{batch_id}/cancel",
              [state](http::Request& r) { return route_batches::batches_cancel(state, r); });
  // The options are filled by position, so this line depends on the member order of
  // `RouteOptions`.
  router->add("POST", "/v1/files",
              [state](http::Request& r) { return route_batches::files_create(state, r); },
              http::RouteOptions{route_batches::kUploadLimit, {}});
  router->add("GET", "/v1/files/{file_id}",
              [state](http::Request& r) { return route_batches::files_retrieve(state, r); });
  router->add("GET", "/v1/files/{file_id}/content",
              [state](http::Request& r) { return route_batches::files_content(state, r); });
  router->add("GET", "/health/live", [](http::Request&) { return health_live(); });
  router->add("GET", "/health/ready", [state](http::Request&) { return health_ready(state); });
  router->add("GET", "/metrics.json", [state](http::Request&) { return metrics_json(state); });
  router->add("GET", "/metrics", [state](http::Request&) { return metrics_text(state); });
  // When this is off, GET /usage and GET /usage.json have no entry and reach the fallback, which
  // answers 404 and counts them as served.
  if (native_usage_enabled) {
    router->add("GET", "/usage.json", [state](http::Request& r) { return usage_json(state, r); });
    router->add("GET", "/usage", [state](http::Request& r) { return usage_page(state, r); });
  }
  // The fallback does not pass through `serving`, so it raises the count itself.
  router->set_fallback([served](http::Request&) {
    served();
    return unknown_route();
  });
  // The caller gets a pointer to a const router, so the table is fixed from here on.
  return router;
}

}  // namespace gateway
