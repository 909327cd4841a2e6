// The kernels of member_mask: plain C++ over raw pointers, strides and lengths, with no Python
// object and no lock, so that they can also be built and tested on their own.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// Sanitizer builds keep every block on the heap, where out-of-bounds accesses are caught.
#if defined(__SANITIZE_ADDRESS__)
#define VX_SANITIZED 1
#else
#define VX_SANITIZED 0
#endif

namespace member_set {

/// A strided run of elements (read side).
struct span1 {
    const char *data;
    int64_t len;
    int64_t stride;
};

/// A strided run of one-byte results (write side).
struct out1 {
    char *data;
    int64_t stride;
};

/// Reads one element; the buffer gives no alignment guarantee, so go through memcpy.
template <class T> inline T load(const char *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// Zero-filled memory for the sets. Large blocks are mapped directly and asked for huge pages:
/// a hash table probed at random touches a new page on nearly every look-up, and with 4 KiB
/// pages the address translations miss as often as the data does. Pages come zeroed on first
/// touch, so an untouched part of a table costs nothing. A failed allocation leaves the block
/// empty. (No C++ exception is thrown: the kernel reports failure by its return value.)
class block {
public:
    block() noexcept = default;
    block(const block &) = delete;
    block &operator=(const block &) = delete;
    block(block &&o) noexcept
        : p_(std::exchange(o.p_, nullptr)), size_(o.size_), mapped_(o.mapped_) {}
    block &operator=(block &&o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
            size_ = o.size_;
            mapped_ = o.mapped_;
        }
        return *this;
    }
    ~block() { reset(); }

    static block zeroed(size_t count, size_t size) noexcept {
        block b;
        if (size != 0 && count > SIZE_MAX / size) {
            return b;
        }
        b.size_ = count * size;
#if !VX_SANITIZED
        if (b.size_ >= huge_from) {
            void *p = mmap(nullptr, b.size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                return b;
            }
            madvise(p, b.size_, MADV_HUGEPAGE);  // a hint: no huge pages is no error
            b.p_ = p;
            b.mapped_ = true;
            return b;
        }
#endif
        b.p_ = std::calloc(count, size);
        return b;
    }

    void *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    static constexpr size_t huge_from = size_t(4) << 20;

    void reset() noexcept {
        if (!p_) {
            return;
        }
        if (mapped_) {
            munmap(p_, size_);
        } else {
            std::free(p_);
        }
        p_ = nullptr;
    }

    void *p_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

inline block zeroed(size_t count, size_t size) noexcept { return block::zeroed(count, size); }

/// Set keys: the element's bit pattern as an unsigned integer of the same width. Floating
/// values are canonicalised first (-0.0 becomes +0.0), so that equal bit patterns mean equal
/// values; NaN is never inserted, hence never found.
template <class S> struct keying {
    using U = std::make_unsigned_t<
        std::conditional_t<std::is_floating_point_v<S>,
                           std::conditional_t<sizeof(S) == 4, int32_t, int64_t>, S>>;
    static constexpr bool floating = std::is_floating_point_v<S>;

    static U key(S v) noexcept {
        if constexpr (floating) {
            return canonical(std::bit_cast<U>(v));
        } else {
            return static_cast<U>(v);
        }
    }
    /// The key of a value given by its bit pattern: both zeros become +0.0, whose pattern is 0.
    static U canonical(U bits) noexcept {
        if constexpr (floating) {
            return (bits & U(~U(0) >> 1)) == 0 ? U(0) : bits;
        } else {
            return bits;
        }
    }
    /// The key of an element of type E at p, read once (straight as a bit pattern where E is S).
    template <class E> static U read(const char *p) noexcept {
        if constexpr (std::is_same_v<E, S>) {
            return canonical(load<U>(p));
        } else {
            return key(static_cast<S>(load<E>(p)));
        }
    }
    /// Whether a key may enter the set: every key but the patterns of NaN.
    static bool insertable(U k) noexcept {
        if constexpr (floating) {
            constexpr int mantissa_bits = sizeof(S) == 4 ? 23 : 52;
            constexpr U exponent = U(~U(0) << mantissa_bits) & U(~U(0) >> 1);
            return (k & exponent) != exponent || (k & ~exponent & U(~U(0) >> 1)) == 0;
        } else {
            (void)k;
            return true;
        }
    }
};

/// Writes f(element) for every element, with a loop the compiler can tighten when both sides
/// are contiguous.
template <class E, class F>
void probe_each(span1 el, out1 out, F f) noexcept {
    const int64_t n = el.len;
    if (el.stride == static_cast<int64_t>(sizeof(E)) && out.stride == 1) {
        const char *p = el.data;
        char *o = out.data;
        for (int64_t i = 0; i < n; ++i) {
            o[i] = static_cast<char>(f(load<E>(p + i * static_cast<int64_t>(sizeof(E)))));
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            out.data[i * out.stride] = static_cast<char>(f(load<E>(el.data + i * el.stride)));
        }
    }
}

inline void fill_false(out1 out, int64_t n) noexcept {
    if (n == 0) {
        return;
    }
    if (out.stride == 1) {
        std::memset(out.data, 0, static_cast<size_t>(n));
    } else {
        for (int64_t i = 0; i < n; ++i) {
            out.data[i * out.stride] = 0;
        }
    }
}

// Hash table: open addressing over buckets of one cache line each (8 keys of 8 bytes or 16 of
// 4), keys stored inline, key 0 marking a free slot (the key 0 itself is a flag beside the
// table). A bucket fills from its first slot; a key whose home bucket is full goes to the next
// one. So a look-up compares its home bucket as a whole and is done there unless that bucket
// is full without the key, and insertion writes the key over itself or into the first free
// slot.
//
// Home buckets come from a hash function drawn at random for each call, which cannot be read
// in the source, so keys chosen to crowd one function's buckets are spread by the next one.
// Whatever the draw, no key may lie more than max_walk buckets past its home, so a look-up
// that has not found its key there may stop: every walk, of an insertion or of a look-up, ends
// within max_walk + 1 buckets. A key that would have to go further is refused, and the kernel
// drops the table and draws again; after a few draws it turns to the sorted set further below,
// whose look-ups take a logarithmic number of steps whatever the keys. The first draw hashes by
// one multiplication (multiply_hash), the later ones by a stronger function (mixed_hash), which
// costs up to a third more per look-up but spreads the keys that trouble the first.
//
// The table is sized for the distinct test values: it starts at two slots per test value, or
// for large vectors at about four per distinct value estimated from a random sample, and
// doubles as soon as more than half of its slots hold keys. At most one key goes in per test
// value read, so it never grows beyond two slots per test value (rounded up to a power of two
// of buckets) and always keeps the free slots that end every walk.

/// Next number of a splitmix64 sequence.
inline uint64_t splitmix(uint64_t &state) noexcept {
    uint64_t z = state += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// The random numbers of one draw, from which either hash function below is made.
struct hash_draw {
    uint64_t salt;
    uint64_t a;
    uint64_t b;
};

/// Draws from a seed, one per call (splitmix64 steps). The module seeds it with a number drawn
/// at import mixed with the cycle counter of the call, so that the draws differ between
/// processes and between calls, and no state is kept from one call to the next.
class seeded_draws {
public:
    explicit seeded_draws(uint64_t seed) noexcept : state_(seed) {}
    hash_draw operator()() noexcept {
        const uint64_t salt = splitmix(state_), a = splitmix(state_), b = splitmix(state_);
        return {salt, a | 1, b | 1};
    }

private:
    uint64_t state_;
};

/// Hashing by one multiplication with a random odd number; the top bits of the product give the
/// home bucket. Any two keys share a home for at most 2 / (bucket count) of the multipliers,
/// and random keys spread as by chance; but keys laid out on a regular grid (numbers built of a
/// few bit fields, say) crowd into long runs of full buckets for a small share of the
/// multipliers, which the bound on walks then catches.
struct multiply_hash {
    uint64_t a;
    uint64_t operator()(uint64_t k) const noexcept { return k * a; }
};

/// Hashing that keeps such layouts apart too: the key, salted, times a random odd number as a
/// 128-bit product whose two halves are xored together, times a second random odd number. The
/// fold brings the bits that the first multiplication carried out of the low half back in, and
/// the second carries all of them to the top bits. On every regular layout tried (grids of bit
/// fields, progressions, byte-swapped counts, small integers as floats) it leaves runs of full
/// buckets as long as random keys do.
struct mixed_hash {
    uint64_t salt;
    uint64_t a;
    uint64_t b;
    uint64_t operator()(uint64_t k) const noexcept {
        const auto p = static_cast<unsigned __int128>(k ^ salt) * a;
        return (static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p)) * b;
    }
};

/// How many buckets past its home a key may lie. A key lies r buckets past its home only when
/// the r buckets from its home on were full when it came; at the highest load (half of the
/// slots) and with random keys, runs of r full buckets start at about 0.04 * 8^-(r-1) of the
/// buckets of 8 keys (far fewer with 16), so that even a table of 2^29 buckets makes a key go
/// further than this less than once in 10^9 builds.
constexpr size_t max_walk = 20;

/// How many hash functions the kernel draws before it turns to the sorted set.
constexpr int draws_before_sorting = 3;

/// Tables up to this size start at two slots per test value without further thought; a vector
/// that would need a larger one is sampled first.
constexpr size_t unsampled_table_bytes = size_t(8) << 20;

/// Test values sampled to estimate how many of them are distinct, and the most places read to
/// find them (more than sample_size only where NaN, which never enters the set, comes up).
constexpr int64_t sample_size = 4096;
constexpr int64_t sample_reads = 16 * sample_size;

/// Bucket comparisons with SSE2 (part of every x86-64 processor; plain loops elsewhere):
/// any() tells whether a bucket holds k; place() gives the slot of k or else of the first free
/// slot, or -1 when the bucket is full without k.
struct isa_base {
    /// For 4-byte keys bit j stands for slot j; for 8-byte keys bit 2j does.
    template <class U> static unsigned match(const U *s, U k) noexcept {
#if defined(__SSE2__)
        const __m128i kk = sizeof(U) == 8 ? _mm_set1_epi64x(static_cast<long long>(k))
                                          : _mm_set1_epi32(static_cast<int>(k));
        const auto *v = reinterpret_cast<const __m128i *>(s);
        // Equal 32-bit lanes, narrowed to one byte each: 16 bytes for the 16 lanes of the line.
        const __m128i lo = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_load_si128(v), kk),
                                           _mm_cmpeq_epi32(_mm_load_si128(v + 1), kk));
        const __m128i hi = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_load_si128(v + 2), kk),
                                           _mm_cmpeq_epi32(_mm_load_si128(v + 3), kk));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
        // An 8-byte key matches where both of its 32-bit halves do.
        return sizeof(U) == 8 ? m & (m >> 1) & 0x5555u : m;
