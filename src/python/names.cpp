/*
 * Makes interned Python strings for a shape's field names, once per shape. The strings are
 * published through the shape's atomic binding_cache by compare-exchange, so racing callers all
 * end up using one set. release_names is installed as the shape's cache deleter and also frees a
 * partial set or one that lost the race.
 */
#include "python/names.h"

#include <new>

#include "python/interp.h"

namespace quillwire::python {

namespace {

// Shapes can be dropped on any thread, so the strings are released with the
// thread attached; at interpreter exit they are left to the process.
void release_names(void* p) noexcept {
    auto* cache = static_cast<FieldNameObjects*>(p);
    // If the interpreter is gone or cannot be attached, the strings are leaked and only the vector
    // is freed.
    if (Py_IsInitialized()) {
        Attach attach;
        if (attach.ok())
            for (PyObject* o : cache->names) Py_DECREF(o);
    }
    delete cache;
}

}  // namespace

void install_field_name_release() noexcept { StructShape::binding_cache_deleter = &release_names; }

const FieldNameObjects* field_name_objects(const StructShape& shape) noexcept {
    // The acquire load pairs with the compare-exchange below, so the published strings are fully
    // visible to later readers.
    if (void* c = shape.binding_cache.load(std::memory_order_acquire)) return static_cast<FieldNameObjects*>(c);
    auto* cache = new (std::nothrow) FieldNameObjects;
    if (!cache) {
        PyErr_NoMemory();
        return nullptr;
    }
    try {
        cache->names.reserve(shape.fields.size());
    } catch (const std::bad_alloc&) {
        delete cache;
        PyErr_NoMemory();
        return nullptr;
    }
    for (const auto& f : shape.fields) {
        PyObject* s = PyUnicode_FromStringAndSize(f.name.data(), static_cast<Py_ssize_t>(f.name.size()));
        if (s) PyUnicode_InternInPlace(&s);
        // Computing the hash now means any failure surfaces here, not later during a dict
        // operation.
        if (!s || PyObject_Hash(s) == -1) {
            Py_XDECREF(s);
            // This frees the strings already made; the one that failed was dropped just above.
            release_names(cache);
            return nullptr;
        }
        cache->names.push_back(s);
    }
    void* expected = nullptr;
    if (!shape.binding_cache.compare_exchange_strong(expected, cache, std::memory_order_acq_rel)) {
        release_names(cache);  // another thread won
        return static_cast<FieldNameObjects*>(expected);
    }
    return cache;
}

}  // namespace quillwire::python
