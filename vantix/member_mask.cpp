// Membership masks: for every element of one numeric vector, whether its value occurs in a
// second vector. The test values are put into a set once (up to 16 distinct values kept as they
// are and compared with every element, several elements at a time; a table with a byte or a bit
// per value for one- and two-byte types; a bitmap over their range when that range is small; an
// open-addressing hash table otherwise) and every element is looked up once. The kernels are in
// member_set.hpp.
//
// The hash table hashes with a function drawn at random for each call, from a seed drawn at
// import mixed with the cycle counter, and bounds how far a key may lie from its home bucket;
// past the bound it draws again, and after a few draws it uses a sorted array instead. So no
// choice of test values makes a call slow, and the table grows with the distinct test values
// rather than with their number. The timing of a call may depend on the draw; its result never
// does: every path answers by the same equality of set keys (integers exactly, -0.0 equal to
// 0.0, NaN never found).
//
// The set is built and probed without the interpreter lock, so another thread may rewrite
// either vector meanwhile. Such a race is the caller's bug; it may produce wrong answers (an
// element read before or after its change), but never a read or write outside the two
// vectors, the set and the result, nor a call that does not end: every slot or bit position
// computed from a value is bounded right where it is used, from that one read of the value
// (hash buckets by the table's mask, bitmap positions by the range the bitmap was sized for,
// byte tables by the width of the type, sorted positions by the set's own length), and the
// scan for a few distinct values keeps at most 16 whatever it reads. The shape of a hash table
// depends on its own contents only: it receives at most one key per test value read and grows
// by its own count of keys, so it always keeps free slots, and no walk along it goes past the
// bound; a build drawn again or a sorted array reads the test values afresh, relying on no
// count from an earlier pass (a sample of them only sizes the first table).
#include "vx/vx.hpp"

#include "member_set.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace {

using member_set::member_kernel;
using member_set::out1;
using member_set::span1;

/// The seed of the hash functions, drawn when the module is executed. Atomic: calls read it
/// without the interpreter lock, and an import tried again after a failure draws it anew.
std::atomic<uint64_t> hash_seed{0};

/// The hash functions of one call: the seed mixed with the cycle counter, which needs no state
/// kept between calls.
member_set::seeded_draws call_draws() noexcept {
#if defined(__x86_64__)
    const uint64_t now = __rdtsc();
#else
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
    return member_set::seeded_draws(hash_seed.load(std::memory_order_relaxed) ^ now);
}

// ------------------------------------------------------------------------------------------
// Element types and view declarations
// ------------------------------------------------------------------------------------------

using vx::kind;

constexpr vx::elem_type t_int64 = vx::scalar("int64_t", kind::signed_int, 8, "l");
constexpr vx::elem_type t_schar = vx::scalar("signed char", kind::signed_int, 1, "b");
constexpr vx::elem_type t_ushort = vx::scalar("unsigned short", kind::unsigned_int, 2, "H");
constexpr vx::elem_type t_double = vx::scalar("double", kind::floating, 8, "d");
constexpr vx::elem_type t_npy_bool = vx::scalar("npy_bool", kind::unsigned_int, 1, "?");

constexpr vx::view_spec arg_spec(const vx::elem_type &t) {
    return vx::spec1(t, vx::axis::strided, vx::access::writable);
}
constexpr vx::view_spec result_spec = arg_spec(t_npy_bool);

/// Element types of the twelve specialisations of member_mask, in declaration order; each is
/// named by its signature key.
constexpr vx::elem_type fused_types[] = {
    vx::scalar("char", kind::character, 1, "c"),
    vx::scalar("int", kind::signed_int, 4, "i"),
    vx::scalar("short", kind::signed_int, 2, "h"),
    vx::scalar("long", kind::signed_int, 8, "l"),
    vx::scalar("long long", kind::signed_int, 8, "q"),
    vx::scalar("unsigned char", kind::unsigned_int, 1, "B"),
    vx::scalar("unsigned int", kind::unsigned_int, 4, "I"),
    vx::scalar("unsigned short", kind::unsigned_int, 2, "H"),
    vx::scalar("unsigned long", kind::unsigned_int, 8, "L"),
    vx::scalar("unsigned long long", kind::unsigned_int, 8, "Q"),
    vx::scalar("float", kind::floating, 4, "f"),
    vx::scalar("double", kind::floating, 8, "d"),
};
constexpr size_t nfused = std::size(fused_types);

