#pragma once
// The final response object a non-streaming client would have received,
// folded from a captured stream's data frames or taken from a JSON body, with
// whether it reached its protocol's end marker and whether it is a finished,
// error-free response.

#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "capture/record/record.h"

namespace capture::projection {

using record::Protocol;

class CapturedResponse {
 public:
  // Folds stream frames. The result may view a value inside `frames` (the
  // Responses terminal event's response), so `frames` must outlive it.
  // `annotate` keeps the source text of tool inputs with wide numbers in the
  // messages fold.
  static CapturedResponse sse(Protocol protocol, const boost::json::array& frames, bool annotate);
  // Classifies a JSON body without changing it; by reference the result
  // views `value`.
  static CapturedResponse json(Protocol protocol, const boost::json::value& value);
  static CapturedResponse json(Protocol protocol, boost::json::value&& value);

  const boost::json::value& value() const { return view_ ? *view_ : owned_; }
  // The value as an owned copy (moved out when already owned).
  boost::json::value take_value() &&;

  bool completed = false;
  bool succeeded = false;

 private:
  boost::json::value& owned();

  const boost::json::value* view_ = nullptr;
  boost::json::value owned_;
};

// Whether `value` is a finished response of the protocol.
bool terminal(Protocol protocol, const boost::json::value& value);

// The folds' merge rule: null changes nothing; a missing member is added; a
// string extends a string and an array an array; anything else must already
// be equal. False (and nothing changed) when the value does not merge.
bool append(boost::json::object& object, std::string_view key, const boost::json::value& value);

// A fold's own result, before error folding and classification.
struct Fold {
  boost::json::value value;  // owned, unless `view` is set
  const boost::json::value* view = nullptr;
  bool completed = false;
  bool well_formed = true;
};

Fold fold_responses(const boost::json::array& frames);
Fold fold_messages(const boost::json::array& frames, bool annotate);
Fold fold_chat(const boost::json::array& frames);

// A valid stream index: a number held as a non-negative 64-bit integer.
std::optional<std::uint64_t> stream_index(const boost::json::value* value);

}  // namespace capture::projection
