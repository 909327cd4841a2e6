// The order of byte sequences held as column ranges of rows of a 2-D byte array: the class
// byte_ranges_context, which holds such a set as four typed views, and the native comparison
// span_order that span_permutation and distinct_spans sort and deduplicate with.
#include "vx/vx.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "span_order.hpp"

namespace {

using context = span_order_decl::context;

constexpr const char context_full_name[] = "quorvane.vantix.span_order.byte_ranges_context";

// Element types and view declarations of the four fields.
constexpr vx::elem_type uint8_type = vx::scalar("const uint8_t", vx::kind::unsigned_int, 1, "B");
constexpr vx::elem_type intp_type = vx::scalar("const intp_t", vx::kind::signed_int, 8, "l");
constexpr vx::view_spec src_spec =
    vx::spec2(uint8_type, vx::axis::strided, vx::axis::strided, vx::access::readonly);
constexpr vx::view_spec index_spec = vx::spec1(intp_type, vx::axis::strided, vx::access::readonly);

/// The class, made by the execution step (a strong reference, kept for the process).
PyTypeObject *context_type = nullptr;

context *as_context(PyObject *self) { return reinterpret_cast<context *>(self); }

// ---------------------------------------------------------------------------------------------
// Kernel: comparing two sequences.

/// One sequence: `len` bytes from `p`, `stride` bytes apart.
struct byte_seq {
    const unsigned char *p = nullptr;
    Py_ssize_t stride = 1;
    int64_t len = 0;
};

/// Locates sequence i of a context. A sequence the views cannot supply (unset or empty views,
/// a number past an index vector, a row or column range outside src) is taken as empty, so the
/// comparison never reads outside the buffers whatever context and numbers it is given.
inline byte_seq locate(const context &c, int64_t i) noexcept {
    byte_seq s;
    if (i < 0 || i >= c.src_indices.len() || i >= c.starts.len() || i >= c.ends.len()) {
        return s;
    }
    const int64_t row = c.src_indices.at<int64_t>(i);
    const int64_t start = c.starts.at<int64_t>(i);
    const int64_t end = c.ends.at<int64_t>(i);
    if (row < 0 || row >= c.src.shape[0] || start < 0 || start > end || end > c.src.shape[1]) {
        return s;
    }
    s.p = reinterpret_cast<const unsigned char *>(c.src.data + row * c.src.strides[0] +
                                                  start * c.src.strides[1]);
    s.stride = c.src.strides[1];
    s.len = end - start;
    return s;
}

/// Bytes compare as unsigned values up to the shorter length; then the shorter sorts first.
inline int compare_seqs(const byte_seq &a, const byte_seq &b) noexcept {
    const int64_t common = a.len < b.len ? a.len : b.len;
    if (common > 0) {
        // The first byte settles most comparisons of unrelated sequences without a call.
        if (a.p[0] != b.p[0]) {
            return int{a.p[0]} - int{b.p[0]};
        }
        if (a.stride == 1) {
            const int r = std::memcmp(a.p, b.p, static_cast<size_t>(common));
            if (r != 0) {
                return r;
            }
        } else {
            // Both sequences come from the same src, so they share the column stride; a src
            // that is not contiguous along its rows is compared element by element.
            for (int64_t k = 0; k < common; ++k) {
                const int d = int{a.p[k * a.stride]} - int{b.p[k * b.stride]};
                if (d != 0) {
                    return d;
                }
            }
        }
    }
    // The sign of the 64-bit difference, which need not fit 32 bits.
    return (a.len > b.len) - (a.len < b.len);
}

/// The comparison of sequences *a and *b of the context `arg`, in qsort_r's GNU form. It cannot
/// raise: a context of another class is reported as unraisable and compares equal.
int span_order(const void *a, const void *b, void *arg) noexcept {
    const int64_t ai = *static_cast<const int64_t *>(a);
    const int64_t bi = *static_cast<const int64_t *>(b);
    PyObject *obj = arg ? static_cast<PyObject *>(arg) : Py_None;
    vx::ref hold = vx::ref::borrow(obj);
    if (!context_type || !PyObject_TypeCheck(obj, context_type)) {
        vx::raise_cannot_convert(obj, context_full_name);
        vx::report_unraisable("quorvane.vantix.span_order.span_order");
        return 0;
    }
    const context &c = *as_context(obj);
    return compare_seqs(locate(c, ai), locate(c, bi));
}

static_assert(std::is_convertible_v<decltype(&span_order), span_order_decl::compare_fn>);

/// The context of the published capsule: this module's own comparison.
constexpr span_order_decl::own_marker own_marker = [] {
    span_order_decl::own_marker m{};
    for (size_t i = 0; i < sizeof span_order_decl::own_tag; ++i) {
        m.tag[i] = span_order_decl::own_tag[i];
    }
    m.fn = &span_order;
    return m;
}();

// ---------------------------------------------------------------------------------------------
// The class.

/// Lets the exception out of a slot or method of the class with its traceback entry (these
/// are not function objects, so no trampoline adds it): at the line the failing statement
/// recorded, or at the header line after vx::at_header().
void add_entry(const vx::function_decl &d) {
    const int line = vx::error_line;
    if (line == vx::no_entry) {
        return;
    }
    vx::add_traceback_entry(d.qualname, line > 0 ? line : d.line);
}

/// Replaces a field: the old view is released first, then the field holds the new one.
void assign(vx::view &field, vx::view &&v) {
    field.release();
    field = std::move(v);
}

PyObject *context_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) {
        return nullptr;
    }
    context *c = as_context(self);
    new (&c->src) vx::view();
    new (&c->src_indices) vx::view();
    new (&c->starts) vx::view();
    new (&c->ends) vx::view();
    return self;
}