/// The native element type behind each signature key.
template <size_t I> struct fused_native;
template <> struct fused_native<0> { using type = int8_t; };
template <> struct fused_native<1> { using type = int32_t; };
template <> struct fused_native<2> { using type = int16_t; };
template <> struct fused_native<3> { using type = int64_t; };
template <> struct fused_native<4> { using type = int64_t; };
template <> struct fused_native<5> { using type = uint8_t; };
template <> struct fused_native<6> { using type = uint32_t; };
template <> struct fused_native<7> { using type = uint16_t; };
template <> struct fused_native<8> { using type = uint64_t; };
template <> struct fused_native<9> { using type = uint64_t; };
template <> struct fused_native<10> { using type = float; };
template <> struct fused_native<11> { using type = double; };

constexpr vx::view_spec fused_specs[] = {
    arg_spec(fused_types[0]), arg_spec(fused_types[1]),  arg_spec(fused_types[2]),
    arg_spec(fused_types[3]), arg_spec(fused_types[4]),  arg_spec(fused_types[5]),
    arg_spec(fused_types[6]), arg_spec(fused_types[7]),  arg_spec(fused_types[8]),
    arg_spec(fused_types[9]), arg_spec(fused_types[10]), arg_spec(fused_types[11]),
};

// ------------------------------------------------------------------------------------------
// The Python-facing body shared by all seventeen membership functions
// ------------------------------------------------------------------------------------------

/// np.empty(n, dtype=np.bool_), with `np` looked up as a module global at each use.
vx::ref new_bool_array(Py_ssize_t n) {
    vx::ref length = vx::check(vx::ref::steal(PyLong_FromSsize_t(n)));
    if (!length) {
        return nullptr;
    }
    return vx::np_call(VX_STR("empty"), length.get(), VX_STR("bool_"), vx::dtype_arg::keyword);
}

/// The membership kernel behind every function: views of both arguments, the result array,
/// then the set is built and probed with the interpreter lock released.
template <class S, class E, class T>
PyObject *member_mask_body(PyObject *const *args, const vx::view_spec &elements_spec,
                           const vx::view_spec &test_spec) {
    vx::view elements, test_elements;
    if (!vx::acquire_view(elements, args[0], elements_spec) ||
        !vx::acquire_view(test_elements, args[1], test_spec)) {
        return vx::at_header();
    }
    const Py_ssize_t n = elements.len();

    vx::ref return_list_array = new_bool_array(n);
    if (!return_list_array) {
        return nullptr;
    }
    // Only a replaced np could hand back something else; writing through a view of a wrong
    // object (None gives an empty view) would leave the buffer, so refuse it.
    if (!vx::is_ndarray(return_list_array.get())) {
        return vx::raise_cannot_convert(return_list_array.get(), "numpy.ndarray");
    }
    vx::view return_list;
    if (!vx::acquire_view(return_list, return_list_array.get(), result_spec)) {
        return nullptr;
    }
    if (return_list.len() != n) {
        return vx::raise(PyExc_ValueError, "np.empty returned an array of length %zd, expected %zd",
                         return_list.len(), n);
    }

    const span1 el{elements.data, elements.len(), elements.strides[0]};
    const span1 te{test_elements.data, test_elements.len(), test_elements.strides[0]};
    const out1 out{return_list.data, return_list.strides[0]};
    bool built;
    {
        vx::nogil unlocked;
        built = member_kernel<S, E, T>(el, te, out, call_draws());
    }
    if (!built) {
        // The set's memory could not be had: MemoryError with the allocation failure's own
        // description, raised with the lock held again.
        return vx::raise(PyExc_MemoryError, "%s", std::bad_alloc().what());
    }
    return return_list_array.release();
}

