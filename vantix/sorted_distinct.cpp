// sorted_distinct: the distinct rows of an array whose rows are sorted (or that comes with a
// sort order), found by comparing each row with the one before it as raw bytes, with the
// index, inverse and counts outputs of numpy.unique; the index of a run is its last row.
//
// The comparison pass and the gathering pass run without the interpreter lock. Another thread
// may rewrite the rows or `order` meanwhile; such a race may produce wrong values or a
// ValueError/IndexError, never a read or write outside the caller's arrays or the call's own
// results: each entry of `order` is read once and tested right before it is used, and the
// gathering pass writes no more runs than the comparison pass counted.
#include "vx/vx.hpp"
#include "row_array.hpp"

#include <cstdint>
#include <cstring>
#include <source_location>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define VX_AVX2 __attribute__((target("avx2,popcnt")))
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Kernels

/// Rows whose length is known at compile time: each is loaded as one integer, so a comparison
/// is a load and a compare, not a library call.
template <size_t N>
struct fixed_row {
    static constexpr size_t size = N;
    bool differ(const char *a, const char *b) const noexcept {
        return row_array::load_word<N>(a) != row_array::load_word<N>(b);
    }
    void copy(char *to, const char *from) const noexcept {
        row_array::store_word<N>(to, row_array::load_word<N>(from));
    }
};

/// Rows of any other length.
struct any_row {
    size_t size;
    bool differ(const char *a, const char *b) const noexcept {
        return std::memcmp(a, b, size) != 0;
    }
    void copy(char *to, const char *from) const noexcept { std::memcpy(to, from, size); }
};

/// f(row kind) for rows of `itemsize` bytes: a fixed_row for the lengths loaded as one
/// integer, else an any_row.
template <class F>
auto with_row_kind(size_t itemsize, F &&f) {
    switch (itemsize) {
    case 1: return f(fixed_row<1>{});
    case 2: return f(fixed_row<2>{});
    case 4: return f(fixed_row<4>{});
    case 8: return f(fixed_row<8>{});
    case 16: return f(fixed_row<16>{});
    default: return f(any_row{itemsize});
    }
}

using row_array::rows_ref;

/// One read of a value that another thread may be rewriting: the empty asm makes the loaded
/// value opaque, so the compiler cannot load it again later and the value tested is the value
/// used. Any alignment.
template <class T>
T read_once(const void *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    asm volatile("" : "+r"(v));
    return v;
}

/// An entry of `order` that is no row number, as it was read.
struct bad_entry {
    int64_t at = -1;
    int64_t value = 0;
};

