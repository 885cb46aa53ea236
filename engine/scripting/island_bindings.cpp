// The island classes of tgrx_core: IslandPackData, Island and IslandSet (with
// its iterator), the eight island-parameter classes and SimilarityParams.
//
// Island and IslandSet are handle classes: a Python object shares the island
// or set with the engine, and an empty handle crosses as None. Results that
// refer into an engine object (an island's pack data, a registry's
// descriptor) keep the Python object they were read from alive, so they never
// outlive what they point into. Iterating a set walks a snapshot of its
// handles taken when the loop starts: appending to or clearing the set inside
// the loop cannot pull the islands away under the iterator.

#include "algorithms/island_trackers.hpp"
#include "algorithms/orientation_3d.hpp"
#include "algorithms/similar_islands.hpp"
#include "algorithms/similarity_groups.hpp"
#include "engine/packer.hpp"
#include "engine/scripting/bindings.hpp"
#include "island/iparams_manager.hpp"
#include "island/island.hpp"
#include "island/island_pack_data.hpp"
#include "island/overlap.hpp"
#include "island/similarity_params.hpp"
#include "island/topology/outline_extraction.hpp"
#include "island/topology/vertex_snapping.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tgrx_core
{

namespace bp = boost::python;

namespace
{

// A reference result that keeps the object of the call's first argument
// (the Python object it was read from) alive.
using InternalReferenceT = bp::return_internal_reference<1>;

// ---- conversions of analysis results --------------------------------------------

// The island map as a dict {Island: IslandSet}, in the map's order.
bp::dict islandSetMapToDict(IslandOverlapMapT const& map)
{
    bp::dict result;
    for (auto const& [island, set] : map)
        result[bp::object(island)] = bp::object(set);
    return result;
}

// One pairing as (tracker island, motion, undo motion): the reverse of the
// record's member order, which scripts rely on.
bp::tuple trackerMatchToTuple(TrackerRecordT const& match)
{
    return bp::make_tuple(match.m_Tracker, match.m_Motion, match.m_UndoMotion);
}

// (dict {Island: [pairing, ...]}, untracked islands of the other set,
// untracked islands of this set).
bp::tuple trackersToTuple(TrackerResultT const& trackers)
{
    bp::dict pairings;
    for (auto const& [island, matches] : trackers.m_Trackers)
    {
        bp::list list;
        for (TrackerRecordT const& match : matches)
            list.append(trackerMatchToTuple(match));
        pairings[bp::object(island)] = list;
    }
    return bp::make_tuple(pairings, trackers.m_UntrackedOther, trackers.m_UntrackedOwn);
}

// ---- Island -------------------------------------------------------------------------

IslandHandleT newDerivedIsland(IslandHandleT const& parent, Matrix3x3T const& matrix)
{
    return IslandT::create(parent, matrix);
}

bp::object islandMetadata(IslandT const& island)
{
    return fromScriptObject(island.getMetadata());
}

void setIslandMetadata(IslandT& island, bp::object const& metadata)
{
    island.setMetadata(toScriptObject(metadata));
}

bool islandIsSimilar(IslandT const& island, SimilarityParamsT const& params, IslandT const& other)
{
    return isSimilar(island, params, other);
}

// The flags live in a base the module does not register.
void islandSetFlags(IslandT& island, int mask)
{
    island.setFlags(mask);
}

void islandClearFlags(IslandT& island, int mask)
{
    island.clearFlags(mask);
}

IslandHandleT islandScale(IslandT const& island, double sx, double sy)
{
    return island.scale(sx, sy);
}

IslandHandleT islandScaleAbout(IslandT const& island, double sx, double sy, PointT const& pivot)
{
    return island.scale(sx, sy, pivot);
}

int islandIntIParam(IslandT const& island, IParamDescriptorT<int> const& desc)
{
    return island.getIParam(desc);
}

void setIslandIntIParam(IslandT& island, IParamDescriptorT<int> const& desc, int value)
{
    island.setIParam(desc, value);
}

std::string islandStrIParam(IslandT const& island, IParamDescriptorT<std::string> const& desc)
{
    return island.getIParam(desc);
}

void setIslandStrIParam(IslandT& island, IParamDescriptorT<std::string> const& desc, std::string const& value)
{
    island.setIParam(desc, value);
}

Matrix3x3T islandTransform(IslandT const& island)
{
    return island.getMatrix();
}

bp::list islandUnmerge(IslandT const& island)
{
    return islandsToList(island.unmerge());
}

bp::list islandParents(IslandT const& island)
{
    return islandsToList(island.getParents());
}

// The pack data lives as long as the island, which the result keeps alive.
IslandPackDataT const& islandPackData(IslandT const& island)
{
    std::optional<IslandPackDataT> const& data = island.getPackData();
    if (!data)
        throw std::runtime_error("Island pack data not available");
    return *data;
}

bool islandOverlapsBox(IslandT const& island, BoxT const& box)
{
    return island.overlaps(box);
}

bool islandOverlapsTarget(IslandT const& island, StageTargetT const& target)
{
    return island.overlaps(static_cast<TargetBoxesT const&>(target));
}

// Identity: two Python objects are equal when they hold the same island.
// Anything that is not an island is unequal (so `island in list` works on
// mixed lists).
bool islandEquals(IslandT const& island, bp::object const& other)
{
    bp::extract<IslandT const&> const otherIsland(other);
    return otherIsland.check() && &otherIsland() == &island;
}

std::size_t islandHash(IslandT const& island)
{
    return island.hash();
}

// ---- IslandPackData ----------------------------------------------------------------

PyWrapperT<StageParamsT> packDataStageParams(IslandPackDataT const& data)
{
    return data.m_StageParams;
}

BoxT const& packDataTargetBox(IslandPackDataT const& data)
{
    return data.m_TargetBox;
}

// ---- IslandSet ------------------------------------------------------------------------

IslandSetHandleT newIslandSet()
{
    return IslandSetT::create();
}

// The islands of the set at the moment the loop started.
class IslandSetIteratorT
{
public:
    explicit IslandSetIteratorT(IslandHandlesT islands) : m_Islands(std::move(islands)) {}

    IslandHandleT next()
    {
        if (m_Next >= m_Islands.size())
            bp::objects::stop_iteration_error();
        return m_Islands[m_Next++];
    }

private:
    IslandHandlesT m_Islands;
    std::size_t m_Next = 0;
};

IslandSetIteratorT iterateIslandSet(IslandSetT const& set)
{
    return IslandSetIteratorT(set.snapshot());
}

std::size_t islandSetSize(IslandSetT const& set)
{
    return set.size();
}

void islandSetAppend(IslandSetT& set, IslandHandleT const& island)
{
    set.append(island);
}

IslandSetHandleT islandSetScale(IslandSetT const& set, double sx, double sy)
{
    return set.scale(sx, sy);
}

bp::dict islandSetSplitByIParam(IslandSetT const& set, IParamDescriptorT<int> const& desc)
{
    bp::dict result;
    for (auto const& [value, islands] : set.splitByIParam(desc))
        result[value] = islands;
    return result;
}

bp::tuple islandSetSplitByOverlapping(IslandSetT const& set, TGRX_OVERLAP_DETECTION_MODE mode,
                                      IParamDescriptorT<int> const* desc)
{
    return groupsAndRestToTuple(set.splitByOverlapping<int>(mode, desc));
}

bp::list islandSetSplitBySimilarity(IslandSetT const& set, SimilarityParamsT const& params)
{
    std::function<bool()> const cancelled = operationCancel();
    return islandSetsToList(splitBySimilarity(set, params, nullptr, nullptr, &cancelled));
}

IslandSetHandleT islandSetNormalize(IslandSetT const& set, TGRX_COORD_SPACE space,
                                    IParamDescriptorT<int> const* desc)
{
    return set.normalize(space, desc);
}

IslandSetHandleT islandSetFindSimilar(IslandSetT const& set, SimilarityParamsT const& params,
                                      IslandSetT const& other)
{
    std::function<bool()> const cancelled = operationCancel();
    return findSimilar(set, params, other, &cancelled);
}

bp::tuple islandSetFindTrackers(IslandSetT const& set, SimilarityParamsT const& params,
                                IslandSetT const& other)
{
    std::function<bool()> const cancelled = operationCancel();
    return trackersToTuple(findTrackers(set, params, other, &cancelled));
}

bp::tuple islandSetAlignSimilar(IslandSetT const& set, SimilarityParamsT const& params)
{
    std::function<bool()> const cancelled = operationCancel();
    return groupsAndRestToTuple(alignSimilar(set, params, &cancelled));
}

IslandSetHandleT islandSetOrientTo3dSpace(IslandSetT const& set, TGRX_AXIS axis3d1, TGRX_AXIS axis2d1,
                                          TGRX_AXIS axis3d2, TGRX_AXIS axis2d2, TGRX_COORD_SPACE space,
                                          int angleMarginDeg)
{
    return orientTo3dSpace(set, axis3d1, axis2d1, axis3d2, axis2d2, space, angleMarginDeg);
}

// s += t appends in place and leaves s bound to the same object.
bp::object islandSetInplaceAdd(bp::object self, IslandSetT const& other)
{
    bp::extract<IslandSetT&> const target(self);
    target() += other;
    return self;
}

bp::tuple islandSetOverlappingIslands(IslandSetT const& set, IslandSetT const& other)
{
    IslandSetPairT const pair = set.overlappingIslands(other);
    return bp::make_tuple(pair.first, pair.second);
}

bp::dict islandSetOverlappingMap(IslandSetT const& set, TGRX_OVERLAP_DETECTION_MODE mode)
{
    return islandSetMapToDict(set.overlappingMap(mode));
}

// ---- island-parameter registries ------------------------------------------------------

template <typename T>
IParamDescriptorT<T>* registryIParamDesc(IParamsManagerBaseT<T>& manager, std::string const& name)
{
    return manager.getIParamDesc(name);
}

IParamDescriptorT<int>* registerIntIParam(IParamsManagerT<int>& manager, std::string const& name,
                                          std::string const& label, int minValue, int maxValue,
                                          int defaultValue)
{
    return manager.registerIParam(name, label, minValue, maxValue, defaultValue);
}

// By reference: the descriptor classes cannot be made or destroyed by Python.
template <typename T> T descriptorDefault(IParamDescriptorBaseT<T>& desc)
{
    return desc.defaultValue();
}

// ---- SimilarityParams ---------------------------------------------------------------------

IParamDescriptorT<int> const* alignPriorityIParamDesc(SimilarityParamsT const& params)
{
    return params.getAlignPriorityIParamDesc();
}

// The four classes of one kind of island parameter ("Int" or "Str"): the
// descriptor and registry bases with their shared members, and the two
// derived classes, returned for the members of their kind. A descriptor read
// from a registry keeps the registry object alive; the registries belong to
// the operation's packer.
template <typename T> struct IParamClassesT
{
    bp::class_<IParamDescriptorT<T>, bp::bases<IParamDescriptorBaseT<T>>, boost::noncopyable> m_Descriptor;
    bp::class_<IParamsManagerT<T>, bp::bases<IParamsManagerBaseT<T>>, boost::noncopyable> m_Manager;
};

template <typename T> IParamClassesT<T> defineIParamClassesOf(std::string const& kind)
{
    bp::class_<IParamDescriptorBaseT<T>, boost::noncopyable>((kind + "IParamDescriptorBase").c_str(),
                                                             bp::no_init)
        .def("mark_dirty", &IParamDescriptorBaseT<T>::markDirty)
        .add_property("default_value", &descriptorDefault<T>);
    bp::class_<IParamDescriptorT<T>, bp::bases<IParamDescriptorBaseT<T>>, boost::noncopyable> descriptor(
        (kind + "IParamDescriptor").c_str(), bp::no_init);
    bp::class_<IParamsManagerBaseT<T>, boost::noncopyable>((kind + "IParamsManagerBase").c_str(), bp::no_init)
        .def("iparam_desc", &registryIParamDesc<T>, InternalReferenceT());
    bp::class_<IParamsManagerT<T>, bp::bases<IParamsManagerBaseT<T>>, boost::noncopyable> manager(
        (kind + "IParamsManager").c_str(), bp::no_init);
    return {descriptor, manager};
}

} // namespace

bp::object returnSelf(bp::object const& self)
{
    return self;
}

bp::list islandSetsToList(std::vector<IslandSetHandleT> const& sets)
{
    bp::list result;
    for (IslandSetHandleT const& set : sets)
        result.append(set);
    return result;
}

bp::list islandsToList(IslandHandlesT const& islands)
{
    bp::list result;
    for (IslandHandleT const& island : islands)
        result.append(island);
    return result;
}

bp::tuple groupsAndRestToTuple(IslandGroupsAndRestT const& groupsAndRest)
{
    return bp::make_tuple(islandSetsToList(groupsAndRest.first), groupsAndRest.second);
}

std::function<bool()> operationCancel()
{
    bp::extract<PackerT const&> const packer(bp::import("tgrx_core").attr("packer"));
    if (!packer.check())
        return [] { return false; };
    PackerT const* const running = &packer();
    return [running] { return running->isCancelled(); };
}

namespace
{

// Measures of islands whose outlines are made with the operation's cancel
// (one island of many faces takes seconds) before they are read.
double islandArea(IslandT const& island)
{
    std::function<bool()> const cancelled = operationCancel();
    TopoParserHelperT helper;
    helper.m_pCancelled = &cancelled;
    island.prepareGeometry(&helper);
    return island.getArea();
}

double islandSetArea(IslandSetT const& set)
{
    std::function<bool()> const cancelled = operationCancel();
    TopoParserHelperT helper;
    helper.m_pCancelled = &cancelled;
    for (IslandHandleT const& island : set.snapshot())
        island->prepareGeometry(&helper);
    return set.getArea();
}

} // namespace

void defineIslandClasses()
{
    bp::class_<IslandPackDataT, boost::noncopyable>("IslandPackData", bp::no_init)
        .add_property("stage_params", &packDataStageParams)
        .add_property("target_box", bp::make_function(&packDataTargetBox, InternalReferenceT()));

    bp::class_<IslandT, IslandHandleT, boost::noncopyable>("Island", bp::no_init)
        .def("__init__", bp::make_constructor(&newDerivedIsland))
        .add_property("metadata", &islandMetadata, &setIslandMetadata)
        .def("area", &islandArea)
        .def("is_similar", &islandIsSimilar)
        .def("set_flags", &islandSetFlags)
        .def("clear_flags", &islandClearFlags)
        .def("scale", &islandScale)
        .def("scale", &islandScaleAbout)
        .def("offset", &IslandT::offset)
        .def("pixel_perfect_vert_align", &IslandT::pixelPerfectVertAlign)
        .def("get_iparam", &islandIntIParam)
        .def("set_iparam", &setIslandIntIParam)
        .def("get_iparam", &islandStrIParam)
        .def("set_iparam", &setIslandStrIParam)
        .def("faces_area", &IslandT::getFacesArea)
        .def("faces_3d_area", &IslandT::getFaces3dArea)
        .def("texel_density", &IslandT::getTexelDensity)
        .def("vert_count", &IslandT::getVertCount)
        .def("transform", &islandTransform)
        .def("bbox", &IslandT::getBbox)
        .def("unmerge", &islandUnmerge)
        .add_property("parents", &islandParents)
        .add_property("parent_count", &IslandT::getParentCount)
        .add_property("pack_data", bp::make_function(&islandPackData, InternalReferenceT()))
        .def("overlaps", &islandOverlapsBox)
        .def("overlaps", &islandOverlapsTarget)
        .def("__eq__", &islandEquals)
        .def("__hash__", &islandHash);

    defineIteratorClass<IslandSetIteratorT>("IslandSetIterator");

    bp::class_<IslandSetT, IslandSetHandleT, boost::noncopyable>("IslandSet", bp::no_init)
        .def("__init__", bp::make_constructor(&newIslandSet))
        .def("area", &islandSetArea)
        .def("append", &islandSetAppend)
        .def("merge", &IslandSetT::merge)
        .def("set_iparam", &IslandSetT::setIParam)
        .def("copy_iparam", &IslandSetT::copyIParam)
        .def("max_island_dimension", &IslandSetT::maxIslandDimension)
        .def("scale", &islandSetScale)
        .def("split_by_iparam", &islandSetSplitByIParam)
        .def("split_by_overlapping", &islandSetSplitByOverlapping)
        .def("split_by_similarity", &islandSetSplitBySimilarity)
        .def("normalize", &islandSetNormalize)
        .def("find_similar", &islandSetFindSimilar)
        .def("find_trackers", &islandSetFindTrackers)
        .def("align_similar", &islandSetAlignSimilar)
        .def("orient_to_3d_space", &islandSetOrientTo3dSpace)
        .def("__len__", &islandSetSize)
        .def("__iter__", &iterateIslandSet)
        .def("__iadd__", &islandSetInplaceAdd)
        .def("set_flags", &IslandSetT::setFlags)
        .def("clear_flags", &IslandSetT::clearFlags)
        .def("clone", &IslandSetT::clone)
        .def("overlapping_islands", &islandSetOverlappingIslands)
        .def("overlapping_map", &islandSetOverlappingMap)
        .def("clear", &IslandSetT::clear);
}

void defineIParamClasses()
{
    IParamClassesT<int> ints = defineIParamClassesOf<int>("Int");
    ints.m_Descriptor.add_property("min_value", &IParamDescriptorT<int>::getMinValue)
        .add_property("max_value", &IParamDescriptorT<int>::getMaxValue);
    ints.m_Manager.def("register_iparam", &registerIntIParam, InternalReferenceT());
    defineIParamClassesOf<std::string>("Str");
}

void defineSimilarityParamsClass()
{
    using P = SimilarityParamsT;
    bp::class_<P>("SimilarityParams")
        .add_property("mode", &P::getMode, &P::setMode)
        .add_property("precision", &P::getPrecision, &P::setPrecision)
        .add_property("threshold", &P::getThreshold, &P::setThreshold)
        .add_property("check_holes", &P::getCheckHoles, &P::setCheckHoles)
        .add_property("correct_vertices", &P::getCorrectVertices, &P::setCorrectVertices)
        .add_property("vertex_threshold", &P::getVertexThreshold, &P::setVertexThreshold)
        .add_property("adjust_scale", &P::getAdjustScale, &P::setAdjustScale)
        .add_property("non_uniform_scaling_tolerance", &P::getNonUniformScalingTolerance,
                      &P::setNonUniformScalingTolerance)
        .add_property("flipping_enable", &P::getFlippingEnable, &P::setFlippingEnable)
        .add_property("match_3d_axis", &P::getMatch3dAxis, &P::setMatch3dAxis)
        .add_property("match_3d_axis_space", &P::getMatch3dAxisSpace, &P::setMatch3dAxisSpace)
        .add_property("align_priority_iparam_desc",
                      bp::make_function(&alignPriorityIParamDesc,
                                        bp::return_value_policy<bp::reference_existing_object>()),
                      &P::setAlignPriorityIParamDesc);
}

} // namespace tgrx_core