// ------------------------------------------------------------------------------------------
// The five typed variants
// ------------------------------------------------------------------------------------------

constexpr vx::param member_params[] = {{"elements"}, {"test_elements"}};

#define VX_VARIANT_TEXT                                                                         \
    "\n"                                                                                        \
    "Find which elements of the first vector occur in the second.\n"                            \
    "\n"                                                                                        \
    "The test elements are put into an unordered set once, and every element is looked up\n"    \
    "in it once, so the work grows with the sum of the two lengths instead of their product.\n" \
    "\n"                                                                                        \
    "elements: one-dimensional array whose elements are looked up.\n"                           \
    "test_elements: one-dimensional array of the values to look for.\n"                         \
    "\n"                                                                                        \
    "Returns a NumPy bool array of the length of elements: True where the element is\n"         \
    "present in test_elements, False where it is not."

constexpr const char member_mask_long_doc[] =
    "member_mask_long(int64_t[:] elements, int64_t[:] test_elements)\n" VX_VARIANT_TEXT;
constexpr const char member_mask_schar_doc[] =
    "member_mask_schar(signed char[:] elements, signed char[:] test_elements)\n" VX_VARIANT_TEXT;
constexpr const char member_mask_ushort_doc[] =
    "member_mask_ushort(unsigned short[:] elements, unsigned short[:] test_elements)\n" VX_VARIANT_TEXT;
constexpr const char member_mask_double_doc[] =
    "member_mask_double(double[:] elements, double[:] test_elements)\n" VX_VARIANT_TEXT;
constexpr const char member_mask_long_in_ushort_doc[] =
    "member_mask_long_in_ushort(int64_t[:] elements, unsigned short[:] test_elements)\n" VX_VARIANT_TEXT;

constexpr vx::view_spec long_spec = arg_spec(t_int64);
constexpr vx::view_spec schar_spec = arg_spec(t_schar);
constexpr vx::view_spec ushort_spec = arg_spec(t_ushort);
constexpr vx::view_spec double_spec = arg_spec(t_double);

PyObject *py_member_mask_long(PyObject *, PyObject *const *args) {
    return member_mask_body<int64_t, int64_t, int64_t>(args, long_spec, long_spec);
}
PyObject *py_member_mask_schar(PyObject *, PyObject *const *args) {
    return member_mask_body<int8_t, int8_t, int8_t>(args, schar_spec, schar_spec);
}
PyObject *py_member_mask_ushort(PyObject *, PyObject *const *args) {
    return member_mask_body<uint16_t, uint16_t, uint16_t>(args, ushort_spec, ushort_spec);
}
PyObject *py_member_mask_double(PyObject *, PyObject *const *args) {
    return member_mask_body<double, double, double>(args, double_spec, double_spec);
}
/// Test values are widened to int64 by zero extension, so the set holds 0 to 65,535 and
/// negative elements or elements above that range are never found.
PyObject *py_member_mask_long_in_ushort(PyObject *, PyObject *const *args) {
    return member_mask_body<int64_t, int64_t, uint16_t>(args, long_spec, ushort_spec);
}

constexpr vx::function_decl member_mask_long_decl{
    "member_mask_long", "member_mask_long", py_member_mask_long, member_params, member_mask_long_doc};
constexpr vx::function_decl member_mask_schar_decl{
    "member_mask_schar", "member_mask_schar", py_member_mask_schar, member_params, member_mask_schar_doc};
constexpr vx::function_decl member_mask_ushort_decl{
    "member_mask_ushort", "member_mask_ushort", py_member_mask_ushort, member_params, member_mask_ushort_doc};
constexpr vx::function_decl member_mask_double_decl{
    "member_mask_double", "member_mask_double", py_member_mask_double, member_params, member_mask_double_doc};
