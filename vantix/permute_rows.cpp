// permute_rows: reorders axis 0 of an array in place into the order an index vector gives
// (row j becomes the old row indices[j]), moving whole rows as raw bytes without a copy of the
// array. The index vector is consumed, so rows of up to 8 bytes are gathered into it and copied
// back; longer rows follow the permutation's cycles through a row of scratch memory (a few
// short rows, to follow several walks at once).
//
// With the interpreter lock released, the index vector is validated as a permutation before
// any row moves and is then read again as the rows move; indices and array may share no byte.
// Another thread that writes indices meanwhile is the caller's bug. It may make the rows and
// indices come out wrong, or end the call with ValueError or IndexError (array unchanged when
// no row had moved yet); but every entry is read once where it decides an address and checked
// right there, so nothing outside the rows of array and the first len(array) entries of indices
// is read or written, and the rows move a bounded number of times.
#include "vx/vx.hpp"
#include "row_array.hpp"

#include <cstdint>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------------------
// Kernels

using row_array::rows_ref;

/// An entry of indices. The vector need not be aligned (a view at an odd byte offset is a valid
/// one), so its entries are read and written as integers aligned to a byte.
typedef int64_t index_word __attribute__((aligned(1)));

// Marks. While the rows move, an entry idx[j] < 0 means position j still waits for its row,
// ~idx[j]; an entry idx[j] >= 0 means position j is settled (and idx[j] == j).

/// The row an entry names, whether or not it is flipped to a mark.
inline int64_t named(int64_t entry) noexcept { return entry ^ (entry >> 63); }

/// Where a pass over indices stopped: at step `at` (n when it went through), having read
/// `value` there, which names no row when `out_of_range`.
struct stop {
    int64_t at;
    int64_t value;
    bool out_of_range;
};

/// Validates indices and marks every position in one pass: entry j names row v, which must lie
/// in 0 .. n-1 and not be named before; naming it flips idx[v] to ~idx[v]. Returns at == n when
/// the entries are a permutation: then every entry is flipped (each position waits for its
/// row). Otherwise returns the step at which the pass stopped, after undoing its flips in
/// reverse order, so that idx is exactly as it was (unless another thread wrote it meanwhile).
///
/// An entry that was negative to begin with looks flipped; it is caught all the same: either a
/// later step names its position and finds it already marked, or its position is never named,
/// and then n in-range names must repeat one.
template <bool Prefetch>
stop mark_permutation(index_word *idx, int64_t n) noexcept {
    const auto limit = static_cast<uint64_t>(n);
    constexpr int64_t ahead = 64;  // steps between the prefetch of a position and its marking
    int64_t j = 0, v = 0;
    bool out_of_range = false;
    for (; j < n; ++j) {
        if constexpr (Prefetch) {
            if (j + ahead < n) {
                const auto w = static_cast<uint64_t>(named(idx[j + ahead]));
                __builtin_prefetch(idx + (w < limit ? w : 0), 1);
            }
        }
        v = named(idx[j]);
        if (static_cast<uint64_t>(v) >= limit) [[unlikely]] {
            out_of_range = true;
            break;
        }
        const int64_t target = idx[v];
        if (target < 0) [[unlikely]] {
            break;
        }
        idx[v] = ~target;
    }
    if (j == n) {
        return {n, 0, false};
    }
    // Step t flipped the position named by idx[t], which reads the same flipped or not.
    for (int64_t t = j - 1; t >= 0; --t) {
        const int64_t w = named(idx[t]);
        if (static_cast<uint64_t>(w) < limit) {
            idx[w] = ~idx[w];
        }
    }
    return {j, v, out_of_range};
}

/// Indices past the caches are marked with their next targets prefetched.
stop mark_permutation(index_word *idx, int64_t n) noexcept {
    return n >= (int64_t{1} << 17) ? mark_permutation<true>(idx, n) : mark_permutation<false>(idx, n);
}

