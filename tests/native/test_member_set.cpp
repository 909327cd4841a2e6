// The membership kernel on its own, driven through paths that no input reaches with a random
// draw: hash functions that crowd every key into one bucket (so that the kernel draws again,
// and then turns to the sorted set), keys whose walks wrap past the table's end, tables grown
// from a low estimate. Every answer is checked against a plain scan of the test values.
#include "member_set.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace member_set;

namespace {

int failures = 0;

#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ++failures;                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);          \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
        }                                                                                          \
    } while (0)

/// Hands out the given draws in turn (the last one again and again) and counts the calls.
struct scripted_draws {
    std::vector<hash_draw> script;
    int calls = 0;
    hash_draw operator()() {
        const size_t i = std::min<size_t>(static_cast<size_t>(calls), script.size() - 1);
        ++calls;
        return script[i];
    }
};

/// Every key hashes to 0, so every key has bucket 0 as its home, under either hash function.
constexpr hash_draw crowding{0, 0, 0};
/// Multiplication by 1: a key's home is its own top bits.
constexpr hash_draw identity{0, 1, 1};

/// The answer the kernel must give for element e: some test value equals it once both are
/// converted to S (so NaN equals nothing, and -0.0 equals 0.0). Found by halving over the
/// sorted test values, NaN left out.
template <class S, class E, class T>
std::vector<char> oracle(const std::vector<E> &elements, const std::vector<T> &tests) {
    std::vector<S> sorted;
    for (T t : tests) {
        if (static_cast<S>(t) == static_cast<S>(t)) {
            sorted.push_back(static_cast<S>(t));
        }
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<char> out;
    for (E e : elements) {
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), static_cast<S>(e));
        out.push_back(at != sorted.end() && *at == static_cast<S>(e));
    }
    return out;
}

/// A view of v with the given step (a negative step reads the vector backwards).
template <class V> span1 view_of(const std::vector<V> &v, int step) {
    const auto n = static_cast<int64_t>(v.size());
    const int64_t count = (n + std::abs(step) - 1) / std::abs(step);
    const V *first = step > 0 || n == 0 ? v.data() : v.data() + (n - 1);
    return span1{reinterpret_cast<const char *>(first), count,
                 step * static_cast<int64_t>(sizeof(V))};
}

/// The values that view_of(v, step) shows, in its order.
template <class V> std::vector<V> picked(const std::vector<V> &v, int step) {
    std::vector<V> out;
    const auto n = static_cast<int64_t>(v.size());
    for (int64_t i = 0; i < (n + std::abs(step) - 1) / std::abs(step); ++i) {
        out.push_back(v[static_cast<size_t>(step > 0 ? i * step : n - 1 + i * step)]);
    }
    return out;
}

/// Runs run(elements view, tests view, result) over views with the given step, the answers
/// written with the given stride (3 by default) into a result whose other bytes must stay
/// untouched, and checks them (when run says it answered). Returns what run returned.
template <class S, class E, class T, class Run>
bool check_run(const char *what, const std::vector<E> &elements, const std::vector<T> &tests,
               int step, Run run, size_t stride = 3) {
    const std::vector<char> expected = oracle<S>(picked(elements, step), picked(tests, step));
    std::vector<char> result(stride * expected.size() + 1, 7);
    const bool answered = run(view_of(elements, step), view_of(tests, step),
                              out1{result.data(), static_cast<int64_t>(stride)});
    size_t wrong = 0, first_wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (answered ? result[stride * i] != expected[i] : result[stride * i] != 7) {
            if (wrong++ == 0) {
                first_wrong = i;
            }
        }
    }
    CHECK(wrong == 0, "%s: %zu wrong answers, the first at element %zu", what, wrong, first_wrong);
    bool untouched = result.back() == 7;
    for (size_t i = 0; i < result.size() - 1; ++i) {
        untouched = untouched && (i % stride == 0 || result[i] == 7);
    }
    CHECK(untouched, "%s: bytes between the answers were written", what);
    return answered;
}

