// The module tgrx_core: its definition routine, the 14 enumerations, the
// module functions on return codes and scale modes, the task classes and the
// Packer class over the operation's packer object.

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

#include <memory>
#include <stdexcept>
#include <string>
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

PyWrapperT<RunConfigT> newRunConfig()
{
    return PyWrapperT<RunConfigT>(std::make_shared<RunConfigT>());
}

// The task framework as the script sees it. Concrete tasks derive from Task
// (with an implicit conversion of their handle to a Task handle), concrete
// configurations from RunConfig, concrete results from TaskResult.
void defineTaskClasses()
{
    bp::class_<TaskResultT, PyWrapperT<TaskResultT>, boost::noncopyable>("TaskResult", bp::no_init)
        .add_property("ret_code", &TaskResultT::getRetCode);

    bp::class_<TaskT, PyWrapperT<TaskT>, boost::noncopyable>("Task", bp::no_init)
        .add_property("id", &TaskT::getId, &TaskT::setId)
        .def("wait_for_finish", &TaskT::waitForFinish);

    bp::class_<RunConfigT, PyWrapperT<RunConfigT>, boost::noncopyable>("RunConfig", bp::no_init)
        .def("__init__", bp::make_constructor(&newRunConfig))
        .add_property("asyn", &RunConfigT::getAsyn, &RunConfigT::setAsyn);
}

void sendOutIslandSet(PackerT& packer, IslandSetHandleT const& set, bool sendTransform, bool sendIParams,
                      bool sendFlags, bool sendVertices)
{
    packer.sendOutIslands(set, sendTransform, sendIParams, sendFlags, sendVertices);
}

// None items stand for no set; any other item that is not an IslandSet
// refuses the whole list before anything is sent.
void sendOutIslandList(PackerT& packer, bp::list const& sets, bool sendTransform, bool sendIParams,
                       bool sendFlags, bool sendVertices)
{
    bp::ssize_t const count = bp::len(sets);
    std::vector<IslandSetHandleT> handles;
    handles.reserve(static_cast<std::size_t>(count));
    for (bp::ssize_t i = 0; i < count; ++i)
    {
        bp::object const item = sets[i];
        if (item.is_none())
        {
            handles.emplace_back();
            continue;
        }
        bp::extract<IslandSetHandleT> const set(item);
        if (!set.check())
            throw std::runtime_error("Incorrect object provided");
        handles.push_back(set());
    }
    packer.sendOutIslands(handles, sendTransform, sendIParams, sendFlags, sendVertices);
}

// Texts go to the host up to their first zero byte.
void sendLog(PackerT& packer, TGRX_LOG_TYPE logType, std::string const& text, int flags)
{
    packer.sendLog(static_cast<int>(logType), text.c_str(), flags);
}

void sendJson(PackerT& packer, std::string const& text)
{
    packer.sendJson(text.c_str());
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

void defineScriptingModule()
{
    defineIslandClasses();
    defineEnumsAndFunctions();
    defineTaskClasses();
    definePackerClass();
    defineExceptions();
}

} // namespace tgrx_core

BOOST_PYTHON_MODULE(tgrx_core)
{
    tgrx_core::defineScriptingModule();
}
