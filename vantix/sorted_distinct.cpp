// sorted_distinct: the distinct rows of an array whose rows are sorted (or that comes with a
// sort order), found by comparing each row with the one before it as raw bytes, with the
// index, inverse and counts outputs of numpy.unique; the index of a run is its last row.
#include "vx/vx.hpp"
#include "row_array.hpp"

#include <cstdint>
#include <cstring>
#include <source_location>

namespace {

// ---------------------------------------------------------------------------------------------
// Kernels

/// Rows whose length is known at compile time: each is loaded as one integer, so a comparison
/// is a load and a compare, not a library call.
template <size_t N>
struct fixed_row {
    bool differ(const char *a, const char *b) const noexcept {
        return row_array::load_word<N>(a) != row_array::load_word<N>(b);
    }
};

/// Rows of any other length.
struct any_row {
    size_t size;
    bool differ(const char *a, const char *b) const noexcept {
        return std::memcmp(a, b, size) != 0;
    }
};

using row_array::rows_ref;

/// The sorted position order: s(p) = order[p], or p itself when the rows are presorted.
template <bool Ordered>
struct positions {
    const int64_t *order;
    int64_t operator()(int64_t p) const noexcept {
        if constexpr (Ordered) {
            return order[p];
        } else {
            return p;
        }
    }
};

/// The run flags of one call, one bit per sorted position (bit p % 64 of word p / 64): set
/// where position p >= 1 opens a new run. They live in the call's flag array, which has a byte
/// per row, so the bits of n >= 64 rows take an eighth of it and stay in cache between the
/// passes; fewer rows use one word of their own.
class run_flags {
public:
    run_flags(char *bytes, int64_t n) noexcept
        : words_(n >= 64 ? bytes : reinterpret_cast<char *>(&small_)) {}
    run_flags(const run_flags &) = delete;
    run_flags &operator=(const run_flags &) = delete;

    uint64_t word(int64_t w) const noexcept {
        uint64_t v;
        std::memcpy(&v, words_ + 8 * w, sizeof v);
        return v;
    }
    void set_word(int64_t w, uint64_t v) noexcept { std::memcpy(words_ + 8 * w, &v, sizeof v); }

