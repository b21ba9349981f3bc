#include "settlement/stream_exit.h"

#include <boost/json/object.hpp>

#include "diag/diag.h"

namespace settlement {

void log_stream_exit(std::string_view request_id, std::string_view reason) {
  boost::json::object o;
  o["event"] = "stream_delivery_end";
  o["request_id"] = request_id;
  o["reason"] = reason;
  diag::emit(o);
}

}  // namespace settlement
