// The Python module pyvelk: the class RS485 over one device link, and the
// translation of the link's errors into Python exceptions.

#include <pybind11/pybind11.h>

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange.h"

namespace py = pybind11;

static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 13,
              "pyvelk is built for CPython 3.13 only");

// Functions that older interpreters do not export, referenced from
// pybind11's code and from the interpreter check. Weak, so that an older
// interpreter (3.6 on) can load the file with its default (eager) binding
// and PyInit_pyvelk gets to refuse it with the version mismatch; there they
// stay null, and nothing calls them before the check has passed.
// Only in 3.13:
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
// From 3.9 on (macros or missing before):
#pragma weak PyCMethod_New
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyInterpreterState_Get
#pragma weak PyObject_CheckBuffer
// From 3.8 on:
#pragma weak PyIndex_Check
#pragma weak PyInterpreterState_GetDict
// From 3.7 on:
#pragma weak PyInterpreterState_Main
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set

// A read-only view of a Python buffer, held for as long as its bytes may be
// needed and released on every way out.
class BufferView {
public:
    explicit BufferView(const py::buffer& buffer) {
        if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
            throw py::error_already_set();
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view); }

    // The size of the buffer's content in bytes, whatever its layout.
    std::size_t size() const { return static_cast<std::size_t>(view.len); }

    // The content in logical order, one byte per byte of it: for a
    // C-contiguous buffer of single bytes exactly its items; for any other
    // layout the bytes that bytes(memoryview(obj)) gives, gathered through
    // the view's strides so that nothing outside the buffer is read.
    std::vector<unsigned char> gather() const {
        std::vector<unsigned char> block(size());
        if (!block.empty()
            && PyBuffer_ToContiguous(block.data(), &view, view.len, 'C') < 0)
            throw py::error_already_set();
        return block;
    }

private:
    Py_buffer view{};
};

// What Python sees as RS485: the sole owner of one device link.
class rs485 {
public:
    rs485(const std::string& filename, int baudrate)
        : link(RS485ImplFactory(checkedPath(filename), baudrate).create()) {}
    rs485(const rs485&) = delete;
    rs485& operator=(const rs485&) = delete;
    ~rs485() { delete link; }

    int askByte(unsigned int address, int command) {
        return link->askByte(address, static_cast<BaseRS485::AByte>(command));
    }
    int askWord(unsigned int address, int command) {
        return link->askWord(address, static_cast<BaseRS485::AWord>(command));
    }
    int askLong(unsigned int address, int command) {
        return link->askLong(address, static_cast<BaseRS485::ALong>(command));
    }
    py::bytes askData(unsigned int address, int command) {
        return toBytes(link->askData(address, static_cast<BaseRS485::AData>(command)));
    }
    // The sizes are checked on the view, before anything is copied: a huge
    // buffer is refused at once, in the words the link uses for a request it
    // cannot take. The view is held until the link call is over.
    py::bytes askRaw(const py::buffer& bytes) {
        const BufferView view(bytes);
        if (view.size() > BaseRS485::bufferSize)
            throw BaseRS485::requestTooLarge(view.size());
        return toBytes(link->askRaw(view.gather()));
    }
    int sendSimpleCommand(unsigned int address, int command) {
        return link->sendSimpleCommand(address, static_cast<BaseRS485::SComm>(command));
    }
    // The argument keeps only the bits the request carries, whatever its sign.
    int sendByteCommand(unsigned int address, int command, int argument) {
        return link->sendByteCommand(address, static_cast<BaseRS485::SByte>(command),
                                     static_cast<char>(argument));
    }
    int sendWordCommand(unsigned int address, int command, int argument) {
        return link->sendWordCommand(address, static_cast<BaseRS485::SWord>(command),
                                     static_cast<short>(argument));
    }
    int sendData(unsigned int address, const py::buffer& bytes) {
        const BufferView view(bytes);
        // Checked here as well, so that no count above the link's limit (nor
        // one that 32 bits cannot hold) is ever copied or cut down.
        if (view.size() > BaseRS485::maxDataBlock)
            throw BaseRS485::dataBlockTooLarge(view.size());
        return link->sendData(address, static_cast<BaseRS485::SData>(view.size()),
                              view.gather());
    }

