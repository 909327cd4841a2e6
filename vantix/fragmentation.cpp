// The Fragmentation class: turns a peptide (residue letters and modification indices) into its
// table of fragment ions with their singly charged m/z, from residue, modification and ion-type
// masses taken once from a search context.
#include "vx/vx.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>

namespace {

// ---------------------------------------------------------------------------------------------
// Element types and view declarations

constexpr vx::elem_type double_type = vx::scalar("double", vx::kind::floating, 8, "d");
// Unsigned byte element type, used for the one-byte numeric record fields and for the writable
// ion-name arrays.
constexpr vx::elem_type uint8_type = vx::scalar("uint8_t", vx::kind::unsigned_int, 1, "B");
// The same byte element under a const name; mods_spec uses it so that read-only modification
// arrays are accepted.
constexpr vx::elem_type const_uint8_type = vx::scalar("const uint8_t", vx::kind::unsigned_int, 1, "B");
// One-byte character element, used for the single-letter record fields ion_type, term and stub,
// and for the 25-byte loss field.
constexpr vx::elem_type char_type = vx::scalar("char", vx::kind::character, 1, "c");

/// The 45-byte packed row of a full fragment table.
constexpr vx::field cfragment_fields[] = {
    {"mz", &double_type, 0, 0, {0, 0}},
    {"charge", &uint8_type, 8, 0, {0, 0}},
    {"LN", &uint8_type, 9, 0, {0, 0}},
    {"loss", &char_type, 10, 1, {25, 0}},
    {"nlosses", &uint8_type, 35, 0, {0, 0}},
    {"stub", &char_type, 36, 0, {0, 0}},
    {"ion_type", &char_type, 37, 0, {0, 0}},
    {"term", &char_type, 38, 0, {0, 0}},
    {"idx", &uint8_type, 39, 0, {0, 0}},
    {"pep_id", &uint8_type, 40, 0, {0, 0}},
    {"ranges", &uint8_type, 41, 2, {2, 2}},
};
// The field offsets must match write_full_row byte for byte: mz 0-7, charge 8, LN 9, loss 10-34,
// nlosses 35, stub 36, ion_type 37, term 38, idx 39, pep_id 40, and the 2x2 ranges 41-44. Together
// they make 45 bytes.
constexpr vx::elem_type cfragment_dtype{
    "cfragment_dtype", vx::kind::record, 45,
    "T{=d:mz:B:charge:B:LN:25s:loss:B:nlosses:1s:stub:1s:ion_type:1s:term:B:idx:B:pep_id:(2,2)B:ranges:}",
    cfragment_fields, std::size(cfragment_fields)};

/// The 13-byte packed row of a minimal fragment table.
constexpr vx::field cfragment_minimal_fields[] = {
    {"mz", &double_type, 0, 0, {0, 0}},
    {"ion_type", &char_type, 8, 0, {0, 0}},
    {"term", &char_type, 9, 0, {0, 0}},
    {"idx", &uint8_type, 10, 0, {0, 0}},
    {"start", &uint8_type, 11, 0, {0, 0}},
    {"end", &uint8_type, 12, 0, {0, 0}},
};
// The offsets must match write_minimal_row: mz 0-7, ion_type 8, term 9, idx 10, start 11, end 12,
// for 13 bytes in all.
constexpr vx::elem_type cfragment_minimal_dtype{
    "cfragment_minimal_dtype", vx::kind::record, 13, "T{=d:mz:1s:ion_type:1s:term:B:idx:B:start:B:end:}",
    cfragment_minimal_fields, std::size(cfragment_minimal_fields)};

// double[:] fields and the amino-acid argument; uint8_t[:] ion names; const uint8_t[:] modification
// indices (read-only arrays accepted); the two record views of the result tables.
constexpr vx::view_spec mass_spec = vx::spec1(double_type, vx::axis::strided, vx::access::writable);
// Ion-name views hold character codes as bytes; build_ion_names and set_state both acquire them
// through this spec.
constexpr vx::view_spec name_spec = vx::spec1(uint8_type, vx::axis::strided, vx::access::writable);
// The read-only spec for modification indices; the generators only ever read from it.
constexpr vx::view_spec mods_spec = vx::spec1(const_uint8_type, vx::axis::strided, vx::access::readonly);
// Record view of a full table. acquire_view checks the table's format against cfragment_dtype
// before any row is written.
constexpr vx::view_spec frags_spec = vx::spec1(cfragment_dtype, vx::axis::strided, vx::access::writable);
// Record view of a minimal table, checked against cfragment_minimal_dtype.
constexpr vx::view_spec frags_minimal_spec =
    vx::spec1(cfragment_minimal_dtype, vx::axis::strided, vx::access::writable);

// ---------------------------------------------------------------------------------------------
// The object

constexpr int aa_table_size = 90;  // character codes 0 to 89: 'A' (65) to 'Y' (89) carry masses

// Declared ahead of the vtable because every slot takes the object as its first argument.
struct fragmentation_object;

/// The native method table, shared by all objects and published as __zmk_vtable__.
struct fragmentation_vtable {
    // Writes one full row. In the vtable it is bound to fill_fragment_row, which ignores the
    // object.
    void (*_fill_fragment_row)(fragmentation_object *, const vx::view &frags, int32_t row, int32_t idx,
                               double single_charge_mz, uint8_t term, uint8_t iontype, uint8_t r_from,
                               uint8_t r_to);
    // Generator of the full table, bound to fragment_full. It returns a new ndarray, or nullptr
    // with an exception set.
    PyObject *(*_fragment)(fragmentation_object *, const unsigned char *base_sequence,
                           const vx::view &modifications, int32_t peptide_length, int32_t include_precursor,
                           double peptide_mass);
    // Generator of the minimal table, bound to fragment_minimal, with the same contract as
    // _fragment.
    PyObject *(*_fragment_minimal)(fragmentation_object *, const unsigned char *base_sequence,
                                   const vx::view &modifications, int32_t peptide_length,
                                   int32_t include_precursor, double peptide_mass);
    /// With `look_for_override` set, a Python subclass's `fragment` is called instead.
    PyObject *(*fragment)(fragmentation_object *, const unsigned char *base_sequence,
                          const vx::view &modifications, int32_t peptide_length, int32_t include_precursor,
                          double peptide_mass, int look_for_override);
    // Writes one minimal row, bound to fill_fragment_row_minimal.
    void (*_fill_fragment_row_minimal)(fragmentation_object *, const vx::view &frags, int32_t row,
                                       int32_t idx, double single_charge_mz, uint8_t term, uint8_t iontype,
                                       uint8_t r_from, uint8_t r_to);
};

/// The sixteen fields, in declaration order.
struct fragmentation_fields {
    // Residue masses indexed by character code. set_aminoacid_masses zeroes entries 0-64 and
    // copies 65-89. A state can set all 90 entries.
    double amino_acids_masses[aa_table_size] = {};
    // One mass per modification index. __init__ sets entry 0 to 0.0 and entry k+1 to the mass of
    // the k-th configured modification, so index 0 adds nothing.
    vx::view modification_masses;  // double[:]
    // One character code per n-terminal ion type, written into the ion_type byte of each
    // n-terminal row.
    vx::view nterm_ion_names;      // uint8_t[:]
    // One character code per c-terminal ion type, in the same order as cterm_ion_masses.
    vx::view cterm_ion_names;      // uint8_t[:]
    // Start mass of each n-terminal ion type, which __init__ builds as H2O_mass plus
    // ion_mass(name). The generators copy it as one block, so check_fields requires a stride of 8
    // when there is more than one entry.
    vx::view nterm_ion_masses;     // double[:]
    // Start mass of each c-terminal ion type, under the same contiguity rule as nterm_ion_masses.
    vx::view cterm_ion_masses;     // double[:]
    // Truth value of config.fragmentation.add_precursor. The generators do not read it; they take
    // their own include_precursor argument.
    int32_t include_precursor = 0;
    // Rows per cleavage site. check_fields requires it to equal count_nterm_ions +
    // count_cterm_ions.
    int32_t count_ions = 0;
    int32_t count_nterm_ions = 0;
    int32_t count_cterm_ions = 0;
    // The search context passed to __init__. It is read afresh for the peptide database and the
    // configuration, and it is the only reference the GC traverses.
    vx::ref context;
    // Added to each ion start mass in the generators, and to the database peptide mass in
    // fragment_from_database.
    double proton_mass = 0;
    // Added to every ion_mass(name) when __init__ builds the start masses, so it must be set
    // before build_ion_masses runs.
    double H2O_mass = 0;
    // Computed in __init__ as const.H2O_MASS minus const.H_MASS. Apart from pickling, nothing here
    // reads it.
    double OH_mass = 0;
    double H_mass = 0;
    // Nonzero selects the generator loop for exactly one ion type per terminus; check_fields
    // refuses it with any other counts.
    int32_t single_ion_mode = 0;
};

// Python object layout: the header, then the native method table, then the fields.
// fragmentation_new builds the fields in place with placement new.
struct fragmentation_object {
    PyObject_HEAD
    const fragmentation_vtable *vtab;
    fragmentation_fields f;
};

// The one method table shared by all objects. prepare fills it, and fragmentation_new points each
// object at it.
fragmentation_vtable vtable;
// The static type object. prepare fills its slots and readies it once.
PyTypeObject fragmentation_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
// Address of the type for the function declarations, which need a constant pointer to a pointer.
PyTypeObject *fragmentation_type_ptr = &fragmentation_type;

// An unchecked cast; callers depend on the method binding to pass a Fragmentation instance.
fragmentation_object *as_frag(PyObject *o) { return reinterpret_cast<fragmentation_object *>(o); }

/// Records the caller's line and adds the traceback entry of a native method (one that has no
/// function object whose trampoline would add it).
void native_entry(const char *qualname, std::source_location loc = std::source_location::current()) {
    vx::mark(loc);
    vx::add_traceback_entry(qualname, vx::error_line);
}

// ---------------------------------------------------------------------------------------------
// Row writers

/// Full row: mz, the constants (charge 1, LN 1, no loss, no stub, pep_id 1), the ion letter,
/// terminus, size and residue range; every one of the 45 bytes is written.
inline void write_full_row(char *d, int32_t idx, double mz, uint8_t term, uint8_t iontype, uint8_t r_from,
                           uint8_t r_to) {
    // memcpy because row starts in a 45-byte packed table are generally not 8-byte aligned; with
    // stride 45, row 1 begins at byte 45.
    std::memcpy(d, &mz, sizeof mz);
    d[8] = 1;                    // charge
    d[9] = 1;                    // LN
    // Zeroes bytes 10-36: the 25-byte loss string, nlosses at 35 and stub at 36.
    std::memset(d + 10, 0, 27);  // loss (25), nlosses, stub
    d[37] = static_cast<char>(iontype);
    d[38] = static_cast<char>(term);
    // idx keeps only its low 8 bits, so a fragment index of 300 is stored as 44.
    d[39] = static_cast<char>(static_cast<uint8_t>(idx));
    d[40] = 1;  // pep_id
    // ranges is a 2x2 byte array: the first pair holds the residue range of the fragment and the
    // second pair is zeroed.
    d[41] = static_cast<char>(r_from);
    d[42] = static_cast<char>(r_to);
    d[43] = 0;
    d[44] = 0;
}

// Minimal row: mz, then ion letter, terminus, fragment size and residue range, with the same 8-bit
// truncation of idx as the full row.
inline void write_minimal_row(char *d, int32_t idx, double mz, uint8_t term, uint8_t iontype, uint8_t r_from,
                              uint8_t r_to) {
    std::memcpy(d, &mz, sizeof mz);
    d[8] = static_cast<char>(iontype);
    d[9] = static_cast<char>(term);
    d[10] = static_cast<char>(static_cast<uint8_t>(idx));
    d[11] = static_cast<char>(r_from);
    d[12] = static_cast<char>(r_to);
}

// The vtable form of the full row writer; the object argument is unused and the row address comes
// from the view.
void fill_fragment_row(fragmentation_object *, const vx::view &frags, int32_t row, int32_t idx,
                       double single_charge_mz, uint8_t term, uint8_t iontype, uint8_t r_from, uint8_t r_to) {
    write_full_row(frags.row(row), idx, single_charge_mz, term, iontype, r_from, r_to);
}

// The vtable form of the minimal row writer, again with the object unused.
void fill_fragment_row_minimal(fragmentation_object *, const vx::view &frags, int32_t row, int32_t idx,
                               double single_charge_mz, uint8_t term, uint8_t iontype, uint8_t r_from,
                               uint8_t r_to) {
    write_minimal_row(frags.row(row), idx, single_charge_mz, term, iontype, r_from, r_to);
}

// Policy for generate: the view spec for the first table of a dtype, the traceback name, the
// dtypes attribute naming the dtype, and the row writer.
struct full_layout {
    static constexpr const vx::view_spec *spec = &frags_spec;
    static constexpr const char *entry = "Fragmentation._fragment";
    static PyObject *dtype_name() { return VX_STR("fragments"); }
    static void write(char *d, int32_t idx, double mz, uint8_t term, uint8_t iontype, uint8_t r_from,
                      uint8_t r_to) {
        write_full_row(d, idx, mz, term, iontype, r_from, r_to);
    }
};

// The same policy for the 13-byte minimal table, taken from dtypes.basic_fragments.
struct minimal_layout {
    static constexpr const vx::view_spec *spec = &frags_minimal_spec;
    static constexpr const char *entry = "Fragmentation._fragment_minimal";
    static PyObject *dtype_name() { return VX_STR("basic_fragments"); }
    static void write(char *d, int32_t idx, double mz, uint8_t term, uint8_t iontype, uint8_t r_from,
                      uint8_t r_to) {
        write_minimal_row(d, idx, mz, term, iontype, r_from, r_to);
    }
};

// ---------------------------------------------------------------------------------------------
// Generators

/// vx::raise for functions that report failure with false.
template <class... Args>
bool refuse(PyObject *type, vx::here_fmt fmt, Args... args) {
    // Raises with the caller's location and returns false, so the check functions can end with
    // `return refuse(...)`.
    vx::raise(type, fmt, args...);
    return false;
}

/// The fields the generators trust must agree with each other: a state can set any values, and
/// an object made by __new__ alone has no arrays at all.
bool check_fields(const fragmentation_fields &f) {
    // All five views must be set. An object made by __new__ alone leaves them unset, so its
    // generators fail here with AttributeError.
    const vx::view *arrays[] = {&f.modification_masses, &f.nterm_ion_names, &f.cterm_ion_names,
                                &f.nterm_ion_masses, &f.cterm_ion_masses};
    for (const vx::view *v : arrays) {
        if (!v->is_set()) {
            return refuse(PyExc_AttributeError, "Memoryview is not initialized");
        }
    }
    // Negative counts are refused before they are used as loop bounds or memcpy sizes.
    const int32_t n = f.count_nterm_ions, c = f.count_cterm_ions;
    if (n < 0 || c < 0) {
        return refuse(
            PyExc_ValueError,
            "Fragmentation ion counts must not be negative (count_nterm_ions %d, count_cterm_ions %d)", n, c);
    }
    // Both sides are widened to 64 bits so the sum cannot overflow: with n = c = 2147483647 the
    // sum is 4294967294, not a wrapped value.
    if (static_cast<int64_t>(f.count_ions) != static_cast<int64_t>(n) + c) {
        return refuse(PyExc_ValueError,
                      "Fragmentation count_ions is %d but count_nterm_ions + count_cterm_ions is %lld",
                      f.count_ions, static_cast<long long>(n) + c);
    }
    struct per_terminus {
        const vx::view &v;
        int32_t count;
        const char *name;
        const char *count_name;
    };
    const per_terminus arrays_by_count[] = {
        {f.nterm_ion_names, n, "nterm_ion_names", "count_nterm_ions"},
        {f.nterm_ion_masses, n, "nterm_ion_masses", "count_nterm_ions"},
        {f.cterm_ion_names, c, "cterm_ion_names", "count_cterm_ions"},
        {f.cterm_ion_masses, c, "cterm_ion_masses", "count_cterm_ions"},
    };
    // Every array must hold at least as many entries as the loops index. Longer arrays are
    // accepted and their extra entries are ignored.
    for (const per_terminus &t : arrays_by_count) {
        if (t.v.len() < t.count) {
            return refuse(PyExc_ValueError, "Fragmentation %s holds %zd entries, fewer than %s (%d)", t.name,
                          t.v.len(), t.count_name, t.count);
        }
    }
    // The start masses are copied as one block.
    if ((n > 1 && f.nterm_ion_masses.strides[0] != sizeof(double)) ||
        (c > 1 && f.cterm_ion_masses.strides[0] != sizeof(double))) {
        // One start mass needs no stride, which is why only counts above 1 are tested.
        return refuse(PyExc_ValueError, "Fragmentation ion masses must be contiguous");
    }
    // The single-ion loop reads only entry 0 of each terminus and writes two rows per cleavage.
    // With other counts the rows written would not match fragment_count.
    if (f.single_ion_mode && (n != 1 || c != 1)) {
        return refuse(PyExc_ValueError,
                      "Fragmentation single_ion_mode is set with %d n-terminal and %d c-terminal ion types "
                      "(expected exactly one of each)",
                      n, c);
    }
    return true;
}

/// The arguments that need no field: a positive length, a precursor count of 0 or 1, and a
/// row count that fits the table's 32-bit count.
bool check_arguments(int32_t peptide_length, int32_t include_precursor, int32_t count_ions, int32_t *rows) {
    // Requiring at least one residue keeps L - 1 non-negative in the row count and in the loops.
    if (peptide_length < 1) {
        return refuse(PyExc_ValueError, "peptide_length must be at least 1, got %d", peptide_length);
    }
    // Only 0 or 1 are accepted, because the value is added directly to the row count.
    if (include_precursor != 0 && include_precursor != 1) {
        return refuse(PyExc_ValueError, "include_precursor must be 0 or 1, got %d", include_precursor);
    }
    // Worked example: 10 residues, 2 n- and 2 c-terminal ion types, precursor 1 gives 9*4 + 1 = 37
    // rows. The product is computed in 64 bits so a large length times the count cannot wrap.
    const int64_t count = static_cast<int64_t>(peptide_length - 1) * count_ions + include_precursor;
    // The lower bound catches a negative count_ions when this runs before check_fields has refused
    // it.
    if (count > std::numeric_limits<int32_t>::max() || count < std::numeric_limits<int32_t>::min()) {
        return refuse(PyExc_ValueError, "a peptide of %d residues would need %lld fragment rows",
                      peptide_length, static_cast<long long>(count));
    }
    *rows = static_cast<int32_t>(count);
    return true;
}

/// The peptide must lie within the tables: every index the generator will use is tested here.
bool check_peptide(const fragmentation_fields &f, const unsigned char *base_sequence, const vx::view &mods,
                   int32_t peptide_length) {
    // Two terminal entries come before the per-residue ones: index 0 is the n-terminus, 1 the
    // c-terminus, and 2 + i residue i.
    const Py_ssize_t needed = static_cast<Py_ssize_t>(peptide_length) + 2;
    if (mods.len() < needed) {
        return refuse(PyExc_ValueError,
                      "modifications holds %zd entries, expected at least %zd (peptide_length + 2)",
                      mods.len(), needed);
    }
    const Py_ssize_t nmods = f.modification_masses.len();
    // Every index the generator reads (all L + 2 of them) must address an existing modification
    // mass. Index 0 is tested as well, even though the generator skips terminal index 0.
    for (Py_ssize_t i = 0; i < needed; ++i) {
        const uint8_t m = mods.at<const uint8_t>(i);
        if (m >= nmods) {
            return refuse(PyExc_IndexError,
                          "modification index %d at entry %zd is out of range for %zd modification masses",
                          static_cast<int>(m), i, nmods);
        }
    }
    for (int32_t i = 0; i < peptide_length; ++i) {
        // Codes 0-64 pass this test and read whatever the table holds there, which
        // set_aminoacid_masses sets to 0.0.
        if (base_sequence[i] >= aa_table_size) {
            return refuse(PyExc_ValueError,
                          "residue code %d at position %d has no amino-acid mass (codes must be below 90)",
                          static_cast<int>(base_sequence[i]), i);
        }
    }
    return true;
}

// The scratch buffers come from malloc, so they must be released with free and not with delete[].
struct free_deleter {
    void operator()(double *p) const noexcept { std::free(p); }
};
using scratch = std::unique_ptr<double[], free_deleter>;

scratch allocate(int64_t n) {
    // At least one element is requested, so a zero count (no c-terminal ions, say) still yields a
    // pointer, and a null result in generate means only allocation failure.
    return scratch(static_cast<double *>(std::malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(double))));
}