/// What is wrong with indices that the marking pass refused (idx unchanged on return): the
/// first entry out of range, else the first that repeats an earlier one. Finds nothing (at ==
/// n, every entry marked as after a marking pass that went through) only when another thread
/// has mended idx in between.
stop diagnose(index_word *idx, int64_t n) noexcept {
    const auto limit = static_cast<uint64_t>(n);
    for (int64_t j = 0; j < n; ++j) {
        const int64_t v = idx[j];
        if (static_cast<uint64_t>(v) >= limit) {
            return {j, v, true};
        }
    }
    // All in range now, so the marking pass stops exactly at the first repeated entry.
    return mark_permutation(idx, n);
}

/// Rows of N <= 8 bytes, from marked indices: the index vector has 8 bytes per row and is
/// consumed anyway, so it serves as the gather buffer. Pass 1 reads row ~idx[j] into slot j of
/// idx itself, pass 2 copies slot j into row j and sets idx[j] = j. Returns false when an
/// entry names no row (only another thread writing idx can make it so): pass 1 has then
/// written nothing of the rows, and the slots it filled hold row bytes.
template <size_t N>
bool gather_through_indices(rows_ref rows, index_word *idx, int64_t n) noexcept {
    static_assert(N <= sizeof(int64_t));
    const auto limit = static_cast<uint64_t>(n);
    constexpr int64_t ahead = 64;  // steps between the prefetch of a row and its read
    for (int64_t j = 0; j < n; ++j) {
        if (j + ahead < n) {
            const auto w = static_cast<uint64_t>(named(idx[j + ahead]));
            __builtin_prefetch(rows.row(w < limit ? w : 0));
        }
        // The entry is read once and checked where it is used.
        const auto k = static_cast<uint64_t>(named(idx[j]));
        if (k >= limit) [[unlikely]] {
            return false;
        }
        uint64_t slot = 0;
        std::memcpy(&slot, rows.row(static_cast<int64_t>(k)), N);
        std::memcpy(idx + j, &slot, sizeof slot);
    }
    for (int64_t j = 0; j < n; ++j) {
        std::memcpy(rows.row(j), idx + j, N);
        idx[j] = j;
    }
    return true;
}

/// Rows of 16 bytes, moved as one integer and kept in a register while they wait.
struct row16 {
    using slot = row_array::word<16>;
    static constexpr size_t size = 16;

    void keep(slot &s, const char *src) const noexcept { s = row_array::load_word<16>(src); }
    void put(char *dst, const slot &s) const noexcept { row_array::store_word<16>(dst, s); }
    void move(char *dst, const char *src) const noexcept {
        row_array::store_word<16>(dst, row_array::load_word<16>(src));
    }
};

/// Rows of other lengths from 9 up to `max_short_row` bytes, kept in fixed-size slots.
constexpr size_t max_short_row = 64;

struct short_row {
    size_t size;
    struct slot {
        alignas(16) char bytes[max_short_row];
    };

    /// Copies the row as two blocks of 8, 16 or 32 bytes, which overlap unless the row length
    /// is twice the block's: at these lengths a library call costs more than the copy.
    void copy(char *dst, const char *src) const noexcept {
        if (size <= 16) {
            copy_ends<8>(dst, src);
        } else if (size <= 32) {
            copy_ends<16>(dst, src);
        } else {
            copy_ends<32>(dst, src);
        }
    }
    template <size_t B>
    void copy_ends(char *dst, const char *src) const noexcept {
        std::memcpy(dst, src, B);
        std::memcpy(dst + size - B, src + size - B, B);
    }

    void keep(slot &s, const char *src) const noexcept { copy(s.bytes, src); }
    void put(char *dst, const slot &s) const noexcept { copy(dst, s.bytes); }
    void move(char *dst, const char *src) const noexcept { copy(dst, src); }
};