#else
        unsigned m = 0;
        for (size_t j = 0; j < 64 / sizeof(U); ++j) {
            m |= static_cast<unsigned>(s[j] == k) << (j * (sizeof(U) / 4));
        }
        return m;
#endif
    }
    template <class U> static bool any(const U *s, U k) noexcept { return match(s, k) != 0; }
    template <class U> static int place(const U *s, U k) noexcept {
        const unsigned m = match(s, k) | match(s, U(0));
        return m != 0 ? std::countr_zero(m) / static_cast<int>(sizeof(U) / 4) : -1;
    }
};

#if defined(__x86_64__)
#define VX_AVX2 1
/// The same with AVX2: a bucket is two 32-byte registers. Only code compiled for AVX2 (the
/// loops instantiated by the *_avx2 entries below) calls these.
struct isa_avx2 {
    template <class U> [[gnu::target("avx2")]] static __m256i eq(__m256i v, U k) noexcept {
        if constexpr (sizeof(U) == 8) {
            return _mm256_cmpeq_epi64(v, _mm256_set1_epi64x(static_cast<long long>(k)));
        } else {
            return _mm256_cmpeq_epi32(v, _mm256_set1_epi32(static_cast<int>(k)));
        }
    }
    template <class U> [[gnu::target("avx2")]] static bool any(const U *s, U k) noexcept {
        const auto *v = reinterpret_cast<const __m256i *>(s);
        const __m256i e =
            _mm256_or_si256(eq(_mm256_load_si256(v), k), eq(_mm256_load_si256(v + 1), k));
        return !_mm256_testz_si256(e, e);
    }
    template <class U> [[gnu::target("avx2")]] static int place(const U *s, U k) noexcept {
        const auto *v = reinterpret_cast<const __m256i *>(s);
        const __m256i a = _mm256_load_si256(v), b = _mm256_load_si256(v + 1);
        const auto lo =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(eq(a, k), eq(a, U(0)))));
        const auto hi =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(eq(b, k), eq(b, U(0)))));
        const uint64_t m = lo | uint64_t(hi) << 32;
        return m != 0 ? std::countr_zero(m) / static_cast<int>(sizeof(U)) : -1;
    }
};
#else
#define VX_AVX2 0
#endif