/// The keyword of the calls np.empty(..., dtype=...) and np.array(..., dtype=...).
vx::kwnames dtype_keyword{"dtype"};

/// np.empty(count, dtype=dtypes.<name>), the globals looked up now.
vx::ref empty_table(int32_t count, PyObject *dtype_name) {
    // np and dtypes are looked up at each call, so rebinding either module global affects the next
    // table.
    vx::ref empty = vx::global_attr(VX_STR("np"), VX_STR("empty"));
    if (!empty) {
        return nullptr;
    }
    vx::ref dtype = vx::global_attr(VX_STR("dtypes"), dtype_name);
    if (!dtype) {
        return nullptr;
    }
    // The row count is passed as a Python int; dtype goes as the keyword named by dtype_keyword.
    vx::ref n = vx::check(vx::ref::steal(PyLong_FromLong(count)));
    if (!n) {
        return nullptr;
    }
    vx::ref result = vx::call(empty.get(), {n.get(), dtype.get()}, dtype_keyword);
    // Whatever np.empty returns must be an ndarray, because its rows are written through a raw
    // pointer.
    if (result && !vx::is_ndarray(result.get())) {
        return vx::raise_cannot_convert(result.get(), "numpy.ndarray");
    }
    return result;
}

/// Where the rows of a new table go.
struct table_rows {
    // First byte of row 0.
    char *data = nullptr;
    // Number of rows, which generate compares with the count it computed.
    Py_ssize_t len = 0;
    // Byte distance between rows. generate advances by it, so tables with non-unit strides are
    // written correctly.
    Py_ssize_t stride = 0;
};

