#pragma once
// The one place that includes Python.h, so every file of the extension sees
// the same limited-API setting.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
