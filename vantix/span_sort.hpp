// Sorting byte sequences in span_order's order without calling it: unsigned bytes, a proper
// prefix before the longer sequence, equal sequences next to each other.
//
// Each sequence is an item holding 8 of its bytes from the current offset as a big-endian key
// (zero-padded past its end), the address of its first byte, its number and its length (24
// bytes: the next 8 bytes of a sequence are one memory access away). A group of items is
// sorted by the key's bytes, most significant first (an in-place radix pass per byte, skipping
// bytes that the whole group shares), then by how many of the 8 bytes the sequence really has:
// two items with equal keys and fewer than 8 real bytes are equal sequences, and those with all
// 8 go on to the next 8 bytes. Small groups are finished by insertion sort. Every pass consumes
// one key byte or one chunk of 8 bytes, so no input makes the sort quadratic; a recursive call
// is made for every bucket but the largest, which the loop goes on with, so the depth stays
// below log2(n).
//
// Repeated data leaves many small runs of items whose keys are equal and full, each item's
// further bytes at a random place in memory. Such a run is not taken on at once: its further
// bytes are asked for and the run waits in a short queue while the next runs are found, so
// that the memory accesses of several runs overlap. When its turn comes, its members are
// compared with the first one over all their remaining bytes: equal sequences (the common
// case) are then done at once; otherwise the run is sorted from the first byte on which any
// two of them differ, chunk by chunk as above, its parts never compared that way again, so
// that this look costs at most one more read of each byte.
//
// The kernel reads only the items and the bytes they point to: it touches no Python object and
// no index vector, and can run without the interpreter lock.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace span_sort {

struct item {
    uint64_t key;  // bytes off .. off+8 of the sequence, big-endian, zero past its end
    const unsigned char *first;  // its first byte
    uint32_t idx;  // sequence number
    uint32_t len;  // length in bytes
};
static_assert(sizeof(item) == 24);