/// The record view of a new table. NumPy builds the buffer format of a structured dtype anew
/// for every array it exports, which costs more than filling a whole table; so the first table
/// of each dtype object goes through the buffer protocol and its record test, and later tables
/// of that very dtype object (whose layout cannot change), exact writable 1-D ndarrays, are
/// addressed directly. No Python code runs between this and the last row written.
template <class Layout>
bool table_rows_of(PyObject *table, vx::view &held, table_rows &out) {
    // There is one cache per Layout instantiation, so the full and minimal dtypes are remembered
    // separately. Holding a reference keeps the dtype alive, which makes the identity test below
    // reliable.
    static PyObject *known_dtype = nullptr;  // owned; the address cannot be reused while held
    // ndarray subclasses always take the buffer path; only the exact type has its dtype cached or
    // matched.
    const bool exact = Py_TYPE(table) == vx::ndarray_type();
    if (exact && known_dtype) {
        auto *arr = reinterpret_cast<PyArrayObject *>(table);
        // The fast path accepts only the cached dtype object, one dimension and the writeable
        // flag. Length is not tested here; generate compares it with fragment_count afterwards.
        if (reinterpret_cast<PyObject *>(PyArray_DESCR(arr)) == known_dtype && PyArray_NDIM(arr) == 1 &&
            (PyArray_FLAGS(arr) & NPY_ARRAY_WRITEABLE)) {
            out = {PyArray_BYTES(arr), PyArray_DIMS(arr)[0], PyArray_STRIDES(arr)[0]};
            return true;
        }
    }
    // Slow path: the buffer export and the record format check of Layout::spec. The view stays in
    // `held` for the caller's lifetime.
    if (!vx::acquire_view(held, table, *Layout::spec)) {
        return false;
    }
    out = {held.data, held.len(), held.strides[0]};
    // Only an exact ndarray's dtype is remembered, matching the condition for the fast path.
    if (exact) {
        auto *arr = reinterpret_cast<PyArrayObject *>(table);
        // Py_XSETREF drops any previously cached dtype after storing the new one.
        Py_XSETREF(known_dtype, Py_NewRef(reinterpret_cast<PyObject *>(PyArray_DESCR(arr))));
    }
    return true;
}

/// `_fragment` and `_fragment_minimal`: the table of one peptide, its rows in cleavage order
/// (n-terminal ion types, then c-terminal ones), then the precursor row when asked for.
template <class Layout>
PyObject *generate(fragmentation_object *self, const unsigned char *base_sequence,
                   const vx::view &modifications, int32_t peptide_length, int32_t include_precursor,
                   double peptide_mass) {
    // The fields are read through a reference, so the second round of checks below sees any
    // changes made while Python code ran.
    const fragmentation_fields &f = self->f;
    const int32_t L = peptide_length;
    int32_t fragment_count = 0;
    // Checking before np.empty avoids creating a table when the object is uninitialised or the
    // arguments are bad.
    if (!check_fields(f) || !check_arguments(L, include_precursor, f.count_ions, &fragment_count)) {
        vx::add_traceback_entry(Layout::entry, vx::error_line);
        return nullptr;
    }
    // np.empty may run arbitrary Python code (a replaced np.empty, or a dtypes attribute), which
    // can change this object's fields or the modification array.
    vx::ref table = empty_table(fragment_count, Layout::dtype_name());
    if (!table) {
        vx::add_traceback_entry(Layout::entry, vx::error_line);
        return nullptr;
    }
    vx::view held;
    table_rows frags;
    // On failure the held view is not acquired, and the table reference is dropped on return.
    if (!table_rows_of<Layout>(table.get(), held, frags)) {
        vx::add_traceback_entry(Layout::entry, vx::error_line);
        return nullptr;
    }
    // No Python code runs from here on, so the fields and the modification indices tested now
    // are the ones the loops read (np.empty or a dtype attribute could have changed them).
    if (!check_fields(f) || !check_peptide(f, base_sequence, modifications, L) ||
        !check_arguments(L, include_precursor, f.count_ions, &fragment_count)) {
        // The second check_arguments also recomputes fragment_count, since count_ions may have
        // changed while np.empty ran.
        vx::add_traceback_entry(Layout::entry, vx::error_line);
        return nullptr;
    }
    // A replaced np.empty can return another length, and the fast path never tested length.
    // Writing fragment_count rows needs exactly that many.
    if (frags.len != fragment_count) {
        vx::raise(PyExc_ValueError, "the fragment table has %zd rows, expected %d", frags.len,
                  fragment_count);
        vx::add_traceback_entry(Layout::entry, vx::error_line);
        return nullptr;
    }

    const int32_t n = f.count_nterm_ions, c = f.count_cterm_ions;
    // L is at least 1 here. A zero n or c still gets a one-element buffer from allocate.
    scratch residue_mass = allocate(L), nmasses = allocate(n), cmasses = allocate(c);
    if (!residue_mass || !nmasses || !cmasses) {
        // No Python object was made yet, so only the memory error and the traceback entry need
        // setting.
        PyErr_NoMemory();
        native_entry(Layout::entry);
        return nullptr;
    }
    // The start masses are copied before the proton is added, so the fields stay unchanged. With
    // __init__'s fields each start is H2O_mass + ion_mass(name) + proton_mass.
    const double proton = f.proton_mass;
    if (n > 0) {
        std::memcpy(nmasses.get(), f.nterm_ion_masses.data, static_cast<size_t>(n) * sizeof(double));
    }
    if (c > 0) {
        std::memcpy(cmasses.get(), f.cterm_ion_masses.data, static_cast<size_t>(c) * sizeof(double));
    }
    for (int32_t k = 0; k < n; ++k) {
        nmasses[k] += proton;
    }
    for (int32_t k = 0; k < c; ++k) {
        cmasses[k] += proton;
    }

    // Residue masses with their modifications; the terminal modifications go to the first and
    // last residue (both to the only one of a one-residue peptide, n-terminal first).
    const double *aa = f.amino_acids_masses;
    const vx::view &mod_masses = f.modification_masses;
    double *rm = residue_mass.get();
    for (int32_t i = 0; i < L; ++i) {
        // Residue i uses modifications[i + 2]. For a two-residue peptide with indices [0, 0, 3,
        // 0], residue 0 gets mass[3] and residue 1 gets mass[0].
        rm[i] = aa[base_sequence[i]] + mod_masses.at<double>(modifications.at<const uint8_t>(i + 2));
    }
    // A terminal index of 0 adds nothing. Any other index adds its mass on top of the residue's
    // own modification.
    if (const uint8_t m = modifications.at<const uint8_t>(0)) {
        rm[0] += mod_masses.at<double>(m);
    }
    // For L == 1 both terminal masses land on rm[0], n-terminal first.
    if (const uint8_t m = modifications.at<const uint8_t>(1)) {
        rm[L - 1] += mod_masses.at<double>(m);
    }

    // Fragment rows: running sums, one addition per row.
    const Py_ssize_t stride = frags.stride;
    char *row = frags.data;
    // Rows alternate n, c for each cleavage. For L = 4 this gives n1 (0,1), c1 (3,4), n2 (0,2), c2
    // (2,4), n3 (0,3), c3 (1,4): six rows, which is (4 - 1) * 2.
    if (f.single_ion_mode) {
        const uint8_t nname = f.nterm_ion_names.at<uint8_t>(0);
        const uint8_t cname = f.cterm_ion_names.at<uint8_t>(0);
        double nm = nmasses[0], cm = cmasses[0];
        // Cleavage r splits the peptide after residue r. The n fragment holds residues 0..r, and
        // the c fragment holds the last r + 1 residues, starting at lastidx.
        for (int32_t r = 0; r < L - 1; ++r) {
            const int32_t lastidx = L - 1 - r;
            nm += rm[r];
            // Range bytes are cast to uint8, so positions above 255 wrap in the stored range.
            Layout::write(row, r + 1, nm, 'n', nname, 0, static_cast<uint8_t>(r + 1));
            row += stride;
            cm += rm[lastidx];
            Layout::write(row, r + 1, cm, 'c', cname, static_cast<uint8_t>(lastidx), static_cast<uint8_t>(L));
            row += stride;
        }
    } else {
        const vx::view &nnames = f.nterm_ion_names;
        const vx::view &cnames = f.cterm_ion_names;
        double *nm = nmasses.get(), *cm = cmasses.get();
        // For each cleavage, every n-terminal type comes first, then every c-terminal type. That
        // is count_ions rows per cleavage and (L - 1) * count_ions rows in all, matching
        // fragment_count without the precursor.
        for (int32_t r = 0; r < L - 1; ++r) {
            const int32_t lastidx = L - 1 - r;
            for (int32_t k = 0; k < n; ++k) {
                // Each ion type keeps its own running sum, so its mass after r + 1 residues is its
                // start mass plus rm[0..r].
                nm[k] += rm[r];
                Layout::write(row, r + 1, nm[k], 'n', nnames.at<uint8_t>(k), 0, static_cast<uint8_t>(r + 1));
                row += stride;
            }
            for (int32_t k = 0; k < c; ++k) {
                cm[k] += rm[lastidx];
                Layout::write(row, r + 1, cm[k], 'c', cnames.at<uint8_t>(k), static_cast<uint8_t>(lastidx),
                              static_cast<uint8_t>(L));
                row += stride;
            }
        }
    }
    // The precursor goes in the last row with the given peptide_mass as is (no proton added here),
    // idx L, 'P' as both terminus and ion letter, and range 0..L.
    if (include_precursor) {
        Layout::write(frags.data + (fragment_count - 1) * stride, L, peptide_mass, 'P', 'P', 0,
                      static_cast<uint8_t>(L));
    }
    // Ownership of the new table passes to the caller.
    return table.release();
}