/// Runs the kernel over elements and tests read with the given step and checks every answer
/// (check_run). Returns how many draws it took.
template <class S, class E = S, class T = S, class Draw>
int check_kernel(const char *what, const std::vector<E> &elements, const std::vector<T> &tests,
                 Draw &&draw, int step = 1) {
    int calls = 0;
    auto counted = [&] {
        ++calls;
        return draw();
    };
    const bool built = check_run<S>(what, elements, tests, step, [&](span1 e, span1 t, out1 o) {
        return member_kernel<S, E, T>(e, t, o, counted);
    });
    CHECK(built, "%s: the kernel found no memory", what);
    return calls;
}

/// n distinct values of type V spread over the whole type (wide enough for the hash table, not
/// the bitmap), followed by `repeats` copies of the first few.
template <class V> std::vector<V> wide_values(size_t n, size_t repeats, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<V> out;
    while (out.size() < n) {
        const uint64_t bits = rng();
        V v;
        if constexpr (std::is_floating_point_v<V>) {
            const int exponent = static_cast<int>(bits % 120) - 100;
            v = static_cast<V>(std::ldexp(static_cast<double>(bits >> 11), exponent));
        } else {
            std::memcpy(&v, &bits, sizeof v);
        }
        out.push_back(v);
    }
    for (size_t i = 0; i < repeats; ++i) {
        out.push_back(out[i % 7]);
    }
    return out;
}

/// Elements that are half test values (in another order) and half values of the same kind
/// that are not.
template <class V> std::vector<V> probe_values(const std::vector<V> &tests, uint64_t seed) {
    std::vector<V> out = wide_values<V>(tests.size(), 0, seed);
    for (size_t i = 0; i < tests.size(); i += 2) {
        out[i] = tests[(i * 7919) % tests.size()];
    }
    return out;
}

template <class S> void crowded_draws_end_in_the_sorted_set(const char *type) {
    // Far more keys than max_walk + 1 buckets hold: every draw is refused, and the sorted set
    // answers, also for a vector read backwards or in steps, and built from many chunks.
    for (size_t n : {size_t(1500), size_t(20000)}) {
        const auto tests = wide_values<S>(n, n / 3, n);
        const auto elements = probe_values(tests, n + 1);
        for (int step : {1, -1, 3}) {
            scripted_draws draws{{crowding}};
            const int calls = check_kernel<S>(type, elements, tests, draws, step);
            CHECK(calls == draws_before_sorting, "%s: %d draws, expected %d", type, calls,
                  draws_before_sorting);
        }
    }
}

template <class S> void a_crowded_draw_is_followed_by_a_good_one(const char *type) {
    const auto tests = wide_values<S>(5000, 100, 11);
    const auto elements = probe_values(tests, 12);
    scripted_draws draws{{crowding, {0x5bd1e995u, 0x9ddfea08eb382d69ull, 0xc2b2ae3d27d4eb4full}}};
    const int calls = check_kernel<S>(type, elements, tests, draws);
    CHECK(calls == 2, "%s: %d draws, expected 2", type, calls);
}

template <class S> void keys_go_at_most_max_walk_buckets_past_home(const char *type) {
    // All at home in bucket 0: as many keys as max_walk + 1 buckets hold stay in the table, the
    // last of them found only at the end of the longest walk; one more key is refused.
    using U = typename keying<S>::U;
    const size_t fit = (max_walk + 1) * (64 / sizeof(U));
    auto tests = wide_values<S>(fit, 5, 21);
    const auto elements = probe_values(tests, 22);
    scripted_draws draws{{crowding}};
    CHECK(check_kernel<S>(type, elements, tests, draws) == 1, "%s: drew again", type);
    tests.push_back(elements[1]);
    scripted_draws more{{crowding}};
    CHECK(check_kernel<S>(type, elements, tests, more) == draws_before_sorting,
          "%s: one key too many was kept", type);
}

