// The array-view class of this module: a typed buffer view handed to Python code.
#include "vx/array_view.hpp"

#include <new>
#include <string>

#include "vx/call.hpp"
#include "vx/errors.hpp"
#include "vx/module.hpp"
#include "vx/ref.hpp"

namespace vx {
namespace {

// The Python object holds a whole view by value. tp_alloc only zeroes memory and runs no C++
// constructor, so make_array_view builds the view with placement new and av_dealloc destroys it by
// hand.
struct array_view_object {
    PyObject_HEAD
    view v;
};

// The type is filled in field by field in ready_array_view_type. Its name is kept in
// array_view_name so that tp_name stays valid for as long as the type exists.
PyTypeObject array_view_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
std::string array_view_name;

void av_dealloc(PyObject *self) {
    auto *o = reinterpret_cast<array_view_object *>(self);
    // The explicit destructor call releases the duplicated buffer before tp_free gives back the
    // memory.
    o->v.~view();
    Py_TYPE(self)->tp_free(self);
}

// Walks the axes from the last one (C order) or from the first one (Fortran order). Each axis
// longer than 1 must step exactly the item size times the lengths already walked. Example: a 3x4
// view of 8-byte items with strides {32, 8} is C-contiguous, and with strides {8, 24} it is
// Fortran-contiguous. Axes of length 0 or 1 are never tested.
bool is_contiguous(const view &v, bool fortran) {
    Py_ssize_t expect = static_cast<Py_ssize_t>(v.spec()->type->size);
    for (int k = 0; k < v.ndim(); ++k) {
        int d = fortran ? k : v.ndim() - 1 - k;
        if (v.shape[d] > 1 && v.strides[d] != expect) {
            return false;
        }
        expect *= v.shape[d];
    }
    return true;
}

// Hands out the view's own shape and strides arrays. These stay valid only while this object
// lives, which is why buf->obj takes a reference to self.
int av_getbuffer(PyObject *self, Py_buffer *buf, int flags) {
    const view &v = reinterpret_cast<array_view_object *>(self)->v;
    bool readonly = v.spec()->mode == access::readonly;
    if ((flags & PyBUF_WRITABLE) && readonly) {
        PyErr_SetString(PyExc_ValueError, "array-view object is read-only");
        return -1;
    }
    bool c_order = is_contiguous(v, false);
    bool f_order = is_contiguous(v, true);
    // The most specific contiguity flag the consumer asked for decides the outcome. A request
    // without strides can only describe a C-contiguous layout, so it is refused for any other
    // layout.
    bool refused = (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS ? !c_order
                   : (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS ? !f_order
                   : (flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS ? !c_order && !f_order
                   : (flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_order;
    if (refused) {
        PyErr_SetString(PyExc_BufferError, "array-view object is not contiguous");
        return -1;
    }
    auto itemsize = static_cast<Py_ssize_t>(v.spec()->type->size);
    // The byte length is the item size times every dimension length, e.g. 8 * 3 * 4 = 96 for a 3x4
    // view of 8-byte items.
    Py_ssize_t len = itemsize;
    for (int d = 0; d < v.ndim(); ++d) {
        len *= v.shape[d];
    }
    buf->buf = v.data;
    buf->obj = Py_NewRef(self);
    buf->len = len;
    buf->readonly = readonly;
    buf->itemsize = itemsize;
    buf->format = (flags & PyBUF_FORMAT) ? const_cast<char *>(v.spec()->type->format) : nullptr;
    buf->ndim = v.ndim();
    buf->shape = (flags & PyBUF_ND) == PyBUF_ND ? const_cast<Py_ssize_t *>(v.shape) : nullptr;
    buf->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? const_cast<Py_ssize_t *>(v.strides) : nullptr;
    buf->suboffsets = nullptr;
    buf->internal = nullptr;
    return 0;
}

PyBufferProcs av_buffer = {av_getbuffer, nullptr};

PyObject *av_get_base(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<array_view_object *>(self)->v.base());
}

PyObject *av_get_ndim(PyObject *self, void *) {
    return PyLong_FromLong(reinterpret_cast<array_view_object *>(self)->v.ndim());
}

Py_ssize_t av_length(PyObject *self) { return reinterpret_cast<array_view_object *>(self)->v.len(); }

// Used for both __reduce__ and __reduce_ex__, so pickling and copying raise TypeError instead of
// serialising a pointer into this process's memory.
PyObject *av_no_reduce(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object: it views a buffer of this process",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

PyGetSetDef av_getset[] = {
    {"base", av_get_base, nullptr, "The object whose buffer is viewed.", nullptr},
    {"ndim", av_get_ndim, nullptr, "Number of dimensions.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef av_methods[] = {
    {"__reduce__", av_no_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", av_no_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods av_sequence = {av_length};

} // namespace

bool ready_array_view_type() {
    // A second call after PyType_Ready has succeeded returns at once, so calling this more than
    // once is harmless.
    if (array_view_type.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    array_view_name = std::string(module_full_name()) + ".array_view";
    array_view_type.tp_name = array_view_name.c_str();
    array_view_type.tp_basicsize = sizeof(array_view_object);
    array_view_type.tp_dealloc = av_dealloc;
    array_view_type.tp_as_buffer = &av_buffer;
    array_view_type.tp_as_sequence = &av_sequence;
    array_view_type.tp_flags = Py_TPFLAGS_DEFAULT;
    array_view_type.tp_doc = "A typed view of an array's buffer, handed from native code to Python code.";
    array_view_type.tp_getset = av_getset;
    array_view_type.tp_methods = av_methods;
    return PyType_Ready(&array_view_type) == 0;
}

bool register_array_view_type() {
    ref sequence = import_attr("collections.abc", "Sequence");
    if (!sequence) {
        return false;
    }
    // Registers the type as a virtual subclass of Sequence, so isinstance(x, Sequence) holds for
    // it. av_sequence supplies only the length.
    ref r = ref::steal(PyObject_CallMethod(sequence.get(), "register", "O", &array_view_type));
    return static_cast<bool>(r);
}

bool is_array_view(PyObject *obj) { return Py_TYPE(obj) == &array_view_type; }

const view &array_view_of(PyObject *obj) { return reinterpret_cast<array_view_object *>(obj)->v; }

// An unset view raises AttributeError. A view made from None becomes None itself rather than an
// array-view object.
PyObject *make_array_view(const view &v) {
    if (!v.is_set()) {
        PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
        return nullptr;
    }
    if (v.is_none()) {
        return Py_NewRef(Py_None);
    }
    ref self = ref::steal(array_view_type.tp_alloc(&array_view_type, 0));
    if (!self) {
        return nullptr;
    }
    auto *o = reinterpret_cast<array_view_object *>(self.get());
    // The view must exist before duplicate fills it. If duplicate fails, the ref drops the object,
    // and av_dealloc then destroys this empty view.
    new (&o->v) view();
    if (!v.duplicate(o->v)) {
        return nullptr;
    }
    return self.release();
}

} // namespace vx
