/*
 * Creates heap types from specs, and sets class attributes through the type's dictionary, then
 * calls PyType_Modified so cached attribute lookups see the change.
 */
#include "python/typeobj.h"

namespace quillwire::python {

PyTypeObject* type_from_spec(PyType_Spec& spec) noexcept {
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

bool set_class_attr(PyTypeObject* tp, const char* name, PyObject* value) noexcept {
    Ref dict = Ref::steal(PyType_GetDict(tp));
    if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0) return false;
    PyType_Modified(tp);
    return true;
}

}  // namespace quillwire::python
