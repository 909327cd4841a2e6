// Identifiers for database rows that sort after every ordinary UUID: 32 one-bits, the time in
// seconds, a 6-bit sequence counter and 56 random bits, so that rows keyed by them are appended
// at the end of a B-tree index instead of landing at random places in it.
#include "vx/vx.hpp"

#include <cstdint>
#include <ctime>

namespace {

/// Sequence number of the next identifier, 0 to 63. The module body sets it once per process;
/// a repeated import or a reload returns the same module and keeps it.
uint64_t counter = 0;

/// The top 32 bits of every identifier.
constexpr uint64_t prefix = 0xFFFFFFFFu;

/// The 128-bit value (upper << 64) | lower as a Python int.
PyObject *int_from_halves(uint64_t upper, uint64_t lower) {
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[7 - i] = static_cast<unsigned char>(upper >> (8 * i));
        bytes[15 - i] = static_cast<unsigned char>(lower >> (8 * i));
    }
    return _PyLong_FromByteArray(bytes, sizeof bytes, /*little_endian=*/0, /*is_signed=*/0);
}

/// The keyword of the call uuid.UUID(int=value).
vx::kwnames int_keyword{"int"};

constexpr const char tail_ident_doc[] =
    "tail_ident()\n"
    "\n"
    "Return a new 128-bit identifier, as a uuid.UUID, that sorts after ordinary UUIDs.\n"
    "\n"
    "From the most significant bit down it holds 32 one-bits, the current time in seconds\n"
    "since 1970 modulo 2**32, two zero bits, a 6-bit sequence counter and 56 random bits.\n"
    "Compared as 16 bytes, every such identifier sorts after any identifier whose first four\n"
    "bytes are not all 0xFF, and identifiers of later seconds sort after those of earlier\n"
    "ones, so rows keyed by them are appended at the end of a database index instead of\n"
    "landing at random places in it.\n"
    "\n"
    "The identifiers do not follow the standard UUID layout: no version and no variant bits\n"
    "are set. PostgreSQL accepts such values in its uuid type.";

PyObject *py_tail_ident(PyObject *, PyObject *const *) {
    // Seconds since the epoch, low 32 bits (time()'s failure value -1 gives 0xFFFFFFFF).
    const uint64_t timestamp =
        static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr))) & 0xFFFFFFFFu;
    const uint64_t uuid_upper = (prefix << 32) | timestamp;

    vx::ref randbits = vx::global_attr(VX_STR("secrets"), VX_STR("randbits"));
    if (!randbits) {
        return nullptr;
    }
    vx::ref nbits = vx::check(vx::ref::steal(PyLong_FromLong(56)));
    if (!nbits) {
        return nullptr;
    }
    vx::ref bits = vx::call(randbits.get(), nbits.get());
    if (!bits) {
        return nullptr;
    }
    unsigned long long random_value;
    if (!vx::check(vx::as_unsigned_long_long(bits.get(), &random_value, "unsigned PY_LONG_LONG"))) {
        return nullptr;
    }

    // Taken and advanced with no call in between, so concurrent callers get distinct values;
    // a failure from here on has used its value up.
    const uint64_t c = counter;
    counter = (c + 1) & 0x3F;
    // The random value is not masked: one of 2**56 or more is ORed over the counter bits.
    const uint64_t uuid_lower = (c << 56) | random_value;

    vx::ref uuid_class = vx::global_attr(VX_STR("uuid"), VX_STR("UUID"));
    if (!uuid_class) {
        return nullptr;
    }
    vx::ref value = vx::check(vx::ref::steal(int_from_halves(uuid_upper, uuid_lower)));
    if (!value) {
        return nullptr;
    }
    // uuid.UUID(int=value)
    return vx::call(uuid_class.get(), {value.get()}, int_keyword).release();
}

constexpr vx::function_decl tail_ident_decl{"tail_ident", "tail_ident", py_tail_ident, {},
                                            tail_ident_doc, vx::fn_no_arguments};

bool body(PyObject *) {
    if (!vx::import_as("secrets", "secrets")) {
        return false;
    }
    if (!vx::import_as("uuid", "uuid")) {
        return false;
    }
    counter = 0;
    return vx::add_function(vx::module_dict(), tail_ident_decl) != nullptr;
}

constexpr vx::module_spec spec{.name = "tail_ident", .numpy = false, .body = body};

}  // namespace

PyMODINIT_FUNC PyInit_tail_ident() { return vx::module_init(spec); }
