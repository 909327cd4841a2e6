// distinct_spans: the distinct byte sequences among column ranges of the rows of a 2-D byte
// array, as the rows of a new zero-filled byte array in ascending byte order, with the inverse
// that maps every input sequence to its row. The sort order comes from span_permutation, looked
// up at every call; equal neighbours are found by comparing their bytes when span_order's own
// comparison is bound, else with the comparison bound.
//
// The neighbour test (with span_order's own comparison) and the copy work from a private copy
// of the ranges' first-byte pointers and lengths, taken while the ranges are tested, and read
// each sort-order entry once, testing it before use; for large sets they run without the
// interpreter lock. So another thread that rewrites src_indices, starts, ends or the sort order
// during a call may make the result wrong or the call raise ValueError or IndexError, but never
// makes it read outside src or write outside its own results.
//
// With span_order's own comparison, sorted neighbours are first told apart by a summary of each
// sequence (its length and bytes up to 7 bytes, else a hash of them), made as the private copy
// is taken, when the bytes are read in input order (usually that of memory). The summary sits
// where the sequence's inverse entry goes, so that the walk in sorted order reads and writes
// one random place per sequence. Equal summaries are then confirmed in input order as the rows
// of the result are filled: each hashed sequence is compared with its row (a small array when
// values repeat). Should one differ (two summaries alike by chance, or src changed since), the
// neighbours are compared again by their bytes, as without summaries. The hash is keyed with a
// number drawn from the system's random source when the module is executed, so that nobody can
// prepare sequences whose summaries collide; results never depend on the key, only the time a
// call takes can.
#include "vx/vx.hpp"

#include "byte_ranges.hpp"
#include "span_sort.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <source_location>

namespace {

// ---------------------------------------------------------------------------------------------
// Bindings made at load time and kept for the life of the process

PyTypeObject *context_type = nullptr;
span_order_decl::compare_fn compare = nullptr;
/// Whether `compare` is span_order's own function: equal neighbours may then be found by
/// comparing bytes directly.
bool own_compare = false;

/// How many sorted positions ahead the walks over the sort order ask for the private copy of a
/// sequence (and its inverse entry), and for its first byte: both lie at random places.
constexpr Py_ssize_t prefetch_distance = 16;
constexpr Py_ssize_t byte_prefetch_distance = 6;

/// Sets at least this large are tested and copied without the interpreter lock.
constexpr Py_ssize_t unlocked_from = 1 << 12;

/// How many positions ahead the summary walk and the row filling ask for the entry (or row)
/// that they will write: both lie at random places.
constexpr Py_ssize_t entry_prefetch_distance = 24;

// ---------------------------------------------------------------------------------------------
// Kernels

/// A sequence as the private copy holds it: its first byte and its length.
struct span {
    const char *first;
    int64_t len;
};

bool operator==(const span &a, const span &b) noexcept {
    return a.len == b.len &&
           (a.first == b.first || std::memcmp(a.first, b.first, static_cast<size_t>(a.len)) == 0);
}

/// Whether the first n entries of order are each of 0 .. n-1 exactly once; `seen` holds n
/// entries of scratch (the inverse, which is written in full afterwards).
bool is_permutation(const int64_t *order, Py_ssize_t n, int64_t *seen) noexcept {
    std::memset(seen, 0xff, static_cast<size_t>(n) * sizeof *seen);
    for (Py_ssize_t j = 0; j < n; ++j) {
        const int64_t k = order[j];
        if (k < 0 || k >= n || seen[k] != -1) {
            return false;
        }
        seen[k] = j;
    }
    return true;
}

/// Whether order[j] == j for each of the first n entries.
bool is_identity(const int64_t *order, Py_ssize_t n) noexcept {
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (order[j] != j) {
            return false;
        }
    }
    return true;
}

