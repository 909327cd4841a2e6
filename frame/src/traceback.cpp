// Traceback entries that name the system's functions rather than C frames.
#include "vx/traceback.hpp"

#include <string>

#include "vx/module.hpp"

namespace vx {

void add_traceback_entry_raw(const char *funcname, const char *filename, int line) {
    // An entry belongs to an exception; without one the interpreter would crash adding it
    // (the caller's own result check then reports the missing exception).
    if (PyErr_Occurred()) {
        _PyTraceback_Add(funcname, filename, line > 0 ? line : 1);
    }
}

void add_traceback_entry(const char *qualname, int line) {
    std::string name = std::string(module_full_name()) + "." + qualname;
    std::string file = std::string("quorvane/vantix/") + module_name();
    add_traceback_entry_raw(name.c_str(), file.c_str(), line);
}

} // namespace vx
