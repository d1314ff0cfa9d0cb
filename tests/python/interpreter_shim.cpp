// Preloaded (LD_PRELOAD) into a Python 3.13 interpreter by the import
// tests, this library stands in for three of the interpreter's functions,
// so that the module's import can be driven down paths that a real
// interpreter never takes. Each is steered by an environment variable:
//
//   SHIM_VERSION          the text that Py_GetVersion returns;
//   SHIM_FAIL_SETATTR     an attribute name: PyObject_SetAttrString fails
//                         for it with a RuntimeError;
//   SHIM_FAIL_TYPE_READY  a type's tp_name: PyType_Ready fails for it with
//                         a RuntimeError.
//
// Unset, each function is the interpreter's own.

#include <Python.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

template <class Function>
Function interpreters(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool chosen(const char* variable, const char* name) {
    const char* wanted = std::getenv(variable);
    return wanted != nullptr && name != nullptr && std::strcmp(wanted, name) == 0;
}

}  // namespace

extern "C" {

const char* Py_GetVersion(void) {
    if (const char* fake = std::getenv("SHIM_VERSION"))
        return fake;
    static const auto real = interpreters<const char* (*)(void)>("Py_GetVersion");
    return real();
}

int PyObject_SetAttrString(PyObject* object, const char* name, PyObject* value) {
    if (chosen("SHIM_FAIL_SETATTR", name)) {
        PyErr_SetString(PyExc_RuntimeError, "attribute refused by the shim");
        return -1;
    }
    static const auto real =
        interpreters<int (*)(PyObject*, const char*, PyObject*)>("PyObject_SetAttrString");
    return real(object, name, value);
}

int PyType_Ready(PyTypeObject* type) {
    if (chosen("SHIM_FAIL_TYPE_READY", type->tp_name)) {
        PyErr_SetString(PyExc_RuntimeError, "type refused by the shim");
        return -1;
    }
    static const auto real = interpreters<int (*)(PyTypeObject*)>("PyType_Ready");
    return real(type);
}

}  // extern "C"