/// Cycle following with one walker and one scratch row (`tmp`), for rows of any length.
/// Positions are taken in ascending order; a settled one is skipped. Returns false when the
/// marks stop describing a permutation (only another thread writing idx can make it so): an
/// entry names no row, or the walks would move more than n rows. The row waiting in `tmp` is
/// then put in the position being filled, so the rows are still the old rows, rearranged.
bool permute_one_walker(rows_ref rows, size_t itemsize, index_word *idx, int64_t n,
                        char *tmp) noexcept {
    const auto limit = static_cast<uint64_t>(n);
    int64_t moves = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t entry = idx[i];
        if (entry >= 0) {
            continue;
        }
        int64_t k = ~entry;
        idx[i] = i;
        if (k == i) {
            continue;
        }
        if (static_cast<uint64_t>(k) >= limit) [[unlikely]] {
            return false;
        }
        std::memcpy(tmp, rows.row(i), itemsize);
        int64_t j = i;
        do {
            const int64_t next = ~idx[k];
            if (static_cast<uint64_t>(next) >= limit || ++moves > n) [[unlikely]] {
                std::memcpy(rows.row(j), tmp, itemsize);
                return false;
            }
            // Start on the next row of the cycle while this one is copied.
            for (size_t b = 0; b < itemsize && b < 2048; b += 64) {
                __builtin_prefetch(rows.row(next) + b);
            }
            __builtin_prefetch(idx + next, 1);
            idx[k] = k;
            std::memcpy(rows.row(j), rows.row(k), itemsize);
            j = k;
            k = next;
        } while (k != i);
        std::memcpy(rows.row(j), tmp, itemsize);
    }
    return true;
}

/// Cycle following with `Walkers` interleaved walkers, for short rows, so that the cache
/// misses of different walks overlap instead of queueing one after another. Each walker's
/// start row waits in a slot (a register for 16-byte rows; at most 16 x 64 bytes in all).
///
/// A walker begins at an unsettled position s: it keeps the row of s in a slot and settles s;
/// then, at each step, it fills position j from position k and moves on to k. Since a cycle
/// is closed, a walker that meets a settled position has met the start of a walk (its own or
/// another's, in the same cycle): it fills j from that start's slot and stops. Each position
/// is met by exactly one walker, so a slot is freed exactly once; a new walk needs a free slot.
///
/// Returns false when the marks stop describing a permutation (only another thread writing
/// idx can make it so): an entry names no row, a walker meets a settled position that is no
/// held start, or the walks take more rounds than a permutation needs. Each walker in progress
/// then has a position to fill and there are as many held slots: they are put there, so the
/// rows are still the old rows, rearranged.
template <int Walkers, class Row>
bool permute_walkers(const Row &row, rows_ref rows, index_word *idx, int64_t n) noexcept {
    static_assert(Walkers <= 32);
    constexpr uint32_t all_slots = Walkers == 32 ? ~0u : (1u << Walkers) - 1;
    const auto limit = static_cast<uint64_t>(n);
    int64_t fill[Walkers], from[Walkers];  // walker t fills fill[t] from from[t]; idle: from < 0
    int64_t start[Walkers];                // slot s keeps the row that position start[s] held
    typename Row::slot saved[Walkers];
    uint32_t free_slots = all_slots;
    int live = 0;
    uint64_t rounds = 0;
    const uint64_t max_rounds = 3 * limit + 1;
    for (int t = 0; t < Walkers; ++t) {
        from[t] = -1;
    }
    int64_t i = 0;  // positions below i are settled or kept in a slot
    // A walk in progress always heads for a start whose slot is held, so all slots are free
    // once every walk has ended; and some walk is in progress while a slot is held.
    while ((i < n || free_slots != all_slots) && (live > 0 || free_slots != 0)) {
        // Each round starts, moves or ends a walk, and a permutation has n positions to start
        // or fill and at most n walks to end: far more rounds mean idx was changed meanwhile.
        if (++rounds > max_rounds) [[unlikely]] {
            goto refuse;
        }
        for (int t = 0; t < Walkers; ++t) {
            const int64_t k = from[t];
            if (k < 0) {
                if (free_slots == 0) {
                    continue;
                }
                // Skip settled positions and settle fixed points on the way to a start.
                int64_t entry = 0;
                for (; i < n; ++i) {
                    entry = idx[i];
                    if (entry < 0) {
                        if (~entry != i) {
                            break;
                        }
                        idx[i] = i;
                    }
                }
                if (i == n) {
                    continue;
                }
                if (static_cast<uint64_t>(~entry) >= limit) [[unlikely]] {
                    goto refuse;
                }
                idx[i] = i;
                const int s = __builtin_ctz(free_slots);
                free_slots &= free_slots - 1;
                start[s] = i;
                row.keep(saved[s], rows.row(i));
                fill[t] = i;
                from[t] = ~entry;
                ++live;
                ++i;
                continue;
            }
            const int64_t entry = idx[k];
            // One test for both rare cases: an entry that names a waiting row lies in -n .. -1.
            if (static_cast<uint64_t>(entry) + limit >= limit) [[unlikely]] {
                if (entry < 0) {
                    goto refuse;
                }
                int s = 0;
                while (s < Walkers && (start[s] != k || (free_slots >> s & 1))) {
                    ++s;
                }
                if (s == Walkers) {
                    goto refuse;
                }
                row.put(rows.row(fill[t]), saved[s]);
                free_slots |= 1u << s;
                from[t] = -1;
                --live;
                continue;
            }
            const int64_t next = ~entry;
            idx[k] = k;
            row.move(rows.row(fill[t]), rows.row(k));
            fill[t] = k;
            from[t] = next;
            // Fetch what this walker reads at its next step now, not when the round comes back
            // to it, so that the misses of all walkers are in flight together.
            __builtin_prefetch(idx + next, 1);
            __builtin_prefetch(rows.row(next));
            __builtin_prefetch(rows.row(next) + row.size - 1);
        }
    }
    return true;

refuse:
    for (int t = 0; t < Walkers; ++t) {
        if (from[t] >= 0 && free_slots != all_slots) {
            const int s = __builtin_ctz(~free_slots & all_slots);
            row.put(rows.row(fill[t]), saved[s]);
            free_slots |= 1u << s;
        }
    }
    return false;
}