/// 8 bytes from p as they lie in memory (native byte order), at any alignment.
inline uint64_t load_word(const void *p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

/// 8 bytes from p as a big-endian number.
inline uint64_t load_be(const unsigned char *p) noexcept {
    uint64_t v = load_word(p);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    return v;
}

/// Up to 8 bytes of a sequence of `len` bytes at `p`, from byte `off`, as a big-endian key.
/// Reads only bytes of the sequence.
inline uint64_t load_key(const unsigned char *p, uint64_t len, uint64_t off) noexcept {
    if (len >= off + 8) {
        return load_be(p + off);
    }
    if (len <= off) {
        return 0;
    }
    const auto rest = static_cast<unsigned>(len - off);  // 1 to 7
    if (len >= 8) {
        // The last 8 bytes of the sequence, the `rest` wanted ones moved to the top.
        return load_be(p + len - 8) << (8 * (8 - rest));
    }
    // A sequence shorter than 8 bytes (off is 0): 4, 2 and 1 bytes as its length has them.
    uint64_t v = 0;
    unsigned at = 0;
    if (rest & 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        if constexpr (std::endian::native == std::endian::little) {
            w = __builtin_bswap32(w);
        }
        v = uint64_t{w} << 32;
        at = 4;
    }
    if (rest & 2) {
        v |= uint64_t{p[at]} << (56 - 8 * at) | uint64_t{p[at + 1]} << (48 - 8 * at);
        at += 2;
    }
    if (rest & 1) {
        v |= uint64_t{p[at]} << (56 - 8 * at);
    }
    return v;
}

/// Whether the sequence of `alen` bytes at a sorts before the one of `blen` bytes at b.
inline bool bytes_less(const unsigned char *a, uint64_t alen, const unsigned char *b,
                       uint64_t blen) noexcept {
    const int r = std::memcmp(a, b, std::min(alen, blen));
    return r != 0 ? r < 0 : alen < blen;
}

/// How many of the 8 key bytes from `off` belong to a sequence of `len` bytes.
inline unsigned chunk(uint64_t len, uint64_t off) noexcept {
    return len <= off ? 0 : len - off >= 8 ? 8 : static_cast<unsigned>(len - off);
}

/// The offset of the first byte in which the m bytes at p and at q differ, or m.
inline uint64_t mismatch(const unsigned char *p, const unsigned char *q, uint64_t m) noexcept {
    const auto first_in = [](uint64_t x, uint64_t y) {
        // x and y as loaded from memory: the first differing byte in memory order
        return static_cast<uint64_t>(std::endian::native == std::endian::little
                                         ? std::countr_zero(x ^ y) / 8
                                         : std::countl_zero(x ^ y) / 8);
    };
    uint64_t i = 0;
    for (; i + 8 <= m; i += 8) {
        const uint64_t x = load_word(p + i), y = load_word(q + i);
        if (x != y) {
            return i + first_in(x, y);
        }
    }
    if (i == m) {
        return m;
    }
    if (m >= 8) {
        // the last 8 bytes, whose first ones are known to be equal
        const uint64_t x = load_word(p + m - 8), y = load_word(q + m - 8);
        return x != y ? m - 8 + first_in(x, y) : m;
    }
    for (; i < m && p[i] == q[i];) {
        ++i;
    }
    return i;
}

/// The first key byte (0 to 7) in which keys differ, from the OR of their XORs; 8 when it is 0.
inline unsigned first_key_byte(uint64_t diff) noexcept {
    return static_cast<unsigned>(std::countl_zero(diff)) / 8;  // countl_zero(0) is 64
}

/// The first key byte (0 to 7) on which the items differ, or 8 when all keys are equal.
inline unsigned first_difference(const item *a, size_t n) noexcept {
    uint64_t diff = 0;
    const uint64_t k0 = a[0].key;
    for (size_t i = 1; i < n; ++i) {
        diff |= a[i].key ^ k0;
    }
    return first_key_byte(diff);
}

/// Largest recursion depth plus one for a sort of fewer than 2^32 items.
inline constexpr unsigned max_depth = 34;

/// Scratch of one sort: the bucket bounds of each recursion depth and the working heads of a
/// radix pass. About 35 KB, allocated once per sort.
struct scratch {
    uint32_t bounds[max_depth][257];
    uint32_t heads[256];
};

class sorter {
public:
    /// Sorts the n items at a, whose keys must hold the sequences' first 8 bytes (offset 0).
    sorter(item *a, size_t n, scratch &s) noexcept : base_(a), n_(n), s_(s) {}

    void run() noexcept {
        if (n_ > 1) {
            sort(base_, n_, 0, first_difference(base_, n_), 0);
            for (; queued_ > 0; --queued_) {
                finish(queue_[head_]);
                head_ = (head_ + 1) % queue_size;
            }
        }
    }

private:
    static constexpr size_t small = 32;

    /// A run of fewer than `small` items whose keys agreed and were full at offset off - 8.
    struct run_ref {
        item *a;
        size_t n;
        uint64_t off;
    };
    /// How many runs wait, their bytes asked for, before the oldest is finished.
    static constexpr unsigned queue_size = 8;

    item *base_;
    size_t n_;
    scratch &s_;
    run_ref queue_[queue_size];
    unsigned head_ = 0, queued_ = 0;
    /// Set while a run from the queue is finished: the runs found meanwhile are sorted at once
    /// (their bytes were just read).
    bool finishing_ = false;

    /// For n items that agree on their first `off` bytes: all_same when they are equal
    /// sequences, else how many leading bytes they all share (at least off). Compares each
    /// member with the first, never past the shortest difference found so far.
    static constexpr uint64_t all_same = UINT64_MAX;
    static uint64_t shared_prefix(const item *a, size_t n, uint64_t off) noexcept {
        const uint64_t len0 = a[0].len;
        uint64_t limit = len0;
        bool longer = false;
        for (size_t i = 1; i < n; ++i) {
            const uint64_t m = std::min<uint64_t>(a[i].len, limit);
            longer = longer || a[i].len > len0;
            if (m > off) {
                limit = off + mismatch(a[i].first + off, a[0].first + off, m - off);
            } else {
                limit = m;
            }
        }
        return limit == len0 && !longer ? all_same : limit;
    }

    /// Finishes a run taken from the queue: done when its members are equal sequences, else
    /// sorted from the first byte on which they differ (by insertion and chunks alone, as it
    /// has fewer than `small` items: no radix pass, so no scratch of any depth).
    void finish(const run_ref &r) noexcept {
        const uint64_t off = shared_prefix(r.a, r.n, r.off);
        if (off == all_same) {
            return;
        }
        finishing_ = true;
        sort(r.a, r.n, off, load(r.a, r.n, off), 0);
        finishing_ = false;
    }

    /// Queues a run whose bytes from `off` on decide, after asking for them; finishes the
    /// oldest run when the queue is full.
    void defer(item *a, size_t n, uint64_t off) noexcept {
        for (size_t i = 0; i < n; ++i) {
            __builtin_prefetch(a[i].first + off);
        }
        if (queued_ < queue_size) {
            queue_[(head_ + queued_++) % queue_size] = {a, n, off};
            return;
        }
        const run_ref oldest = queue_[head_];
        queue_[head_] = {a, n, off};
        head_ = (head_ + 1) % queue_size;
        finish(oldest);
    }

    /// The order of two items at offset `off`: by key, then by the number of real bytes in it.
    /// Items that tie hold equal sequences when fewer than 8 of their bytes are real; else the
    /// next 8 bytes decide.
    static bool less(const item &x, const item &y, uint64_t off) noexcept {
        if (x.key != y.key) {
            return x.key < y.key;
        }
        return chunk(x.len, off) < chunk(y.len, off);
    }

    static void insertion(item *a, size_t n, uint64_t off) noexcept {
        for (size_t i = 1; i < n; ++i) {
            const item t = a[i];
            size_t j = i;
            for (; j > 0 && less(t, a[j - 1], off); --j) {
                a[j] = a[j - 1];
            }
            a[j] = t;
        }
    }

    /// Loads the keys of the n items at a from byte `off` on; returns the first key byte on
    /// which they differ, else 8, or 9 when every item also has all 8 bytes of its key.
    unsigned load(item *a, size_t n, uint64_t off) const noexcept {
        uint64_t diff = 0;
        uint32_t shortest = a[0].len;
        const uint64_t k0 = a[0].key = load_key(a[0].first, a[0].len, off);
        for (size_t i = 1; i < n; ++i) {
            a[i].key = load_key(a[i].first, a[i].len, off);
            diff |= a[i].key ^ k0;
            shortest = std::min(shortest, a[i].len);
        }
        if (diff) {
            return first_key_byte(diff);
        }
        return shortest >= off + 8 ? 9 : 8;
    }

    /// The digits found by count: from lo to hi, the largest bucket holding `largest` items.
    struct digits {
        unsigned lo, hi;
        uint32_t largest;
    };

    /// Moves the items at a into buckets by digit(item) (from r.lo to r.hi), in place, given
    /// the bucket starts `b` (b[r.hi + 1] = the number of items). heads[d] is the first place
    /// of bucket d not yet holding an item of its own: all before it do.
    template <class Digit>
    void distribute(item *a, const uint32_t *b, digits r, Digit digit) noexcept {
        uint32_t *heads = s_.heads;
        for (unsigned d = r.lo; d <= r.hi; ++d) {
            heads[d] = b[d];
        }
        // Two rounds in which each item not yet in place is swapped with the head of its own
        // bucket, four places at a time: the swaps do not wait for one another, and most
        // items are in place after them.
        bool left = true;
        for (unsigned round = 0; left && round < 2; ++round) {
            left = false;
            for (unsigned d = r.lo; d <= r.hi; ++d) {
                const uint32_t end = b[d + 1];
                uint32_t at = heads[d];
                // end - at, not at + 4, which wraps for at above 2^32 - 5 (at <= end always)
                for (; end - at >= 4; at += 4) {
                    for (unsigned u = 0; u < 4; ++u) {
                        std::swap(a[at + u], a[heads[digit(a[at + u])]++]);
                    }
                }
                for (; at < end; ++at) {
                    std::swap(a[at], a[heads[digit(a[at])]++]);
                }
                left = left || heads[d] != end;
            }
        }
        // The rest by following each cycle of moves: at most one move per item.
        for (unsigned d = r.lo; left && d <= r.hi; ++d) {
            const uint32_t end = b[d + 1];
            while (heads[d] < end) {
                item v = a[heads[d]];
                unsigned k = digit(v);
                while (k != d) {
                    std::swap(v, a[heads[k]++]);
                    k = digit(v);
                }
                a[heads[d]++] = v;
            }
        }
    }

    /// Counts the digits (below `buckets`) of the n items at a and turns the counts into the
    /// starts of the buckets from the lowest digit found to the highest (b[lo] .. b[hi + 1]).
    template <class Digit>
    static digits count(const item *a, size_t n, uint32_t *b, unsigned buckets,
                        Digit digit) noexcept {
        std::fill(b, b + buckets + 1, 0u);
        unsigned lo = buckets - 1, hi = 0;
        for (size_t i = 0; i < n; ++i) {
            const unsigned d = digit(a[i]);
            ++b[d + 1];
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        uint32_t largest = 0;
        for (unsigned d = lo; d <= hi; ++d) {
            largest = std::max(largest, b[d + 1]);
            b[d + 1] += b[d];
        }
        return {lo, hi, largest};
    }

    /// Sorts the n items at a, whose keys (at offset `off`) agree on the bytes before `digit`
    /// (digit 8: on the whole key; 9: also every item has all 8 bytes of it).
    void sort(item *a, size_t n, uint64_t off, unsigned digit, unsigned depth) noexcept {
        for (;;) {
            if (n < small) {
                insertion(a, n, off);
                // Each run of equal keys all of whose bytes are real (at the end of a run of
                // equal keys) goes on with the next 8 bytes: into the queue, or (while a run
                // from the queue is finished) the largest in this loop, the others in calls of
                // their own.
                item *big = nullptr;
                size_t big_n = 0;
                for (size_t i = 0, j; i < n; i = j) {
                    for (j = i + 1; j < n && a[j].key == a[i].key;) {
                        ++j;
                    }
                    if (j - i < 2) {
                        continue;
                    }
                    size_t m = j;
                    while (m > i && chunk(a[m - 1].len, off) == 8) {
                        --m;
                    }
                    item *run = a + m;
                    size_t run_n = j - m;
                    if (run_n < 2) {
                        continue;
                    }
                    if (!finishing_) {
                        defer(run, run_n, off + 8);
                        continue;
                    }
                    if (run_n > big_n) {
                        std::swap(run, big);
                        std::swap(run_n, big_n);
                    }
                    if (run_n > 1) {
                        sort(run, run_n, off + 8, load(run, run_n, off + 8), depth + 1);
                    }
                }
                if (big_n == 0) {
                    return;
                }
                a = big;
                n = big_n;
                off += 8;
                digit = load(a, n, off);
                continue;
            }
            uint32_t *b = s_.bounds[depth];
            if (digit >= 8) {
                // Equal keys: order by the number of real bytes in them. Fewer than 8 means
                // the sequences are equal; all 8, that the next 8 bytes decide (digit 9: all
                // items have all 8).
                if (digit == 8) {
                    auto real = [off](const item &v) { return chunk(v.len, off); };
                    const digits d = count(a, n, b, 9, real);
                    if (d.largest != n) {
                        distribute(a, b, d, real);
                    }
                    // the items with all 8 bytes, if any, from b[8] on
                    const uint32_t shorter = d.hi == 8 ? b[8] : static_cast<uint32_t>(n);
                    a += shorter;
                    n -= shorter;
                    if (n < 2) {
                        return;
                    }
                }
                off += 8;
                digit = load(a, n, off);
                continue;
            }
            const unsigned shift = 56 - 8 * digit;
            auto byte = [shift](const item &v) { return static_cast<unsigned>(v.key >> shift) & 255; };
            const digits found = count(a, n, b, 256, byte);
            ++digit;
            if (found.largest == n) {
                continue;  // the whole group shares this byte
            }
            distribute(a, b, found, byte);
            // Every bucket but the largest in a call of its own (so each call has at most half
            // the items of its caller); the largest in this loop.
            unsigned big = found.lo;
            for (unsigned d = found.lo; d <= found.hi; ++d) {
                if (b[d + 1] - b[d] == found.largest) {
                    big = d;
                    break;
                }
            }
            for (unsigned d = found.lo; d <= found.hi; ++d) {
                const uint32_t size = b[d + 1] - b[d];
                if (d != big && size > 1) {
                    sort(a + b[d], size, off, digit, depth + 1);
                }
            }
            a += b[big];
            n = found.largest;
        }
    }
};

} // namespace span_sort