    static const char* docstring;
    static const char* init_docstring;
    static const char* askByte_docstring;
    static const char* askWord_docstring;
    static const char* askLong_docstring;
    static const char* askData_docstring;
    static const char* askRaw_docstring;
    static const char* sendSimpleCommand_docstring;
    static const char* sendByteCommand_docstring;
    static const char* sendWordCommand_docstring;
    static const char* sendData_docstring;
    static const char* reduce_docstring;

private:
    // open() would stop at a NUL and open another file than the one named.
    static const std::string& checkedPath(const std::string& path) {
        if (path.find('\0') != std::string::npos)
            throw py::value_error("embedded null character in path");
        return path;
    }

    static py::bytes toBytes(const std::vector<unsigned char>& block) {
        return py::bytes(reinterpret_cast<const char*>(block.data()), block.size());
    }

    BaseRS485* link;
};

const char* rs485::docstring =
    "\nRS485 device object\n\nMethods\n-------\naskByte(address, command)\n\tAsk the device for a byte of data.\naskWord(address, command)\n\tAsk the device for a word of data.\naskLong(address, command)\n\tAsk the device for a double word of data.\naskData(address, command)\n\tAsk the device for a variable length data.\naskRaw(bytes)\n\tAsk the device for a variable length data using raw encoded command.\nsendSimpleCommand(address, command)\n\tSend a nullary command to the device.\nsendByteCommand(address, command, argument)\n\tSend an unary command to the device.\nsendWordCommand(address, command, argument)\n\tSend an unary command to the device.\nsendData(address, bytes)\n\tSend variable length data to the device.\n\nAttributes\n----------\nDONE : int\n\t\"Success\" result code\nBUSY : int\n\t\"The device is busy\" result code\nNONE : int\n\t\"None\" return code\n\nExample\n-------\n\n>>> x = RS485(\"/dev/ttyUSB0\", 115)\n\n";

const char* rs485::init_docstring =
    "\nCreate RS485 object\n\nParameters\n----------\nfilenames : str\n\tThe path to the device file.\nbaudrate : int\n\tWorking baudrate in Kbps.\n\nExample\n-------\n\n>>> x = RS485(\"/dev/ttyUSB0\", 115)\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n";

const char* rs485::askByte_docstring =
    "\nAsk the device for a byte of data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tThe 8-bit unsigned integer value associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\naskWord, askLong\n";

const char* rs485::askWord_docstring =
    "\nAsk the device for a word of data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tThe 16-bit unsigned integer value associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\naskByte, askLong\n";

const char* rs485::askLong_docstring =
    "\nAsk the device for a double word of data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tThe 24-bit signed integer value associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\naskByte, askWord\n";

const char* rs485::askData_docstring =
    "\nAsk the device for a variable length data.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nbytes\n\tThe data associated with the command id.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n";

const char* rs485::askRaw_docstring =
    "\nAsk the device for a variable length data using raw encoded command.\n\nYou are discouraged to use this function in your code. The only case when the\nfunction can be useful is implementing tools similar to ``orvel``.\n\nParameters\n----------\nbytes : bytes\n\tThe bytes to be send to the device. The bytes must be in a correct\n\tprocotol format, including the device address and the command id. The SLIP\n\tencoding are performed by the library.\n\nReturns\n-------\nbytes\n\tThe data associated with the request.\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n";

const char* rs485::sendSimpleCommand_docstring =
    "\nSend a nullary command to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\nsendByteCommand, sendWordCommand\n";

const char* rs485::sendByteCommand_docstring =
    "\nSend an unary command to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\nargument : int\n\tThe argument for the command, 8-bit unsigned integer.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\nsendSimpleCommand, sendWordCommand\n";

const char* rs485::sendWordCommand_docstring =
    "\nSend an unary command to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\ncommand : int\n\tThe command id, 8-bit unsigned integer.\nargument : int\n\tThe argument for the command, 16-bit unsigned integer.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n\nSee Also\n--------\nsendSimpleCommand, sendByteCommand\n";

const char* rs485::sendData_docstring =
    "\nSend variable length data to the device.\n\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\nbytes : bytes\n\tThe data to be sent to the device.\n\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- RS485.NONE = 2\n\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n";