constexpr vx::function_decl member_mask_long_in_ushort_decl{
    "member_mask_long_in_ushort", "member_mask_long_in_ushort", py_member_mask_long_in_ushort,
    member_params, member_mask_long_in_ushort_doc};

// ------------------------------------------------------------------------------------------
// The dispatching entry member_mask and its twelve specialisations
// ------------------------------------------------------------------------------------------

constexpr const char member_mask_doc[] =
    "member_mask(elements, test_elements)\n"
    "\n"
    "Find which elements of the first vector occur in the second.\n"
    "\n"
    "The test elements are put into an unordered set once, and every element is looked up\n"
    "in it once, so the work grows with the sum of the two lengths instead of their product.\n"
    "This entry accepts any of twelve numeric element types and chooses the specialisation\n"
    "from the element type of its first argument at every call, which costs somewhat more per\n"
    "call than the typed variants with a fixed element type (member_mask_long, ...).\n"
    "\n"
    "elements: one-dimensional array whose elements are looked up.\n"
    "test_elements: one-dimensional array of the values to look for.\n"
    "\n"
    "Returns a NumPy bool array of the length of elements: True where the element is\n"
    "present in test_elements, False where it is not.";

template <size_t I> PyObject *py_member_mask_fused(PyObject *, PyObject *const *args) {
    using N = typename fused_native<I>::type;
    return member_mask_body<N, N, N>(args, fused_specs[I], fused_specs[I]);
}

/// "member_mask" as the name in messages and traceback entries of every specialisation.
constexpr unsigned fused_flags = vx::fn_dict_keywords;

constexpr vx::function_decl fused_decls[] = {
    {"__zmk_fuse_0member_mask", "member_mask[char[:],char[:]]", py_member_mask_fused<0>,
     member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_1member_mask", "member_mask[int[:],int[:]]", py_member_mask_fused<1>,
     member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_2member_mask", "member_mask[short[:],short[:]]", py_member_mask_fused<2>,
     member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_3member_mask", "member_mask[long[:],long[:]]", py_member_mask_fused<3>,
     member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_4member_mask", "member_mask[long long[:],long long[:]]", py_member_mask_fused<4>,
     member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_5member_mask", "member_mask[unsigned char[:],unsigned char[:]]",
     py_member_mask_fused<5>, member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_6member_mask", "member_mask[unsigned int[:],unsigned int[:]]",
     py_member_mask_fused<6>, member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_7member_mask", "member_mask[unsigned short[:],unsigned short[:]]",
     py_member_mask_fused<7>, member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_8member_mask", "member_mask[unsigned long[:],unsigned long[:]]",
     py_member_mask_fused<8>, member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_9member_mask", "member_mask[unsigned long long[:],unsigned long long[:]]",
     py_member_mask_fused<9>, member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_10member_mask", "member_mask[float[:],float[:]]", py_member_mask_fused<10>,
     member_params, member_mask_doc, fused_flags, "member_mask"},
    {"__zmk_fuse_11member_mask", "member_mask[double[:],double[:]]", py_member_mask_fused<11>,
     member_params, member_mask_doc, fused_flags, "member_mask"},
};

/// Never runs: calls of the entry go through the dispatching step to a specialisation.
PyObject *py_member_mask_entry(PyObject *, PyObject *const *) {
    return vx::raise(PyExc_SystemError, "member_mask called without dispatching");
}

constexpr vx::function_decl member_mask_decl{"member_mask", "member_mask", py_member_mask_entry,
                                             member_params, member_mask_doc, fused_flags};

/// NumPy's array class once the first call has looked it up (or None when NumPy offered none);
/// nullptr until then.
PyObject *array_class = nullptr;

/// Fills the array class slot on first use. False only for an exception that is not an
/// Exception (which leaves the slot empty for the next call to try again).
bool ensure_array_class() {
    if (array_class) {
        return true;
    }
    vx::ref cls;
    vx::ref numpy = vx::ref::steal(PyImport_ImportModule("numpy"));
    if (numpy) {
        cls = vx::ref::steal(PyObject_GetAttr(numpy.get(), VX_STR("ndarray")));
    }
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            vx::mark();
            return false;
        }
        PyErr_Clear();
    }
    array_class = (cls && PyType_Check(cls.get())) ? cls.release() : Py_NewRef(Py_None);
    return true;
}