/// For prefetch hints: f(k) for the sequence k that sorted position j names, when there is such
/// a position and its entry names a sequence. Hints never fault, so the entry is not tested
/// further; the walk tests it again when its position comes.
template <class F>
inline void at_position(const int64_t *order, Py_ssize_t n, Py_ssize_t j, F f) noexcept {
    if (j < n) {
        const int64_t k = order[j];
        if (k >= 0 && k < n) {
            f(k);
        }
    }
}

/// Walks the sorted positions, flags where a new distinct value begins and numbers the values;
/// returns the number of distinct values, or -1 when an order entry does not name a sequence
/// or (with `unchecked_order`, for an order not tested by is_permutation; the inverse must then
/// hold -1 everywhere) names one a second time. Each entry is read once and tested before use.
/// `differ(j, k, previous k)` tells whether the sequence at sorted position j differs from the
/// one before it; `prefetch(j)` may ask for memory that later positions will read.
template <bool unchecked_order, class Differ, class Prefetch>
int64_t mark_runs(const int64_t *order, Py_ssize_t n, uint8_t *diff, int64_t *inverse,
                  Differ differ, Prefetch prefetch) noexcept {
    int64_t prev = order[0];
    if (prev < 0 || prev >= n) {
        return -1;
    }
    int64_t unique_index = 0;
    diff[0] = 1;
    inverse[prev] = 0;
    for (Py_ssize_t j = 1; j < n; ++j) {
        prefetch(j);
        const int64_t k = order[j];
        if (k < 0 || k >= n || (unchecked_order && inverse[k] != -1)) {
            return -1;
        }
        const uint8_t d = differ(j, k, prev);
        diff[j] = d;
        unique_index += d;
        inverse[k] = unique_index;
        prev = k;
    }
    return unique_index + 1;
}

/// Copies each distinct value to column 0 of its row, from the private copy of the first
/// sequence that holds it in sorted order (one memcpy per row); touches no Python object.
/// False, with the copy left unfinished, when an order entry or the row number is out of range
/// (another thread rewrote the order or the flags): each is read once and tested before use.
bool copy_runs(const span *spans, const int64_t *order, const uint8_t *diff, Py_ssize_t n,
               int64_t num_unique, char *unique, Py_ssize_t unique_row_stride) noexcept {
    // Hints, which never fault (the entries they read are not tested): the private copy of the
    // sequence two prefetch distances of rows ahead, and the first byte of the one a distance
    // ahead. `near` and `far` are the sorted positions where those rows begin.
    const auto next_row = [diff, n](Py_ssize_t i) {
        for (++i; i < n && diff[i] == 0;) {
            ++i;
        }
        return i;
    };
    const auto hint = [spans, order, n](Py_ssize_t i, bool first_byte) {
        at_position(order, n, i, [spans, first_byte](int64_t k) {
            __builtin_prefetch(first_byte ? static_cast<const void *>(spans[k].first)
                                          : &spans[k]);
        });
    };
    Py_ssize_t near = 0, far = 0;
    for (Py_ssize_t r = 0; r < prefetch_distance; ++r) {
        near = next_row(near);
        far = next_row(next_row(far));
    }
    int64_t row = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0 && diff[i] == 0) {
            continue;  // the same bytes as the row already written
        }
        hint(far = next_row(far), false);
        hint(near = next_row(near), true);
        ++row;
        const int64_t k = order[i];
        if (k < 0 || k >= n || row >= num_unique) {
            return false;
        }
        std::memcpy(unique + row * unique_row_stride, spans[k].first,
                    static_cast<size_t>(spans[k].len));
    }
    return true;
}

/// mark_runs over an order not tested before, neighbours compared by their bytes from the
/// private copy.
int64_t mark_by_bytes(const int64_t *order, Py_ssize_t n, uint8_t *diff, int64_t *inverse,
                      const span *spans) noexcept {
    std::memset(inverse, 0xff, static_cast<size_t>(n) * sizeof *inverse);
    return mark_runs<true>(order, n, diff, inverse,
                           [spans](Py_ssize_t, int64_t k, int64_t prev) {
                               return !(spans[k] == spans[prev]);
                           },
                           [order, n, inverse, spans](Py_ssize_t j) {
                               at_position(order, n, j + prefetch_distance, [&](int64_t k) {
                                   __builtin_prefetch(&spans[k]);
                                   __builtin_prefetch(&inverse[k], 1);
                               });
                               at_position(order, n, j + byte_prefetch_distance,
                                           [&](int64_t k) { __builtin_prefetch(spans[k].first); });
                           });
}