void context_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    context *c = as_context(self);
    c->src.~view();
    c->src_indices.~view();
    c->starts.~view();
    c->ends.~view();
    type->tp_free(self);
    Py_DECREF(type);
}

constexpr vx::param init_params[] = {{"src"}, {"src_indices"}, {"starts"}, {"ends"}};
constexpr vx::function_decl init_decl{"__init__", "byte_ranges_context.__init__", nullptr,
                                      init_params, nullptr};

/// byte_ranges_context.__init__(self, src, src_indices, starts, ends): all four views are made
/// before any field changes, so a failed re-initialisation keeps the old fields.
int context_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    vx::at_header();  // binding failures point at the header
    PyObject *bound[4];
    if (!vx::bind_arguments(init_decl, args, kwargs, bound)) {
        add_entry(init_decl);
        return -1;
    }
    vx::view src, src_indices, starts, ends;
    if (!vx::acquire_view(src, bound[0], src_spec) ||
        !vx::acquire_view(src_indices, bound[1], index_spec) ||
        !vx::acquire_view(starts, bound[2], index_spec) ||
        !vx::acquire_view(ends, bound[3], index_spec)) {
        vx::at_header();  // conversion failures, too
        add_entry(init_decl);
        return -1;
    }
    context *c = as_context(self);
    assign(c->src, std::move(src));
    assign(c->src_indices, std::move(src_indices));
    assign(c->starts, std::move(starts));
    assign(c->ends, std::move(ends));
    return 0;
}

constexpr const char context_doc[] =
    "byte_ranges_context(const uint8_t[:, :] src, const intp_t[:] src_indices, "
    "const intp_t[:] starts, const intp_t[:] ends)";