const char* rs485::reduce_docstring =
    "\nRS485 objects cannot be pickled or copied: each one owns its open device file.\n\nRaises\n------\nTypeError\n\tAlways.\n";

namespace pybind11 {
namespace detail {

// Every method reaches its rs485 through this caster. For an object whose
// __init__ never ran or failed (RS485.__new__(RS485), a subclass calling a
// method before RS485.__init__), pybind11 would hand the method freshly
// allocated memory in which no link was ever set; such an object is refused
// before the method runs.
template <>
class type_caster<rs485> : public type_caster_base<rs485> {
public:
    bool load(handle src, bool convert) { return load_impl<type_caster<rs485>>(src, convert); }

    void load_value(value_and_holder&& found) {
        if (!found.holder_constructed())
            throw type_error(std::string("'") + typeName(reinterpret_cast<PyObject*>(found.inst))
                             + "' object is not initialised: RS485.__init__() has not completed");
        type_caster_base<rs485>::load_value(std::move(found));
    }

    static const char* typeName(PyObject* object) { return Py_TYPE(object)->tp_name; }
};

}  // namespace detail
}  // namespace pybind11

namespace {

constexpr const char* compiledVersion = "3.13";

// "3.13" followed by anything but another digit: 3.13.1 and 3.13.0rc1 pass,
// 3.130 would not.
bool interpreterMatches(const char* running) {
    const std::size_t length = std::strlen(compiledVersion);
    return std::strncmp(running, compiledVersion, length) == 0
           && !(running[length] >= '0' && running[length] <= '9');
}

// State size 0 rather than -1: for -1 CPython hands every later import,
// in any interpreter, a copy of the first module's dictionary without
// calling PyInit_pyvelk, so a subinterpreter would share the types unseen.
// With 0 each import comes through PyInit_pyvelk, which refuses those and
// gives the main interpreter its one module again.
PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT, "pyvelk", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module the main interpreter imported, kept for as long as the
// process lives, as the types and translators it holds are.
PyObject* loadedModule = nullptr;

// The TypeError that CPython gives for an object it cannot pickle.
py::type_error notPicklable(const rs485& self) {
    const py::object object = py::cast(&self, py::return_value_policy::reference);
    return py::type_error(std::string("cannot pickle '")
                          + py::detail::type_caster<rs485>::typeName(object.ptr()) + "' object");
}

// The exception translators are process-wide: those of an initialisation
// that fails (a second copy of this file under another path, say) would
// otherwise stay and turn the live module's errors into an orphan's
// classes. Unless kept, this removes every translator added since it was
// made.
class TranslatorsAdded {
public:
    TranslatorsAdded() : before(count()) {}
    TranslatorsAdded(const TranslatorsAdded&) = delete;
    TranslatorsAdded& operator=(const TranslatorsAdded&) = delete;
    ~TranslatorsAdded() {
        if (kept)
            return;
        py::detail::with_internals([this](py::detail::internals& internals) {
            for (std::size_t added = count(); added > before; --added)
                internals.registered_exception_translators.pop_front();
        });
    }
    void keep() { kept = true; }

private:
    static std::size_t count() {
        return py::detail::with_internals([](py::detail::internals& internals) {
            const auto& translators = internals.registered_exception_translators;
            return static_cast<std::size_t>(std::distance(translators.begin(), translators.end()));
        });
    }