/// The sorted position order: s(p) = order[p], or p itself when the rows are presorted.
template <bool Ordered>
struct positions {
    const int64_t *order;
    uint64_t n;
    /// Sets r to the row at sorted position p; false when order[p] is no row number.
    bool at(int64_t p, int64_t &r) const noexcept {
        if constexpr (Ordered) {
            r = read_once<int64_t>(order + p);
            return static_cast<uint64_t>(r) < n;
        } else {
            r = p;
            return true;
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

    /// Word w, read once (Python code handed the flag array may be rewriting it).
    uint64_t word(int64_t w) const noexcept { return read_once<uint64_t>(words_ + 8 * w); }
    void set_word(int64_t w, uint64_t v) noexcept { std::memcpy(words_ + 8 * w, &v, sizeof v); }

    static int64_t words(int64_t n) noexcept { return (n + 63) / 64; }

private:
    char *words_;
    uint64_t small_ = 0;
};

/// The comparison pass, one position at a time: the flag bits, with the inverse
/// inverse[s(p)] = run number of p, and with the values the row of each run at values row k.
template <class Row, bool Ordered, bool Inverse, bool Values>
struct scan {
    static constexpr bool fixed = !std::is_same_v<Row, any_row>;

    Row row_kind;
    rows_ref rows;
    positions<Ordered> s;
    int64_t *inverse;
    char *values;
    int64_t run = 0;
    const char *prev = nullptr;
    bad_entry bad;

    char *value(int64_t k) const noexcept {
        return values + static_cast<uint64_t>(k) * row_kind.size;
    }

    /// Position 0: opens run 0.
    bool start() noexcept {
        int64_t r;
        if (!s.at(0, r)) {
            bad = {0, r};
            return false;
        }
        if constexpr (Inverse) {
            inverse[r] = 0;
        }
        prev = rows.row(r);
        if constexpr (Values) {
            row_kind.copy(value(0), prev);
        }
        return true;
    }

    /// Positions [p, p + count) as bits [shift, shift + count) of `bits`; false when an entry
    /// of order is no row number (the positions before it are done).
    template <int Count = 0>
    bool block(int64_t p, int count, int shift, uint64_t &bits) noexcept {
        if constexpr (Count > 0) {
            count = Count;  // a constant trip count, unrolled
        }
        for (int k = 0; k < count; ++k) {
            int64_t r;
            if (!s.at(p + k, r)) {
                bad = {p + k, r};
                return false;
            }
            const char *cur = rows.row(r);
            const uint64_t d = row_kind.differ(cur, prev);
            bits |= d << (k + shift);
            run += static_cast<int64_t>(d);
            if constexpr (Inverse) {
                inverse[r] = run;
            }
            if constexpr (Values && fixed) {
                // Without a branch: every row of a run is stored in its place, the last stays.
                row_kind.copy(value(run), cur);
            } else if constexpr (Values) {
                if (d) {
                    row_kind.copy(value(run - 1), prev);
                }
            }
            prev = cur;
        }
        return true;
    }

    /// The first word (positions 1 .. 63, or fewer); false as for block.
    bool head(int64_t n, run_flags &flags) noexcept {
        uint64_t bits = 0;
        const bool ok = block(1, static_cast<int>(n < 64 ? n - 1 : 63), 1, bits);
        flags.set_word(0, bits);
        return ok;
    }

    /// The last, partial word, if any, and the row of the last run; false as for block.
    bool tail(int64_t n, run_flags &flags) noexcept {
        if (n >= 64 && n % 64 != 0) {
            uint64_t bits = 0;
            const bool ok = block(64 * (n / 64), static_cast<int>(n % 64), 0, bits);
            flags.set_word(n / 64, bits);
            if (!ok) {
                return false;
            }
        }
        if constexpr (Values) {
            row_kind.copy(value(run), prev);
        }
        return true;
    }

    /// All n >= 1 positions. Returns the number of the last run, or -1 with `bad` set.
    int64_t all(int64_t n, run_flags &flags) noexcept {
        if (!start() || !head(n, flags)) {
            return -1;
        }
        for (int64_t w = 1; w < n / 64; ++w) {
            uint64_t bits = 0;
            const bool ok = block<64>(64 * w, 64, 0, bits);
            flags.set_word(w, bits);
            if (!ok) {
                return -1;
            }
        }
        return tail(n, flags) ? run : -1;
    }
};

#ifdef VX_AVX2
/// prefix4.v[m][i]: the number of set bits among bits 0 .. i of m.
struct prefix_table {
    alignas(32) int64_t v[16][4];
    constexpr prefix_table() : v{} {
        for (int m = 0; m < 16; ++m) {
            for (int i = 0, c = 0; i < 4; ++i) {
                c += (m >> i) & 1;
                v[m][i] = c;
            }
        }
    }
};
constexpr prefix_table prefix4;

VX_AVX2 inline __m256i load(const char *p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

/// Flags of the 64 presorted rows of word w >= 1 of contiguous rows of N bytes: bit k is set
/// when row 64w + k differs from the row before it. Compares a vector of rows with the same
/// vector shifted back by one row.
template <size_t N>
VX_AVX2 uint64_t differ_word(const char *first, int64_t w) noexcept {
    const char *cur = first + static_cast<uint64_t>(64 * w) * N, *prev = cur - N;
    uint64_t same = 0;
    if constexpr (N == 1) {
        for (int i = 0; i < 2; ++i) {
            const __m256i e = _mm256_cmpeq_epi8(load(cur + 32 * i), load(prev + 32 * i));
            same |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(e))} << (32 * i);
        }
    } else if constexpr (N == 2) {
        for (int i = 0; i < 2; ++i) {
            const __m256i a = _mm256_cmpeq_epi16(load(cur + 64 * i), load(prev + 64 * i));
            const __m256i b = _mm256_cmpeq_epi16(load(cur + 64 * i + 32), load(prev + 64 * i + 32));
            // packs works per 128-bit lane; the permute puts the 32 results in row order
            const __m256i e = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
            same |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(e))} << (32 * i);
        }
    } else if constexpr (N == 4) {
        for (int i = 0; i < 8; ++i) {
            const __m256i e = _mm256_cmpeq_epi32(load(cur + 32 * i), load(prev + 32 * i));
            same |= uint64_t{static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(e)))}
                    << (8 * i);
        }
    } else if constexpr (N == 8) {
        for (int i = 0; i < 16; ++i) {
            const __m256i e = _mm256_cmpeq_epi64(load(cur + 32 * i), load(prev + 32 * i));
            same |= uint64_t{static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(e)))}
                    << (4 * i);
        }
    } else {
        static_assert(N == 16);
        for (int i = 0; i < 32; ++i) {
            __m256i e = _mm256_cmpeq_epi64(load(cur + 32 * i), load(prev + 32 * i));
            e = _mm256_and_si256(e, _mm256_shuffle_epi32(e, 0x4E));  // both halves of a row
            const unsigned m = _mm256_movemask_pd(_mm256_castsi256_pd(e));
            same |= uint64_t{(m & 1) | ((m >> 1) & 2)} << (2 * i);
        }
    }
    return ~same;
}

