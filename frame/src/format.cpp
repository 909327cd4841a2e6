// Buffer format strings: parsing them into items and testing them against declared element
// types, with the system's ValueError messages.
#include "vx/format.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace vx {
namespace {

/// One parsed item of a format: a scalar, a sub-array of scalars, or a nested record.
struct item {
    // The format character; 0 for a record.
    char code = 0;
    bool known = false;  // false for codes outside the element type test (O, Z..., P)
    kind k = kind::signed_int;
    // offset is counted from the start of the enclosing record (or of the whole format) after any
    // padding and alignment.
    size_t size = 0;     // of one element
    size_t offset = 0;
    int ndim = 0;
    // Holds up to four sub-array dimensions, taken from "(2,3)" or from a repeat count.
    size_t shape[4] = {0, 0, 0, 0};
    bool is_record = false;
    std::vector<item> fields;
};

struct code_info {
    char code;
    kind k;
    // native_size applies in '@' and '^' modes, standard_size in '=' and '<'. In this table the
    // two differ only for 'l' and 'L'.
    size_t native_size;
    size_t standard_size;
    const char *ctype;
};

// find_code searches this table linearly. The ctype strings are what describe() shows in messages.
constexpr code_info codes[] = {
    {'b', kind::signed_int, 1, 1, "signed char"},
    {'B', kind::unsigned_int, 1, 1, "unsigned char"},
    {'?', kind::unsigned_int, 1, 1, "bool"},
    {'c', kind::character, 1, 1, "char"},
    {'s', kind::signed_int, 1, 1, "char"},
    {'p', kind::signed_int, 1, 1, "char"},
    {'h', kind::signed_int, 2, 2, "short"},
    {'H', kind::unsigned_int, 2, 2, "unsigned short"},
    {'i', kind::signed_int, 4, 4, "int"},
    {'I', kind::unsigned_int, 4, 4, "unsigned int"},
    {'l', kind::signed_int, 8, 4, "long"},
    {'L', kind::unsigned_int, 8, 4, "unsigned long"},
    {'q', kind::signed_int, 8, 8, "long long"},
    {'Q', kind::unsigned_int, 8, 8, "unsigned long long"},
    {'n', kind::signed_int, 8, 8, "Py_ssize_t"},
    {'N', kind::unsigned_int, 8, 8, "size_t"},
    {'e', kind::floating, 2, 2, "half"},
    {'f', kind::floating, 4, 4, "float"},
    {'d', kind::floating, 8, 8, "double"},
    {'g', kind::floating, 16, 16, "long double"},
};

const code_info *find_code(char c) {
    for (const code_info &ci : codes) {
        if (ci.code == c) {
            return &ci;
        }
    }
    return nullptr;
}

// Example: ndim 2 with shape {2, 3} gives "[2][3]". ndim 0 gives an empty string.
std::string shape_suffix(int ndim, const size_t *shape) {
    std::string s;
    for (int d = 0; d < ndim; ++d) {
        s.append("[").append(std::to_string(shape[d])).append("]");
    }
    return s;
}

/// How messages describe a buffer item: 'double', 'unsigned char[25]', a struct.
std::string describe(const item &it) {
    if (it.is_record) {
        return "a struct";
    }
    std::string name;
    if (const code_info *ci = find_code(it.code)) {
        name = ci->ctype;
    } else if (it.code == 'Z') {
        name = "complex";
    } else if (it.code == 'O') {
        name = "Python object";
    } else {
        // A code that is not in the table and is neither 'Z' nor 'O' (for example 'P') is shown as
        // its bare character.
        name = std::string(1, it.code);
    }
    return "'" + name + shape_suffix(it.ndim, it.shape) + "'";
}

class parser {
public:
    // A single parser holds one cursor and one byte-order mode while it walks nested records. Each
    // record saves the mode on entry and restores it on exit.
    explicit parser(const char *fmt) : p_(fmt) {}