    std::size_t before;
    bool kept = false;
};

// pybind11's base of every bound class, pybind11_object, aborts the process
// when asked for an instance of a type that no bound class stands behind
// (RS485.__base__(), RS485.__new__(RS485.__base__), or copyreg building one
// while pickling with protocol 0 or 1): its allocation throws through C
// code. Such a request gets the TypeError that CPython gives for any type
// that cannot be instantiated; every other one goes to pybind11's own
// allocation.
newfunc pybind11ObjectNew = nullptr;

PyObject* newBoundInstancesOnly(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (py::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
            return nullptr;
        }
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return pybind11ObjectNew(type, args, kwargs);
}

// The base's __new__, which every bound class and its subclasses find:
// CPython's own would refuse its subtypes once the base's slot differs from
// theirs, so this one takes the subtype and goes through the check above.
PyObject* baseNew(PyObject* base, PyObject* args, PyObject* kwargs) {
    auto* baseType = reinterpret_cast<PyTypeObject*>(base);
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count < 1) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", baseType->tp_name);
        return nullptr;
    }
    PyObject* subtype = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(subtype)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)",
                     baseType->tp_name, Py_TYPE(subtype)->tp_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(subtype);
    if (!PyType_IsSubtype(type, baseType)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s",
                     baseType->tp_name, type->tp_name, type->tp_name, baseType->tp_name);
        return nullptr;
    }
    PyObject* rest = PyTuple_GetSlice(args, 1, count);
    if (rest == nullptr)
        return nullptr;
    PyObject* created = newBoundInstancesOnly(type, rest, kwargs);
    Py_DECREF(rest);
    return created;
}

void guardInstanceBase() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new == newBoundInstancesOnly)
        return;
    static PyMethodDef definition = {
        "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(baseNew)),
        METH_VARARGS | METH_KEYWORDS,
        "Create and return a new object of a bound class.",
    };
    auto function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&definition, reinterpret_cast<PyObject*>(base), nullptr));
    if (!function)
        throw py::error_already_set();
    // Into the dictionary itself: setting the attribute would point the slot
    // at a lookup of __new__, which would then call itself.
    if (PyDict_SetItemString(base->tp_dict, "__new__", function.ptr()) != 0)
        throw py::error_already_set();
    pybind11ObjectNew = base->tp_new;
    base->tp_new = newBoundInstancesOnly;
    PyType_Modified(base);
}

// CPython allows __class__ assignment between types of the same layout and
// deallocator, and RS485 has pybind11_object's: an RS485 object turned into
// a pybind11_object crashes when it goes. A deallocator of RS485's own,
// which frees as pybind11_object's does, makes CPython refuse the
// assignment with a TypeError. (Python subclasses of either have CPython's
// deallocator for classes, so their objects are refused the same way.)
freefunc pybind11ObjectFree = nullptr;

void freeRS485Object(void* object) { pybind11ObjectFree(object); }

void giveOwnDeallocator(const py::handle& type) {
    auto* rs485Type = reinterpret_cast<PyTypeObject*>(type.ptr());
    pybind11ObjectFree = rs485Type->tp_free;
    rs485Type->tp_free = freeRS485Object;
}

// pybind11 lets __init__ on an object that already owns its link return
// None without doing anything, which looks as if another device had been
// opened. The installed __init__ refuses that and passes every other call
// to pybind11's constructor (kept as the function's self), with the same
// text as its docstring.
PyObject* initialiseOnce(PyObject* constructor, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0) {
        PyObject* self = PyTuple_GET_ITEM(args, 0);
        const py::detail::type_info* bound = py::detail::get_type_info(typeid(rs485));
        if (bound != nullptr && PyObject_TypeCheck(self, bound->type)) {
            const auto found =
                reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(bound, false);
            if (found.inst != nullptr && found.holder_constructed()) {
                PyErr_Format(PyExc_TypeError,
                             "'%s' object is already initialised: RS485.__init__() cannot run "
                             "again on it",
                             Py_TYPE(self)->tp_name);
                return nullptr;
            }
        }
    }
    return PyObject_Call(constructor, args, kwargs);
}

void installInitialiseOnce(py::class_<rs485>& type) {
    static std::string docstring;
    static PyMethodDef definition = {
        "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(initialiseOnce)),
        METH_VARARGS | METH_KEYWORDS, nullptr,
    };
    py::function constructor = type.attr("__init__");
    docstring = py::str(constructor.attr("__doc__"));
    definition.ml_doc = docstring.c_str();
    auto function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&definition, constructor.ptr(), nullptr));
    if (!function)
        throw py::error_already_set();
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method)
        throw py::error_already_set();
    type.attr("__init__") = method;
}