/// Signedness of an integer signature key (the character key counts as signed).
bool key_is_signed(size_t i) { return fused_types[i].k != kind::unsigned_int; }
bool key_is_integer(size_t i) { return fused_types[i].k != kind::floating; }

/// obj.ndim == 1; -1 with an exception set.
int has_one_dimension(PyObject *obj) {
    vx::ref ndim = vx::ref::steal(PyObject_GetAttr(obj, VX_STR("ndim")));
    if (!ndim) {
        return -1;
    }
    vx::ref one = vx::ref::steal(PyLong_FromLong(1));
    if (!one) {
        return -1;
    }
    return PyObject_RichCompareBool(ndim.get(), one.get(), Py_EQ);
}

/// The one-character kind of a dtype as a code point (like ord()); -1 with an exception set.
long kind_code(PyObject *dtype) {
    vx::ref kind_text = vx::ref::steal(PyObject_GetAttr(dtype, VX_STR("kind")));
    if (!kind_text) {
        return -1;
    }
    if (!PyUnicode_Check(kind_text.get())) {
        PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                     Py_TYPE(kind_text.get())->tp_name);
        return -1;
    }
    if (PyUnicode_GET_LENGTH(kind_text.get()) != 1) {
        PyErr_Format(PyExc_TypeError, "ord() expected a character, but string of length %zd found",
                     PyUnicode_GET_LENGTH(kind_text.get()));
        return -1;
    }
    return static_cast<long>(PyUnicode_READ_CHAR(kind_text.get(), 0));
}

constexpr Py_ssize_t no_key = -1;
constexpr Py_ssize_t failed = -2;

/// Steps 3 and 4: the key chosen by the first argument's dtype, no_key, or failed.
Py_ssize_t key_by_dtype(PyObject *arg, Py_ssize_t *itemsize) {
    vx::ref dtype;
    int is_array = PyObject_IsInstance(arg, array_class);
    if (is_array < 0) {
        return failed;
    }
    if (is_array) {
        dtype = vx::ref::steal(PyObject_GetAttr(arg, VX_STR("dtype")));
        if (!dtype) {
            return failed;
        }
    } else if (vx::is_array_view(arg)) {
        vx::ref base = vx::ref::steal(PyObject_GetAttr(arg, VX_STR("base")));
        if (!base) {
            return failed;
        }
        int base_is_array = PyObject_IsInstance(base.get(), array_class);
        if (base_is_array < 0) {
            return failed;
        }
        if (base_is_array) {
            dtype = vx::ref::steal(PyObject_GetAttr(base.get(), VX_STR("dtype")));
            if (!dtype) {
                return failed;
            }
        }
    }
    if (!dtype) {
        return no_key;
    }
    vx::ref size_obj = vx::ref::steal(PyObject_GetAttr(dtype.get(), VX_STR("itemsize")));
    if (!size_obj) {
        return failed;
    }
    const Py_ssize_t size = PyNumber_AsSsize_t(size_obj.get(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) {
        return failed;
    }
    const long code = kind_code(dtype.get());
    if (code < 0) {
        return failed;
    }
    *itemsize = size;
    if (code == 'i' || code == 'u') {
        const bool want_signed = code == 'i';
        for (size_t i = 0; i < nfused; ++i) {
            if (!key_is_integer(i) || static_cast<Py_ssize_t>(fused_types[i].size) != size ||
                key_is_signed(i) != want_signed) {
                continue;
            }
            int one_dim = has_one_dimension(arg);
            if (one_dim < 0) {
                return failed;
            }
            if (one_dim) {
                return static_cast<Py_ssize_t>(i);
            }
        }
    } else if (code == 'f' && (size == 4 || size == 8)) {
        int one_dim = has_one_dimension(arg);
        if (one_dim < 0) {
            return failed;
        }
        if (one_dim) {
            return size == 4 ? 10 : 11;
        }
    }
    return no_key;
}

/// Step 6: the first key of the right width whose typed view accepts the argument's buffer,
/// seen through a memoryview; no_key or failed otherwise.
Py_ssize_t key_by_buffer(PyObject *arg, Py_ssize_t itemsize) {
    vx::ref mv = vx::ref::steal(PyMemoryView_FromObject(arg));
    if (!mv) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return no_key;
        }
        return failed;
    }
    const Py_buffer *buf = PyMemoryView_GET_BUFFER(mv.get());
    if (itemsize < 0) {
        itemsize = buf->itemsize;
    }
    Py_ssize_t chosen = no_key;
    if (buf->ndim == 1) {
        for (size_t i = 0; i < nfused && chosen == no_key; ++i) {
            if (static_cast<Py_ssize_t>(fused_types[i].size) != itemsize) {
                continue;
            }
            static constexpr vx::view_spec probe_specs[] = {
#define VX_PROBE(i) vx::spec1(fused_types[i], vx::axis::strided, vx::access::readonly)
                VX_PROBE(0), VX_PROBE(1), VX_PROBE(2), VX_PROBE(3), VX_PROBE(4),  VX_PROBE(5),
                VX_PROBE(6), VX_PROBE(7), VX_PROBE(8), VX_PROBE(9), VX_PROBE(10), VX_PROBE(11),
#undef VX_PROBE
            };
            vx::view probe;
            if (vx::acquire_view(probe, mv.get(), probe_specs[i])) {
                chosen = static_cast<Py_ssize_t>(i);
            } else {
                PyErr_Clear();
            }
        }
    }
    // Release the memoryview's buffer now rather than whenever the object goes.
    vx::ref released = vx::ref::steal(PyObject_CallMethodNoArgs(mv.get(), VX_STR("release")));
    if (!released) {
        return failed;
    }
    return chosen;
}