/// The comparison pass over n >= 1 presorted contiguous rows of N bytes: scalar for the first
/// and the last, partial word, vectors for the words between. With the inverse, a word's run
/// numbers come from its flag bits, four at a time; with the values, the rows that end runs
/// are copied while they are in cache.
template <size_t N, bool Inverse, bool Values>
VX_AVX2 int64_t presorted_runs(rows_ref rows, int64_t n, run_flags &flags, int64_t *inverse,
                               char *values) noexcept {
    scan<fixed_row<N>, false, Inverse, Values> sc{
        {}, rows, {nullptr, static_cast<uint64_t>(n)}, inverse, values};
    sc.start();
    sc.head(n, flags);
    const int64_t full = n / 64;
    int64_t run = sc.run;
    for (int64_t w = 1; w < full; ++w) {
        const uint64_t bits = differ_word<N>(rows.first, w);
        flags.set_word(w, bits);
        const char *before = rows.row(64 * w - 1);  // the row before position 64w
        if constexpr (Values) {
            if (bits == ~uint64_t{0}) {
                std::memcpy(sc.value(run), before, 64 * N);
            } else {
                int64_t k = run;
                for (uint64_t b = bits; b != 0; b &= b - 1) {
                    sc.row_kind.copy(sc.value(k++), before + __builtin_ctzll(b) * N);
                }
            }
        }
        if constexpr (Inverse) {
            int64_t *out = inverse + 64 * w;
            int64_t r = run;
            for (int g = 0; g < 16; ++g) {
                const unsigned m = (bits >> (4 * g)) & 15;
                const __m256i v = _mm256_add_epi64(
                    _mm256_set1_epi64x(r),
                    _mm256_load_si256(reinterpret_cast<const __m256i *>(prefix4.v[m])));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * g), v);
                r += prefix4.v[m][3];
            }
        }
        run += __builtin_popcountll(bits);
    }
    if (full > 1) {
        // The scalar code goes on from the last row seen, the row of the open run so far.
        sc.run = run;
        sc.prev = rows.row(64 * full - 1);
        if constexpr (Values) {
            sc.row_kind.copy(sc.value(run), sc.prev);
        }
    }
    sc.tail(n, flags);
    return sc.run;
}

bool has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }
#endif

template <class Row, bool Ordered, bool Inverse, bool Values>
int64_t run_scan(const Row &row_kind, rows_ref rows, const int64_t *order, int64_t n,
                 run_flags &flags, int64_t *inverse, char *values, bad_entry &bad) noexcept {
    scan<Row, Ordered, Inverse, Values> sc{
        row_kind, rows, {order, static_cast<uint64_t>(n)}, inverse, values};
    const int64_t last = sc.all(n, flags);
    bad = sc.bad;
    return last;
}

template <class Row, bool Inverse, bool Values>
int64_t mark_runs(const Row &row_kind, rows_ref rows, const int64_t *order, int64_t n,
                  run_flags &flags, int64_t *inverse, char *values, bad_entry &bad) noexcept {
    if (order) {
        return run_scan<Row, true, Inverse, Values>(row_kind, rows, order, n, flags, inverse,
                                                    values, bad);
    }
#ifdef VX_AVX2
    if constexpr (!std::is_same_v<Row, any_row>) {
        if (rows.stride == Row::size && has_avx2()) {
            return presorted_runs<Row::size, Inverse, Values>(rows, n, flags, inverse, values);
        }
    }
#endif
    return run_scan<Row, false, Inverse, Values>(row_kind, rows, order, n, flags, inverse, values,
                                                 bad);
}