// The vtable's _fragment: the full 45-byte layout from dtypes.fragments.
PyObject *fragment_full(fragmentation_object *self, const unsigned char *base_sequence, const vx::view &mods,
                        int32_t peptide_length, int32_t include_precursor, double peptide_mass) {
    return generate<full_layout>(self, base_sequence, mods, peptide_length, include_precursor, peptide_mass);
}

// The vtable's _fragment_minimal: the 13-byte layout from dtypes.basic_fragments.
PyObject *fragment_minimal(fragmentation_object *self, const unsigned char *base_sequence,
                           const vx::view &mods, int32_t peptide_length, int32_t include_precursor,
                           double peptide_mass) {
    return generate<minimal_layout>(self, base_sequence, mods, peptide_length, include_precursor,
                                    peptide_mass);
}

// ---------------------------------------------------------------------------------------------
// Residue sequences

/// The bytes of a sequence argument: a bytes object (or subclass) or a bytearray (or subclass).
/// A bytearray is held through a buffer export for the whole call, so Python code that runs
/// meanwhile (np.empty, the database) cannot resize it under the generator.
class residue_bytes {
public:
    // Empty until acquire succeeds. Copying is deleted because the buffer export must be released
    // exactly once.
    residue_bytes() = default;
    residue_bytes(const residue_bytes &) = delete;
    residue_bytes &operator=(const residue_bytes &) = delete;
    // Releases the bytearray export, which lets the bytearray be resized again.
    ~residue_bytes() {
        if (has_buf_) {
            PyBuffer_Release(&buf_);
        }
    }

    // On failure an exception is set and the object holds nothing, so its destructor releases
    // nothing.
    [[nodiscard]] bool acquire(PyObject *obj) {
        if (PyByteArray_Check(obj)) {
            // PyBUF_SIMPLE gives one contiguous byte block. While the export is held, CPython
            // refuses to resize the bytearray.
            if (PyObject_GetBuffer(obj, &buf_, PyBUF_SIMPLE) < 0) {
                return false;
            }
            has_buf_ = true;
            data_ = static_cast<const unsigned char *>(buf_.buf);
            len_ = buf_.len;
            // An empty bytearray may export a null buffer. Substituting an empty literal keeps
            // data() non-null after a successful acquire.
            if (!data_) {
                data_ = reinterpret_cast<const unsigned char *>("");
            }
            return true;
        }
        char *s;
        // This accepts bytes and its subclasses and raises TypeError for anything else, which
        // covers all remaining argument types.
        if (PyBytes_AsStringAndSize(obj, &s, &len_) < 0) {
            return false;
        }
        // Keeps the bytes object alive for as long as data_ points into it.
        owner_ = vx::ref::borrow(obj);
        data_ = reinterpret_cast<const unsigned char *>(s);
        return true;
    }
    const unsigned char *data() const { return data_; }
    Py_ssize_t len() const { return len_; }

private:
    Py_buffer buf_{};
    bool has_buf_ = false;
    vx::ref owner_;
    const unsigned char *data_ = nullptr;
    Py_ssize_t len_ = 0;
};