// ---------------------------------------------------------------------------------------------
// Neighbours told apart by summaries, then confirmed while the rows are filled

/// An inverse entry holding a summary: bit 63 set. A summary with bit 62 set holds the whole
/// sequence (its length and up to 7 bytes); else a hash of its length and bytes.
constexpr uint64_t summary_bit = uint64_t{1} << 63;
constexpr uint64_t exact_bit = uint64_t{1} << 62;
/// An inverse entry holding a row number; bit 62 set when the sequence is still to be copied
/// to the row or compared with it.
constexpr uint64_t check_bit = uint64_t{1} << 62;
constexpr uint64_t row_mask = check_bit - 1;

using span_sort::load_word;

/// The key of the hashed summaries: drawn when the module is executed, then fixed for the
/// process. With a key known to all, anyone could compute sequences whose summaries collide,
/// and every such pair that stands side by side in sorted order sends the call to the
/// comparison of neighbours by their bytes. Results never depend on the key, since every hashed
/// summary is confirmed by the bytes: only the time a call takes can.
uint64_t summary_key = 0;

/// The 128-bit product of a and b, its halves folded together.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

/// The hash state h after 16 more bytes, the words x and y. Each word, with h mixed in, is
/// multiplied by a constant of its own, never by the other word: the one value of a word that
/// zeroes its product leaves the other product, which holds h and the other word, in the state.
/// So no single word can wipe out the rest of the block or the state, as it can when the two
/// words are the factors of one product. `ky` is odd.
inline uint64_t absorb(uint64_t h, uint64_t x, uint64_t y, uint64_t ky) noexcept {
    constexpr uint64_t kx = 0xa0761d6478bd642f;
    return fold_multiply(x ^ h, kx) ^ fold_multiply(y ^ std::rotl(h, 23), ky);
}

/// The summary of the sequence of `len` bytes at p: equal sequences have equal summaries; a
/// sequence of up to 7 bytes has its own (bit 62 set), others collide only by chance, for
/// anyone who does not know `key`.
uint64_t summary(const char *p, int64_t len, uint64_t key) noexcept {
    constexpr uint64_t ky = 0xe7037ed1a0b428db;
    const auto n = static_cast<uint64_t>(len);
    if (n < 8) {
        // its bytes, big-endian in bits 0..55
        const auto *bytes_at = reinterpret_cast<const unsigned char *>(p);
        const uint64_t bytes = span_sort::load_key(bytes_at, n, 0) >> 8;
        return summary_bit | exact_bit | n << 56 | bytes;
    }
    // The length goes in at the start and, for the last block, in its multiplier: sequences
    // of 8 to 16 bytes whose two (overlapping) words agree differ only in their length.
    uint64_t h = key ^ n;
    for (uint64_t i = 0; n - i > 16; i += 16) {
        h = absorb(h, load_word(p + i), load_word(p + i + 8), ky);
    }
    // the last 16 bytes (all of them when there are no more), as two words that may overlap
    h = absorb(h, load_word(p + (n > 16 ? n - 16 : 0)), load_word(p + n - 8), ky + 2 * n);
    return summary_bit | (h & (exact_bit - 1));
}