    /// Parses items up to the end (or up to '}' inside a record); false with ValueError set.
    bool parse(std::vector<item> &out, bool in_record, size_t &size) {
        // The running byte offset within this level. Padding ('x') and native alignment both
        // advance it.
        size_t offset = 0;
        while (true) {
            while (*p_ && std::isspace(static_cast<unsigned char>(*p_))) {
                ++p_;
            }
            char c = *p_;
            if (c == '\0') {
                if (in_record) {
                    return fail("Unexpected end of format string, expected '}'");
                }
                break;
            }
            if (c == '}') {
                if (!in_record) {
                    return fail("Unexpected format string character: '}'");
                }
                ++p_;
                break;
            }
            // A prefix sets the mode for the items that follow it. Only '@' aligns items, and only
            // '=' and '<' select standard sizes.
            if (c == '@' || c == '^' || c == '=' || c == '<') {
                mode_ = c;
                ++p_;
                continue;
            }
            if (c == '>' || c == '!') {
                PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
                return false;
            }
            // A name such as ":x:" is skipped as a whole; it takes no part in the checks.
            if (c == ':') {  // a field name follows the item it names
                const char *end = std::strchr(p_ + 1, ':');
                if (!end) {
                    return fail("Unterminated field name in format string");
                }
                p_ = end + 1;
                continue;
            }
            item it;
            // A sub-array shape such as "(2,3)" fills it.shape. A non-digit where a number is
            // expected, or a fifth dimension, fails.
            if (c == '(') {
                ++p_;
                while (*p_ != ')') {
                    if (!std::isdigit(static_cast<unsigned char>(*p_)) || it.ndim == 4) {
                        return fail("Invalid sub-array shape in format string");
                    }
                    it.shape[it.ndim++] = number();
                    if (*p_ == ',') {
                        ++p_;
                    }
                }
                ++p_;
            }
            size_t count = 1;
            bool counted = false;
            if (std::isdigit(static_cast<unsigned char>(*p_))) {
                count = number();
                counted = true;
            }
            c = *p_;
            if (c == '\0') {
                return fail("Unexpected end of format string");
            }
            ++p_;
            // Padding: count bytes are added to the offset and no item is produced. Example: "3x"
            // adds 3.
            if (c == 'x') {
                offset += count;
                continue;
            }
            if (c == 'T') {
                if (*p_ != '{') {
                    return fail("Expected '{' after 'T' in format string");
                }
                ++p_;
                // The mode is saved here so that a prefix inside the record does not carry over to
                // the items after its closing '}'.
                char saved = mode_;
                size_t record_size = 0;
                it.is_record = true;
                it.known = true;
                it.k = kind::record;
                if (!parse(it.fields, true, record_size)) {
                    return false;
                }
                mode_ = saved;
                it.size = record_size;
            } else {
                it.code = c;
                size_t size;
                if (c == 'Z') {
                    const code_info *ci = find_code(*p_);
                    if (!ci) {
                        return fail("Invalid complex type in format string");
                    }
                    ++p_;
                    // A complex item holds two elements of the following code. Example: "Zd" is 16
                    // bytes in either mode.
                    size = 2 * (standard() ? ci->standard_size : ci->native_size);
                } else if (c == 'O' || c == 'P') {
                    size = sizeof(void *);
                } else if (const code_info *ci = find_code(c)) {
                    it.known = true;
                    it.k = ci->k;
                    size = standard() ? ci->standard_size : ci->native_size;
                } else {
                    PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", c);
                    return false;
                }
                it.size = size;
                // Example: an offset of 1 followed by 'i' in '@' mode aligns to 4, so the offset
                // becomes 4. Alignment is capped at 8, so 'g' (16 bytes) aligns to 8.
                if (mode_ == '@' && size > 1) {  // native mode aligns like the C compiler
                    size_t align = size < 8 ? size : 8;
                    offset = (offset + align - 1) / align * align;
                }
            }
            // A repeat count is a one-dimensional sub-array (for "s", the string length).
            if (counted && it.ndim == 0 && count != 1) {
                // Example: "4s" becomes a 'char[4]' item with shape {4}, while "1d" stays a
                // scalar.
                it.shape[it.ndim++] = count;
            }
            it.offset = offset;
            size_t n = 1;
            for (int d = 0; d < it.ndim; ++d) {
                n *= it.shape[d];
            }
            // Example: "(2,3)h" at offset 0 takes 2 * 2 * 3 = 12 bytes, so the next item starts at
            // 12.
            offset += it.size * n;
            out.push_back(std::move(it));
        }
        // The record size is the end offset of its last item; no trailing padding is added.
        size = offset;
        return true;
    }

private:
    size_t number() {
        size_t n = 0;
        while (std::isdigit(static_cast<unsigned char>(*p_))) {
            n = n * 10 + static_cast<size_t>(*p_ - '0');
            ++p_;
        }
        return n;
    }
    bool standard() const { return mode_ == '=' || mode_ == '<'; }
    bool fail(const char *msg) {
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    }

