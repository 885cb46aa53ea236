// The module tgrx_core: its definition routine, the 14 enumerations, the
// module functions on return codes and scale modes, the task classes (with
// the pack task, its stages and results) and the Packer class over the
// operation's packer object.

#include "engine/packer.hpp"
#include "engine/scripting/bindings.hpp"
#include "foundation/axis.hpp"
#include "foundation/operation_services.hpp"
#include "foundation/ret_code.hpp"
#include "foundation/run_config.hpp"
#include "foundation/task.hpp"
#include "foundation/task_result.hpp"
#include "island/island_flags.hpp"
#include "island/overlap.hpp"
#include "island/similarity_params.hpp"
#include "island/topology/vertex_snapping.hpp"
#include "pack/pack_enums.hpp"
#include "pack/pack_params.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/pack_task.hpp"
#include "pack/result_handler_hook.hpp"
#include "pack/stage.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tgrx_core
{

namespace bp = boost::python;

namespace
{

// Enumerations are Python int subclasses whose values are reached through
// their type only (no export into the module namespace); an engine function
// taking an enumeration accepts values of that type alone.
void defineEnumsAndFunctions()
{
    bp::enum_<TGRX_RETCODE>("RetCode")
        .value("NOT_SET", NOT_SET)
        .value("SUCCESS", SUCCESS)
        .value("FATAL_ERROR", FATAL_ERROR)
        .value("NO_SPACE", NO_SPACE)
        .value("CANCELLED", CANCELLED)
        .value("INVALID_ISLANDS", INVALID_ISLANDS)
        .value("NO_SIUTABLE_DEVICE", NO_SIUTABLE_DEVICE)
        .value("NO_UVS", NO_UVS)
        .value("INVALID_INPUT", INVALID_INPUT)
        .value("WARNING", WARNING);
    bp::def("solution_available", &solutionAvailable);
    bp::def("append_ret_codes", &appendRetCodes);

    using TileFilling = TGRX_TILE_FILLING_METHOD;
    bp::enum_<TileFilling>("TileFillingMethod")
        .value("SIMULTANEOUSLY", TileFilling::SIMULTANEOUSLY)
        .value("ONE_BY_ONE", TileFilling::ONE_BY_ONE);

    using Scale = TGRX_SCALE_MODE;
    bp::enum_<Scale>("ScaleMode")
        .value("MAX_SCALE", Scale::MAX_SCALE)
        .value("FIXED_SCALE", Scale::FIXED_SCALE)
        .value("FIXED_SCALE_MAX_MARGIN", Scale::FIXED_SCALE_MAX_MARGIN);
    bp::def("fixed_scale_enabled", &fixedScaleEnabled);

    using Overlap = TGRX_OVERLAP_DETECTION_MODE;
    bp::enum_<Overlap>("OverlapDetectionMode")
        .value("DISABLED", Overlap::DISABLED)
        .value("ANY_PART", Overlap::ANY_PART)
        .value("EXACT", Overlap::EXACT);

    using AlignTarget = TGRX_PIXEL_PERFECT_ALIGN_TARGET;
    bp::enum_<AlignTarget>("PixelPerfectAlignTarget")
        .value("CORNER", AlignTarget::CORNER)
        .value("CENTER", AlignTarget::CENTER);

    using VertAlign = TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE;
    bp::enum_<VertAlign>("PixelPerfectVertAlignMode")
        .value("NONE", VertAlign::NONE)
        .value("BOUNDING_BOX_CORNERS", VertAlign::BOUNDING_BOX_CORNERS)
        .value("BOUNDING_BOX", VertAlign::BOUNDING_BOX)
        .value("BORDER_EDGES", VertAlign::BORDER_EDGES)
        .value("ALL", VertAlign::ALL);

    using Similarity = TGRX_SIMILARITY_MODE;
    bp::enum_<Similarity>("SimilarityMode")
        .value("BORDER_SHAPE", Similarity::BORDER_SHAPE)
        .value("VERTEX_POSITION", Similarity::VERTEX_POSITION)
        .value("TOPOLOGY", Similarity::TOPOLOGY);

    // The engine-internal bits of the flags word stay hidden.
    using Flag = TGRX_ISLAND_FLAGS;
    bp::enum_<Flag>("IslandFlag")
        .value("OVERLAPS", Flag::OVERLAPS)
        .value("OUTSIDE_TARGET_BOX", Flag::OUTSIDE_TARGET_BOX)
        .value("ALIGNED", Flag::ALIGNED)
        .value("SELECTED", Flag::SELECTED);

    using Log = TGRX_LOG_TYPE;
    bp::enum_<Log>("LogType")
        .value("STATUS", Log::STATUS)
        .value("INFO", Log::INFO)
        .value("WARNING", Log::WARNING)
        .value("ERROR", Log::ERROR)
        .value("HINT", Log::HINT);

    bp::enum_<TGRX_LOG_FLAGS>("LogFlags").value("PARSE", TGRX_LOG_FLAGS::PARSE);

    bp::enum_<TGRX_AXIS>("Axis")
        .value("NONE", TGRX_AXIS::NONE)
        .value("X", TGRX_AXIS::X)
        .value("Y", TGRX_AXIS::Y)
        .value("Z", TGRX_AXIS::Z);

    bp::enum_<TGRX_COORD_SPACE>("CoordSpace")
        .value("LOCAL", TGRX_COORD_SPACE::LOCAL)
        .value("GLOBAL", TGRX_COORD_SPACE::GLOBAL);

    using Strategy = TGRX_PACK_STRATEGY;
    bp::enum_<Strategy>("PackStrategy")
        .value("AUTOMATIC", Strategy::AUTOMATIC)
        .value("SIDE_TO_SIDE_VERT", Strategy::SIDE_TO_SIDE_VERT)
        .value("SIDE_TO_SIDE_HORI", Strategy::SIDE_TO_SIDE_HORI)
        .value("SQUARE", Strategy::SQUARE);

    using Corner = TGRX_BOX_CORNER;
    bp::enum_<Corner>("BoxCorner")
        .value("BOTTOM_LEFT", Corner::BOTTOM_LEFT)
        .value("BOTTOM_RIGHT", Corner::BOTTOM_RIGHT)
        .value("TOP_LEFT", Corner::TOP_LEFT)
        .value("TOP_RIGHT", Corner::TOP_RIGHT);
}

// Further handles to the sets a result holds (None for an empty handle).
IslandSetHandleT resultIslands(IslandsResultT const& result)
{
    return result.getIslands();
}

IslandSetHandleT resultNonPackedIslands(PackResultT const& result)
{
    return result.getNonPackedIslands();
}

IslandSetHandleT resultInvalidIslands(PackResultT const& result)
{
    return result.getInvalidIslands();
}

// The set an IslandSet object holds; std::runtime_error "Incorrect object
// provided" for any other object.
IslandSetHandleT extractIslandSet(bp::object const& item)
{
    bp::extract<IslandSetHandleT&> const set(item);
    if (!set.check() || !set())
        throw std::runtime_error("Incorrect object provided");
    return set();
}

bp::list stageInputIslands(StageT const& stage)
{
    return islandSetsToList(stage.getInputIslands());
}

// The sets of a list in list order. With noneAllowed a None item stands for
// no set; any other item that is not an IslandSet refuses the whole list, so
// nothing is changed before it is read in full.
std::vector<IslandSetHandleT> extractIslandSets(bp::list const& sets, bool noneAllowed)
{
    bp::ssize_t const count = bp::len(sets);
    std::vector<IslandSetHandleT> handles;
    handles.reserve(static_cast<std::size_t>(count));
    for (bp::ssize_t i = 0; i < count; ++i)
    {
        bp::object const item = sets[i];
        if (noneAllowed && item.is_none())
            handles.emplace_back();
        else
            handles.push_back(extractIslandSet(item));
    }
    return handles;
}

// Every item must be an island set; otherwise the stage stays unchanged.
void setStageInputIslands(StageT& stage, bp::list const& sets)
{
    stage.setInputIslands(extractIslandSets(sets, false));
}

IslandSetHandleT stageStaticIslands(StageT const& stage)
{
    return stage.getStaticIslands();
}

// None clears the static islands.
void setStageStaticIslands(StageT& stage, bp::object const& islands)
{
    if (islands.is_none())
    {
        stage.setStaticIslands(IslandSetHandleT());
        return;
    }
    stage.setStaticIslands(extractIslandSet(islands));
}

PyWrapperT<StageParamsT> stageParams(StageT const& stage)
{
    return stage.getParams();
}

PyWrapperT<StageTargetT> stageTarget(StageT const& stage)
{
    return stage.getTarget();
}

bp::object stageMetadata(StageT const& stage)
{
    return fromScriptObject(stage.getMetadata());
}

void setStageMetadata(StageT& stage, bp::object const& metadata)
{
    stage.setMetadata(toScriptObject(metadata));
}

// The result handle is stored and loaded atomically: the copy taken here
// never races with the manager's thread replacing it. The task's own mutex
// is not taken: it comes before the interpreter lock in the lock order, and
// this thread holds the interpreter lock.
PyWrapperT<PackResultT> packTaskResult(PackTaskT const& task)
{
    return PyWrapperT<PackResultT>(task.getResult());
}

// The task's own copy; the reference keeps the task alive.
// The stage copy makes the islands' outlines: the operation's cancel reaches it.
void packTaskAddStage(PackTaskT& task, StageT const& stage)
{
    std::function<bool()> const cancelled = operationCancel();
    task.addStage(stage, &cancelled);
}

PackParamsT& packTaskParams(PackTaskT& task)
{
    return task.getParams();
}

// Inside a result handler the wait could never end: the handler's task, and
// every task whose handler waits for the result-handler mutex, is held up.
void waitForFinish(TaskT const& task)
{
    if (isInResultHandler())
        throw std::runtime_error("A result handler cannot wait for a task to finish");
    task.waitForFinish();
}

void setResultHandler(PackRunConfigT& config, bp::object const& handler, bp::object const& context)
{
    config.setResultHandler(toScriptObject(handler), toScriptObject(context));
}

// The task framework as the script sees it, with the pack task, its stages
// and its results. Each handle class comes after its base, and each derived
// handle converts implicitly to its base's handle right after it.
void defineTaskClasses()
{
    bp::class_<TaskResultT, PyWrapperT<TaskResultT>, boost::noncopyable>("TaskResult", bp::no_init)
        .add_property("ret_code", &TaskResultT::getRetCode);

    bp::class_<IslandsResultT, PyWrapperT<IslandsResultT>, bp::bases<TaskResultT>, boost::noncopyable>(
        "IslandsResult", bp::no_init)
        .add_property("islands", &resultIslands);
    bp::implicitly_convertible<PyWrapperT<IslandsResultT>, PyWrapperT<TaskResultT>>();

    bp::class_<PackResultT, PyWrapperT<PackResultT>, bp::bases<IslandsResultT>, boost::noncopyable>(
        "PackResult", bp::no_init)
        .add_property("non_packed_islands", &resultNonPackedIslands)
        .add_property("invalid_islands", &resultInvalidIslands);
    bp::implicitly_convertible<PyWrapperT<PackResultT>, PyWrapperT<IslandsResultT>>();

    bp::class_<StageT, PyWrapperT<StageT>, boost::noncopyable>("Stage", bp::no_init)
        .def("__init__", bp::make_constructor(&newHandle<StageT>))
        .add_property("input_islands", &stageInputIslands, &setStageInputIslands)
        .add_property("static_islands", &stageStaticIslands, &setStageStaticIslands)
        .add_property("params", &stageParams, &StageT::setParams)
        .add_property("target", &stageTarget, &StageT::setTarget)
        .add_property("tdensity_cluster_id", &StageT::getTdensityClusterId, &StageT::setTdensityClusterId)
        .add_property("metadata", &stageMetadata, &setStageMetadata);

    bp::class_<TaskT, PyWrapperT<TaskT>, boost::noncopyable>("Task", bp::no_init)
        .add_property("id", &TaskT::getId, &TaskT::setId)
        .def("wait_for_finish", &waitForFinish);

    bp::class_<PackTaskT, PyWrapperT<PackTaskT>, bp::bases<TaskT>, boost::noncopyable>("PackTask",
                                                                                       bp::no_init)
        .def("__init__", bp::make_constructor(&newHandle<PackTaskT, std::int32_t, PackParamsT const&>))
        .def("add_stage", &packTaskAddStage)
        .add_property("result", &packTaskResult)
        .add_property("params", bp::make_function(&packTaskParams, bp::return_internal_reference<1>()));
    bp::implicitly_convertible<PyWrapperT<PackTaskT>, PyWrapperT<TaskT>>();

    bp::class_<RunConfigT, PyWrapperT<RunConfigT>, boost::noncopyable>("RunConfig", bp::no_init)
        .def("__init__", bp::make_constructor(&newHandle<RunConfigT>))
        .add_property("asyn", &RunConfigT::getAsyn, &RunConfigT::setAsyn);

    using C = PackRunConfigT;
    bp::class_<C, PyWrapperT<C>, bp::bases<RunConfigT>, boost::noncopyable>("PackRunConfig", bp::no_init)
        .def("__init__", bp::make_constructor(&newHandle<PackRunConfigT>))
        .def("heuristic_search_enabled", &C::heuristicSearchEnabled)
        .def("set_result_handler", &setResultHandler)
        .add_property("heuristic_search_time", &C::getHeuristicSearchTime, &C::setHeuristicSearchTime)
        .add_property("heuristic_max_wait_time", &C::getHeuristicMaxWaitTime, &C::setHeuristicMaxWaitTime)
        .add_property("heuristic_allow_mixed_scales", &C::getHeuristicAllowMixedScales,
                      &C::setHeuristicAllowMixedScales)
        .add_property("advanced_heuristic", &C::getAdvancedHeuristic, &C::setAdvancedHeuristic)
        .add_property("realtime_solution", &C::getRealtimeSolution, &C::setRealtimeSolution);
    bp::implicitly_convertible<PyWrapperT<PackRunConfigT>, PyWrapperT<RunConfigT>>();
}

// A script that goes on sending to a host that reads no more must stop.
void requireSent(PackerT& packer, bool sent)
{
    if (!sent)
        throw std::runtime_error(packer.connection().dropReason());
}

void sendOutIslandSet(PackerT& packer, IslandSetHandleT const& set, bool sendTransform, bool sendIParams,
                      bool sendFlags, bool sendVertices)
{
    requireSent(packer, packer.sendOutIslands(set, sendTransform, sendIParams, sendFlags, sendVertices));
}

// None items stand for no set; any other item that is not an IslandSet
// refuses the whole list before anything is sent.
void sendOutIslandList(PackerT& packer, bp::list const& sets, bool sendTransform, bool sendIParams,
                       bool sendFlags, bool sendVertices)
{
    requireSent(packer, packer.sendOutIslands(extractIslandSets(sets, true), sendTransform, sendIParams,
                                              sendFlags, sendVertices));
}

// The UTF-8 form of a text with its length, which the text object keeps (for
// an ASCII text it is the text itself): a text too large for a frame is
// refused by the message before any copy of it is made, and one that holds
// zero bytes goes whole.
std::string_view utf8Of(bp::str const& text)
{
    Py_ssize_t length = 0;
    char const* const bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
    if (bytes == nullptr)
        bp::throw_error_already_set();
    return std::string_view(bytes, static_cast<std::size_t>(length));
}

void sendLog(PackerT& packer, TGRX_LOG_TYPE logType, bp::str const& text, int flags)
{
    requireSent(packer, packer.sendLog(static_cast<int>(logType), utf8Of(text), flags));
}

void sendJson(PackerT& packer, bp::str const& text)
{
    requireSent(packer, packer.sendJson(utf8Of(text)));
}

// Reference kind: tgrx_core.packer refers to the operation's packer without
// owning it.
void definePackerClass()
{
    auto const sendOptions =
        (bp::arg("island_set"), bp::arg("send_transform") = false, bp::arg("send_iparams") = false,
         bp::arg("send_flags") = false, bp::arg("send_vertices") = false);
    bp::class_<PackerT, boost::noncopyable>("Packer", bp::no_init)
        .def("run_task", &PackerT::runTask)
        .def("wait_for_all_tasks", &PackerT::waitForAllTasks, (bp::arg("wait_time") = -1))
        .def("int_iparams_manager", &PackerT::intIParamsManager,
             bp::return_value_policy<bp::reference_existing_object>())
        .def("str_iparams_manager", &PackerT::strIParamsManager,
             bp::return_value_policy<bp::reference_existing_object>())
        .def("set_ret_code", &PackerT::setRetCode)
        // Overloads are tried from the last defined: a list first, then one set.
        .def("send_out_islands", &sendOutIslandSet, sendOptions)
        .def("send_out_islands", &sendOutIslandList, sendOptions)
        .def("send_log", &sendLog, (bp::arg("log_type"), bp::arg("log_str"), bp::arg("flags") = 0))
        .def("send_json", &sendJson)
        .def("parse_island_topology", &PackerT::parseIslandTopology);
}

} // namespace

// Definition order: island classes, enumerations with the module
// functions, task classes, island-parameter classes, the Packer, parameter
// classes, geometry values, targets, and the exceptions last.
void defineScriptingModule()
{
    defineIslandClasses();
    defineEnumsAndFunctions();
    defineTaskClasses();
    defineIParamClasses();
    definePackerClass();
    defineParamClasses();
    defineSimilarityParamsClass();
    defineGeometryClasses();
    defineTargetClasses();
    defineExceptions();
}

} // namespace tgrx_core

BOOST_PYTHON_MODULE(tgrx_core)
{
    tgrx_core::defineScriptingModule();
}