constexpr int walkers = 16;  // enough misses in flight to keep memory busy

/// Moves the rows of marked indices into place and resets every entry to its position.
/// Returns false when another thread wrote idx meanwhile in a way that was caught.
bool permute(rows_ref rows, size_t itemsize, index_word *idx, int64_t n, char *tmp) noexcept {
    switch (itemsize) {
    case 0:
        for (int64_t j = 0; j < n; ++j) {
            idx[j] = j;
        }
        return true;
    case 1: return gather_through_indices<1>(rows, idx, n);
    case 2: return gather_through_indices<2>(rows, idx, n);
    case 3: return gather_through_indices<3>(rows, idx, n);
    case 4: return gather_through_indices<4>(rows, idx, n);
    case 5: return gather_through_indices<5>(rows, idx, n);
    case 6: return gather_through_indices<6>(rows, idx, n);
    case 7: return gather_through_indices<7>(rows, idx, n);
    case 8: return gather_through_indices<8>(rows, idx, n);
    case 16: return permute_walkers<walkers>(row16{}, rows, idx, n);
    default:
        if (itemsize <= max_short_row) {
            return permute_walkers<walkers>(short_row{itemsize}, rows, idx, n);
        }
        return permute_one_walker(rows, itemsize, idx, n, tmp);
    }
}

/// Whether a row of `ra` shares a byte with the `len` bytes at `at`. Row r covers the bytes
/// from first + r * stride up to first + r * stride + itemsize; load_rows has checked that
/// every row lies in the base buffer, so these sums do not overflow.
bool rows_meet(const row_array::byte_rows &ra, const void *at, uint64_t len) noexcept {
    if (ra.length <= 0 || ra.itemsize == 0 || len == 0) {
        return false;
    }
    const auto first = reinterpret_cast<uintptr_t>(ra.first);
    const auto lo = reinterpret_cast<uintptr_t>(at);
    if (lo + len <= first) {
        return false;
    }
    // The first row that ends after lo, and whether it starts before lo + len.
    uint64_t r = 0;
    if (lo >= first + ra.itemsize) {
        if (ra.stride == 0) {
            return false;
        }
        r = (lo - first - ra.itemsize) / ra.stride + 1;
    }
    return r < static_cast<uint64_t>(ra.length) && r * ra.stride < lo + len - first;
}