/// The table's memory and shape. The loops work on a `table_view` copy of it, whose fields
/// the compiler can keep in registers (stores of one-byte results could alias a member).
template <class U, class Hash> struct table_view {
    static constexpr size_t per_bucket = 64 / sizeof(U);
    U *slots;
    size_t mask;  // bucket count - 1
    int shift;    // 64 - log2(bucket count)
    bool has_zero;
    Hash hash;

    /// Home bucket: the top bits of the key's hash, so always below the bucket count whatever
    /// the key; doubling the buckets sends the keys of bucket i to buckets 2i and 2i + 1.
    size_t home(U k) const noexcept {
        return static_cast<size_t>(hash(static_cast<uint64_t>(k)) >> shift);
    }
    U *bucket(size_t b) const noexcept { return slots + b * per_bucket; }

    /// Puts k (not 0) into the table, walking on from bucket b, its home: 1 when it was added,
    /// 0 when it was there already, -1 when the buckets from its home to max_walk past it are
    /// all full without it (the table must then be dropped).
    template <class Isa> int insert(U k, size_t b) const noexcept {
        for (size_t walked = 0;; ++walked) {
            U *s = bucket(b);
            const int j = Isa::place(s, k);
            if (__builtin_expect(j >= 0, 1)) {
                // A key already there is not written again: the next insertion into this
                // bucket would have to wait for that store before it could compare.
                if (s[j] == k) {
                    return 0;
                }
                s[j] = k;
                return 1;
            }
            if (walked == max_walk) {
                return -1;
            }
            b = (b + 1) & mask;
        }
    }
    template <class Isa> bool find(U k, size_t b) const noexcept {
        const U *s = bucket(b);
        const bool hit = Isa::any(s, k);
        // Neither the key nor a free last slot here: it may sit in a following bucket.
        if (__builtin_expect(!hit & (s[per_bucket - 1] != 0), 0)) {
            return find_far(k, b);
        }
        // For key 0 a "hit" is a free slot; its answer is the flag.
        return k != 0 ? hit : has_zero;
    }
    /// Every key lies at most max_walk buckets past its home, so the walk stops there at the
    /// latest.
    [[gnu::noinline]] bool find_far(U k, size_t b) const noexcept {
        if (k == 0) {
            return has_zero;
        }
        for (size_t walked = 0; walked < max_walk; ++walked) {
            b = (b + 1) & mask;
            const U *s = bucket(b);
            for (size_t j = 0; j < per_bucket; ++j) {
                if (s[j] == k) {
                    return true;
                }
            }
            if (s[per_bucket - 1] == 0) {
                return false;
            }
        }
        return false;
    }
};

/// How a build ended.
enum class outcome { done, crowded, no_memory };

/// Buckets of a hash table planned for `keys` keys of key_size bytes: two slots per key,
/// rounded up to a power of two, and at least two buckets.
inline uint64_t table_buckets(uint64_t keys, size_t key_size) noexcept {
    const uint64_t per_bucket = 64 / key_size;
    const uint64_t lines = (2 * std::max<uint64_t>(keys, 1) + per_bucket - 1) / per_bucket;
    return std::max<uint64_t>(std::bit_ceil(lines), 2);
}

/// Bytes of a hash table planned for `keys` keys of key_size bytes.
inline uint64_t table_bytes(uint64_t keys, size_t key_size) noexcept {
    return table_buckets(keys, key_size) * 64;
}

template <class U, class Hash> class hash_table {
public:
    using view = table_view<U, Hash>;

    /// Sets up an empty table with two slots per key for `keys` keys, hashing with `hash`; false
    /// when its memory cannot be had.
    [[nodiscard]] bool allocate(uint64_t keys, Hash hash) noexcept {
        if (keys > (uint64_t(1) << 58)) {
            return false;
        }
        return make(static_cast<size_t>(table_buckets(keys, sizeof(U))), hash);
    }
    view &get() noexcept { return v_; }
    size_t bytes() const noexcept { return (v_.mask + 1) * 64; }
    /// How many keys the table holds before it must grow: half of its slots.
    size_t room() const noexcept { return (v_.mask + 1) * view::per_bucket / 2; }

    /// Moves the keys into a table of twice as many buckets, bucket by bucket: the keys of one
    /// bucket go to the next two of the new table, so both are walked in order.
    template <class Isa> [[nodiscard]] outcome grow() noexcept {
        const size_t buckets = v_.mask + 1;
        hash_table bigger;
        if (!bigger.make(2 * buckets, v_.hash)) {
            return outcome::no_memory;
        }
        const view from = v_, to = bigger.v_;
        for (size_t b = 0; b < buckets; ++b) {
            const U *s = from.bucket(b);
            for (size_t j = 0; j < view::per_bucket && s[j] != 0; ++j) {
                if (to.template insert<Isa>(s[j], to.home(s[j])) < 0) {
                    return outcome::crowded;
                }
            }
        }
        *this = std::move(bigger);
        return outcome::done;
    }

private:
    [[nodiscard]] bool make(size_t buckets, Hash hash) noexcept {
        // One spare line so that the table can start on a cache-line boundary.
        mem_ = zeroed(buckets + 1, 64);
        if (!mem_) {
            return false;
        }
        const auto addr = reinterpret_cast<uintptr_t>(mem_.get());
        v_.slots = reinterpret_cast<U *>((addr + 63) & ~uintptr_t(63));
        v_.mask = buckets - 1;
        v_.shift = 64 - std::countr_zero(buckets);
        v_.has_zero = false;
        v_.hash = hash;
        return true;
    }

    block mem_;
    view v_{};
};

/// How many keys to size the table for: the number of test values, unless that would make a
/// table larger than unsampled_table_bytes; then an estimate from up to sample_size test
/// values that can enter the set, taken at random places (seeded by `seed`): twice the number
/// of distinct values estimated from their equal pairs, at least 1024, and no more than the
/// test values that can enter, estimated from the share of them among the places read. A
/// vector of d distinct values in equal shares gives about (s choose 2) / d equal pairs in a
/// sample of s; values in unequal shares give more, hence an estimate on the low side, which the
/// table's growth makes good. The sample only sizes the table: what the table holds is read
/// anew.
template <class S, class T>
uint64_t planned_keys(span1 tests, uint64_t seed) noexcept {
    using K = keying<S>;
    using U = typename K::U;
    const auto m = static_cast<uint64_t>(tests.len);
    if (table_bytes(m, sizeof(U)) <= unsampled_table_bytes) {
        return m;
    }
    // NaN never enters the set: where most test values are NaN, more places are read, so that
    // the sample still holds enough of the others to count pairs among.
    std::array<U, sample_size> sample;
    int64_t s = 0, reads = 0;
    for (; reads < sample_reads && s < sample_size; ++reads) {
        const auto i = static_cast<int64_t>(
            static_cast<uint64_t>((static_cast<unsigned __int128>(splitmix(seed)) * m) >> 64));
        const U k = K::template read<T>(tests.data + i * tests.stride);
        if (K::insertable(k)) {
            sample[s++] = k;
        }
    }
    std::sort(sample.begin(), sample.begin() + s);
    uint64_t pairs = 0;
    for (int64_t j = 0, run = 0; j < s; ++j) {
        run = j > 0 && sample[j] == sample[j - 1] ? run + 1 : 0;
        pairs += static_cast<uint64_t>(run);
    }
    // Test values that can enter: all of them, unless NaN came up among those read.
    const uint64_t can_enter =
        s == reads ? m : (m * static_cast<uint64_t>(s) + static_cast<uint64_t>(reads) - 1) /
                             static_cast<uint64_t>(reads);
    if (pairs == 0) {
        return std::min(m, std::max<uint64_t>(can_enter, 1024));
    }
    const uint64_t distinct = static_cast<uint64_t>(s) * static_cast<uint64_t>(s - 1) / 2 / pairs;
    // At least a few kilobytes: a table of a handful of keys would grow at once for any vector
    // with a few more.
    return std::min(m, std::max<uint64_t>(std::min(can_enter, 2 * distinct + 1), 1024));
}

