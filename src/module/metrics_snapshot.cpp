// metrics_snapshot_json(): the process-global metrics registry as JSON text.

#include "metrics/metrics.h"
#include "module/registry.h"
#include "python_api/args.h"

namespace module {

namespace {

PyObject* metrics_snapshot_json(PyObject*, PyObject*) {
  return python_api::to_str(metrics::METRICS.snapshot_json());
}

PyMethodDef kDef = {
    "metrics_snapshot_json", metrics_snapshot_json, METH_NOARGS,
    "metrics_snapshot_json()\n--\n\n"
    "Snapshot the process-global data-plane metrics registry as one JSON\n"
    "object. Python hosts compose this content-free snapshot with the control\n"
    "plane's own counters, for example in its `metrics_json` and\n"
    "`metrics_text` answers.",
};

}  // namespace

int register_metrics_snapshot_json(PyObject* module) { return add_function(module, &kDef); }

}  // namespace module
