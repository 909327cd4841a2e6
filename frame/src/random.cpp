/*
 * Returns 64 random bits from getrandom without blocking, or else the steady clock's count XORed
 * with a stack address.
 */
#include "vx/random.hpp"

#include <chrono>
#include <sys/random.h>

namespace vx {

uint64_t random_seed() noexcept {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
        return seed;
    }
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<uintptr_t>(&seed);
}

} // namespace vx