/// How far ahead the hash loops prefetch their buckets; tables smaller than prefetch_from stay
/// in cache anyway and run the plain loop.
constexpr int64_t prefetch_distance = 64;
constexpr size_t prefetch_from = size_t(1) << 19;

/// How many test values a build inserts between two looks at whether a key was refused.
constexpr int64_t crowding_checked_every = 4096;

/// Runs visit(index, key, home bucket) over the keys of a run. When the table is beyond the
/// caches, the home bucket of the key prefetch_distance places ahead is prefetched. The
/// prefetch reads that value once more than the visit does, but it only warms the cache (its
/// bucket lies in the table whatever the value), so a value rewritten in between costs at most
/// a wasted prefetch; the visit uses its own single read.
template <class View, class Read, class Visit>
inline void hashed_walk(const View &t, bool far, int64_t n, Read read, Visit visit) noexcept {
    int64_t i = 0;
    if (far) {
        for (; i + prefetch_distance < n; ++i) {
            __builtin_prefetch(t.bucket(t.home(read(i + prefetch_distance))), 0);
            const auto k = read(i);
            visit(i, k, t.home(k));
        }
    }
    for (; i < n; ++i) {
        const auto k = read(i);
        visit(i, k, t.home(k));
    }
}

/// Inserts the test values, each converted to S and keyed (keys that may not enter, NaN, are
/// skipped), growing the table as they come, and sets the flag of key 0. Stops when a key has
/// been refused (within crowding_checked_every more test values) or a larger table cannot be
/// had. Prefetches ahead as hashed_walk does, in whichever table is current.
template <class Isa, class S, class T, class Hash>
inline outcome build_loop(hash_table<typename keying<S>::U, Hash> &table, span1 tests) noexcept {
    using K = keying<S>;
    using U = typename K::U;
    auto read = [&](int64_t i) { return K::template read<T>(tests.data + i * tests.stride); };
    const int64_t m = tests.len;
    table_view<U, Hash> t = table.get();
    // New keys that may still come before the table grows, which it does as soon as more than
    // half of its slots are used. Counted at every insertion, so that the loop runs on through
    // repeats with its prefetching however little room is left.
    size_t room = table.room() + 1;
    bool zero = false;
    int crowded = 0;
    auto insert = [&](int64_t at) {
        const U k = read(at);
        if (k == 0 || !K::insertable(k)) {
            zero |= k == 0;
            return;
        }
        const int r = t.template insert<Isa>(k, t.home(k));
        room -= static_cast<size_t>(r > 0);
        crowded |= r < 0;
    };
    int64_t i = 0;
    while (i < m) {
        // A refused key leaves the table as it was, so the loop may run on for a while before
        // it looks whether one was.
        const int64_t stop = std::min(m, i + crowding_checked_every);
        const int64_t ahead =
            table.bytes() >= prefetch_from ? std::min(stop, m - prefetch_distance) : i;
        for (; i < ahead && room != 0; ++i) {
            __builtin_prefetch(t.bucket(t.home(read(i + prefetch_distance))), 1);
            insert(i);
        }
        for (; i < stop && room != 0; ++i) {
            insert(i);
        }
        if (crowded) {
            return outcome::crowded;
        }
        if (room == 0) {
            const outcome grown = table.template grow<Isa>();
            if (grown != outcome::done) {
                return grown;
            }
            t = table.get();
            room = table.room() / 2;  // the keys fill a quarter of the new slots, and one more
        }
    }
    table.get().has_zero = zero;
    return outcome::done;
}

/// Looks every element up (converted to S and keyed) and writes the answers.
template <class Isa, class S, class E, class Hash>
inline void probe_loop(const table_view<typename keying<S>::U, Hash> t, bool far, span1 el,
                       out1 out) noexcept {
    using K = keying<S>;
    using U = typename K::U;
    if (el.stride == static_cast<int64_t>(sizeof(E)) && out.stride == 1) {
        const char *p = el.data;
        char *o = out.data;
        hashed_walk(
            t, far, el.len,
            [&](int64_t i) { return K::template read<E>(p + i * int64_t(sizeof(E))); },
            [&](int64_t i, U k, size_t h) {
                o[i] = static_cast<char>(t.template find<Isa>(k, h));
            });
    } else {
        hashed_walk(
            t, far, el.len,
            [&](int64_t i) { return K::template read<E>(el.data + i * el.stride); },
            [&](int64_t i, U k, size_t h) {
                out.data[i * out.stride] = static_cast<char>(t.template find<Isa>(k, h));
            });
    }
}

// The loops, built once for the baseline instruction set and once for AVX2; everything they
// call is compiled into them (flatten), and so for the instruction set of each.
template <class S, class T, class Hash>
[[gnu::flatten]] outcome build_base(hash_table<typename keying<S>::U, Hash> &table,
                                    span1 tests) noexcept {
    return build_loop<isa_base, S, T>(table, tests);
}
template <class S, class E, class Hash>
[[gnu::flatten]] void probe_base(const table_view<typename keying<S>::U, Hash> &t, bool far,
                                 span1 el, out1 out) noexcept {
    probe_loop<isa_base, S, E>(t, far, el, out);
}
#if VX_AVX2
template <class S, class T, class Hash>
[[gnu::flatten, gnu::target("avx2")]] outcome
build_avx2(hash_table<typename keying<S>::U, Hash> &table, span1 tests) noexcept {
    return build_loop<isa_avx2, S, T>(table, tests);
}
template <class S, class E, class Hash>
[[gnu::flatten, gnu::target("avx2")]] void
probe_avx2(const table_view<typename keying<S>::U, Hash> &t, bool far, span1 el,
           out1 out) noexcept {
    probe_loop<isa_avx2, S, E>(t, far, el, out);
}
#endif

/// One try of the hash table: builds it for the test values with `hash`, sized for `keys` keys,
/// and when that works out, answers the elements through it.
template <class S, class E, class T, class Hash>
[[nodiscard]] outcome hashed_member(span1 elements, span1 tests, out1 out, uint64_t keys,
                                    Hash hash) noexcept {
    hash_table<typename keying<S>::U, Hash> table;
    if (!table.allocate(keys, hash)) {
        return outcome::no_memory;
    }
#if VX_AVX2
    if (__builtin_cpu_supports("avx2")) {
        const outcome built = build_avx2<S, T>(table, tests);
        if (built == outcome::done) {
            probe_avx2<S, E>(table.get(), table.bytes() >= prefetch_from, elements, out);
        }
        return built;
    }
#endif
    const outcome built = build_base<S, T>(table, tests);
    if (built == outcome::done) {
        probe_base<S, E>(table.get(), table.bytes() >= prefetch_from, elements, out);
    }
    return built;
}