/// The generators read peptide_length bytes of the sequence.
bool check_sequence_length(const residue_bytes &seq, int32_t peptide_length,
                           std::source_location loc = std::source_location::current()) {
    // len() counts every byte, embedded zero bytes included; only peptide_length of them are read.
    if (peptide_length > seq.len()) {
        vx::raise(PyExc_ValueError,
                  vx::here_fmt("base_sequence holds %zd bytes, fewer than peptide_length %d", loc), seq.len(),
                  peptide_length);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Python methods

PyObject *py_set_aminoacid_masses(PyObject *self, PyObject *const *args);
PyObject *py_fragment_peptide(PyObject *self, PyObject *const *args);
PyObject *py_fragment_peptide_minimal(PyObject *self, PyObject *const *args);
PyObject *py_fragment(PyObject *self, PyObject *const *args);

// The docstrings below are the ones shown by help() on the four Python methods added in body.
constexpr char set_aminoacid_masses_doc[] =
    "Fragmentation.set_aminoacid_masses(self, double[:] aa_masses)\n"
    "\n"
    "Sets the residue masses used for fragmentation. Amino acids are defined for the characters\n"
    "A to Z, the character code being the index into the array; only the entries at indices 65\n"
    "to 89 (A to Y) are transferred, and entries 0 to 64 of the table are set to 0.0.\n"
    "\n"
    "aa_masses: float64 vector of residue masses indexed by character code (at least 90 entries).";

constexpr char fragment_peptide_doc[] =
    "Fragmentation.fragment_peptide(self, peptide_index, bool add_precursor=False)\n"
    "\n"
    "Generates the basic fragments of a peptide for several n- and c-terminal ion types\n"
    "(calls _fragment).\n"
    "\n"
    "peptide_index: index of the peptide in the modified peptide database.\n"
    "add_precursor: whether to include the precursor as the last row.\n"
    "Returns the fragment array (dtypes.fragments).";

constexpr char fragment_peptide_minimal_doc[] =
    "Fragmentation.fragment_peptide_minimal(self, peptide_index, bool add_precursor=False)\n"
    "\n"
    "Generates the basic fragments of a peptide for several n- and c-terminal ion types in the\n"
    "minimal record layout (calls _fragment_minimal).\n"
    "\n"
    "peptide_index: index of the peptide in the modified peptide database.\n"
    "add_precursor: whether to include the precursor as the last row.\n"
    "Returns the fragment array (dtypes.basic_fragments).";

constexpr char fragment_doc[] =
    "Fragmentation.fragment(self, const unsigned char *base_sequence, const uint8_t[:] modifications, "
    "int peptide_length, int include_precursor, double peptide_mass) -> ndarray\n"
    "\n"
    "Python-callable wrapper of _fragment.\n"
    "\n"
    "base_sequence: the residue letters (bytes).\n"
    "modifications: modification index per position, in the order \"nterm,cterm,res0,res1,res2...\";\n"
    "    0 is no modification, 1 the first modification defined in the configuration, 2 the\n"
    "    second, and so on.\n"
    "peptide_length: number of residues.\n"
    "include_precursor: 1 to add the precursor as the last row, else 0.\n"
    "peptide_mass: singly charged peptide mass, used only for the precursor row.\n"
    "Returns the fragment array (dtypes.fragments).";

// set_aminoacid_masses takes one required argument and nothing else.
constexpr vx::param set_aminoacid_masses_params[] = {{"aa_masses"}};
constexpr vx::function_decl set_aminoacid_masses_decl{
    "set_aminoacid_masses", "Fragmentation.set_aminoacid_masses", py_set_aminoacid_masses,
    set_aminoacid_masses_params, set_aminoacid_masses_doc, vx::fn_method, nullptr, &fragmentation_type_ptr};

// The two database forms share one parameter list, with add_precursor defaulting to False.
constexpr vx::param fragment_peptide_params[] = {{"peptide_index"}, {"add_precursor", vx::dflt::false_}};
constexpr vx::function_decl fragment_peptide_decl{
    "fragment_peptide", "Fragmentation.fragment_peptide", py_fragment_peptide,
    fragment_peptide_params, fragment_peptide_doc, vx::fn_method, nullptr, &fragmentation_type_ptr};
constexpr vx::function_decl fragment_peptide_minimal_decl{
    "fragment_peptide_minimal", "Fragmentation.fragment_peptide_minimal", py_fragment_peptide_minimal,
    fragment_peptide_params, fragment_peptide_minimal_doc, vx::fn_method, nullptr, &fragmentation_type_ptr};

constexpr vx::param fragment_params[] = {
    {"base_sequence"}, {"modifications"}, {"peptide_length"}, {"include_precursor"}, {"peptide_mass"}};
// The `impl` of this declaration (py_fragment) is what fragment_entry compares against to decide
// whether `fragment` was overridden.
constexpr vx::function_decl fragment_decl{
    "fragment", "Fragmentation.fragment", py_fragment, fragment_params, fragment_doc, vx::fn_method, nullptr,
    &fragmentation_type_ptr};

PyObject *py_set_aminoacid_masses(PyObject *self, PyObject *const *args) {
    vx::view aa;
    // A None argument is let through by acquire_view and refused just below.
    if (!vx::acquire_view(aa, args[0], mass_spec)) {
        return vx::at_header();
    }
    if (aa.is_none()) {
        return vx::raise(PyExc_ValueError, "aa_masses must be an array of at least 90 entries, not None");
    }
    if (aa.len() < aa_table_size) {
        return vx::raise(PyExc_ValueError, "aa_masses holds %zd entries, expected at least 90", aa.len());
    }
    double *table = as_frag(self)->f.amino_acids_masses;
    // Entries below 'A' (65) are zeroed, so residue codes that check_peptide lets through there
    // add no mass.
    for (int i = 0; i < 'A'; ++i) {
        table[i] = 0.0;
    }
    // Only entries 65-89 are copied; entries from 90 on in aa_masses are ignored.
    for (int i = 'A'; i < aa_table_size; ++i) {
        table[i] = aa.at<double>(i);
    }
    Py_RETURN_NONE;
}

/// The native entry `fragment`: runs _fragment, or, when asked to look for one, a Python
/// subclass's override of `fragment`.
PyObject *fragment_entry(fragmentation_object *self, const unsigned char *base_sequence, const vx::view &mods,
                         int32_t peptide_length, int32_t include_precursor, double peptide_mass,
                         int look_for_override) {
    // Looking for an override is worth it only when a Python subclass could supply one: a heap or
    // abstract type, or one whose instances have a dict.
    PyTypeObject *type = Py_TYPE(self);
    if (look_for_override && ((type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT)) ||
                              type->tp_dictoffset != 0)) {
        PyObject *obj = reinterpret_cast<PyObject *>(self);
        // Instance attributes and subclass methods are both found here, so a plain instance
        // attribute named fragment also counts as an override.
        vx::ref method = vx::ref::steal(PyObject_GetAttr(obj, VX_STR("fragment")));
        if (!method) {
            native_entry("Fragmentation.fragment");
            return nullptr;
        }
        // A bound method is unwrapped so that its function can be compared with the native
        // `fragment`.
        PyObject *fn = PyMethod_Check(method.get()) ? PyMethod_GET_FUNCTION(method.get()) : method.get();
        // If the function is the native `fragment` itself, there is no override and control falls
        // through to _fragment.
        const bool own = vx::is_function(fn) && vx::decl_of(fn)->impl == fragment_decl.impl;
        if (!own) {
            // PyBytes_FromString stops at the first zero byte, so the override receives the
            // sequence only up to that byte.
            vx::ref seq = vx::ref::steal(PyBytes_FromString(reinterpret_cast<const char *>(base_sequence)));
            // Each argument is built only if the previous one was, so a single null test on `mass`
            // covers every failure.
            vx::ref mods_obj = seq ? vx::ref::steal(vx::make_array_view(mods)) : nullptr;
            vx::ref length = mods_obj ? vx::ref::steal(PyLong_FromLong(peptide_length)) : nullptr;
            vx::ref precursor = length ? vx::ref::steal(PyLong_FromLong(include_precursor)) : nullptr;
            vx::ref mass = precursor ? vx::ref::steal(PyFloat_FromDouble(peptide_mass)) : nullptr;
            if (!mass) {
                native_entry("Fragmentation.fragment");
                return nullptr;
            }
            PyObject *argv[] = {seq.get(), mods_obj.get(), length.get(), precursor.get(), mass.get()};
            vx::ref result = vx::ref::steal(PyObject_Vectorcall(method.get(), argv, 5, nullptr));
            if (!result) {
                native_entry("Fragmentation.fragment");
                return nullptr;
            }
            // The override may return None or an ndarray; anything else raises a conversion error.
            if (result.get() != Py_None && !vx::is_ndarray(result.get())) {
                vx::raise_cannot_convert(result.get(), "numpy.ndarray");
                vx::add_traceback_entry("Fragmentation.fragment", vx::error_line);
                return nullptr;
            }
            return result.release();
        }
    }
    // Dispatch goes through the object's vtab, so the _fragment slot in use is the one called.
    PyObject *table = self->vtab->_fragment(self, base_sequence, mods, peptide_length, include_precursor,
                                            peptide_mass);
    if (!table) {
        native_entry("Fragmentation.fragment");
    }
    return table;
}

// Arguments are converted in parameter order, and the sequence-length check comes after all
// conversions.
PyObject *py_fragment(PyObject *self, PyObject *const *args) {
    residue_bytes seq;
    // Python callers must pass bytes or a bytearray; a str raises TypeError from residue_bytes.
    if (!seq.acquire(args[0])) {
        return vx::at_header();
    }
    vx::view mods;
    if (!vx::acquire_view(mods, args[1], mods_spec)) {
        return vx::at_header();
    }
    int32_t peptide_length, include_precursor;
    double peptide_mass;
    if (!vx::as_int32(args[2], &peptide_length) || !vx::as_int32(args[3], &include_precursor) ||
        !vx::as_double(args[4], &peptide_mass)) {
        return vx::at_header();
    }
    if (!check_sequence_length(seq, peptide_length)) {
        return nullptr;
    }
    fragmentation_object *frag = as_frag(self);
    // The override lookup flag is 0, because this call already comes from Python and any override
    // would have been found by attribute lookup.
    return vx::check(frag->vtab->fragment(frag, seq.data(), mods, peptide_length, include_precursor,
                                          peptide_mass, 0));
}

/// fragment_peptide and fragment_peptide_minimal: the peptide from the context's database.
/// The minimal form asks for the record before the mass.
template <bool minimal>
PyObject *fragment_from_database(PyObject *self_obj, PyObject *const *args) {
    fragmentation_object *self = as_frag(self_obj);
    PyObject *peptide_index = args[0];
    // as_flag returns 1 or 0 for the truth of add_precursor, and a negative value when the truth
    // test itself raised.
    const int add_precursor = vx::as_flag(args[1]);
    if (add_precursor < 0) {
        return vx::at_header();
    }
    // Held for the call: Python code run below may re-initialise the object.
    vx::ref context = vx::ref::borrow(self->f.context.get());

    // The database is fetched from the context again at each use (here, in ask_mass and for the
    // record), so each Python call sees the current attribute.
    vx::ref db = vx::getattr(context.get(), VX_STR("peptide_db"));
    if (!db) {
        return nullptr;
    }
    // The unmodified sequence must be bytes or a bytearray for residue_bytes below.
    vx::ref peptide = vx::call_method(db.get(), VX_STR("unmod_pep_sequence"), peptide_index);
    if (!peptide) {
        return nullptr;
    }

    vx::ref peptide_mass;
    // The mass is the database mass plus proton_mass, added as Python numbers: a database mass of
    // 1000.0 becomes 1000.0 + proton_mass. It is converted to a double only later.
    auto ask_mass = [&](std::source_location loc = std::source_location::current()) {
        vx::ref mass_db = vx::getattr(context.get(), VX_STR("peptide_db"), loc);
        vx::ref mass =
            mass_db ? vx::call_method(mass_db.get(), VX_STR("peptide_mass"), peptide_index, loc) : nullptr;
        vx::ref proton = mass ? vx::ref::steal(PyFloat_FromDouble(self->f.proton_mass)) : nullptr;
        peptide_mass = proton ? vx::ref::steal(PyNumber_Add(mass.get(), proton.get())) : nullptr;
        return vx::check(static_cast<bool>(peptide_mass), loc);
    };
    if (!minimal && !ask_mass()) {
        return nullptr;
    }

    // The residue count comes from len() of the sequence object; check_sequence_length later
    // checks it against the actual bytes.
    const Py_ssize_t length = PyObject_Length(peptide.get());
    if (!vx::check(length >= 0)) {
        return nullptr;
    }
    // The generators take a 32-bit length, so longer sequences are refused here and not truncated.
    if (length > std::numeric_limits<int32_t>::max()) {
        vx::raise_too_large("int");
        vx::mark();
        return nullptr;
    }
    const auto peptide_length = static_cast<int32_t>(length);

    vx::ref rec_db = vx::getattr(context.get(), VX_STR("peptide_db"));
    if (!rec_db) {
        return nullptr;
    }
    vx::ref peptides = vx::getattr(rec_db.get(), VX_STR("peptides"));
    if (!peptides) {
        return nullptr;
    }
    // The modification indices come from peptide_db.peptides[peptide_index]["modifications"].
    vx::ref mod_pep = vx::check(vx::ref::steal(PyObject_GetItem(peptides.get(), peptide_index)));
    if (!mod_pep) {
        return nullptr;
    }
    vx::ref mod_arr = vx::check(vx::ref::steal(PyObject_GetItem(mod_pep.get(), VX_STR("modifications"))));
    if (!mod_arr) {
        return nullptr;
    }

    if (minimal && !ask_mass()) {
        return nullptr;
    }
    const int32_t precursor_count = add_precursor ? 1 : 0;

    // The sequence buffer is taken only after every database call, and a bytearray stays locked
    // from here until the generator returns.
    residue_bytes seq;
    if (!vx::check(seq.acquire(peptide.get()))) {
        return nullptr;
    }
    vx::view mods;
    if (!vx::acquire_view(mods, mod_arr.get(), mods_spec)) {
        return nullptr;
    }
    double mass;
    // as_double converts the sum made in ask_mass; a non-number fails here.
    if (!vx::check(vx::as_double(peptide_mass.get(), &mass))) {
        return nullptr;
    }
    if (!check_sequence_length(seq, peptide_length)) {
        return nullptr;
    }
    // The database forms call the vtable generators directly, with no override lookup.
    auto generator = minimal ? self->vtab->_fragment_minimal : self->vtab->_fragment;
    return vx::check(generator(self, seq.data(), mods, peptide_length, precursor_count, mass));
}

PyObject *py_fragment_peptide(PyObject *self, PyObject *const *args) {
    return fragment_from_database<false>(self, args);
}

PyObject *py_fragment_peptide_minimal(PyObject *self, PyObject *const *args) {
    return fragment_from_database<true>(self, args);
}

// ---------------------------------------------------------------------------------------------
// Construction

constexpr vx::param init_params[] = {{"context"}};
// __init__ takes exactly the context; bind_arguments in fragmentation_init uses this declaration.
constexpr vx::function_decl init_decl{"__init__", "Fragmentation.__init__", nullptr, init_params, nullptr};

/// context.config.<section>.<name>, read afresh.
vx::ref config_item(PyObject *context, PyObject *section, PyObject *name,
                    std::source_location loc = std::source_location::current()) {
    // Each step is built only if the previous one was; a null result means an exception is already
    // set.
    vx::ref config = vx::getattr(context, VX_STR("config"), loc);
    vx::ref sec = config ? vx::getattr(config.get(), section, loc) : nullptr;
    return sec ? vx::getattr(sec.get(), name, loc) : nullptr;
}

/// The character code of an ion-type name: a one-character str, bytes or bytearray.
long ion_code(PyObject *name) {
    // A one-character str yields its code point; bytes and bytearray yield their single byte.
    // Other lengths and types raise errors worded like those of ord().
    if (PyUnicode_Check(name)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        if (n != 1) {
            vx::raise(PyExc_ValueError,
                      "only single character unicode strings can be converted to Py_UCS4, got length %zd", n);
            return -1;
        }
        return static_cast<long>(PyUnicode_READ_CHAR(name, 0));
    }
    Py_ssize_t n;
    const char *s;
    if (PyBytes_Check(name)) {
        n = PyBytes_GET_SIZE(name);
        s = PyBytes_AS_STRING(name);
    } else if (PyByteArray_Check(name)) {
        n = PyByteArray_GET_SIZE(name);
        s = PyByteArray_AS_STRING(name);
    } else {
        vx::raise(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                  Py_TYPE(name)->tp_name);
        return -1;
    }
    if (n != 1) {
        vx::raise(PyExc_TypeError, "ord() expected a character, but string of length %zd found", n);
        return -1;
    }
    return static_cast<unsigned char>(s[0]);
}

/// Ion-type names of one terminus: np.array([ord(name) for name in ions], dtype=np.uint8).
bool build_ion_names(PyObject *context, PyObject *ions_attr, vx::view &field) {
    vx::ref array = vx::global_attr(VX_STR("np"), VX_STR("array"));
    if (!array) {
        return false;
    }
    vx::ref ions = config_item(context, VX_STR("fragmentation"), ions_attr);
    if (!ions) {
        return false;
    }
    vx::ref codes = vx::check(vx::ref::steal(PyList_New(0)));
    vx::ref it = codes ? vx::check(vx::ref::steal(PyObject_GetIter(ions.get()))) : nullptr;
    if (!it) {
        return false;
    }
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred test after the
    // loop tells them apart.
    while (vx::ref name = vx::ref::steal(PyIter_Next(it.get()))) {
        const long code = ion_code(name.get());
        if (code < 0) {
            return false;
        }
        vx::ref value = vx::check(vx::ref::steal(PyLong_FromLong(code)));
        if (!value || !vx::check_status(PyList_Append(codes.get(), value.get()))) {
            return false;
        }
    }
    if (!vx::check(!PyErr_Occurred())) {
        return false;
    }
    vx::ref uint8 = vx::global_attr(VX_STR("np"), VX_STR("uint8"));
    if (!uint8) {
        return false;
    }
    // np.array(codes, dtype=np.uint8). The result must then fit name_spec.
    vx::ref result = vx::call(array.get(), {codes.get(), uint8.get()}, dtype_keyword);
    vx::view v;
    if (!result || !vx::acquire_view(v, result.get(), name_spec)) {
        return false;
    }
    // The field changes only after the new array has been converted, so on failure it keeps its
    // previous view.
    field = std::move(v);
    return true;
}

/// Start masses of one terminus: np.array([self.H2O_mass + ion_mass(name) for name in ions]).
bool build_ion_masses(fragmentation_object *self, PyObject *context, PyObject *ions_attr, vx::view &field) {
    vx::ref array = vx::global_attr(VX_STR("np"), VX_STR("array"));
    if (!array) {
        return false;
    }
    vx::ref ions = config_item(context, VX_STR("fragmentation"), ions_attr);
    if (!ions) {
        return false;
    }
    vx::ref masses = vx::check(vx::ref::steal(PyList_New(0)));
    vx::ref it = masses ? vx::check(vx::ref::steal(PyObject_GetIter(ions.get()))) : nullptr;
    if (!it) {
        return false;
    }
    while (vx::ref name = vx::ref::steal(PyIter_Next(it.get()))) {
        // H2O_mass is read from the field on each item, so initialise must have set the constants
        // first.
        vx::ref water = vx::check(vx::ref::steal(PyFloat_FromDouble(self->f.H2O_mass)));
        if (!water) {
            return false;
        }
        // The global ion_mass gives each ion type's offset, and Python adds it to the water mass.
        vx::ref offset = vx::call_global(VX_STR("ion_mass"), name.get());
        vx::ref sum = offset ? vx::check(vx::ref::steal(PyNumber_Add(water.get(), offset.get()))) : nullptr;
        if (!sum || !vx::check_status(PyList_Append(masses.get(), sum.get()))) {
            return false;
        }
    }
    if (!vx::check(!PyErr_Occurred())) {
        return false;
    }
    // No dtype is given here, so the list must convert to float64 for mass_spec to accept it.
    vx::ref result = vx::call(array.get(), masses.get());
    vx::view v;
    if (!result || !vx::acquire_view(v, result.get(), mass_spec)) {
        return false;
    }
    field = std::move(v);
    return true;
}

/// A number read from `const` now, converted to float64.
bool const_value(PyObject *attr, double *out, std::source_location loc = std::source_location::current()) {
    // const is looked up as a module global at each call.
    vx::ref value = vx::global_attr(VX_STR("const"), attr, loc);
    return value && vx::check(vx::as_double(value.get(), out), loc);
}

/// The steps of __init__, in order; each reads what it needs afresh and assigns its field
/// before the next one begins.
bool initialise(fragmentation_object *self, PyObject *context) {
    fragmentation_fields &f = self->f;
    PyObject *obj = reinterpret_cast<PyObject *>(self);

    // The context is stored first, so it is in place even when a later step fails.
    f.context = vx::ref::borrow(context);

    // The setter is fetched as an attribute, so a subclass override of set_aminoacid_masses is the
    // one called.
    vx::ref setter = vx::getattr(obj, VX_STR("set_aminoacid_masses"));
    if (!setter) {
        return false;
    }
    // Held for the call, which may rebind the global.
    vx::ref aa_masses = vx::ref::borrow(vx::global(VX_STR("aa_masses")));
    if (!aa_masses || !vx::call(setter.get(), aa_masses.get())) {
        return false;
    }

    // Modification masses: entry 0 is "no modification".
    vx::ref empty = vx::global_attr(VX_STR("np"), VX_STR("empty"));
    if (!empty) {
        return false;
    }
    // The configured modifications are read twice, once for the count and once for iteration; both
    // reads must agree, which the length tests enforce.
    vx::ref mods = config_item(context, VX_STR("modification"), VX_STR("modifications"));
    if (!mods) {
        return false;
    }
    const Py_ssize_t nmods = PyObject_Length(mods.get());
    if (!vx::check(nmods >= 0)) {
        return false;
    }
    // One extra entry for index 0, "no modification": with modification masses 15.99 and 57.02 the
    // table becomes [0.0, 15.99, 57.02].
    vx::ref size = vx::check(vx::ref::steal(PyLong_FromSsize_t(nmods + 1)));
    vx::ref table = size ? vx::call(empty.get(), size.get()) : nullptr;
    vx::view masses;
    if (!table || !vx::acquire_view(masses, table.get(), mass_spec)) {
        return false;
    }
    // Every later write indexes up to nmods, so the table length must be exactly nmods + 1.
    if (masses.len() != nmods + 1) {  // np.empty may have been replaced
        vx::raise(PyExc_ValueError, "np.empty returned %zd entries, expected %zd", masses.len(), nmods + 1);
        return false;
    }
    masses.at<double>(0) = 0.0;
    mods = config_item(context, VX_STR("modification"), VX_STR("modifications"));
    if (!mods) {
        return false;
    }
    vx::ref it = vx::check(vx::ref::steal(PyObject_GetIter(mods.get())));
    if (!it) {
        return false;
    }
    Py_ssize_t k = 0;
    while (vx::ref item = vx::ref::steal(PyIter_Next(it.get()))) {
        // An iterator that yields more items than its len() would otherwise write past the table.
        if (k >= nmods) {
            vx::raise(PyExc_ValueError, "modifications yielded more items than its length (%zd)", nmods);
            return false;
        }
        vx::ref mass = vx::getattr(item.get(), VX_STR("mass"));
        double value;
        if (!mass || !vx::check(vx::as_double(mass.get(), &value))) {
            return false;
        }
        masses.at<double>(k + 1) = value;
        ++k;
    }
    if (!vx::check(!PyErr_Occurred())) {
        return false;
    }
    // Fewer items than len() would leave entries of np.empty uninitialised, so that is refused as
    // well.
    if (k != nmods) {
        vx::raise(PyExc_ValueError, "modifications yielded %zd items but its length is %zd", k, nmods);
        return false;
    }
    // The modification table is assigned only once it is complete.
    f.modification_masses = std::move(masses);

    // Constants.
    if (!const_value(VX_STR("PROTON_MASS"), &f.proton_mass) ||
        !const_value(VX_STR("H2O_MASS"), &f.H2O_mass) || !const_value(VX_STR("H_MASS"), &f.H_mass)) {
        return false;
    }
    // OH_mass is computed by Python subtraction of the const values, then converted.
    vx::ref water = vx::global_attr(VX_STR("const"), VX_STR("H2O_MASS"));
    vx::ref hydrogen = water ? vx::global_attr(VX_STR("const"), VX_STR("H_MASS")) : nullptr;
    vx::ref hydroxyl =
        hydrogen ? vx::check(vx::ref::steal(PyNumber_Subtract(water.get(), hydrogen.get()))) : nullptr;
    if (!hydroxyl || !vx::check(vx::as_double(hydroxyl.get(), &f.OH_mass))) {
        return false;
    }

    // Ion types.
    if (!build_ion_names(context, VX_STR("nterm_ions"), f.nterm_ion_names) ||
        !build_ion_masses(self, context, VX_STR("nterm_ions"), f.nterm_ion_masses) ||
        !build_ion_names(context, VX_STR("cterm_ions"), f.cterm_ion_names) ||
        !build_ion_masses(self, context, VX_STR("cterm_ions"), f.cterm_ion_masses)) {
        return false;
    }
    // The counts come from the mass arrays. The name arrays' lengths are checked against them by
    // check_fields at generation time.
    const Py_ssize_t n = f.nterm_ion_masses.len(), c = f.cterm_ion_masses.len();
    // Both counts fit in 32 bits only when their sum does, so this one test covers count_ions as
    // well.
    if (n + c > std::numeric_limits<int32_t>::max()) {
        vx::raise_too_large("int");
        vx::mark();
        return false;
    }
    f.count_nterm_ions = static_cast<int32_t>(n);
    f.count_cterm_ions = static_cast<int32_t>(c);
    f.count_ions = f.count_nterm_ions + f.count_cterm_ions;
    // Exactly one ion type at each terminus selects the two-row-per-cleavage loop.
    f.single_ion_mode = (n == 1 && c == 1) ? 1 : 0;

    vx::ref add_precursor = config_item(context, VX_STR("fragmentation"), VX_STR("add_precursor"));
    if (!add_precursor) {
        return false;
    }
    // PyObject_IsTrue returns 1, 0 or -1; only the error case is refused.
    const int truth = PyObject_IsTrue(add_precursor.get());
    if (!vx::check(truth >= 0)) {
        return false;
    }
    f.include_precursor = truth;
    return true;
}

// Binding failures get the declaration's line. Failures inside initialise use vx::error_line,
// where no_entry suppresses the entry and a non-positive value falls back to the declaration line.
int fragmentation_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *bound[1];
    if (!vx::bind_arguments(init_decl, args, kwargs, bound)) {
        vx::add_traceback_entry(init_decl.qualname, init_decl.line);
        return -1;
    }
    // Cleared before and after initialise so that an earlier line does not leak into this call's
    // traceback entry.
    vx::error_line = 0;
    if (!initialise(as_frag(self), bound[0])) {
        if (vx::error_line != vx::no_entry) {
            vx::add_traceback_entry(init_decl.qualname, vx::error_line > 0 ? vx::error_line : init_decl.line);
        }
        vx::error_line = 0;
        return -1;
    }
    return 0;
}

