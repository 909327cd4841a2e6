// Random numbers for keyed hashes: drawn once when a module is executed, so that nobody who
// reads the source can choose inputs that collide in them.
#pragma once
#include <cstdint>

namespace vx {

/// 64 bits from the system's random source; should it have nothing to give, bits of the clock
/// and of an address, which still differ between processes. Never fails.
uint64_t random_seed() noexcept;

} // namespace vx