/// The set the kernel turns to when a few drawn hash functions have all crowded their table:
/// the distinct keys in ascending order, searched by halving, so that each look-up takes
/// log2(distinct keys) steps whatever the keys (several look-ups in step). It is built from
/// chunks of test values, each sorted, freed of repeats and merged into the keys so far; a chunk holds at least as many
/// values as there are keys so far, so the merging costs linear time in all and the memory
/// stays within a few times the distinct keys. Every size comes from the set's own arrays,
/// never from an earlier reading of the test values.
template <class U> class sorted_keys {
public:
    /// False when its memory cannot be had.
    template <class S, class T> [[nodiscard]] bool build(span1 tests) noexcept {
        using K = keying<S>;
        block chunk;
        size_t chunk_size = 0;
        int64_t i = 0;
        while (i < tests.len) {
            const size_t want = std::max(min_chunk, count_);
            if (want > chunk_size) {
                chunk = zeroed(want, sizeof(U));
                if (!chunk) {
                    return false;
                }
                chunk_size = want;
            }
            U *c = static_cast<U *>(chunk.get());
            size_t got = 0;
            for (; got < chunk_size && i < tests.len; ++i) {
                const U k = K::template read<T>(tests.data + i * tests.stride);
                if (K::insertable(k)) {
                    c[got++] = k;
                }
            }
            std::sort(c, c + got);
            got = static_cast<size_t>(std::unique(c, c + got) - c);
            if (got == 0) {
                continue;
            }
            block merged = zeroed(count_ + got, sizeof(U));
            if (!merged) {
                return false;
            }
            const U *keys = static_cast<const U *>(keys_.get());
            U *out = static_cast<U *>(merged.get());
            U *last = std::set_union(keys, keys + count_, c, c + got, out);
            count_ = static_cast<size_t>(last - out);
            keys_ = std::move(merged);
        }
        return true;
    }

    /// For keys k[0..Lanes), whether the set holds each. The searches go in step, halving the
    /// same lengths, so that their memory reads overlap instead of waiting on each other.
    template <int Lanes> void find(const U *k, bool *found) const noexcept {
        const U *base[Lanes];
        for (int j = 0; j < Lanes; ++j) {
            base[j] = static_cast<const U *>(keys_.get());
        }
        // Branch-free halving: [base, base + n) holds k if the set does.
        for (size_t n = count_; n > 1; n -= n / 2) {
            const size_t half = n / 2;
            for (int j = 0; j < Lanes; ++j) {
                base[j] = __builtin_expect_with_probability(base[j][half] <= k[j], 1, 0.5)
                              ? base[j] + half
                              : base[j];
            }
        }
        for (int j = 0; j < Lanes; ++j) {
            found[j] = count_ != 0 && *base[j] == k[j];
        }
    }

private:
    static constexpr size_t min_chunk = 4096;
    block keys_;
    size_t count_ = 0;
};

/// Looks every element up in the sorted set (converted to S and keyed) and writes the answers,
/// sixteen elements at a time.
template <class S, class E>
void probe_sorted(const sorted_keys<typename keying<S>::U> &set, span1 el, out1 out) noexcept {
    using K = keying<S>;
    constexpr int lanes = 16;
    typename K::U k[lanes];
    bool found[lanes];
    for (int64_t i = 0; i < el.len; i += lanes) {
        const int count = static_cast<int>(std::min<int64_t>(lanes, el.len - i));
        for (int j = 0; j < lanes; ++j) {
            k[j] = j < count ? K::template read<E>(el.data + (i + j) * el.stride) : 0;
        }
        set.template find<lanes>(k, found);
        for (int j = 0; j < count; ++j) {
            out.data[(i + j) * out.stride] = static_cast<char>(found[j]);
        }
    }
}

/// Largest bitmap (in bytes) worth using instead of a hash table for m test values and n
/// elements without a look at how many of them are distinct: no more than the hash table would
/// take if they were, up to unsampled_table_bytes; or small enough to be cheap to clear; or
/// (for long element vectors, where a bit test saves more than clearing costs) up to 4 MiB.
inline uint64_t bitmap_budget(int64_t m, int64_t n, size_t key_size) noexcept {
    const uint64_t distinct_bound = std::min<uint64_t>(
        table_bytes(static_cast<uint64_t>(m), key_size), unsampled_table_bytes);
    const uint64_t per_element = std::min<uint64_t>(static_cast<uint64_t>(n), uint64_t(1) << 22);
    return std::max({distinct_bound, uint64_t(1) << 16, per_element});
}

/// Two-byte types look elements up in a byte per value from this many elements on (clearing
/// its 64 KiB then costs less than the bit arithmetic it saves); below, in a bit per value.
constexpr int64_t bytes_from = int64_t(1) << 16;

/// Writes table[element] for every element of a one- or two-byte type, read as its bit pattern.
template <class U> void lookup_bytes(const uint8_t *table, span1 el, out1 out) noexcept {
    const int64_t n = el.len;
    if (el.stride == static_cast<int64_t>(sizeof(U)) && out.stride == 1) {
        for (int64_t i = 0; i < n; ++i) {
            U k = load<U>(el.data + i * int64_t(sizeof(U)));
            // Opaque to the optimiser: left alone, it packs the byte loads into shifted words,
            // which takes twice as long as plain loads and stores.
            asm("" : "+r"(k));
            out.data[i] = static_cast<char>(table[k]);
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            out.data[i * out.stride] = static_cast<char>(table[load<U>(el.data + i * el.stride)]);
        }
    }
}

#if VX_AVX2
/// The same for contiguous one-byte elements, 32 at a time: the 256 table bytes folded into
/// two 16-byte tables whose entry is chosen by a value's low four bits and whose bit by its
/// high four (bits 0-7 in the first table, 8-15 in the second), looked up by byte shuffles.
[[gnu::target("avx2")]] inline void lookup_bytes_avx2(const uint8_t *table, const char *p, char *o,
                                              int64_t n) noexcept {
    alignas(16) uint8_t lo_half[16] = {}, hi_half[16] = {};
    for (int x = 0; x < 256; ++x) {
        uint8_t *half = x < 128 ? lo_half : hi_half;
        half[x & 15] = static_cast<uint8_t>(half[x & 15] | (table[x] << ((x >> 4) & 7)));
    }
    const auto *lo_vec = reinterpret_cast<const __m128i *>(lo_half);
    const auto *hi_vec = reinterpret_cast<const __m128i *>(hi_half);
    const __m256i t_lo = _mm256_broadcastsi128_si256(_mm_load_si128(lo_vec));
    const __m256i t_hi = _mm256_broadcastsi128_si256(_mm_load_si128(hi_vec));
    const __m256i bit_of = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64,
                                            -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32,
                                            64, -128);
    const __m256i nibble = _mm256_set1_epi8(15), seven = _mm256_set1_epi8(7);
    const __m256i one = _mm256_set1_epi8(1);
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        const __m256i low = _mm256_and_si256(x, nibble);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
        const __m256i row =
            _mm256_blendv_epi8(_mm256_shuffle_epi8(t_lo, low), _mm256_shuffle_epi8(t_hi, low),
                               _mm256_cmpgt_epi8(high, seven));
        const __m256i bit = _mm256_shuffle_epi8(bit_of, high);
        const __m256i hit = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + i), _mm256_and_si256(hit, one));
    }
    for (; i < n; ++i) {
        o[i] = static_cast<char>(table[static_cast<uint8_t>(p[i])]);
    }
}
#endif