void walks_wrap_past_the_end() {
    // Under multiplication by 1 the keys just below 2^64 all have the last bucket as their home:
    // the keys that do not fit there go on at bucket 0, and look-ups follow them.
    // (One key far away keeps the test values from the bitmap over their range.)
    std::vector<int64_t> tests{int64_t(1) << 61}, elements{int64_t(1) << 61, 0};
    for (int64_t i = 1; i <= 60; ++i) {
        tests.push_back(-2 * i);
        elements.push_back(-2 * i);
        elements.push_back(-2 * i - 1);
    }
    elements.push_back(std::numeric_limits<int64_t>::min());
    scripted_draws draws{{identity}};
    CHECK(check_kernel<int64_t>("wrap", elements, tests, draws) == 1, "wrap: drew again");
    tests.push_back(0);  // key 0 is kept beside the table
    scripted_draws again{{identity}};
    check_kernel<int64_t>("wrap with 0", elements, tests, again);
}

void tables_grow_from_a_low_estimate() {
    // Nine in ten test values are one value, so the sample sees few distinct values, and the
    // table grows many times as the other 60,000 arrive (the key 0, kept beside the table,
    // among the first).
    std::vector<int64_t> tests = wide_values<int64_t>(60000, 0, 31);
    const size_t m = 600000;
    std::vector<int64_t> mixed;
    for (size_t i = 0; i < m; ++i) {
        mixed.push_back(i % 10 == 9 ? tests[i / 10] : 42);
    }
    mixed[3] = 0;
    auto elements = probe_values(tests, 33);
    elements.insert(elements.end(), {0, 42, 43});
    CHECK(check_kernel<int64_t>("growth", elements, mixed, seeded_draws(34)) == 1,
          "growth: drew again");
    const span1 all{reinterpret_cast<const char *>(mixed.data()), static_cast<int64_t>(m), 8};
    const uint64_t planned = planned_keys<int64_t, int64_t>(all, 35);
    CHECK(planned < 2000, "the sample should see few distinct values, planned %llu",
          static_cast<unsigned long long>(planned));
}

void float_values_keep_their_equality() {
    // -0.0 finds 0.0, NaN finds nothing, infinities find themselves, on every path.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto tests = wide_values<double>(3000, 0, 41);
    tests.insert(tests.end(), {-0.0, nan, inf, -nan});
    auto elements = probe_values(tests, 42);
    elements.insert(elements.end(), {0.0, -0.0, nan, inf, -inf, 1e-320});
    for (const hash_draw &d : {crowding, identity}) {
        scripted_draws draws{{d}};
        check_kernel<double>("double", elements, tests, draws);
    }
    std::vector<float> ftests(tests.begin(), tests.end());
    std::vector<float> felements(elements.begin(), elements.end());
    scripted_draws draws{{crowding}};
    check_kernel<float>("float", felements, ftests, draws);
}

/// Values of type V from small integers (negative ones too, where V has them); for floats
/// the zero is -0.0.
template <class V> V small_value(int64_t i) {
    const int64_t x = std::is_signed_v<V> ? i - 30 : i;
    if constexpr (std::is_floating_point_v<V>) {
        return x == 0 ? V(-0.0) : static_cast<V>(x);
    } else {
        return static_cast<V>(x);
    }
}

/// Runs the comparison with few test values on one instruction set, or says it cannot.
template <class S, class T, bool Avx2> bool few(span1 e, span1 t, out1 o) {
#if VX_AVX2
    if constexpr (Avx2) {
        return few_avx2<S, S, T>(e, t, o);
    }
#endif
    return few_base<S, S, T>(e, t, o);
}