PyType_Slot context_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(context_new)},
    {Py_tp_init, reinterpret_cast<void *>(context_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_doc, const_cast<char *>(context_doc)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE (no subclasses), no GC, no instance dict, no weak references.
PyType_Spec context_spec = {
    context_full_name,
    static_cast<int>(sizeof(context)),
    0,
    Py_TPFLAGS_DEFAULT,
    context_slots,
};

// ---------------------------------------------------------------------------------------------
// Reduce protocol: the state is (ends, src, src_indices, starts), the fields in code-point order.

constexpr const char state_fields[] = "ends, src, src_indices, starts";
constexpr long long accepted_checksums[3] = {0x6b2856c, 0xc961668, 0x9614869};

/// Sets the fields from a state tuple: each item is converted and assigned before the next one
/// is looked at; a true fifth item asks for an instance dict, which a context does not have.
bool set_state(PyObject *self, PyObject *state) {
    if (!vx::check_state_length(state, 4)) {
        return false;
    }
    context *c = as_context(self);
    vx::view *const fields[4] = {&c->ends, &c->src, &c->src_indices, &c->starts};
    const vx::view_spec *const specs[4] = {&index_spec, &src_spec, &index_spec, &index_spec};
    for (Py_ssize_t k = 0; k < 4; ++k) {
        vx::view v;
        if (!vx::acquire_view(v, PyTuple_GET_ITEM(state, k), *specs[k])) {
            return false;
        }
        assign(*fields[k], std::move(v));
    }
    if (PyTuple_GET_SIZE(state) > 4) {
        return vx::merge_instance_dict(self, PyTuple_GET_ITEM(state, 4));
    }
    return true;
}

constexpr vx::function_decl reduce_decl{"__reduce__", "byte_ranges_context.__reduce__", nullptr,
                                        {}, nullptr};

PyObject *context_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    vx::at_header();
    PyObject *unused[1];
    if (!vx::bind_arguments(reduce_decl, args, nargs, kwnames, unused)) {
        add_entry(reduce_decl);
        return nullptr;
    }
    const context *c = as_context(self);
    vx::ref state = vx::check(vx::ref::steal(PyTuple_New(4)));
    if (!state) {
        add_entry(reduce_decl);
        return nullptr;
    }
    const vx::view *const fields[4] = {&c->ends, &c->src, &c->src_indices, &c->starts};
    for (Py_ssize_t k = 0; k < 4; ++k) {
        PyObject *item = vx::check(vx::make_array_view(*fields[k]));
        if (!item) {
            add_entry(reduce_decl);
            return nullptr;
        }
        PyTuple_SET_ITEM(state.get(), k, item);
    }
    vx::ref reconstructor =
        vx::ref::borrow(vx::global(VX_STR("__zmk_unpickle_byte_ranges_context")));
    if (!reconstructor) {
        add_entry(reduce_decl);
        return nullptr;
    }
    PyObject *result = vx::check(Py_BuildValue("(O(OLO))", reconstructor.get(),
                                               reinterpret_cast<PyObject *>(Py_TYPE(self)),
                                               accepted_checksums[0], state.get()));
    if (!result) {
        add_entry(reduce_decl);
    }
    return result;
}

constexpr vx::param setstate_params[] = {{"__zmk_state"}};
constexpr vx::function_decl setstate_decl{"__setstate__", "byte_ranges_context.__setstate__",
                                          nullptr, setstate_params, nullptr};

PyObject *context_setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    vx::at_header();
    PyObject *state;
    if (!vx::bind_arguments(setstate_decl, args, nargs, kwnames, &state)) {
        add_entry(setstate_decl);
        return nullptr;
    }
    if (!vx::check_setstate_arg(state) || !set_state(self, state)) {
        add_entry(setstate_decl);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef reduce_def = {"__reduce__", reinterpret_cast<PyCFunction>(context_reduce),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef setstate_def = {"__setstate__", reinterpret_cast<PyCFunction>(context_setstate),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

constexpr const char unpickle_doc[] =
    "__zmk_unpickle_byte_ranges_context(__zmk_type, long __zmk_checksum, tuple __zmk_state)";

/// The reconstructor: a context made by the class's __new__, then set from the state.
PyObject *py_unpickle(PyObject *, PyObject *const *args) {
    int64_t checksum;
    if (!vx::check(vx::as_int64(args[1], &checksum))) {
        return nullptr;
    }
    PyObject *state = args[2];
    if (!vx::check_reconstructor_state(state) ||
        !vx::check_checksum(checksum, accepted_checksums, state_fields)) {
        return nullptr;
    }
    // byte_ranges_context.__new__(__zmk_type): the interpreter refuses anything but the class.
    vx::ref new_fn = vx::check(vx::ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject *>(context_type), VX_STR("__new__"))));
    if (!new_fn) {
        return nullptr;
    }
    vx::ref obj = vx::check(vx::ref::steal(PyObject_CallOneArg(new_fn.get(), args[0])));
    if (!obj) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(obj.get(), context_type)) {
        return vx::raise_cannot_convert(obj.get(), context_full_name);
    }
    if (state != Py_None && !vx::check(set_state(obj.get(), state))) {
        return nullptr;
    }
    return obj.release();
}

constexpr vx::param unpickle_params[] = {{"__zmk_type"}, {"__zmk_checksum"}, {"__zmk_state"}};
constexpr vx::function_decl unpickle_decl{"__zmk_unpickle_byte_ranges_context",
                                          "__zmk_unpickle_byte_ranges_context", py_unpickle,
                                          unpickle_params, unpickle_doc};

// ---------------------------------------------------------------------------------------------
// Loading.

/// Publishes the comparison in __zmk_capi__, then makes the class and its pickling.
bool prepare(PyObject *module) {
    // The capsule carries this module's marker, by which the binding modules know the
    // comparison as this module's own.
    if (!vx::publish_function(module, span_order_decl::function_name,
                              reinterpret_cast<void *>(&span_order), span_order_decl::signature,
                              const_cast<span_order_decl::own_marker *>(&own_marker))) {
        return false;
    }
    PyObject *type = vx::check(PyType_FromSpec(&context_spec));
    if (!type) {
        return false;
    }
    Py_XSETREF(context_type, reinterpret_cast<PyTypeObject *>(type));
    if (!vx::check_status(PyModule_AddObjectRef(module, span_order_decl::class_name, type)) ||
        !vx::check(vx::install_pickling(context_type, &reduce_def, &setstate_def))) {
        return false;
    }
    // Fixed from here on, like a class defined in C: its attributes cannot be replaced.
    context_type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(context_type);
    return true;
}

bool body(PyObject *) { return vx::add_function(vx::module_dict(), unpickle_decl) != nullptr; }

constexpr vx::module_spec spec{.name = "span_order", .prepare = prepare, .body = body};

} // namespace

PyMODINIT_FUNC PyInit_span_order() { return vx::module_init(spec); }