// Few distinct test values. When the test values hold at most few_max distinct values (a
// handful of values, or one value repeated many times), each element is compared with every
// one of them, sixteen elements at a time in vector registers, so that the test values and the
// elements stream at memory speed where hashing would spend nanoseconds on each. The compares
// are those of S, which are the set's own rules: for floating types -0.0 equals 0.0 and NaN
// equals nothing (NaN test values are passed over).

/// Most distinct test values that the elements are compared with one by one.
constexpr int few_max = 16;

/// Elements compared in one step of the vector loops.
constexpr int64_t few_block = 16;

/// The distinct test values found so far, `count` of them, followed by copies of the first up
/// to the number a loop compares with: a repeated value changes no answer, and the loops need
/// no count.
template <class S> struct few_values {
    S v[few_max] = {};
    int count = 0;
};

/// Whether x equals one of v[0..D).
template <int D, class S> inline bool among(const S *v, S x) noexcept {
    bool hit = false;
    for (int j = 0; j < D; ++j) {
        hit |= x == v[j];
    }
    return hit;
}

/// Byte w of entry b is bit w of b: the answers of eight elements from the bits of their
/// compares, written with one store.
constexpr std::array<uint64_t, 256> spread_bits = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        for (unsigned w = 0; w < 8; ++w) {
            t[b] |= uint64_t((b >> w) & 1) << (8 * w);
        }
    }
    return t;
}();

// The vector compares, with SSE2 and with AVX2: broadcast() fills a register with one value,
// eq() and nan() give all-ones lanes where an element equals a value (by the equality of S)
// or is NaN, bits() one bit per lane. (Written out rather than left to the compiler, whose
// narrowing of wide compare results to bytes takes lane-crossing shuffles that cost more than
// the compares.)
#if defined(__SSE2__)
struct few_sse2 {
    static constexpr bool vector = true;
    static constexpr int bytes = 16;
    using vec = __m128i;
    static vec load(const char *p) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const vec *>(p));
    }
    static vec either(vec a, vec b) noexcept { return _mm_or_si128(a, b); }
    template <class S> static vec broadcast(S x) noexcept {
        const auto u = std::bit_cast<typename keying<S>::U>(x);
        if constexpr (sizeof(S) == 8) {
            return _mm_set1_epi64x(static_cast<long long>(u));
        } else if constexpr (sizeof(S) == 4) {
            return _mm_set1_epi32(static_cast<int>(u));
        } else {
            return _mm_set1_epi16(static_cast<short>(u));
        }
    }
    template <class S> static vec eq(vec x, vec k) noexcept {
        if constexpr (std::is_same_v<S, double>) {
            return _mm_castpd_si128(_mm_cmpeq_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(k)));
        } else if constexpr (std::is_same_v<S, float>) {
            return _mm_castps_si128(_mm_cmpeq_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(k)));
        } else if constexpr (sizeof(S) == 8) {
            // Equal where both 32-bit halves are.
            const vec e = _mm_cmpeq_epi32(x, k);
            return _mm_and_si128(e, _mm_shuffle_epi32(e, 0xB1));
        } else if constexpr (sizeof(S) == 4) {
            return _mm_cmpeq_epi32(x, k);
        } else {
            return _mm_cmpeq_epi16(x, k);
        }
    }
    template <class S> static vec nan(vec x) noexcept {
        if constexpr (std::is_same_v<S, double>) {
            return _mm_castpd_si128(_mm_cmpunord_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(x)));
        } else {
            return _mm_castps_si128(_mm_cmpunord_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(x)));
        }
    }
    template <class S> static unsigned bits(vec hit) noexcept {
        if constexpr (sizeof(S) == 8) {
            return static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(hit)));
        } else if constexpr (sizeof(S) == 4) {
            return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(hit)));
        } else {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(hit, hit))) & 0xFFu;
        }
    }
};
using few_isa_base = few_sse2;
#else
/// No vector compares: the plain loops alone.
struct few_isa_base {
    static constexpr bool vector = false;
    static constexpr int bytes = 16;
    using vec = int;
};
#endif

#if VX_AVX2
struct few_avx2_isa {
    static constexpr bool vector = true;
    static constexpr int bytes = 32;
    using vec = __m256i;
    [[gnu::target("avx2")]] static vec load(const char *p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const vec *>(p));
    }
    [[gnu::target("avx2")]] static vec either(vec a, vec b) noexcept {
        return _mm256_or_si256(a, b);
    }
    template <class S> [[gnu::target("avx2")]] static vec broadcast(S x) noexcept {
        const auto u = std::bit_cast<typename keying<S>::U>(x);
        if constexpr (sizeof(S) == 8) {
            return _mm256_set1_epi64x(static_cast<long long>(u));
        } else if constexpr (sizeof(S) == 4) {
            return _mm256_set1_epi32(static_cast<int>(u));
        } else {
            return _mm256_set1_epi16(static_cast<short>(u));
        }
    }
    template <class S> [[gnu::target("avx2")]] static vec eq(vec x, vec k) noexcept {
        if constexpr (std::is_same_v<S, double>) {
            return _mm256_castpd_si256(
                _mm256_cmp_pd(_mm256_castsi256_pd(x), _mm256_castsi256_pd(k), _CMP_EQ_OQ));
        } else if constexpr (std::is_same_v<S, float>) {
            return _mm256_castps_si256(
                _mm256_cmp_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(k), _CMP_EQ_OQ));
        } else if constexpr (sizeof(S) == 8) {
            return _mm256_cmpeq_epi64(x, k);
        } else if constexpr (sizeof(S) == 4) {
            return _mm256_cmpeq_epi32(x, k);
        } else {
            return _mm256_cmpeq_epi16(x, k);
        }
    }
    template <class S> [[gnu::target("avx2")]] static vec nan(vec x) noexcept {
        if constexpr (std::is_same_v<S, double>) {
            const __m256d d = _mm256_castsi256_pd(x);
            return _mm256_castpd_si256(_mm256_cmp_pd(d, d, _CMP_UNORD_Q));
        } else {
            const __m256 f = _mm256_castsi256_ps(x);
            return _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q));
        }
    }
    template <class S> [[gnu::target("avx2")]] static unsigned bits(vec hit) noexcept {
        if constexpr (sizeof(S) == 8) {
            return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(hit)));
        } else if constexpr (sizeof(S) == 4) {
            return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
        } else {
            // Packing within each 128-bit half puts lanes 0-7 in bits 0-7 and lanes 8-15 in
            // bits 16-23.
            const auto m =
                static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(hit, hit)));
            return (m & 0xFFu) | ((m >> 8) & 0xFF00u);
        }
    }
};
#endif