    static int64_t words(int64_t n) noexcept { return (n + 63) / 64; }

private:
    char *words_;
    uint64_t small_ = 0;
};

/// Comparison pass: sets the flag of every position p >= 1 whose row differs from the row of
/// p - 1 and, with the inverse, sets inverse[s(p)] = run number of p (inverse[s(0)] = 0 is set
/// by the caller). Returns the number of the last run.
template <class Row, bool Ordered, bool Inverse>
int64_t mark_runs(const Row &row_kind, rows_ref rows, positions<Ordered> s, int64_t n,
                  run_flags &flags, int64_t *inverse) noexcept {
    int64_t run = 0;
    const char *prev = rows.row(s(0));
    // Positions [p, p + count) give bits [shift, shift + count) of a flag word.
    auto block = [&](int64_t p, int count, int shift) {
        uint64_t bits = 0;
        for (int k = 0; k < count; ++k) {
            const int64_t r = s(p + k);
            const char *cur = rows.row(r);
            const uint64_t d = row_kind.differ(cur, prev);
            bits |= d << (k + shift);
            run += static_cast<int64_t>(d);
            if constexpr (Inverse) {
                inverse[r] = run;
            }
            prev = cur;
        }
        return bits;
    };
    const int64_t full = n / 64;
    if (full == 0) {
        flags.set_word(0, block(1, static_cast<int>(n - 1), 1));
    } else {
        flags.set_word(0, block(1, 63, 1));
        for (int64_t w = 1; w < full; ++w) {
            flags.set_word(w, block(64 * w, 64, 0));  // a constant trip count, unrolled
        }
        if (n % 64) {
            flags.set_word(full, block(64 * full, static_cast<int>(n % 64), 0));
        }
    }
    return run;
}

template <class Row>
int64_t mark_runs_for(const Row &row_kind, rows_ref rows, const int64_t *order, int64_t n,
                      run_flags &flags, int64_t *inverse) noexcept {
    if (order) {
        return inverse ? mark_runs<Row, true, true>(row_kind, rows, {order}, n, flags, inverse)
                       : mark_runs<Row, true, false>(row_kind, rows, {order}, n, flags, inverse);
    }
    return inverse ? mark_runs<Row, false, true>(row_kind, rows, {order}, n, flags, inverse)
                   : mark_runs<Row, false, false>(row_kind, rows, {order}, n, flags, inverse);
}

/// The comparison pass for n >= 1 rows of `itemsize` bytes; `order` and `inverse` may be null.
int64_t count_runs(rows_ref rows, size_t itemsize, const int64_t *order, int64_t n,
                   run_flags &flags, int64_t *inverse) noexcept {
    switch (itemsize) {
    case 1: return mark_runs_for(fixed_row<1>{}, rows, order, n, flags, inverse);
    case 2: return mark_runs_for(fixed_row<2>{}, rows, order, n, flags, inverse);
    case 4: return mark_runs_for(fixed_row<4>{}, rows, order, n, flags, inverse);
    case 8: return mark_runs_for(fixed_row<8>{}, rows, order, n, flags, inverse);
    case 16: return mark_runs_for(fixed_row<16>{}, rows, order, n, flags, inverse);
    default: return mark_runs_for(any_row{itemsize}, rows, order, n, flags, inverse);
    }
}

/// Gathering pass: index[k] = s(p) for the last position p of run k and, with counts,
/// counts[k] = the number of positions of run k. Visits only the positions whose flag is set:
/// each opens a run, so the run before it ends just ahead.
template <bool Ordered, bool Counts>
void gather_runs(const run_flags &flags, positions<Ordered> s, int64_t n, int64_t *index,
                 int64_t *counts) noexcept {
    int64_t run = 0, start = 0;
    auto close_run = [&](int64_t next_start) {
        index[run] = s(next_start - 1);
        if constexpr (Counts) {
            counts[run] = next_start - start;
        }
        start = next_start;
        ++run;
    };
    const int64_t words = run_flags::words(n);
    for (int64_t w = 0; w < words; ++w) {
        for (uint64_t bits = flags.word(w); bits != 0; bits &= bits - 1) {
            close_run(64 * w + __builtin_ctzll(bits));
        }
    }
    close_run(n);
}

void gather(const run_flags &flags, const int64_t *order, int64_t n, int64_t *index,
            int64_t *counts) noexcept {
    if (order) {
        counts ? gather_runs<true, true>(flags, {order}, n, index, counts)
               : gather_runs<true, false>(flags, {order}, n, index, counts);
    } else {
        counts ? gather_runs<false, true>(flags, {order}, n, index, counts)
               : gather_runs<false, false>(flags, {order}, n, index, counts);
    }
}

/// The first p below n whose order[p] is outside 0 .. n-1, or n when there is none.
int64_t first_out_of_range(const int64_t *order, int64_t n) noexcept {
    const auto limit = static_cast<uint64_t>(n);
    bool bad = false;
    for (int64_t p = 0; p < n; ++p) {  // branch-free, so it vectorises
        bad |= static_cast<uint64_t>(order[p]) >= limit;
    }
    if (!bad) {
        return n;
    }
    int64_t p = 0;
    while (static_cast<uint64_t>(order[p]) < limit) {
        ++p;
    }
    return p;
}

/// The first p whose order[p] repeats an earlier entry, or n; entries must be in range. Uses
/// the flag words as a bit set of the rows seen (the comparison pass overwrites them).
int64_t first_repeat(const int64_t *order, int64_t n, run_flags &seen) noexcept {
    for (int64_t w = 0; w < run_flags::words(n); ++w) {
        seen.set_word(w, 0);
    }
    for (int64_t p = 0; p < n; ++p) {
        const int64_t w = order[p] >> 6;
        const uint64_t bit = uint64_t{1} << (order[p] & 63), word = seen.word(w);
        if (word & bit) {
            return p;
        }
        seen.set_word(w, word | bit);
    }
    return n;
}

/// Whether the flags describe num_unique runs of n positions: position 0 and positions from n
/// on carry no flag, and num_unique - 1 positions do.
bool flags_match(const run_flags &flags, int64_t n, int64_t num_unique) noexcept {
    const int64_t words = run_flags::words(n);
    const uint64_t tail = n % 64 ? ~uint64_t{0} << (n % 64) : 0;
    if ((flags.word(0) & 1) || (flags.word(words - 1) & tail)) {
        return false;
    }
    int64_t set = 0;
    for (int64_t w = 0; w < words; ++w) {
        set += __builtin_popcountll(flags.word(w));
    }
    return set == num_unique - 1;
}

// ---------------------------------------------------------------------------------------------
// The Python function

constexpr const char sorted_distinct_doc[] =
    "sorted_distinct(array, return_index=False, return_inverse=False, return_counts=False, "
    "order=None, presorted=False)\n"
    "\n"
    "Optimised equivalent of numpy.unique along axis 0 for pre-sorted input.\n"
    "\n"
    "Rows that are equal byte for byte and stand next to each other in sorted order form a\n"
    "run; the result holds one row per run. The index of a run is the position of its last\n"
    "row. The result is always a tuple: rows, then index, inverse and counts as requested.\n"
    "\n"
    ":param array: array of one or more dimensions whose axis-0 elements are single values or\n"
    "    C-contiguous arrays\n"
    ":param return_index: see numpy.unique\n"
    ":param return_inverse: see numpy.unique\n"
    ":param return_counts: see numpy.unique\n"
    ":param order: 1-D np.intp sort order of array (order[p] is the row at sorted position p);\n"
    "    with it, array need not be sorted\n"
    ":param presorted: whether array is already sorted\n";

/// array[indices]. For a plain ndarray, array.take(indices, axis=0) gives the same new array
/// and is much faster when rows have more than one element.
vx::ref take_rows(PyObject *array, PyObject *indices,
                  std::source_location loc = std::source_location::current()) {
    if (!Py_IS_TYPE(array, vx::ndarray_type())) {
        return vx::check(vx::ref::steal(PyObject_GetItem(array, indices)), loc);
    }
    vx::ref kwnames = vx::check(vx::ref::steal(PyTuple_Pack(1, VX_STR("axis"))), loc);
    vx::ref zero = kwnames ? vx::check(vx::ref::steal(PyLong_FromLong(0)), loc) : nullptr;
    if (!zero) {
        return nullptr;
    }
    PyObject *args[] = {array, indices, zero.get()};
    return vx::check(
        vx::ref::steal(PyObject_VectorcallMethod(VX_STR("take"), args, 2, kwnames.get())), loc);
}

PyObject *py_sorted_distinct(PyObject *, PyObject *const *args) {
    using row_array::new_vector, row_array::truth, row_array::bytes_spec,
        row_array::index_spec;
    PyObject *const array = args[0], *const return_index = args[1], *const return_inverse = args[2],
                    *const return_counts = args[3], *const order_arg = args[4],
                    *const presorted = args[5];

    if (order_arg == Py_None) {
        bool sorted;
        if (!truth(presorted, &sorted)) {
            return nullptr;
        }
        if (!sorted) {
            return vx::raise(PyExc_ValueError,
                             "Input must either be presorted, or an order must be provided");
        }
    }

    row_array::byte_rows ra;
    if (!row_array::load_rows(array, ra, vx::dtype_arg::positional)) {
        return nullptr;
    }
    const int64_t n = ra.length > 0 ? ra.length : 0;

    // np.empty(length, bool): the interpreter's bool type, not a name looked up.
    vx::view diff;
    vx::ref diff_ndarray = new_vector(VX_STR("empty"), ra.length,
                                      reinterpret_cast<PyObject *>(&PyBool_Type), diff, bytes_spec);
    if (!diff_ndarray) {
        return nullptr;
    }
    run_flags flags(diff.data, n);

    vx::view order_view;
    const int64_t *order = nullptr;
    if (order_arg != Py_None) {
        if (!vx::acquire_view(order_view, order_arg, index_spec)) {
            return nullptr;
        }
        // Only the first n entries are read; they must name rows.
        if (order_view.len() < n) {
            return vx::raise(PyExc_ValueError, "order has %zd entries, fewer than the %zd rows of array",
                             order_view.len(), static_cast<Py_ssize_t>(n));
        }
        order = reinterpret_cast<const int64_t *>(order_view.data);
    }

    bool want_inverse;
    if (!truth(return_inverse, &want_inverse)) {
        return nullptr;
    }
    vx::view inverse_view;
    vx::ref inverse_ndarray;
    int64_t *inverse = nullptr;
    if (want_inverse) {
        inverse_ndarray =
            new_vector(VX_STR("empty"), ra.length, VX_STR("intp"), inverse_view, index_spec);
        if (!inverse_ndarray) {
            return nullptr;
        }
        inverse = reinterpret_cast<int64_t *>(inverse_view.data);
    }

    // The entries of order are tested here, after the last Python code before the comparison
    // pass (a truth value or np may have rewritten them), and in the same unlocked stretch.
    int64_t last_run = -1, bad = n, dup = n;
    if (n > 0) {
        vx::nogil unlocked;
        if (order) {
            bad = first_out_of_range(order, n);
            // With the inverse, a repeated entry would leave the rows it misses unwritten.
            if (bad == n && inverse) {
                dup = first_repeat(order, n, flags);
            }
        }
        if (bad == n && dup == n) {
            if (inverse) {
                inverse[order ? order[0] : 0] = 0;
            }
            last_run = count_runs(ra.rows(), ra.itemsize, order, n, flags, inverse);
        }
    }
    if (bad < n) {
        return vx::raise(PyExc_IndexError, "order[%zd] = %lld is out of bounds for %zd rows",
                         static_cast<Py_ssize_t>(bad), static_cast<long long>(order[bad]),
                         static_cast<Py_ssize_t>(n));
    }
    if (dup < n) {
        return vx::raise(PyExc_ValueError,
                         "order[%zd] = %lld repeats an earlier entry; order must be a "
                         "permutation of the rows",
                         static_cast<Py_ssize_t>(dup), static_cast<long long>(order[dup]));
    }
    const int64_t num_unique = last_run + 1;

    vx::view index_view;
    vx::ref indices_ndarray =
        new_vector(VX_STR("empty"), num_unique, VX_STR("intp"), index_view, index_spec);
    if (!indices_ndarray) {
        return nullptr;
    }
    bool want_counts;
    if (!truth(return_counts, &want_counts)) {
        return nullptr;
    }
    vx::view counts_view;
    vx::ref counts_ndarray;
    if (want_counts) {
        counts_ndarray =
            new_vector(VX_STR("zeros"), num_unique, VX_STR("intp"), counts_view, index_spec);
        if (!counts_ndarray) {
            return nullptr;
        }
    }
    if (n > 0) {
        // The gathering pass writes one index per flag: the flags must still be those of the
        // comparison pass (np may have handed the flag array to Python code meanwhile).
        if (!flags_match(flags, n, num_unique)) {
            return vx::raise(PyExc_ValueError, "the run flags changed during the call");
        }
        vx::nogil unlocked;
        gather(flags, order, n, reinterpret_cast<int64_t *>(index_view.data),
               want_counts ? reinterpret_cast<int64_t *>(counts_view.data) : nullptr);
    }

    vx::ref rows = take_rows(array, indices_ndarray.get());
    bool want_index;
    if (!rows || !truth(return_index, &want_index)) {
        return nullptr;
    }
    PyObject *items[4] = {rows.get()};
    Py_ssize_t count = 1;
    if (want_index) {
        items[count++] = indices_ndarray.get();
    }
    if (want_inverse) {
        items[count++] = inverse_ndarray.get();
    }
    if (want_counts) {
        items[count++] = counts_ndarray.get();
    }
    vx::ref ret = vx::check(vx::ref::steal(PyTuple_New(count)));
    if (!ret) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyTuple_SET_ITEM(ret.get(), k, Py_NewRef(items[k]));
    }
    return ret.release();
}

constexpr vx::param sorted_distinct_params[] = {
    {"array"},
    {"return_index", vx::dflt::false_},
    {"return_inverse", vx::dflt::false_},
    {"return_counts", vx::dflt::false_},
    {"order", vx::dflt::none},
    {"presorted", vx::dflt::false_}};
constexpr vx::function_decl sorted_distinct_decl{"sorted_distinct", "sorted_distinct",
                                                 py_sorted_distinct, sorted_distinct_params,
                                                 sorted_distinct_doc};

bool body(PyObject *) {
    return vx::import_as("numpy", "np") && vx::add_function(vx::module_dict(), sorted_distinct_decl);
}

constexpr vx::module_spec spec{.name = "sorted_distinct", .body = body};

} // namespace

PyMODINIT_FUNC PyInit_sorted_distinct() { return vx::module_init(spec); }