    const char *p_;
    char mode_ = '@';
};

// Codes outside the test, and records, never match a scalar type, and sizes must be equal. A
// character kind on either side matches any kind of the same size, so 'c' matches a one-byte
// unsigned type.
bool kinds_match(const item &it, const elem_type &t) {
    if (!it.known || it.is_record || t.k == kind::record) {
        return false;
    }
    if (it.size != t.size) {
        return false;
    }
    return it.k == t.k || it.k == kind::character || t.k == kind::character;
}

bool mismatch(const elem_type &t, const std::string &got) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", t.name,
                 "'", got.c_str());
    return false;
}

/// Something follows the last declared item.
bool mismatch_end(const item &extra) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "", "end", "",
                 describe(extra).c_str());
    return false;
}

// Pairs items with declared fields in order. Each field needs the next item at the same offset,
// with the same sub-array shape and a matching kind. A missing item is reported as "end", and a
// leftover item goes to mismatch_end.
bool check_record(const std::vector<item> &items, const elem_type &t) {
    size_t i = 0;
    for (size_t f = 0; f < t.nfields; ++f) {
        const field &fd = t.fields[f];
        std::string expected = std::string(fd.type->name) + shape_suffix(fd.ndim, fd.shape);
        if (i == items.size()) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got %s in '%s.%s'",
                         expected.c_str(), "end", t.name, fd.name);
            return false;
        }
        const item &it = items[i++];
        if (it.offset != fd.offset) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                         static_cast<Py_ssize_t>(it.offset), static_cast<Py_ssize_t>(fd.offset));
            return false;
        }
        bool same_shape = it.ndim == fd.ndim;
        for (int d = 0; same_shape && d < fd.ndim; ++d) {
            same_shape = it.shape[d] == fd.shape[d];
        }
        if (!kinds_match(it, *fd.type) || !same_shape) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got %s in '%s.%s'",
                         expected.c_str(), describe(it).c_str(), t.name, fd.name);
            return false;
        }
    }
    if (i < items.size()) {
        return mismatch_end(items[i]);
    }
    return true;
}

} // namespace

bool check_format(const char *format, const elem_type &type) {
    std::vector<item> items;
    size_t size = 0;
    // A null format means unsigned bytes, as the buffer protocol defines.
    parser ps(format ? format : "B");
    if (!ps.parse(items, false, size)) {
        return false;
    }
    // A format that is empty or only whitespace parses to no items, and is reported as "got end".
    if (items.empty()) {
        return mismatch(type, "end");
    }
    const item &it = items[0];
    if (type.k == kind::record) {
        // A record type needs exactly one T{...} item with no sub-array shape.
        if (!it.is_record || it.ndim != 0) {
            return mismatch(type, describe(it));
        }
        if (!check_record(it.fields, type)) {
            return false;
        }
    } else if (it.ndim != 0 || !kinds_match(it, type)) {
        return mismatch(type, describe(it));
    }
    // One element is one item: nothing may follow it.
    return items.size() == 1 || mismatch_end(items[1]);
}

bool same_type(const elem_type &a, const elem_type &b) {
    // Two types are equal when they are the same object, or when they agree on kind, size, the
    // address of the fields array and the name.
    return &a == &b || (a.k == b.k && a.size == b.size && a.fields == b.fields &&
                        std::strcmp(a.name, b.name) == 0);
}

} // namespace vx