/// The dispatching step: chooses the specialisation from the first argument alone.
PyObject *dispatch_member_mask(PyObject *signatures, PyObject *args, PyObject *kwargs) {
    PyObject *arg = nullptr;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 0) {
        arg = PyTuple_GET_ITEM(args, 0);
    } else if (kwargs) {
        arg = PyDict_GetItemWithError(kwargs, VX_STR("elements"));
        if (!arg && PyErr_Occurred()) {
            vx::mark();
            return nullptr;
        }
    }
    if (!arg) {
        return vx::raise(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd",
                         static_cast<Py_ssize_t>(2), "s", nargs);
    }
    if (!ensure_array_class()) {
        return nullptr;
    }
    Py_ssize_t itemsize = -1;
    Py_ssize_t key = no_key;
    if (array_class != Py_None) {
        key = key_by_dtype(arg, &itemsize);
        if (key == failed) {
            vx::mark();
            return nullptr;
        }
    }
    if (key == no_key && arg == Py_None) {
        key = 0;
    }
    if (key == no_key) {
        key = key_by_buffer(arg, itemsize);
        if (key == failed) {
            vx::mark();
            return nullptr;
        }
    }
    if (key == no_key) {
        return vx::raise(PyExc_TypeError, "No matching signature found");
    }
    vx::ref text = vx::check(vx::ref::steal(PyUnicode_FromString(fused_types[key].name)));
    if (!text) {
        return nullptr;
    }
    PyObject *chosen = PyDict_GetItemWithError(signatures, text.get());
    if (!chosen) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, text.get());
        }
        vx::mark();
    }
    return chosen;
}