template <class Row>
int64_t mark_runs_for(const Row &row_kind, rows_ref rows, const int64_t *order, int64_t n,
                      run_flags &flags, int64_t *inverse, char *values, bad_entry &bad) noexcept {
    if (inverse && values) {
        return mark_runs<Row, true, true>(row_kind, rows, order, n, flags, inverse, values, bad);
    }
    if (inverse) {
        return mark_runs<Row, true, false>(row_kind, rows, order, n, flags, inverse, values, bad);
    }
    if (values) {
        return mark_runs<Row, false, true>(row_kind, rows, order, n, flags, inverse, values, bad);
    }
    return mark_runs<Row, false, false>(row_kind, rows, order, n, flags, inverse, values, bad);
}

/// The comparison pass for n >= 1 rows of `itemsize` bytes; `order`, `inverse` and `values`
/// (room for n rows) may be null. Returns the number of the last run, or -1 with `bad` set when
/// an entry of order is no row number.
int64_t count_runs(rows_ref rows, size_t itemsize, const int64_t *order, int64_t n,
                   run_flags &flags, int64_t *inverse, char *values, bad_entry &bad) noexcept {
    return with_row_kind(itemsize, [&](const auto &row_kind) {
        return mark_runs_for(row_kind, rows, order, n, flags, inverse, values, bad);
    });
}

enum class order_fault { none, range, repeat };

/// With the inverse, order must be a permutation of the rows: a repeated entry would leave the
/// rows it misses without an inverse entry. Finds the first entry that is no row number or,
/// when there is none, the first repeat. Uses the flag words as a bit set of the rows seen (the
/// comparison pass overwrites them).
order_fault check_permutation(const int64_t *order, int64_t n, run_flags &seen,
                              bad_entry &bad) noexcept {
    const auto limit = static_cast<uint64_t>(n);
    for (int64_t w = 0; w < run_flags::words(n); ++w) {
        seen.set_word(w, 0);
    }
    int64_t p = 0;
    for (; p < n; ++p) {
        const auto r = read_once<int64_t>(order + p);
        if (static_cast<uint64_t>(r) >= limit) {
            bad = {p, r};
            return order_fault::range;
        }
        const uint64_t bit = uint64_t{1} << (r & 63), word = seen.word(r >> 6);
        if (word & bit) {
            bad = {p, r};
            break;
        }
        seen.set_word(r >> 6, word | bit);
    }
    if (p == n) {
        return order_fault::none;
    }
    // A repeat: an entry out of range further on still takes precedence.
    for (int64_t q = p + 1; q < n; ++q) {
        const auto r = read_once<int64_t>(order + q);
        if (static_cast<uint64_t>(r) >= limit) {
            bad = {q, r};
            return order_fault::range;
        }
    }
    return order_fault::repeat;
}

enum class gather_fault { none, order, flags };

/// Gathering pass: for each run k, index[k] = s(p) for its last position p, counts[k] = its
/// number of positions and values row k = that row, each output only when its pointer is not
/// null. Visits only the positions whose flag is set: each opens a run, so the run before it
/// ends just ahead. Each flag word is read once, and no more than num_unique runs are written,
/// whatever the flags say meanwhile.
template <bool Ordered, class Row>
gather_fault gather_runs(const Row &row_kind, const run_flags &flags, rows_ref rows,
                         const int64_t *order, int64_t n, int64_t num_unique, int64_t *index,
                         int64_t *counts, char *values, bad_entry &bad) noexcept {
    const positions<Ordered> s{order, static_cast<uint64_t>(n)};
    const int64_t last = num_unique - 1;
    int64_t run = 0, start = 0;
    auto close_run = [&](int64_t end) {
        if (index || values) {
            int64_t r;
            if (!s.at(end - 1, r)) {
                bad = {end - 1, r};
                return false;
            }
            if (index) {
                index[run] = r;
            }
            if (values) {
                row_kind.copy(values + static_cast<uint64_t>(run) * row_kind.size, rows.row(r));
            }
        }
        if (counts) {
            counts[run] = end - start;
        }
        start = end;
        return true;
    };
    const int64_t words = run_flags::words(n);
    for (int64_t w = 0; w < words; ++w) {
        uint64_t bits = flags.word(w);
        if (w == 0) {
            bits &= ~uint64_t{1};  // position 0 opens run 0 in any case
        }
        if (w == words - 1 && n % 64) {
            bits &= (uint64_t{1} << (n % 64)) - 1;
        }
        for (; bits != 0; bits &= bits - 1, ++run) {
            if (run == last) {
                return gather_fault::flags;
            }
            if (!close_run(64 * w + __builtin_ctzll(bits))) {
                return gather_fault::order;
            }
        }
    }
    if (run != last) {
        return gather_fault::flags;
    }
    return close_run(n) ? gather_fault::none : gather_fault::order;
}

