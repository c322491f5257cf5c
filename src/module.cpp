// The quillwire extension module: entry point and class registration.
#include <Python.h>

#include "python/app_exception.h"
#include "python/args.h"
#include "python/client.h"
#include "python/definitions.h"
#include "python/enums.h"
#include "python/instance.h"
#include "python/protocols.h"
#include "python/parser.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/server.h"
#include "python/setup.h"

namespace {

using namespace quillwire::python;

struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)() noexcept;
};

// Registration order; classes are added in exactly this order.
constexpr ClassEntry kClasses[] = {
    {"ThriftParser", &thrift_parser_type},
    {"BinaryProtocol", &binary_protocol_type},
    {"ThriftStruct", &thrift_struct_type},
    {"ThriftField", &thrift_field_type},
    {"ThriftStructInstance", &struct_instance_type},
    {"PyThriftService", &thrift_service_type},
    {"PyThriftMethod", &thrift_method_type},
    {"ThriftServer", &thrift_server_type},
    {"ProtocolType", &protocol_type_type},
    {"CompactProtocol", &compact_protocol_type},
    {"JSONProtocol", &json_protocol_type},
    {"TransportType", &transport_type_type},
    {"ThriftClient", &thrift_client_type},
    {"AsyncThriftClient", &async_thrift_client_type},
    {"ThriftApplicationException", &application_exception_type},
};

int add_class(PyObject* module, const ClassEntry& entry) noexcept {
    PyTypeObject* tp = entry.type();
    if (!tp) return -1;
    PyObject* raw = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &raw) < 0) return -1;
    Ref all = Ref::steal(raw);
    if (!all) {
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    Ref name = Ref::steal(PyUnicode_FromString(entry.name));
    if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
    return PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(tp));
}

int exec_module(PyObject* module) noexcept {
    return guarded([&]() -> int {
        if (!PyModule_Check(module)) {
            set_error(type_mismatch(module, "module"));
            return -1;
        }
        // The process-wide state (types, hooks, the exit hook) belongs to
        // the main interpreter: another one, whatever its configuration,
        // is refused before anything is made.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError, "quillwire can be imported only in the main interpreter");
            return -1;
        }
        // Made now rather than by a first serve or client call, which a
        // fork from another thread could catch half made.
        if (!set_up_process()) return -1;
        for (const ClassEntry& entry : kClasses) {
            if (add_class(module, entry) < 0) return -1;
        }
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // Type objects are per process, so they must not be shared with other interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillwire",
    "Thrift IDL parsing, binary/compact/JSON encoding, clients and servers without generated code.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quillwire() {
    return PyModuleDef_Init(&module_def);
}
