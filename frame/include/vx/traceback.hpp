// Traceback entries naming this system's functions.
#pragma once
#include <Python.h>

namespace vx {

/// Adds an entry named "quorvane.vantix.<module>.<qualname>" with the file
/// "quorvane/vantix/<module>" and `line` to the exception being raised.
void add_traceback_entry(const char *qualname, int line);

/// Adds an entry with a name and file given in full (e.g. "numpy.import_array").
void add_traceback_entry_raw(const char *funcname, const char *filename, int line);

} // namespace vx