template <bool Ordered>
gather_fault gather_for(const run_flags &flags, rows_ref rows, size_t itemsize,
                        const int64_t *order, int64_t n, int64_t num_unique, int64_t *index,
                        int64_t *counts, char *values, bad_entry &bad) noexcept {
    // Without values no row is copied, and one instance serves every row length.
    return with_row_kind(values ? itemsize : 0, [&](const auto &row_kind) {
        return gather_runs<Ordered>(row_kind, flags, rows, order, n, num_unique, index, counts,
                                    values, bad);
    });
}

/// The gathering pass for n >= 1 rows; `order`, `index`, `counts` and `values` may be null.
gather_fault gather(const run_flags &flags, rows_ref rows, size_t itemsize, const int64_t *order,
                    int64_t n, int64_t num_unique, int64_t *index, int64_t *counts, char *values,
                    bad_entry &bad) noexcept {
    return order ? gather_for<true>(flags, rows, itemsize, order, n, num_unique, index, counts,
                                    values, bad)
                 : gather_for<false>(flags, rows, itemsize, order, n, num_unique, index, counts,
                                     values, bad);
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

/// Whether the elements of a plain ndarray are nothing but their bytes: the built-in numeric,
/// string, date and time types (no object references, no fields that may hold them, no storage
/// outside the array).
bool plain_elements(PyObject *array) noexcept {
    const int t = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(array))->type_num;
    return t >= NPY_BOOL && t <= NPY_HALF && t != NPY_OBJECT && t != NPY_VOID;
}

/// The shape of `array` with `rows` rows.
vx::ref shape_with_rows(PyArrayObject *array, int64_t rows, std::source_location loc) {
    const int ndim = PyArray_NDIM(array);
    vx::ref shape = vx::check(vx::ref::steal(PyTuple_New(ndim)), loc);
    for (int d = 0; shape && d < ndim; ++d) {
        PyObject *extent = PyLong_FromSsize_t(d == 0 ? rows : PyArray_DIMS(array)[d]);
        if (!vx::check(extent, loc)) {
            return nullptr;
        }
        PyTuple_SET_ITEM(shape.get(), d, extent);
    }
    return shape;
}

/// Whether the rows are copied by this module rather than taken by NumPy indexing: for a plain
/// ndarray of plain elements, array[indices] is a new C-contiguous array of num_unique rows
/// with the dtype and trailing shape of array, which the ndarray class (that Python code cannot
/// replace) makes as well, and the rows are the bytes compared.
bool copies_rows(PyObject *array, const row_array::byte_rows &ra, int64_t n) noexcept {
    return Py_IS_TYPE(array, vx::ndarray_type()) && n > 0 && ra.itemsize > 0 &&
           plain_elements(array);
}

/// Inputs from this size on are read from memory, not from cache, by a second pass: their
/// rows are copied by the comparison pass, into room for n rows (memory that is never written
/// is never mapped in, so the room costs nothing; an allocation this large is always mapped
/// afresh, so it does not displace memory the allocator would reuse), which fit_rows then cuts
/// to the number of runs.
constexpr uint64_t big_input = uint64_t{32} << 20;

/// The array the rows are copied into, with room for `count` rows, and its first byte in
/// *bytes. Leaves `out` empty and *bytes as it was when NumPy indexing must take the rows
/// instead (also when the room cannot be had).
[[nodiscard]] bool make_rows(PyObject *array, const row_array::byte_rows &ra, int64_t count,
                             vx::ref &out, char **bytes,
                             std::source_location loc = std::source_location::current()) {
    auto *arr = reinterpret_cast<PyArrayObject *>(array);
    vx::ref shape = shape_with_rows(arr, count, loc);
    auto *dtype = reinterpret_cast<PyObject *>(PyArray_DESCR(arr));
    vx::ref args =
        shape ? vx::check(vx::ref::steal(PyTuple_Pack(2, shape.get(), dtype)), loc) : nullptr;
    if (!args) {
        return false;
    }
    vx::ref rows = vx::ref::steal(
        PyObject_Call(reinterpret_cast<PyObject *>(vx::ndarray_type()), args.get(), nullptr));
    if (!rows) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();  // NumPy indexing makes the smaller array later
            return true;
        }
        return vx::check(false, loc);
    }
    // Its rows must be the rows compared (np.prod made the row length), one after the other.
    Py_buffer b;
    if (!vx::check_status(PyObject_GetBuffer(rows.get(), &b, PyBUF_WRITABLE), loc)) {
        return false;
    }
    const auto len = static_cast<uint64_t>(b.len);
    char *const first = static_cast<char *>(b.buf);
    PyBuffer_Release(&b);  // the array is ours alone until it is returned
    if (len % ra.itemsize == 0 && len / ra.itemsize == static_cast<uint64_t>(count)) {
        out = std::move(rows);
        *bytes = first;
    }
    return true;
}