// The loops below hold vector values of the instruction set they are given; the AVX2 entry
// (few_avx2) compiles all of them into itself (flatten), so no AVX value is ever passed
// between functions built without AVX, which is what GCC's note on the ABI is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

/// Bit w tells whether element w of the few_block elements of type S at p equals one of the D
/// values broadcast in k, or (where Nan is set, for floating types) is NaN.
template <class Isa, int D, bool Nan, class S>
inline unsigned few_bits(const char *p, const typename Isa::vec (&k)[D]) noexcept {
    constexpr int lanes = Isa::bytes / static_cast<int>(sizeof(S));
    unsigned bits = 0;
    for (int q = 0; q < few_block / lanes; ++q) {
        const auto x = Isa::load(p + q * Isa::bytes);
        auto hit = Isa::template eq<S>(x, k[0]);
        for (int j = 1; j < D; ++j) {
            hit = Isa::either(hit, Isa::template eq<S>(x, k[j]));
        }
        if constexpr (Nan && std::is_floating_point_v<S>) {
            hit = Isa::either(hit, Isa::template nan<S>(x));
        }
        bits |= Isa::template bits<S>(hit) << (q * lanes);
    }
    return bits;
}

/// Collects the distinct test values from test value i on while there are at most D of them
/// (f holds one or more); returns where it stopped: at the end of the test values, or at a
/// value that would be one too many. Blocks whose values are all known (or NaN) are passed
/// over after one vector compare; the others are gone through value by value.
template <class Isa, int D, class S, class T>
int64_t few_scan(span1 tests, int64_t i, few_values<S> &f) noexcept {
    const int64_t m = tests.len;
    S v[D];
    for (int j = 0; j < D; ++j) {
        v[j] = f.v[j < f.count ? j : 0];
    }
    // Takes in test value i if it is new; false when it would be one too many.
    auto take = [&] {
        const auto x = static_cast<S>(load<T>(tests.data + i * tests.stride));
        if ((x != x) | among<D>(v, x)) {
            return true;
        }
        if (f.count == D) {
            return false;
        }
        v[f.count++] = x;
        return true;
    };
    bool more = true;
    if constexpr (Isa::vector && std::is_same_v<T, S>) {
        if (tests.stride == static_cast<int64_t>(sizeof(T))) {
            typename Isa::vec k[D];
            while (more && i + few_block <= m) {
                for (int j = 0; j < D; ++j) {
                    k[j] = Isa::broadcast(v[j]);
                }
                // Blocks of known values; a block with a new one (at most D + 1 blocks) is
                // gone through value by value.
                while (i + few_block <= m &&
                       few_bits<Isa, D, true, S>(tests.data + i * int64_t(sizeof(S)), k) ==
                           0xFFFFu) {
                    i += few_block;
                }
                for (const int64_t end = std::min(i + few_block, m); more && i < end; i += more) {
                    more = take();
                }
            }
        }
    }
    for (; more && i < m; i += more) {
        more = take();
    }
    std::copy(v, v + D, f.v);
    return i;
}

/// Answers elements by comparison with the values of f one after the other: elements that are
/// strided or of another type than S, and the last few that a vector loop leaves. (Built once
/// for every number of values, being the slow path.)
template <class S, class E>
[[gnu::noinline]] void few_probe_plain(const few_values<S> &f, span1 el, out1 out) noexcept {
    probe_each<E>(el, out, [&](E x) {
        bool hit = false;
        for (int j = 0; j < f.count; ++j) {
            hit |= static_cast<S>(x) == f.v[j];
        }
        return hit;
    });
}

/// Answers every element by comparison with the D values of f.
template <class Isa, int D, class S, class E>
void few_probe(const few_values<S> &f, span1 el, out1 out) noexcept {
    int64_t i = 0;
    if constexpr (Isa::vector && std::is_same_v<E, S>) {
        if (el.stride == static_cast<int64_t>(sizeof(E)) && out.stride == 1) {
            typename Isa::vec k[D];
            for (int j = 0; j < D; ++j) {
                k[j] = Isa::broadcast(f.v[j]);
            }
            for (; i + few_block <= el.len; i += few_block) {
                const unsigned b = few_bits<Isa, D, false, S>(el.data + i * int64_t(sizeof(S)), k);
                const uint64_t lo = spread_bits[b & 0xFFu], hi = spread_bits[b >> 8];
                std::memcpy(out.data + i, &lo, 8);
                std::memcpy(out.data + i + 8, &hi, 8);
            }
        }
    }
    if (i < el.len) {
        few_probe_plain<S, E>(f, {el.data + i * el.stride, el.len - i, el.stride},
                              {out.data + i * out.stride, out.stride});
    }
}

/// Test values looked at one by one before the vector scans: vectors of many distinct values
/// show one too many within their first few dozen values.
constexpr int64_t few_first_look = 64;

/// Test values hashed to one bit of a word each before that, for a quicker verdict on vectors
/// of many distinct values: more than few_max bits set means more than few_max distinct values
/// (equal values set the same bit), which 32 random distinct values show all but always. (Values
/// crafted to share bits only leave the verdict to the first look.)
constexpr int64_t few_quick_look = 32;

/// When the test values hold at most few_max distinct values, answers every element by
/// comparison and returns true; otherwise returns false, having written nothing. Each test
/// value is read once or twice, and at most few_max values are kept whatever they are.
template <class Isa, class S, class E, class T>
bool few_member(span1 elements, span1 tests, out1 out) noexcept {
    const int64_t m = tests.len;
    uint64_t seen = 0;
    for (int64_t j = 0; j < std::min(m, few_quick_look); ++j) {
        const auto x = static_cast<S>(load<T>(tests.data + j * tests.stride));
        const uint64_t k = keying<S>::key(x);  // both zeros alike
        seen |= x == x ? uint64_t(1) << ((k * 0x9E3779B97F4A7C15ull) >> 58) : 0;
    }
    if (std::popcount(seen) > few_max) {
        return false;
    }
    few_values<S> f;
    int64_t i = 0;
    for (; i < m && (i < few_first_look || f.count == 0); ++i) {
        const auto x = static_cast<S>(load<T>(tests.data + i * tests.stride));
        bool known = x != x;
        for (int j = 0; j < f.count; ++j) {
            known |= x == f.v[j];
        }
        if (!known) {
            if (f.count == few_max) {
                return false;
            }
            f.v[f.count++] = x;
        }
    }
    if (f.count == 0) {
        fill_false(out, elements.len);  // no test values, or only NaN
        return true;
    }
    if (i < m && f.count <= 1) {
        i = few_scan<Isa, 1, S, T>(tests, i, f);
    }
    if (i < m && f.count <= 2) {
        i = few_scan<Isa, 2, S, T>(tests, i, f);
    }
    if (i < m && f.count <= 4) {
        i = few_scan<Isa, 4, S, T>(tests, i, f);
    }
    if (i < m && f.count <= 8) {
        i = few_scan<Isa, 8, S, T>(tests, i, f);
    }
    if (i < m) {
        i = few_scan<Isa, 16, S, T>(tests, i, f);
    }
    if (i < m) {
        return false;
    }
    std::fill(f.v + f.count, f.v + few_max, f.v[0]);  // the copies the probe may compare with
    switch (std::bit_ceil(static_cast<unsigned>(f.count))) {
    case 1: few_probe<Isa, 1, S, E>(f, elements, out); break;
    case 2: few_probe<Isa, 2, S, E>(f, elements, out); break;
    case 4: few_probe<Isa, 4, S, E>(f, elements, out); break;
    case 8: few_probe<Isa, 8, S, E>(f, elements, out); break;
    default: few_probe<Isa, 16, S, E>(f, elements, out); break;
    }
    return true;
}