/// Makes the twelve specialisations into a signature dict and binds the entry holding it.
bool add_member_mask() {
    vx::ref signatures = vx::check(vx::ref::steal(PyDict_New()));
    if (!signatures) {
        return false;
    }
    for (size_t i = 0; i < nfused; ++i) {
        vx::ref f = vx::check(vx::ref::steal(vx::make_function(fused_decls[i])));
        if (!f) {
            return false;
        }
        if (!vx::check_status(PyDict_SetItemString(signatures.get(), fused_types[i].name, f.get()))) {
            return false;
        }
    }
    vx::ref entry = vx::check(
        vx::ref::steal(vx::make_fused_function(member_mask_decl, signatures.get(), dispatch_member_mask)));
    if (!entry) {
        return false;
    }
    return vx::set_global("member_mask", entry.get());
}

// ------------------------------------------------------------------------------------------
// Module
// ------------------------------------------------------------------------------------------

/// exports = [member_mask_long, ..., member_mask], each looked up as a module global now.
bool add_exports() {
    static constexpr const char *names[] = {"member_mask_long",           "member_mask_schar",
                                            "member_mask_double",         "member_mask_long_in_ushort",
                                            "member_mask_ushort",         "member_mask"};
    vx::ref list = vx::check(vx::ref::steal(PyList_New(0)));
    if (!list) {
        return false;
    }
    for (const char *name : names) {
        vx::ref key = vx::check(vx::ref::steal(PyUnicode_InternFromString(name)));
        if (!key) {
            return false;
        }
        PyObject *value = vx::global(key.get());
        if (!value || !vx::check_status(PyList_Append(list.get(), value))) {
            return false;
        }
    }
    return vx::set_global("exports", list.get());
}

bool body(PyObject *) {
    hash_seed.store(vx::random_seed(), std::memory_order_relaxed);
    return vx::import_as("numpy", "np") &&
           vx::add_function(vx::module_dict(), member_mask_long_decl) &&
           vx::add_function(vx::module_dict(), member_mask_schar_decl) &&
           vx::add_function(vx::module_dict(), member_mask_ushort_decl) &&
           vx::add_function(vx::module_dict(), member_mask_double_decl) &&
           add_member_mask() &&
           vx::add_function(vx::module_dict(), member_mask_long_in_ushort_decl) &&
           add_exports();
}

constexpr const char module_doc[] =
    "Membership masks: faster replacements for NumPy's own membership test (np.isin) on single\n"
    "one-dimensional vectors.\n"
    "\n"
    "member_mask(elements, test_elements) returns a bool array telling, for every element of\n"
    "the first vector, whether its value occurs in the second. The second argument is turned\n"
    "into an unordered hash set once, and each element of the first is tested against it, so\n"
    "the work grows with the sum of the two lengths and the memory with the number of distinct\n"
    "test values.\n"
    "\n"
    "Both arguments must be NumPy arrays (or other buffers) of the same element type. A variant\n"
    "that mixes two element types needs a set type that holds the full range of both, as\n"
    "member_mask_long_in_ushort does: its int64 set holds every uint16 test value, so negative\n"
    "elements and elements above 65535 are simply not found.\n"
    "\n"
    "The typed variants (member_mask_long, member_mask_schar, member_mask_ushort,\n"
    "member_mask_double, member_mask_long_in_ushort) run somewhat faster than the dispatching\n"
    "entry member_mask, even when a specialisation is chosen by indexing (member_mask[\"long\"]),\n"
    "because they skip the selection step; the difference shows on short vectors.\n"
    "\n"
    "The main gain over comparing all pairs by broadcasting is the memory used for large\n"
    "vectors (timings from one machine):\n"
    "\n"
    "    >>> a = np.random.randint(0, 10**6, 10**5)\n"
    "    >>> b = np.random.randint(0, 10**6, 10**4)\n"
    "    >>> %timeit (a[:, None] == b).any(axis=1)   # a 10**5 x 10**4 bool matrix: 1 GB\n"
    "    314 ms per loop\n"
    "    >>> %timeit member_mask(a, b)               # a set of 10**4 values: under 1 MB\n"
    "    129 us per loop\n";

constexpr vx::module_spec spec{.name = "member_mask", .doc = module_doc, .body = body};

} // namespace

PyMODINIT_FUNC PyInit_member_mask() { return vx::module_init(spec); }