/// Cuts the rows made by make_rows to the first num_unique (rows.resize(shape,
/// refcheck=False): nothing but this call holds the array yet).
[[nodiscard]] bool fit_rows(PyObject *rows, int64_t num_unique,
                            std::source_location loc = std::source_location::current()) {
    auto *arr = reinterpret_cast<PyArrayObject *>(rows);
    if (PyArray_DIMS(arr)[0] == num_unique) {
        return true;
    }
    vx::ref shape = shape_with_rows(arr, num_unique, loc);
    vx::ref kwnames =
        shape ? vx::check(vx::ref::steal(PyTuple_Pack(1, VX_STR("refcheck"))), loc) : nullptr;
    if (!kwnames) {
        return false;
    }
    PyObject *args[] = {rows, shape.get(), Py_False};
    vx::ref none = vx::check(
        vx::ref::steal(PyObject_VectorcallMethod(VX_STR("resize"), args, 2, kwnames.get())), loc);
    return static_cast<bool>(none);
}

/// Whether obj is false for certain without running Python code to find out.
bool known_false(PyObject *obj) noexcept {
    return obj == Py_False || obj == Py_None || (PyLong_CheckExact(obj) && PyObject_Not(obj) == 1);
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

    // The rows of a plain array are copied by the comparison pass when reading them again
    // later would cost a second pass over memory; else by the gathering pass.
    vx::ref rows;
    char *values = nullptr;  // the first byte of rows, null while there are none
    uint64_t room;
    const bool early = copies_rows(array, ra, n) &&
                       (__builtin_mul_overflow(ra.itemsize, static_cast<uint64_t>(n), &room) ||
                        room >= big_input);
    if (early && !make_rows(array, ra, n, rows, &values)) {
        return nullptr;
    }

    // The comparison pass. The entries of order are tested as they are read, after the last
    // Python code that could rewrite them and in the same unlocked stretch.
    int64_t last_run = -1;
    bad_entry bad;
    order_fault fault = order_fault::none;
    if (n > 0) {
        vx::nogil unlocked;
        if (order && inverse) {
            fault = check_permutation(order, n, flags, bad);
        }
        if (fault == order_fault::none) {
            last_run = count_runs(ra.rows(), ra.itemsize, order, n, flags, inverse, values, bad);
            if (last_run < 0) {
                fault = order_fault::range;
            }
        }
    }
    if (fault == order_fault::range) {
        return row_array::raise_out_of_bounds("order", bad.at, bad.value, n);
    }
    if (fault == order_fault::repeat) {
        return row_array::raise_repeated("order", bad.at, bad.value);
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
    if (!early && copies_rows(array, ra, n) && !make_rows(array, ra, num_unique, rows, &values)) {
        return nullptr;
    }
    const bool fit = early && rows;
    if (n > 0) {
        // Rows copied here need no index: it is filled when it may be returned or when NumPy
        // indexing takes the rows by it.
        auto *index = rows && known_false(return_index)
                          ? nullptr
                          : reinterpret_cast<int64_t *>(index_view.data);
        auto *counts = want_counts ? reinterpret_cast<int64_t *>(counts_view.data) : nullptr;
        char *late_values = fit ? nullptr : values;
        gather_fault gf = gather_fault::none;
        if (index || counts || late_values) {
            vx::nogil unlocked;
            gf = gather(flags, ra.rows(), ra.itemsize, order, n, num_unique, index, counts,
                        late_values, bad);
        }
        if (gf == gather_fault::flags) {
            return vx::raise(PyExc_ValueError, "the run flags changed during the call");
        }
        if (gf == gather_fault::order) {
            return row_array::raise_out_of_bounds("order", bad.at, bad.value, n);
        }
    }

    if (fit) {
        if (!fit_rows(rows.get(), num_unique)) {
            return nullptr;
        }
    } else if (!rows) {
        rows = take_rows(array, indices_ndarray.get());
    }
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