/// Allocation: the empty state (context None, views unset, numbers zero); arguments ignored.
PyObject *fragmentation_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *obj;
    // For abstract subclasses object.__new__ is called, so the interpreter raises its own
    // TypeError about abstract methods.
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        // object.__new__ refuses abstract classes with the interpreter's own TypeError.
        vx::ref no_args = vx::ref::steal(PyTuple_New(0));
        if (!no_args) {
            return nullptr;
        }
        obj = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
    } else {
        obj = type->tp_alloc(type, 0);
    }
    if (!obj) {
        return nullptr;
    }
    fragmentation_object *self = as_frag(obj);
    // The vtab must be set before any method runs, since every generator call goes through it.
    self->vtab = &vtable;
    // Placement new, because tp_alloc gives zeroed raw memory and the fields have constructors.
    new (&self->f) fragmentation_fields();
    // Context starts as None, matching the empty state that fragment_peptide and __reduce__
    // expect.
    self->f.context = vx::ref::borrow(Py_None);
    return obj;
}

void fragmentation_dealloc(PyObject *obj) {
    fragmentation_object *self = as_frag(obj);
    // The object is untracked before its references are dropped, so the GC does not traverse a
    // half-freed object.
    PyObject_GC_UnTrack(obj);
    self->f.context.reset();
    self->f.modification_masses.release();
    self->f.nterm_ion_names.release();
    self->f.cterm_ion_names.release();
    self->f.nterm_ion_masses.release();
    self->f.cterm_ion_masses.release();
    // An explicit destructor call pairs with the placement new in fragmentation_new.
    self->f.~fragmentation_fields();
    Py_TYPE(obj)->tp_free(obj);
}

