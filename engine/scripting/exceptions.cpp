// The module's five exception types. Each engine exception class E has a
// wrapper class (a value class holding a copy of E) and a Python exception
// type of the same name, which replaces the wrapper as module attribute.
// The types derive directly from Exception, not from one another. When a
// bound function throws E, its translator stores the wrapped copy as `cause`
// and the message as `what` on the type (a caught instance reads them
// through the type) and raises the type with the message.
//
// Translators are tried from the last registered to the first and accept
// derived classes too, so a base class is registered before its derived
// ones: every exception gets the type of its own class. Everything else
// takes the binding layer's standard translation (RuntimeError for other
// std::exception classes, "unidentifiable C++ exception" for the rest).

#include "engine/scripting/bindings.hpp"
#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "island/island_set.hpp"

#include <string>

namespace tgrx_core
{

namespace bp = boost::python;

namespace
{

// The exception type created for E; lives until the process ends.
template <typename E> PyObject* g_ExceptionType = nullptr;

// A new exception type "<module>.<name>" with the given base and no dict,
// set as attribute `name` of the current scope.
PyObject* createExceptionClass(char const* name, PyObject* base)
{
    bp::scope current;
    std::string const qualified = bp::extract<std::string>(current.attr("__name__"))() + "." + name;
    PyObject* const type = PyErr_NewException(qualified.c_str(), base, nullptr);
    if (type == nullptr)
        bp::throw_error_already_set();
    current.attr(name) = bp::object(bp::handle<>(bp::borrowed(type)));
    return type;
}

template <typename E> void translateScriptException(E const& error)
{
    PyObject* const type = g_ExceptionType<E>;
    if (type == nullptr)
    {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "Exception type not created");
        bp::throw_error_already_set();
    }
    // A failure below leaves its own Python error, which the binding layer
    // raises instead.
    bp::object typeObject{bp::handle<>(bp::borrowed(type))};
    typeObject.attr("cause") = bp::object(error);
    typeObject.attr("what") = bp::str(error.what());
    PyErr_SetString(type, error.what());
}

// The wrapper class is registered first, so the exception type created
// after it takes its place in the module namespace.
template <typename E> void registerException(char const* name)
{
    g_ExceptionType<E> = createExceptionClass(name, PyExc_Exception);
    bp::register_exception_translator<E>(&translateScriptException<E>);
}

[[noreturn]] void raiseInvalidIslandsExtendedError(IslandSetHandleT const& islandSet)
{
    throw InvalidIslandsExtendedErrorT(islandSet);
}

[[noreturn]] void raiseInvalidTopologyExtendedError(IslandSetHandleT const& islandSet)
{
    throw InvalidTopologyExtendedErrorT(islandSet);
}

} // namespace

void defineExceptions()
{
    bp::class_<InputErrorT>("InputError", bp::init<std::string>());
    registerException<InputErrorT>("InputError");

    bp::class_<OpCancelledExceptionT>("OpCancelledException", bp::init<>());
    registerException<OpCancelledExceptionT>("OpCancelledException");

    bp::class_<InvalidIslandsErrorT>("InvalidIslandsError", bp::init<>());
    registerException<InvalidIslandsErrorT>("InvalidIslandsError");

    bp::class_<InvalidIslandsExtendedErrorT, bp::bases<InvalidIslandsErrorT>>("InvalidIslandsExtendedError",
                                                                              bp::no_init)
        .add_property("invalid_islands", &InvalidIslandsExtendedErrorT::getInvalidIslands);
    registerException<InvalidIslandsExtendedErrorT>("InvalidIslandsExtendedError");

    bp::class_<InvalidTopologyExtendedErrorT, bp::bases<InvalidIslandsExtendedErrorT>>(
        "InvalidTopologyExtendedError", bp::no_init);
    registerException<InvalidTopologyExtendedErrorT>("InvalidTopologyExtendedError");

    bp::def("raise_InvalidIslandsExtendedError", &raiseInvalidIslandsExtendedError);
    bp::def("raise_InvalidTopologyExtendedError", &raiseInvalidTopologyExtendedError);
}

} // namespace tgrx_core