/// Whether the `len` bytes at a and b are equal: 8 to 32 bytes as four words that may overlap
/// (bytes 0, 8, len - 16 and len - 8 on, each kept within the sequence).
inline bool same_bytes(const char *a, const char *b, uint32_t len) noexcept {
    if (len < 8 || len > 32) {
        return std::memcmp(a, b, len) == 0;
    }
    const auto differ = [a, b](uint32_t at) { return load_word(a + at) ^ load_word(b + at); };
    const uint32_t second = std::min(8u, len - 8), third = len > 16 ? len - 16 : 0;
    return (differ(0) | differ(second) | differ(third) | differ(len - 8)) == 0;
}

/// The walk of mark_runs over summaries: the inverse holds the summary of every sequence, and
/// each entry, read once in sorted order, is replaced by the row of its value, with check_bit
/// set for the first sequence of each row and for every sequence whose summary is a hash.
/// Returns the number of rows, or -1 when an order entry does not name a sequence or names one
/// a second time (its entry holds no summary any more); `members` is set to the number of
/// entries marked that are not the first of their row.
int64_t mark_by_summary(const int64_t *order, Py_ssize_t n, uint64_t *inverse,
                        int64_t &members) noexcept {
    int64_t k = order[0];
    if (k < 0 || k >= n || !(inverse[k] & summary_bit)) {
        return -1;
    }
    uint64_t previous = inverse[k], row = 0;
    inverse[k] = check_bit;
    int64_t marked = 1;
    for (Py_ssize_t j = 1; j < n; ++j) {
        at_position(order, n, j + entry_prefetch_distance,
                    [inverse](int64_t ahead) { __builtin_prefetch(&inverse[ahead], 1); });
        k = order[j];
        if (k < 0 || k >= n) {
            return -1;
        }
        const uint64_t v = inverse[k];
        if (!(v & summary_bit)) {
            return -1;
        }
        const bool differs = v != previous;
        const bool check = differs || !(v & exact_bit);
        row += differs;
        marked += check;
        inverse[k] = row | (check ? check_bit : 0);
        previous = v;
    }
    members = marked - static_cast<int64_t>(row) - 1;
    return static_cast<int64_t>(row) + 1;
}

/// After mark_by_summary, in input order: copies each sequence marked with check_bit to its row
/// when the row has none yet, else compares it with the row (and the length it came with), and
/// leaves each inverse entry its bare row. `lengths` has an entry per row, for scratch; with no
/// members to compare (`Compare` false), it is not used and each marked sequence is copied.
/// False, the rows and the inverse then unfinished, when a sequence is not the value of its
/// row, or when an entry names no row (nothing Python code can reach writes there, but it is
/// tested before it is used).
template <bool Compare>
bool fill_rows(const span *spans, Py_ssize_t n, uint64_t *inverse, int64_t num_unique,
               uint32_t *lengths, char *unique, Py_ssize_t unique_row_stride) noexcept {
    constexpr uint32_t empty_row = UINT32_MAX;
    if (Compare) {
        std::memset(lengths, 0xff, static_cast<size_t>(num_unique) * sizeof *lengths);
    }
    const auto rows = static_cast<uint64_t>(num_unique);
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k + entry_prefetch_distance < n) {
            // hints, which never fault: the row a sequence ahead goes to, and its bytes
            const uint64_t ahead = inverse[k + entry_prefetch_distance];
            if ((ahead & check_bit) && (ahead & row_mask) < rows) {
                __builtin_prefetch(unique + (ahead & row_mask) * unique_row_stride, 1);
                __builtin_prefetch(spans[k + entry_prefetch_distance].first);
            }
        }
        const uint64_t v = inverse[k];
        const uint64_t row = v & row_mask;
        if ((v & summary_bit) || row >= rows) {
            return false;
        }
        if (v & check_bit) {
            char *dst = unique + row * unique_row_stride;
            const auto len = static_cast<uint32_t>(spans[k].len);
            if (!Compare) {
                std::memcpy(dst, spans[k].first, len);
            } else if (lengths[row] == empty_row) {
                std::memcpy(dst, spans[k].first, len);
                lengths[row] = len;
            } else if (lengths[row] != len || !same_bytes(dst, spans[k].first, len)) {
                return false;
            }
        }
        inverse[k] = row;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The Python function