int fragmentation_traverse(PyObject *obj, visitproc visit, void *arg) {
    // Only the context takes part in cycle detection; the views are not visited.
    Py_VISIT(as_frag(obj)->f.context.get());
    return 0;
}

int fragmentation_clear(PyObject *obj) {
    // The context is cleared to None rather than null, so context.get() stays a valid object for
    // __reduce__ and the database methods.
    as_frag(obj)->f.context = vx::ref::borrow(Py_None);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reduce protocol

constexpr long long checksum_written = 0xb39270a;
// py_unpickle accepts a state tagged with any of these three values; __reduce__ always writes
// checksum_written, the first of them.
constexpr long long checksums_accepted[3] = {0xb39270a, 0xaaad4ad, 0xc79c72d};
// Field names in alphabetical order, which is the order of the 16 state items; the list is passed
// to check_checksum.
constexpr char field_list[] =
    "H2O_mass, H_mass, OH_mass, amino_acids_masses, context, count_cterm_ions, count_ions, count_nterm_ions, "
    "cterm_ion_masses, cterm_ion_names, include_precursor, modification_masses, nterm_ion_masses, "
    "nterm_ion_names, proton_mass, single_ion_mode";
// The state tuple holds 16 field items, optionally followed by the instance dict as item 16.
constexpr Py_ssize_t state_items = 16;

/// item 3: exactly 90 numbers, assigned only when all of them converted.
bool assign_aa_table(fragmentation_fields &f, PyObject *item) {
    constexpr Py_ssize_t size = aa_table_size;
    // Any length other than 90 is refused before iteration. Items with no usable length are
    // checked by counting during iteration.
    const Py_ssize_t length = PyObject_Length(item);
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
            vx::mark();
            return false;
        }
        PyErr_Clear();  // no usable length: the iteration decides
    } else if (length > size) {
        vx::raise(PyExc_IndexError, "too many values found during array assignment, expected %zd", size);
        return false;
    } else if (length < size) {
        vx::raise(PyExc_IndexError, "not enough values found during array assignment, expected %zd, got %zd",
                  size, length);
        return false;
    }
    // Values go into a local array first, so a failed conversion leaves amino_acids_masses
    // unchanged.
    double values[aa_table_size];
    vx::ref it = vx::check(vx::ref::steal(PyObject_GetIter(item)));
    if (!it) {
        return false;
    }
    Py_ssize_t k = 0;
    while (vx::ref value = vx::ref::steal(PyIter_Next(it.get()))) {
        // Refuses a 91st value during iteration, for items whose length could not be taken.
        if (k == size) {
            vx::raise(PyExc_IndexError, "too many values found during array assignment, expected %zd", size);
            return false;
        }
        if (!vx::check(vx::as_double(value.get(), &values[k]))) {
            return false;
        }
        ++k;
    }
    if (!vx::check(!PyErr_Occurred())) {
        return false;
    }
    if (k < size) {
        vx::raise(PyExc_IndexError, "not enough values found during array assignment, expected %zd, got %zd",
                  size, k);
        return false;
    }
    std::memcpy(f.amino_acids_masses, values, sizeof values);
    return true;
}

/// A view field from a state item; the field keeps its old view when the conversion fails.
bool assign_view(vx::view &field, PyObject *item, const vx::view_spec &spec,
                 std::source_location loc = std::source_location::current()) {
    // The new view is acquired into a temporary, so the field is replaced only on success.
    vx::view v;
    if (!vx::acquire_view(v, item, spec, loc)) {
        return false;
    }
    field = std::move(v);
    return true;
}

bool assign_int(int32_t &field, PyObject *item, std::source_location loc = std::source_location::current()) {
    return vx::check(vx::as_int32(item, &field), loc);
}

bool assign_double(double &field, PyObject *item,
                   std::source_location loc = std::source_location::current()) {
    return vx::check(vx::as_double(item, &field), loc);
}

/// The field assignment shared by __setstate__ and the reconstructor: items 0 to 15 in order,
/// then the instance dict of item 16.
bool set_state(fragmentation_object *self, PyObject *state) {
    if (!vx::check_state_length(state, state_items)) {
        return false;
    }
    fragmentation_fields &f = self->f;
    PyObject *const *item = reinterpret_cast<PyTupleObject *>(state)->ob_item;
    // Items are assigned in order. A failure leaves earlier fields already changed: if item 8
    // fails, items 0-7 are in place.
    if (!assign_double(f.H2O_mass, item[0]) || !assign_double(f.H_mass, item[1]) ||
        !assign_double(f.OH_mass, item[2]) || !assign_aa_table(f, item[3])) {
        return false;
    }
    // Any object is accepted as context; it is not checked here.
    f.context = vx::ref::borrow(item[4]);
    // The counts are not checked against each other or against the views here; check_fields does
    // that at the next generation.
    if (!assign_int(f.count_cterm_ions, item[5]) || !assign_int(f.count_ions, item[6]) ||
        !assign_int(f.count_nterm_ions, item[7]) || !assign_view(f.cterm_ion_masses, item[8], mass_spec) ||
        !assign_view(f.cterm_ion_names, item[9], name_spec) || !assign_int(f.include_precursor, item[10]) ||
        !assign_view(f.modification_masses, item[11], mass_spec) ||
        !assign_view(f.nterm_ion_masses, item[12], mass_spec) ||
        !assign_view(f.nterm_ion_names, item[13], name_spec) || !assign_double(f.proton_mass, item[14]) ||
        !assign_int(f.single_ion_mode, item[15])) {
        return false;
    }
    // An optional 17th item is merged into the instance dict after all fields are set.
    if (PyTuple_GET_SIZE(state) > state_items && !vx::merge_instance_dict(reinterpret_cast<PyObject *>(self),
                                                                          item[state_items])) {
        return false;
    }
    return true;
}

constexpr vx::function_decl reduce_decl{"__reduce__", "Fragmentation.__reduce__", nullptr, {}, nullptr};
constexpr vx::param setstate_params[] = {{"__zmk_state"}};
constexpr vx::function_decl setstate_decl{"__setstate__", "Fragmentation.__setstate__", nullptr,
                                          setstate_params, nullptr};

/// Adds the entry of a reduce-protocol method and returns nullptr.
std::nullptr_t method_failed(const vx::function_decl &d) {
    if (vx::error_line != vx::no_entry) {
        vx::add_traceback_entry(d.qualname, vx::error_line > 0 ? vx::error_line : d.line);
    }
    vx::error_line = 0;
    return nullptr;
}