// ---------------------------------------------------------------------------------------------
// The Python function

constexpr const char permute_rows_doc[] =
    "permute_rows(array, indices)\n"
    "\n"
    "Reorder the first or only axis of array in place into the order given by indices,\n"
    "without consuming additional input-sized memory: afterwards row j holds what row\n"
    "indices[j] held before, as after array[:] = array[indices].\n"
    "\n"
    "Both arrays are modified: indices is left holding 0, 1, 2, ... in its first len(array)\n"
    "entries, so indices cannot be reused afterwards!\n"
    "\n"
    ":param array: array of one or more dimensions whose axis-0 elements are single values or\n"
    "    C-contiguous arrays; the buffer of its base must be writable\n"
    ":param indices: 1-D C-contiguous writable np.intp array whose first len(array) entries hold\n"
    "    each of 0 ... len(array) - 1 exactly once, and share no byte with the rows of array\n";

PyObject *py_permute_rows(PyObject *, PyObject *const *args) {
    PyObject *const array = args[0], *const indices_arg = args[1];

    row_array::byte_rows ra;
    if (!row_array::load_rows(array, ra, vx::dtype_arg::keyword)) {
        return nullptr;
    }
    // Moving a row onto another that shares bytes with it would garble both.
    if (ra.length > 1 && ra.stride < ra.itemsize) {
        return vx::raise(PyExc_ValueError,
                         "rows of array overlap (row stride %zu bytes, row length %zu bytes)",
                         static_cast<size_t>(ra.stride), static_cast<size_t>(ra.itemsize));
    }
    vx::view indices;
    if (!vx::acquire_view(indices, indices_arg, row_array::index_spec)) {
        return nullptr;
    }
    const int64_t n = ra.length > 0 ? ra.length : 0;
    if (indices.len() < n) {
        return vx::raise(PyExc_ValueError, "indices has %zd entries, fewer than the %zd rows of array",
                         indices.len(), static_cast<Py_ssize_t>(n));
    }
    // The entries read would be overwritten by rows, or rows by entries, as they move.
    if (rows_meet(ra, indices.data, static_cast<uint64_t>(n) * sizeof(int64_t))) {
        return vx::raise(PyExc_ValueError, "indices shares memory with the rows of array");
    }

    // tmp = np.empty(itemsize, np.uint8), tested to hold a row.
    vx::view tmp;
    vx::ref tmp_ndarray = row_array::new_vector(VX_STR("empty"), ra.itemsize, VX_STR("uint8"), tmp,
                                                row_array::bytes_spec);
    if (!tmp_ndarray) {
        return nullptr;
    }

    auto *idx = reinterpret_cast<index_word *>(indices.data);
    vx::nogil unlocked;
    // The whole of indices is validated before the first row moves.
    if (mark_permutation(idx, n).at < n) {
        const stop f = diagnose(idx, n);
        if (f.at < n) {
            unlocked.acquire();
            return f.out_of_range ? row_array::raise_out_of_bounds("indices", f.at, f.value, n)
                                  : row_array::raise_repeated("indices", f.at, f.value);
        }
    }
    if (!permute(ra.rows(), ra.itemsize, idx, n, tmp.data)) {
        unlocked.acquire();
        return vx::raise(PyExc_ValueError, "indices changed while the rows were being moved");
    }
    unlocked.acquire();
    Py_RETURN_NONE;
}

constexpr vx::param permute_rows_params[] = {{"array"}, {"indices"}};
constexpr vx::function_decl permute_rows_decl{"permute_rows", "permute_rows", py_permute_rows,
                                              permute_rows_params, permute_rows_doc};

bool body(PyObject *) {
    return vx::import_as("numpy", "np") && vx::import_numpy_in_body() &&
           vx::add_function(vx::module_dict(), permute_rows_decl);
}

constexpr vx::module_spec spec{.name = "permute_rows", .numpy_early = false, .body = body};

} // namespace

PyMODINIT_FUNC PyInit_permute_rows() { return vx::module_init(spec); }