#pragma GCC diagnostic pop

template <class S, class E, class T>
[[gnu::flatten]] bool few_base(span1 elements, span1 tests, out1 out) noexcept {
    return few_member<few_isa_base, S, E, T>(elements, tests, out);
}
#if VX_AVX2
template <class S, class E, class T>
[[gnu::flatten, gnu::target("avx2")]] bool few_avx2(span1 elements, span1 tests,
                                                    out1 out) noexcept {
    return few_member<few_avx2_isa, S, E, T>(elements, tests, out);
}
#endif

/// Tests elements of type E against test values of type T through a set of element type S
/// (each test value converted to S first, which widens where T is narrower). A hash table takes
/// its hash functions from draw(), a source of hash_draw values. Returns false, having written
/// nothing, when the set's memory cannot be had.
template <class S, class E, class T, class Draw>
[[nodiscard]] bool member_kernel(span1 elements, span1 tests, out1 out, Draw &&draw) noexcept {
    using K = keying<S>;
    using U = typename K::U;
    const int64_t n = elements.len;
    const int64_t m = tests.len;
    auto test_at = [&](int64_t i) { return static_cast<S>(load<T>(tests.data + i * tests.stride)); };

    if (m == 0) {
        fill_false(out, n);
        return true;
    }
    if constexpr (sizeof(S) >= 2) {
        // A few distinct test values are compared with each element. (One-byte types go
        // straight to their table of 256 bytes, which answers 32 elements in a few
        // instructions whatever the test values.)
#if VX_AVX2
        if (__builtin_cpu_supports("avx2") ? few_avx2<S, E, T>(elements, tests, out)
                                           : few_base<S, E, T>(elements, tests, out)) {
            return true;
        }
#else
        if (few_base<S, E, T>(elements, tests, out)) {
            return true;
        }
#endif
    }

    if constexpr (!K::floating && sizeof(S) <= 2) {
        static_assert(std::is_same_v<S, E> && std::is_same_v<S, T>);
        constexpr size_t values = size_t(1) << (8 * sizeof(S));
        if (sizeof(S) == 2 && n < bytes_from) {
            // Every value has its own bit: 8 KiB, cheaper to clear than a byte per value.
            std::array<uint64_t, values / 64> bits{};
            for (int64_t i = 0; i < m; ++i) {
                const U k = K::key(test_at(i));
                bits[k >> 6] |= uint64_t(1) << (k & 63);
            }
            probe_each<E>(elements, out, [&](E x) {
                const U k = K::key(static_cast<S>(x));
                return (bits[k >> 6] >> (k & 63)) & 1;
            });
            return true;
        }
        // Every value has its own byte: 256 bytes, or 64 KiB.
        std::array<uint8_t, 256> small{};
        block mem;
        uint8_t *table = small.data();
        if constexpr (sizeof(S) == 2) {
            mem = zeroed(values, 1);
            if (!mem) {
                return false;
            }
            table = static_cast<uint8_t *>(mem.get());
        }
        for (int64_t i = 0; i < m; ++i) {
            table[K::key(test_at(i))] = 1;
        }
#if VX_AVX2
        if (sizeof(S) == 1 && elements.stride == 1 && out.stride == 1 &&
            __builtin_cpu_supports("avx2")) {
            lookup_bytes_avx2(table, elements.data, out.data, n);
            return true;
        }
#endif
        lookup_bytes<U>(table, elements, out);
        return true;
    } else {
        // The first draw seeds the sample that sizes the hash table, and gives its first hash
        // function (by multiplication); later draws hash by mixing. The sample is taken once,
        // and only when needed.
        const hash_draw first = draw();
        uint64_t keys = 0;
        auto planned = [&] {
            return keys != 0 ? keys : (keys = planned_keys<S, T>(tests, first.salt));
        };
        if constexpr (!K::floating) {
            // A bitmap over [min, max] of the test values when it is no larger than the hash
            // table for them would be (or small anyway): one bit test per element, no hashing.
            S lo = test_at(0), hi = lo;
            for (int64_t i = 1; i < m; ++i) {
                const S v = test_at(i);
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
            const uint64_t span = static_cast<uint64_t>(static_cast<U>(hi) - static_cast<U>(lo));
            if (span < (uint64_t(1) << 40) && (span / 8 <= bitmap_budget(m, n, sizeof(U)) ||
                                               span / 8 <= table_bytes(planned(), sizeof(U)))) {
                // Bit span + 1 stays clear: every value outside [lo, hi] is clamped onto it,
                // which keeps the probe loop free of branches.
                const uint64_t limit = span + 1;
                block mem = zeroed(static_cast<size_t>(limit / 64 + 1), sizeof(uint64_t));
                if (!mem) {
                    return false;
                }
                auto *bits = static_cast<uint64_t *>(mem.get());
                const U base = static_cast<U>(lo);
                for (int64_t i = 0; i < m; ++i) {
                    const uint64_t d = static_cast<U>(static_cast<U>(test_at(i)) - base);
                    // Always true unless another thread rewrote the value since the range
                    // was taken; such a value must not land outside the bitmap.
                    if (d <= span) {
                        bits[d >> 6] |= uint64_t(1) << (d & 63);
                    }
                }
                probe_each<E>(elements, out, [&](E x) {
                    const uint64_t d = static_cast<U>(static_cast<U>(static_cast<S>(x)) - base);
                    // Unpredictable by nature: ask for a conditional move, not a branch.
                    const uint64_t j =
                        __builtin_expect_with_probability(d > limit, 1, 0.5) ? limit : d;
                    return (bits[j >> 6] >> (j & 63)) & 1;
                });
                return true;
            }
        }

        outcome tried =
            hashed_member<S, E, T>(elements, tests, out, planned(), multiply_hash{first.a});
        for (int i = 1; i < draws_before_sorting && tried == outcome::crowded; ++i) {
            const hash_draw d = draw();
            const mixed_hash mixed{d.salt, d.a, d.b};
            tried = hashed_member<S, E, T>(elements, tests, out, planned(), mixed);
        }
        if (tried != outcome::crowded) {
            return tried == outcome::done;
        }
        sorted_keys<U> sorted;
        if (!sorted.template build<S, T>(tests)) {
            return false;
        }
        probe_sorted<S, E>(sorted, elements, out);
        return true;
    }
}

} // namespace member_set