PyObject *build_reduce(fragmentation_object *self) {
    const fragmentation_fields &f = self->f;
    vx::ref items[state_items];
    // The state items follow field_list order, so set_state reads item k into the same field that
    // item k came from.
    items[0] = vx::ref::steal(PyFloat_FromDouble(f.H2O_mass));
    items[1] = vx::ref::steal(PyFloat_FromDouble(f.H_mass));
    items[2] = vx::ref::steal(PyFloat_FromDouble(f.OH_mass));
    if (!vx::check(items[0] && items[1] && items[2])) {
        return nullptr;
    }
    // The 90 residue masses are saved as a list of floats, the form that assign_aa_table reads
    // back.
    items[3] = vx::check(vx::ref::steal(PyList_New(aa_table_size)));
    if (!items[3]) {
        return nullptr;
    }
    for (int i = 0; i < aa_table_size; ++i) {
        PyObject *value = PyFloat_FromDouble(f.amino_acids_masses[i]);
        if (!vx::check(value)) {
            return nullptr;
        }
        PyList_SET_ITEM(items[3].get(), i, value);
    }
    items[4] = vx::ref::borrow(f.context.get());
    items[5] = vx::ref::steal(PyLong_FromLong(f.count_cterm_ions));
    items[6] = vx::ref::steal(PyLong_FromLong(f.count_ions));
    items[7] = vx::ref::steal(PyLong_FromLong(f.count_nterm_ions));
    if (!vx::check(items[5] && items[6] && items[7])) {
        return nullptr;
    }
    // Each item is built only if the previous ones were; the chained assignments stop at the first
    // failure.
    if (!(items[8] = vx::check(vx::ref::steal(vx::make_array_view(f.cterm_ion_masses)))) ||
        !(items[9] = vx::check(vx::ref::steal(vx::make_array_view(f.cterm_ion_names)))) ||
        !(items[10] = vx::check(vx::ref::steal(PyLong_FromLong(f.include_precursor)))) ||
        !(items[11] = vx::check(vx::ref::steal(vx::make_array_view(f.modification_masses)))) ||
        !(items[12] = vx::check(vx::ref::steal(vx::make_array_view(f.nterm_ion_masses)))) ||
        !(items[13] = vx::check(vx::ref::steal(vx::make_array_view(f.nterm_ion_names)))) ||
        !(items[14] = vx::check(vx::ref::steal(PyFloat_FromDouble(f.proton_mass)))) ||
        !(items[15] = vx::check(vx::ref::steal(PyLong_FromLong(f.single_ion_mode))))) {
        return nullptr;
    }

    // The base type has no instance dict, so AttributeError just means there is nothing extra to
    // save.
    vx::ref dict = vx::ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(self), VX_STR("__dict__")));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            vx::mark();
            return nullptr;
        }
        PyErr_Clear();
    }
    bool with_dict = false;
    // A dict that exists but is empty is left out, giving the shorter 16-item state.
    if (dict && dict.get() != Py_None) {
        const int truth = PyObject_IsTrue(dict.get());
        if (!vx::check(truth >= 0)) {
            return nullptr;
        }
        with_dict = truth;
    }
    vx::ref state = vx::check(vx::ref::steal(PyTuple_New(state_items + (with_dict ? 1 : 0))));
    if (!state) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < state_items; ++i) {
        PyTuple_SET_ITEM(state.get(), i, items[i].release());
    }
    if (with_dict) {
        PyTuple_SET_ITEM(state.get(), state_items, dict.release());
    }

    // The reconstructor is found by module global name, so pickles refer to it through this
    // module.
    PyObject *reconstructor = vx::global(VX_STR("__zmk_unpickle_Fragmentation"));
    if (!reconstructor) {
        return nullptr;
    }
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    // With a dict or a non-None context, the object is rebuilt with state None and the state is
    // applied afterwards through __setstate__. Otherwise the state goes straight to the
    // reconstructor.
    if (with_dict || f.context.get() != Py_None) {
        return vx::check(
            Py_BuildValue("(O(OLO)O)", reconstructor, cls, checksum_written, Py_None, state.get()));
    }
    return vx::check(Py_BuildValue("(O(OLO))", reconstructor, cls, checksum_written, state.get()));
}

PyObject *fragmentation_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *unused[1];
    // __reduce__ takes no arguments; bind_arguments rejects any that are given.
    if (!vx::bind_arguments(reduce_decl, args, nargs, kwnames, unused)) {
        vx::error_line = reduce_decl.line;
        return method_failed(reduce_decl);
    }
    vx::error_line = 0;
    PyObject *result = build_reduce(as_frag(self));
    return result ? result : method_failed(reduce_decl);
}

PyObject *fragmentation_setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *bound[1];
    if (!vx::bind_arguments(setstate_decl, args, nargs, kwnames, bound)) {
        vx::error_line = setstate_decl.line;
        return method_failed(setstate_decl);
    }
    vx::error_line = 0;
    // check_setstate_arg comes before set_state, which then reads the tuple items directly.
    if (!vx::check_setstate_arg(bound[0]) || !set_state(as_frag(self), bound[0])) {
        return method_failed(setstate_decl);
    }
    Py_RETURN_NONE;
}

// The fastcall-with-keywords signature is cast through a generic function pointer to fit the
// PyCFunction slot.
PyMethodDef reduce_def = {"__reduce__",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fragmentation_reduce)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef setstate_def = {
    "__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fragmentation_setstate)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

PyObject *py_unpickle(PyObject *, PyObject *const *args);
constexpr vx::param unpickle_params[] = {{"__zmk_type"}, {"__zmk_checksum"}, {"__zmk_state"}};
constexpr vx::function_decl unpickle_decl{
    "__zmk_unpickle_Fragmentation", "__zmk_unpickle_Fragmentation", py_unpickle, unpickle_params,
    "__zmk_unpickle_Fragmentation(__zmk_type, long __zmk_checksum, tuple __zmk_state)"};

PyObject *py_unpickle(PyObject *, PyObject *const *args) {
    PyObject *type = args[0], *state = args[2];
    int64_t checksum;
    // The checksum must fit in 64 bits before it is compared with the accepted values.
    if (!vx::as_int64(args[1], &checksum)) {
        return vx::at_header();
    }
    if (!vx::check_reconstructor_state(state) ||
        !vx::check_checksum(checksum, checksums_accepted, field_list)) {
        return nullptr;
    }
    // Fragmentation.__new__(__zmk_type): the interpreter refuses anything but a subclass.
    vx::ref new_fn = vx::getattr(reinterpret_cast<PyObject *>(&fragmentation_type), VX_STR("__new__"));
    if (!new_fn) {
        return nullptr;
    }
    // Calling Fragmentation.__new__ makes the interpreter check that the type argument is a
    // subtype.
    vx::ref obj = vx::call(new_fn.get(), type);
    if (!obj) {
        return nullptr;
    }
    // The result is still checked, since the object's fields are written directly.
    if (!PyObject_TypeCheck(obj.get(), &fragmentation_type)) {
        return vx::raise_cannot_convert(obj.get(), "quorvane.vantix.fragmentation.Fragmentation");
    }
    // A None state is used by the two-step pickle form, where __setstate__ supplies the fields
    // later.
    if (state != Py_None && !set_state(as_frag(obj.get()), state)) {
        return nullptr;
    }
    return obj.release();
}

// ---------------------------------------------------------------------------------------------
// Loading

constexpr char fragmentation_doc[] =
    "Fragmentation(context)\n"
    "\n"
    "Native fragmentation of peptides into tables of fragment ions.";

/// Readies the class (fields, native method table, __zmk_vtable__), binds it in the module and
/// installs its pickling. Runs before the class imports and the module body.
bool prepare(PyObject *module) {
    // The vtable is filled on every prepare, even when the type is already ready.
    vtable._fill_fragment_row = fill_fragment_row;
    vtable._fragment = fragment_full;
    vtable._fragment_minimal = fragment_minimal;
    vtable.fragment = fragment_entry;
    vtable._fill_fragment_row_minimal = fill_fragment_row_minimal;

    // The slots are filled and the type readied only once, even if prepare runs again.
    if (!(fragmentation_type.tp_flags & Py_TPFLAGS_READY)) {
        fragmentation_type.tp_name = "quorvane.vantix.fragmentation.Fragmentation";
        fragmentation_type.tp_basicsize = sizeof(fragmentation_object);
        fragmentation_type.tp_dealloc = fragmentation_dealloc;
        fragmentation_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        fragmentation_type.tp_doc = fragmentation_doc;
        fragmentation_type.tp_traverse = fragmentation_traverse;
        fragmentation_type.tp_clear = fragmentation_clear;
        fragmentation_type.tp_init = fragmentation_init;
        fragmentation_type.tp_new = fragmentation_new;
        fragmentation_type.tp_free = PyObject_GC_Del;
        if (!vx::check_status(PyType_Ready(&fragmentation_type))) {
            return false;
        }
    }
    // The capsule carries the vtable's address, with no name, under __zmk_vtable__ in the type
    // dict.
    vx::ref capsule = vx::check(vx::ref::steal(PyCapsule_New(&vtable, nullptr, nullptr)));
    if (!capsule || !vx::check_status(PyDict_SetItem(fragmentation_type.tp_dict, VX_STR("__zmk_vtable__"),
                                                     capsule.get()))) {
        return false;
    }
    // tp_dict was changed directly, so the type's attribute cache must be invalidated.
    PyType_Modified(&fragmentation_type);
    return vx::check_status(PyModule_AddObjectRef(module, "Fragmentation",
                                                  reinterpret_cast<PyObject *>(&fragmentation_type))) &&
           vx::check(vx::install_pickling(&fragmentation_type, &reduce_def, &setstate_def));
}

bool body(PyObject *) {
    // These imports provide the module globals that the methods look up at call time: np, dtypes,
    // const, aa_masses and ion_mass.
    if (!vx::import_as("numpy", "np") || !vx::from_import("quorvane", {"dtypes", "const"}) ||
        !vx::from_import("quorvane.mass", {"aa_masses", "ion_mass"}) || !vx::import_numpy_in_body()) {
        return false;
    }
    // The four Python-visible methods are attached here, after the imports the methods depend on.
    if (!vx::add_method(&fragmentation_type, set_aminoacid_masses_decl) ||
        !vx::add_method(&fragmentation_type, fragment_peptide_decl) ||
        !vx::add_method(&fragmentation_type, fragment_peptide_minimal_decl) ||
        !vx::add_method(&fragmentation_type, fragment_decl)) {
        return false;
    }
    vx::ref exports = vx::check(vx::ref::steal(PyList_New(1)));
    if (!exports) {
        return false;
    }
    // PyList_SET_ITEM steals the new reference made by Py_NewRef.
    PyList_SET_ITEM(exports.get(), 0, Py_NewRef(reinterpret_cast<PyObject *>(&fragmentation_type)));
    // The reconstructor is added to the module dict, where build_reduce finds it by name.
    return vx::set_global("exports", exports.get()) && vx::add_function(vx::module_dict(), unpickle_decl);
}

// The module is named fragmentation. prepare runs before the imports and body after them, with
// NumPy imported late.
constexpr vx::module_spec spec{
    .name = "fragmentation", .numpy_early = false, .prepare = prepare, .body = body};

}  // namespace

// The module's init function; vx::module_init runs the steps described by spec.
PyMODINIT_FUNC PyInit_fragmentation() { return vx::module_init(spec); }