constexpr vx::elem_type flag = vx::scalar("npy_bool", vx::kind::unsigned_int, 1, "?");

constexpr vx::view_spec order_spec =
    vx::spec1(byte_ranges::intp, vx::axis::contig, vx::access::writable);
constexpr vx::view_spec diff_spec = vx::spec1(flag, vx::axis::contig, vx::access::writable);
constexpr vx::view_spec unique_spec =
    vx::spec2(byte_ranges::uint8, vx::axis::follow, vx::axis::contig, vx::access::writable);

constexpr const char distinct_spans_doc[] =
    "distinct_spans(const uint8_t[:, :] src, const intp_t[:] src_indices, "
    "const intp_t[:] starts, const intp_t[:] ends)\n"
    "\n"
    "Find the unique sequences of bytes given source ranges of a 2-D byte array.\n"
    ":param src: source array, uint8 with two dimensions\n"
    ":param src_indices: row indices of `src` from which to take each sequence\n"
    ":param starts: starting column indices of `src` for each sequence\n"
    ":param ends: ending column indices of `src` for each sequence\n"
    "\n"
    ":return: the unique sequences, and indices into that array for each input sequence";

PyObject *py_distinct_spans(PyObject *, PyObject *const *args);

constexpr vx::param distinct_spans_params[] = {{"src"}, {"src_indices"}, {"starts"}, {"ends"}};
constexpr vx::function_decl distinct_spans_decl{"distinct_spans", "distinct_spans",
                                                py_distinct_spans, distinct_spans_params,
                                                distinct_spans_doc};