void initialise(py::module_& module) {
    // pybind11 makes each class once per copy of this file and sets it on the
    // module only then; an import after a failed one sets it here again.
    module.attr("ErrFatal") =
        py::register_exception<BaseRS485::ErrFatal>(module, "ErrFatal", PyExc_RuntimeError);
    module.attr("ErrDriver") =
        py::register_exception<BaseRS485::ErrDriver>(module, "ErrDriver", PyExc_RuntimeError);
    module.attr("ErrSignal") =
        py::register_exception<BaseRS485::ErrSignal>(module, "ErrSignal", PyExc_RuntimeError);

    py::class_<rs485> type(module, "RS485", rs485::docstring);
    type.def(py::init<const std::string&, int>(), py::arg("filename"), py::arg("baudrate"),
             rs485::init_docstring)
        .def("askByte", &rs485::askByte, py::arg("address"), py::arg("command"),
             rs485::askByte_docstring)
        .def("askWord", &rs485::askWord, py::arg("address"), py::arg("command"),
             rs485::askWord_docstring)
        .def("askLong", &rs485::askLong, py::arg("address"), py::arg("command"),
             rs485::askLong_docstring)
        .def("askData", &rs485::askData, py::arg("address"), py::arg("command"),
             rs485::askData_docstring)
        .def("askRaw", &rs485::askRaw, py::arg("bytes"), rs485::askRaw_docstring)
        .def("sendSimpleCommand", &rs485::sendSimpleCommand, py::arg("address"),
             py::arg("command"), rs485::sendSimpleCommand_docstring)
        .def("sendByteCommand", &rs485::sendByteCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"), rs485::sendByteCommand_docstring)
        .def("sendWordCommand", &rs485::sendWordCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"), rs485::sendWordCommand_docstring)
        .def("sendData", &rs485::sendData, py::arg("address"), py::arg("bytes"),
             rs485::sendData_docstring);
    type.attr("DONE") = py::int_(static_cast<int>(BaseRS485::DONE));
    type.attr("BUSY") = py::int_(static_cast<int>(BaseRS485::BUSY));
    type.attr("NONE") = py::int_(static_cast<int>(BaseRS485::NONE));

    // A copy would be a second owner of the device file. Defined here, every
    // pickle protocol, copy.copy and copy.deepcopy get the same TypeError;
    // without them protocols 0 and 1 would try to build a bare pybind11 base
    // object, which aborts the process.
    type.def("__reduce__",
             [](const rs485& self) -> py::object { throw notPicklable(self); },
             rs485::reduce_docstring)
        .def("__reduce_ex__",
             [](const rs485& self, const py::object&) -> py::object { throw notPicklable(self); },
             py::arg("protocol"), rs485::reduce_docstring);

    installInitialiseOnce(type);
    giveOwnDeallocator(type);
    module.attr("__version__") = PYVELK_VERSION;
}

}  // namespace

// Written out rather than generated, so that the version check runs before
// anything else touches the interpreter and a failure to create the module
// is reported as the Python error it set.
extern "C" PYBIND11_EXPORT PyObject* PyInit_pyvelk() {
    const char* running = Py_GetVersion();
    if (!interpreterMatches(running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiledVersion, running);
        return nullptr;
    }
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "pyvelk can only be imported in the main interpreter: its types and "
                        "exception translators are shared by the whole process");
        return nullptr;
    }
    if (loadedModule != nullptr)
        return Py_NewRef(loadedModule);
    PyObject* created = PyModule_Create(&moduleDefinition);
    if (created == nullptr)
        return nullptr;
    {
        auto module = py::reinterpret_steal<py::module_>(created);
        try {
            TranslatorsAdded translators;
            initialise(module);
            guardInstanceBase();
            translators.keep();
            loadedModule = Py_NewRef(module.ptr());
            return module.release().ptr();
        } catch (py::error_already_set& error) {
            py::raise_from(error, PyExc_ImportError, "initialization failed");
        } catch (const std::exception& error) {
            py::set_error(PyExc_ImportError, error.what());
        }
    }
    // The failed module is gone, but a type it made may live on in its own
    // reference cycles, registered with pybind11, and make the next import
    // fail with "already registered". A collection (which keeps the pending
    // ImportError) ends it, and pybind11 forgets it as it goes.
    if (py::detail::get_type_info(typeid(rs485)) != nullptr)
        PyGC_Collect();
    return nullptr;
}
