// ShutdownHandle and shutdown_handle(): a stop flag whose sending end stays
// with the handle and whose receiving end the first `serve` given the
// handle takes.

#include "module/shutdown_handle.h"

#include <mutex>

#include "module/registry.h"
#include "python_api/args.h"

namespace module {

namespace {

struct HandleObject {
  PyObject_HEAD
  // Both halves sit behind their own lock; see request_shutdown and serve.
  std::mutex* sender_lock;
  gateway::StopFlag::Sender* sender;
  std::mutex* receiver_lock;
  std::optional<gateway::StopFlag::Receiver>* receiver;
};

PyObject* g_type = nullptr;

HandleObject* as_handle(PyObject* obj) { return reinterpret_cast<HandleObject*>(obj); }

void handle_dealloc(PyObject* self) {
  HandleObject* h = as_handle(self);
  // Dropping the sender marks the flag closed for any server still waiting.
  delete h->sender;
  delete h->sender_lock;
  delete h->receiver;
  delete h->receiver_lock;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* request_shutdown(PyObject* self, PyObject*) {
  HandleObject* h = as_handle(self);
  {
    std::lock_guard<std::mutex> lock(*h->sender_lock);
    h->sender->set();
  }
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"request_shutdown", request_shutdown, METH_NOARGS,
     "request_shutdown($self)\n--\n\nRequest one graceful stop; later calls are no-ops."},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] =
    "Embedder-owned stop signal for one `serve` call.\n"
    "\n"
    "Created with `shutdown_handle()` and passed to `serve`, whose server then\n"
    "stops gracefully on either a process signal or `request_shutdown`. This\n"
    "lets a host that runs the data plane on a background thread stop it\n"
    "programmatically, since threads cannot receive SIGINT.";

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tes_gateway_native.ShutdownHandle",
    sizeof(HandleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

PyObject* type_object() {
  if (g_type == nullptr) g_type = PyType_FromSpec(&kSpec);
  return g_type;
}

PyObject* shutdown_handle(PyObject*, PyObject*) {
  PyObject* type = type_object();
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (obj == nullptr) return nullptr;
  HandleObject* h = as_handle(obj);
  auto [sender, receiver] = gateway::StopFlag::make();
  h->sender_lock = new std::mutex();
  h->sender = new gateway::StopFlag::Sender(std::move(sender));
  h->receiver_lock = new std::mutex();
  h->receiver = new std::optional<gateway::StopFlag::Receiver>(std::move(receiver));
  return obj;
}

PyMethodDef kFunctionDef = {
    "shutdown_handle", shutdown_handle, METH_NOARGS,
    "shutdown_handle()\n--\n\nCreate one stop handle to pass to `serve`.",
};

}  // namespace

bool is_shutdown_handle(PyObject* obj) {
  PyObject* type = type_object();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  int r = PyObject_IsInstance(obj, type);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

std::optional<gateway::StopFlag::Receiver> take_stop_receiver(PyObject* handle) {
  HandleObject* h = as_handle(handle);
  std::lock_guard<std::mutex> lock(*h->receiver_lock);
  std::optional<gateway::StopFlag::Receiver> out = std::move(*h->receiver);
  h->receiver->reset();
  return out;
}

int register_shutdown_handle_class(PyObject* module) {
  PyObject* type = type_object();
  if (type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "ShutdownHandle", type);
}

int register_shutdown_handle(PyObject* module) { return add_function(module, &kFunctionDef); }

}  // namespace module