template <class S, class T, bool Avx2>
void few_values_compared_with_each_element(const char *type) {
    // d distinct test values, repeated, with NaN among floats; elements around them (both
    // zeros, NaN and infinities among floats), in a length no vector width divides. More than
    // few_max distinct values are not answered here, and nothing is written.
    std::mt19937_64 rng(sizeof(S) * 100 + sizeof(T));
    std::vector<S> elements;
    for (int64_t i = 0; i < 1003; ++i) {
        elements.push_back(small_value<S>(static_cast<int64_t>(rng() % 62)));
    }
    if constexpr (std::is_floating_point_v<S>) {
        const S nan = std::numeric_limits<S>::quiet_NaN(), inf = std::numeric_limits<S>::infinity();
        elements.insert(elements.begin() + 500, {S(0.0), S(-0.0), nan, inf, -inf});
    }
    for (int d : {1, 2, 3, 8, 16, 17}) {
        std::vector<T> tests;
        for (size_t i = 0; tests.size() < size_t(40 * d); i = rng() % size_t(d)) {
            tests.push_back(small_value<T>(static_cast<int64_t>(i * 3 + 1)));
            if (std::is_floating_point_v<T> && rng() % 5 == 0) {
                tests.push_back(std::numeric_limits<T>::quiet_NaN());
            }
        }
        // One value many times, the others at the very end.
        std::vector<T> late(5000, small_value<T>(1));
        for (int j = 1; j < d; ++j) {
            late.push_back(small_value<T>(j * 3 + 1));
        }
        for (const auto *t : {&tests, &late}) {
            for (int step : {1, -1, 3}) {
                std::vector<S> seen;
                for (T v : picked(*t, step)) {
                    if (v == v && std::find(seen.begin(), seen.end(), S(v)) == seen.end()) {
                        seen.push_back(S(v));
                    }
                }
                for (size_t stride : {1, 3}) {
                    const bool answered =
                        check_run<S>(type, elements, *t, step, few<S, T, Avx2>, stride);
                    CHECK(answered == (seen.size() <= size_t(few_max)),
                          "%s: %zu distinct test values %s", type, seen.size(),
                          answered ? "answered" : "not answered");
                }
            }
        }
    }
}

template <class S, class T = S> void few_values_on_both_instruction_sets(const char *type) {
    few_values_compared_with_each_element<S, T, false>(type);
#if VX_AVX2
    if (__builtin_cpu_supports("avx2")) {
        few_values_compared_with_each_element<S, T, true>(type);
    }
#endif
}

void seeded_draws_differ() {
    seeded_draws a(1), b(2);
    const hash_draw x = a(), y = a(), z = b();
    CHECK(x.a != y.a && x.a != z.a && (x.a & 1) && (x.b & 1), "draws repeat or are even");
}

} // namespace

int main() {
    crowded_draws_end_in_the_sorted_set<int64_t>("int64");
    crowded_draws_end_in_the_sorted_set<uint32_t>("uint32");
    crowded_draws_end_in_the_sorted_set<double>("double");
    crowded_draws_end_in_the_sorted_set<float>("float");
    a_crowded_draw_is_followed_by_a_good_one<int64_t>("int64");
    a_crowded_draw_is_followed_by_a_good_one<int32_t>("int32");
    a_crowded_draw_is_followed_by_a_good_one<double>("double");
    keys_go_at_most_max_walk_buckets_past_home<uint64_t>("uint64");
    keys_go_at_most_max_walk_buckets_past_home<uint32_t>("uint32");
    walks_wrap_past_the_end();
    tables_grow_from_a_low_estimate();
    float_values_keep_their_equality();
    few_values_on_both_instruction_sets<int16_t>("int16");
    few_values_on_both_instruction_sets<uint16_t>("uint16");
    few_values_on_both_instruction_sets<int32_t>("int32");
    few_values_on_both_instruction_sets<uint32_t>("uint32");
    few_values_on_both_instruction_sets<int64_t>("int64");
    few_values_on_both_instruction_sets<uint64_t>("uint64");
    few_values_on_both_instruction_sets<float>("float");
    few_values_on_both_instruction_sets<double>("double");
    few_values_on_both_instruction_sets<int64_t, uint16_t>("int64 against uint16");
    seeded_draws_differ();
    if (failures != 0) {
        std::fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    std::puts("member_set: all checks passed");
    return 0;
}