PyObject *py_distinct_spans(PyObject *, PyObject *const *args) {
    vx::view views[4];
    vx::view &src = views[0], &src_indices = views[1], &starts = views[2], &ends = views[3];
    for (int i = 0; i < 4; ++i) {
        if (!vx::acquire_view(views[i], args[i],
                              i == 0 ? byte_ranges::src_spec : byte_ranges::index_spec)) {
            return vx::at_header();
        }
    }
    const Py_ssize_t length = src_indices.len();
    // Every sequence must lie within src before anything reads it (the sort included).
    if (!byte_ranges::check_lengths(length, "src_indices", starts, "starts", ends, "ends")) {
        return nullptr;
    }
    const byte_ranges::range_set ranges =
        byte_ranges::make_range_set(src, src_indices, starts, ends, length);
    if (!byte_ranges::check_ranges(ranges, "sequence")) {
        return nullptr;
    }

    // The sort order, from whatever span_permutation names now (held: making the arguments may
    // run a finalizer that rebinds it).
    vx::ref permute = vx::ref::borrow(vx::global(VX_STR("span_permutation")));
    if (!permute) {
        return nullptr;
    }
    vx::ref order = byte_ranges::call_with_views(permute.get(), src, src_indices, starts, ends);
    if (!order) {
        return nullptr;
    }
    vx::ref ctx = byte_ranges::call_with_views(reinterpret_cast<PyObject *>(context_type), src,
                                               src_indices, starts, ends);
    if (!ctx) {
        return nullptr;
    }
    vx::view order_view, diff_view, inverse_view, unique_view;
    if (!vx::acquire_view(order_view, order.get(), order_spec)) {
        return nullptr;
    }
    if (order_view.len() < length) {
        return vx::raise(PyExc_ValueError,
                         "span_permutation returned %zd sequence numbers for %zd sequences",
                         order_view.len(), length);
    }
    vx::ref n = vx::check(vx::ref::steal(PyLong_FromSsize_t(length)));
    if (!n) {
        return nullptr;
    }
    vx::ref diff_ndarray =
        vx::np_call(VX_STR("empty"), n.get(), reinterpret_cast<PyObject *>(&PyBool_Type),
                    vx::dtype_arg::positional);
    if (!diff_ndarray || !vx::acquire_view(diff_view, diff_ndarray.get(), diff_spec)) {
        return nullptr;
    }
    vx::ref inverse_ndarray = vx::np_call(VX_STR("empty"), n.get(), VX_STR("intp"),
                                                  vx::dtype_arg::positional);
    if (!inverse_ndarray || !vx::acquire_view(inverse_view, inverse_ndarray.get(), order_spec)) {
        return nullptr;
    }
    if (diff_view.len() < length || inverse_view.len() < length) {
        return vx::raise(PyExc_ValueError, "np.empty returned an array of the wrong length");
    }

    const auto *order_data = reinterpret_cast<const int64_t *>(order_view.data);
    auto *diff = reinterpret_cast<uint8_t *>(diff_view.data);
    auto *inverse = reinterpret_cast<int64_t *>(inverse_view.data);
    auto *entries = reinterpret_cast<uint64_t *>(inverse_view.data);
    // The first-byte pointer and length of every sequence, tested as they are copied.
    std::unique_ptr<span[]> spans(new (std::nothrow) span[length > 0 ? length : 1]);
    if (!spans) {
        return vx::check(PyErr_NoMemory());
    }
    byte_ranges::prefer_huge_pages(spans.get(), static_cast<size_t>(length) * sizeof(span));
    // With span_order's own comparison, neighbours are told apart by summaries first (fill_rows
    // keeps the length of each row in 32 bits).
    bool summaries = own_compare && src.shape[1] < UINT32_MAX;
    const auto not_a_permutation = [length] {
        return vx::raise(PyExc_ValueError,
                         "span_permutation did not return a permutation of the %zd sequence "
                         "numbers",
                         length);
    };
    int64_t num_unique = 0, members = 0;
    if (length > 0) {
        // Python code ran since the first test (span_permutation may be any callable): the
        // order must name every sequence once, and the sequences must still lie within src.
        // A foreign comparison is called only for an order tested first; with span_order's
        // own, the walk tests the order as it goes.
        if (!own_compare && !is_permutation(order_data, length, inverse)) {
            return not_a_permutation();
        }
        vx::nogil unlocked(own_compare && length >= unlocked_from);
        // Sequences sorted already (an order of 0, 1, 2, ...) are compared with their
        // neighbours in memory order at once: summaries would only add a pass. (The order is
        // read here to choose; the walk reads and tests each entry again.)
        summaries = summaries && !is_identity(order_data, length);
        const uint64_t key = summary_key;
        const bool in_bounds =
            summaries
                ? byte_ranges::snapshot<true>(ranges,
                                              [&](Py_ssize_t k, const char *first, int64_t len) {
                                                  spans[k] = {first, len};
                                                  entries[k] = summary(first, len, key);
                                              })
                : byte_ranges::snapshot(ranges,
                                        [&](Py_ssize_t k, const char *first, int64_t len) {
                                            spans[k] = {first, len};
                                        });
        if (in_bounds && summaries) {
            num_unique = mark_by_summary(order_data, length, entries, members);
        } else if (in_bounds && own_compare) {
            num_unique = mark_by_bytes(order_data, length, diff, inverse, spans.get());
        } else if (in_bounds) {
            // The bound comparison, given the addresses of the order entries (only equality
            // matters, not the sign), with the lock held.
            num_unique = mark_runs<false>(order_data, length, diff, inverse,
                                          [&](Py_ssize_t j, int64_t, int64_t) {
                                              return compare(&order_data[j], &order_data[j - 1],
                                                             ctx.get()) != 0;
                                          },
                                          [](Py_ssize_t) {});
        }
        unlocked.acquire();
        if (!in_bounds) {
            if (own_compare && !is_permutation(order_data, length, inverse)) {
                return not_a_permutation();
            }
            return byte_ranges::refuse_ranges(ranges, "sequence");
        }
        if (num_unique < 0) {
            return own_compare ? not_a_permutation()
                               : vx::raise(PyExc_ValueError, "the sort order changed during the call");
        }
    }

    // unique_ndarray = np.zeros((rows, src.shape[1]), np.uint8)
    vx::ref unique_ndarray;
    const auto make_unique = [&](int64_t rows) {
        vx::ref num_rows = vx::check(vx::ref::steal(PyLong_FromLongLong(rows)));
        vx::ref cols = vx::check(vx::ref::steal(PyLong_FromSsize_t(src.shape[1])));
        if (!num_rows || !cols) {
            return false;
        }
        vx::ref shape = vx::check(vx::ref::steal(PyTuple_Pack(2, num_rows.get(), cols.get())));
        if (!shape) {
            return false;
        }
        unique_ndarray = vx::np_call(VX_STR("zeros"), shape.get(), VX_STR("uint8"),
                                     vx::dtype_arg::positional);
        if (!unique_ndarray || !vx::acquire_view(unique_view, unique_ndarray.get(), unique_spec)) {
            return false;
        }
        if (unique_view.shape[0] < rows || unique_view.shape[1] < src.shape[1]) {
            vx::raise(PyExc_ValueError, "np.zeros returned an array of the wrong shape");
            return false;
        }
        return true;
    };
    if (!make_unique(num_unique)) {
        return nullptr;
    }
    if (length > 0 && summaries) {
        // Fills the rows in input order, confirming the summaries on the way; should they
        // fail (a chance collision, src changed meanwhile), the neighbours are compared by
        // their bytes and the rows filled in sorted order below, in a new array when the
        // number of rows differs.
        std::unique_ptr<uint32_t[]> lengths(members > 0 ? new (std::nothrow) uint32_t[num_unique]
                                                        : nullptr);
        if (members > 0 && !lengths) {
            return vx::check(PyErr_NoMemory());
        }
        int64_t by_bytes = num_unique;
        {
            vx::nogil unlocked(length >= unlocked_from);
            const auto fill = members > 0 ? fill_rows<true> : fill_rows<false>;
            if (!fill(spans.get(), length, entries, num_unique, lengths.get(), unique_view.data,
                      unique_view.strides[0])) {
                lengths.reset();
                summaries = false;
                by_bytes = mark_by_bytes(order_data, length, diff, inverse, spans.get());
                if (by_bytes == num_unique) {
                    for (int64_t r = 0; r < num_unique; ++r) {
                        std::memset(unique_view.data + r * unique_view.strides[0], 0,
                                    static_cast<size_t>(src.shape[1]));
                    }
                }
            }
        }
        if (by_bytes < 0) {
            return not_a_permutation();
        }
        if (by_bytes != num_unique) {
            num_unique = by_bytes;
            if (!make_unique(num_unique)) {
                return nullptr;
            }
        }
    }
    if (length > 0 && !summaries) {
        // From the private copy, which no Python code can change (np.zeros is whatever the
        // module global np names); every sequence fits a row, as it fits a row of src.
        bool copied;
        {
            vx::nogil unlocked(length >= unlocked_from);
            copied = copy_runs(spans.get(), order_data, diff, length, num_unique,
                               unique_view.data, unique_view.strides[0]);
        }
        if (!copied) {
            return vx::raise(PyExc_ValueError, "the sort order changed during the call");
        }
    }
    return vx::check(PyTuple_Pack(2, unique_ndarray.get(), inverse_ndarray.get()));
}

bool body(PyObject *) {
    // The key of the summaries, then the comparison context class and the comparison function
    // of span_order, bound once; then the module body: import numpy as np;
    // from .span_permutation import span_permutation.
    summary_key = vx::random_seed();
    return byte_ranges::bind_span_order(context_type, compare, own_compare) &&
           vx::import_as("numpy", "np") &&
           vx::from_import("span_permutation", {"span_permutation"}, 1) &&
           vx::add_function(vx::module_dict(), distinct_spans_decl);
}

constexpr vx::module_spec spec{.name = "distinct_spans", .body = body};

}  // namespace

PyMODINIT_FUNC PyInit_distinct_spans() { return vx::module_init(spec); }
