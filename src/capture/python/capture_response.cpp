// CaptureResponse: the host's view of a captured response, computed the way
// the local store projects it (the final body, the frames when a Responses
// stream needs them, and whether the protocol's end marker was seen).

#include "capture/python/capture_response.h"

#include <optional>
#include <string>
#include <string_view>

#include "capture/projection/captured_response.h"
#include "capture/response/wire.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "python_api/args.h"

namespace capture::python {

namespace {

// Holds plain C++ values and no Python objects, so it can be built while the interpreter lock is
// released.
struct View {
  std::string body_json;
  // Unset is distinct from an empty array: the host then reads None.
  std::optional<std::string> events_json;
  bool completed = false;
};

struct CaptureResponseObject {
  PyObject_HEAD
  View* view;
};

// Exact, case-sensitive match; another spelling, such as "Chat", gives nullopt, which the
// constructor turns into a ValueError.
std::optional<record::Protocol> protocol_from_host_name(std::string_view name) {
  if (name == "chat") return record::Protocol::chat_completions;
  if (name == "responses") return record::Protocol::responses;
  if (name == "messages") return record::Protocol::messages;
  return std::nullopt;
}

// Touches no Python state, because the constructor calls it without the interpreter lock. A stream
// is parsed into frames and folded into one final value; a plain body is parsed only to check it
// and to find out whether it completed.
View project(record::Protocol protocol, std::string_view body, bool sse) {
  View view;
  if (sse) {
    response::DataFrames read = response::data_frames_with_sources(body);
    projection::CapturedResponse projected = projection::CapturedResponse::sse(protocol, read.frames, true);
    const boost::json::object* o = projected.value().if_object();
    const boost::json::value* incomplete = o ? o->if_contains("capture_incomplete") : nullptr;
    // Counts only when the flag is a JSON boolean true; a missing key, a non-object value or a
    // "capture_incomplete" of another type leaves `cut` false.
    bool cut = incomplete != nullptr && incomplete->is_bool() && incomplete->get_bool();
    // Frames are exposed for the Responses protocol alone, when the projection is cut or the
    // reader returned sources. Chat and messages streams leave `events_json` unset.
    if (protocol == record::Protocol::responses && (cut || !read.sources.empty())) {
      view.events_json = response::source_frames(read.frames, read.sources);
    }
    view.body_json = jsonio::compact_json(projected.value());
    view.completed = projected.completed;
    return view;
  }
  auto parsed = jsonio::parse(body);
  if (parsed && parsed->is_object()) {
    // The received bytes are kept as they came, so `{ "a": 1 }` keeps its spaces, whereas the
    // stream branch serializes anew.
    view.body_json = std::string(body);
    view.completed = projection::CapturedResponse::json(protocol, *parsed).completed;
    return view;
  }
  // Reached for an empty body, invalid JSON, or valid JSON that is no object: `[1]` gives the
  // marker object, zero bytes give `{}`. `completed` stays false for all of them.
  view.body_json = body.empty() ? "{}" : R"({"capture_unparsed_response":true})";
  return view;
}

PyObject* new_capture_response(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"protocol", "body", "sse", nullptr};
  PyObject* argv[3];
  if (!python_api::unpack_args("CaptureResponse", args, kwargs, kNames, 3, argv)) return nullptr;
  std::string protocol_name;
  if (!python_api::arg_str(argv[0], "protocol", protocol_name)) return nullptr;
  std::string_view body;
  if (!python_api::arg_bytes(argv[1], "body", body)) return nullptr;
  bool sse = false;
  if (!python_api::arg_bool(argv[2], "sse", sse)) return nullptr;
  // Checked before the lock is released, since raising the ValueError needs it.
  std::optional<record::Protocol> protocol = protocol_from_host_name(protocol_name);
  if (!protocol) return python_api::raise_value_error("unknown capture protocol");

  // The bytes object stays referenced by the call while the lock is released.
  View* view = nullptr;
  Py_BEGIN_ALLOW_THREADS
  view = new View(project(*protocol, body, sse));
  Py_END_ALLOW_THREADS

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // The allocator zero-fills the object, so `view` is null until it is set below.
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    // No object exists to own the view, so its deallocator won't run and the view is freed here.
    delete view;
    return nullptr;
  }
  reinterpret_cast<CaptureResponseObject*>(self)->view = view;
  return self;
}

// An instance of a heap type owns a reference to its type. The type is read before the memory is
// freed and released last, since `tp_free` is looked up through it.
void dealloc_capture_response(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<CaptureResponseObject*>(self)->view;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The reference is good only while `self` is alive; each getter copies from it into a new Python
// string or bool.
const View& view_of(PyObject* self) { return *reinterpret_cast<CaptureResponseObject*>(self)->view; }

PyObject* get_body_json(PyObject* self, void*) { return python_api::to_str(view_of(self).body_json); }

PyObject* get_events_json(PyObject* self, void*) {
  const View& view = view_of(self);
  if (!view.events_json) Py_RETURN_NONE;
  return python_api::to_str(*view.events_json);
}

PyObject* get_completed(PyObject* self, void*) { return PyBool_FromLong(view_of(self).completed ? 1 : 0); }

// The null setters make the attributes read-only, so a view never changes after construction.
PyGetSetDef kGetSet[] = {
    {"body_json", get_body_json, nullptr, "Compact JSON text of the final response object.", nullptr},
    {"events_json", get_events_json, nullptr, "JSON array text of the stream's frames, or None.", nullptr},
    {"completed", get_completed, nullptr, "Whether the protocol's end-of-response marker was seen.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_capture_response)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_capture_response)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("CaptureResponse(protocol, body, sse)\n--\n\n"
                                  "Python view of the same response evidence used by the gateway's local sink.")},
    {0, nullptr},
};

// No garbage-collector flag is needed, as an instance refers to no Python object that could form a
// cycle.
PyType_Spec kSpec = {
    "tes_gateway_native.CaptureResponse",
    static_cast<int>(sizeof(CaptureResponseObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

// Created once, on first need; kept for the life of the process.
PyObject* g_type = nullptr;

}  // namespace

// Returns a borrowed reference. A failed creation leaves `g_type` null, so a later call tries
// again.
PyObject* capture_response_type() {
  if (g_type == nullptr) g_type = PyType_FromSpec(&kSpec);
  return g_type;
}

int register_capture_response(PyObject* module) {
  PyObject* type = capture_response_type();
  if (type == nullptr) return -1;
  // The module takes its own reference; the one in `g_type` stays.
  return PyModule_AddObjectRef(module, "CaptureResponse", type);
}

}  // namespace capture::python
