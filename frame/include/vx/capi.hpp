// Native functions published between modules through capsules in a module's __zmk_capi__ dict.
#pragma once
#include <Python.h>
#include <source_location>

namespace vx {

/// Stores a capsule (pointer fn, capsule name = signature, no destructor, `context` as its
/// context) under `name` in the module's __zmk_capi__ dict, making the dict when the module has
/// none.
[[nodiscard]] bool publish_function(PyObject *module, const char *name, void *fn,
                                    const char *signature, void *context = nullptr,
                                    std::source_location loc = std::source_location::current());

/// Imports `module` and takes the function `name` from its __zmk_capi__: AttributeError when the
/// dict is missing, ImportError "%.200s does not export expected C %.8s %.200s" when the entry
/// is missing (or the attribute is no dict), TypeError "C %.8s %.200s.%.200s has wrong
/// signature (expected %.500s, got %.500s)" when the capsule's name differs. When `context` is
/// given, it receives the capsule's context (null when it has none).
void *import_function(const char *module, const char *name, const char *signature,
                      void **context = nullptr,
                      std::source_location loc = std::source_location::current());

} // namespace vx
