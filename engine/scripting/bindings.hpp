#pragma once
// What the translation units of the scripting module share: Boost.Python
// with the engine's handle type as a holder, the definition routines of the
// module's parts and the interpreter-side helpers. Included only by the
// scripting module's own sources (Boost.Python is slow to compile).
//
// Kinds of Python objects (fixed per class): a handle class holds a
// PyWrapperT<T> (class_<T, PyWrapperT<T>, noncopyable>, constructed through
// make_constructor from a factory returning the handle); a value class holds
// its own copy; a reference class holds a plain pointer to an object owned
// elsewhere (no_init, reached through reference_existing_object or ptr()).

#include "device/device_list.hpp"
#include "foundation/py_wrapper.hpp"
#include "foundation/script_object.hpp"
#include "island/island_set.hpp"

#include <boost/python.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Boost.Python reads a holder's object through get_pointer, found by ADL.
template <typename T> T* get_pointer(PyWrapperT<T> const& handle)
{
    return handle.get();
}

// The factory of a handle class, for make_constructor: a new T built from
// the Python constructor's arguments.
template <typename T, typename... ArgsT> PyWrapperT<T> newHandle(ArgsT... args)
{
    return PyWrapperT<T>(std::make_shared<T>(std::forward<ArgsT>(args)...));
}

// The definition routine of tgrx_core, run once by the module's first
// import; calls the parts below in the order the module needs (base classes
// before derived ones, exception translators of bases before derived ones).
void defineScriptingModule();
// IslandPackData, Island, IslandSet and the island-set iterator.
void defineIslandClasses();
// The cancel of the running operation (tgrx_core.packer), for analyses that
// take long on many islands; one that never answers true outside an
// operation.
std::function<bool()> operationCancel();
// The descriptor and registry classes of the integer and string island
// parameters; before the Packer class, whose members return the registries.
void defineIParamClasses();
// PackStrategyParams, PackParams, StageParams.
void defineParamClasses();
void defineSimilarityParamsClass();
// Point, Box, Matrix3x3, PolygonArray.
void defineGeometryClasses();
// StageTarget, StdStageTarget, InfStageTarget and the target box iterator.
void defineTargetClasses();
// The five exception types, their translators and the two raise functions;
// defined last.
void defineExceptions();

// Engine results as new Python containers (the caller holds the interpreter
// lock); the order of the engine's vectors is kept.
boost::python::list islandSetsToList(std::vector<IslandSetHandleT> const& sets);
boost::python::list islandsToList(IslandHandlesT const& islands);
// (list of groups, set of the rest).
boost::python::tuple groupsAndRestToTuple(IslandGroupsAndRestT const& groupsAndRest);

// The object itself: the __iter__ of an iterator.
boost::python::object returnSelf(boost::python::object const& self);

// Registers IteratorT, a value class whose next() returns the next item or
// raises StopIteration, as a Python iterator type.
template <typename IteratorT> void defineIteratorClass(char const* name)
{
    boost::python::class_<IteratorT>(name, boost::python::no_init)
        .def("__iter__", &returnSelf)
        .def("__next__", &IteratorT::next);
}

// Script objects kept by engine objects (metadata, the result handler): a
// handle holds one reference, released under the interpreter lock from
// whatever thread drops the last copy. None becomes the empty handle and back.
ScriptObjectHandleT toScriptObject(boost::python::object const& object);
boost::python::object fromScriptObject(ScriptObjectHandleT const& handle);

// Applies the script's device settings, a list of {"id", "enabled"}
// dictionaries, to the device list, in list order (a later entry for one id
// wins). An entry whose "id" names no description, or is None, is skipped;
// anything else that is not a dict with a text "id" and a bool-convertible
// "enabled" raises a Python error, leaving the entries before it applied.
void applyDeviceSettings(DeviceListT& devices, boost::python::list const& settings);

} // namespace tgrx_core

// The module's entry, placed in the table of built-in modules before the
// interpreter starts.
extern "C" PyObject* PyInit_tgrx_core();
