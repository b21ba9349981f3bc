#include "route_responses/responses.h"

#include "errors/public_error.h"
#include "respond/respond.h"

namespace route_responses {

boost::asio::awaitable<server::http::Response> responses(server::AppState, server::http::Request&) {
  co_return respond::error_response(errors::PublicError::internal_error());
}

}  // namespace route_responses
