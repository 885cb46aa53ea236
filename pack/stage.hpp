#pragma once
// StageT: one packing step of a pack task: input islands to place, optional
// static islands that occupy space and do not move, the stage parameters
// and the target that receives the islands.
//
// Two kinds of object share the type:
// - the script's stage (StageT()), which the script fills freely on the
//   engine thread;
// - a pack task's own copy (StageT(source, task), made by PackTaskT::addStage),
//   which prepares what the search reads: all input islands in one set in
//   packing order (largest first), the groups when islands pack group by
//   group, parameters bound to the task with their derived pixel values, a
//   clone of the target and the fixed-scale decision. A copy never changes
//   after addStage returned (its dependencies are filled during that call);
//   its island sets and islands are protected. Policies, work items, the
//   stage runner and the devices read it from any thread without locks.

#include "foundation/py_wrapper.hpp"
#include "foundation/script_object.hpp"
#include "island/island_set.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"
#include "pack/work_item.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tgrx_core
{

class IslandT;
class PackTaskT;
class ScanlineArrayT;
class TexelDensityClusterT;
template <typename T> class IParamDescriptorT;

// The stage runner's island entries as a stage fills them, in packing order.
// The stage runner implements it.
class StageIslandEntriesT
{
public:
    virtual ~StageIslandEntriesT() = default;
    virtual void reserveIslandEntries(std::size_t count) = 0;
    virtual void reserveIslandGroups(std::size_t count) = 0;
    // Appends an entry for the island; returns its index among the entries.
    virtual std::size_t appendIslandEntry(PyWrapperT<IslandT> const& island) = 0;
    // Appends a group made of the entries at these indices, in order.
    virtual void appendIslandGroup(std::vector<std::size_t>&& entries) = 0;
};

class StageT
{
public:
    // The script's stage: no island sets, parameters or target, texel-density
    // cluster 0, metadata None.
    StageT();
    // The task's copy of a script stage (engine thread, under the task's
    // modify lock). std::invalid_argument "Stage Params not set" / "Stage
    // Target not set"; std::runtime_error "Invalid value" from a forced
    // parameter; the island-set errors (a protected set, an island whose area
    // cannot be computed); InputErrorT for an island given twice as input
    // (PackTaskT::checkNewInputIslands). The metadata is not copied.
    // cancelled, when given, is asked while the islands' outlines are made
    // (one island of many faces takes seconds): OpCancelledExceptionT once
    // it answers true.
    StageT(StageT const& source, PackTaskT& task, std::function<bool()> const* cancelled = nullptr);
    StageT(StageT const&) = delete;
    StageT& operator=(StageT const&) = delete;
    ~StageT();

    // ---- the script's properties ------------------------------------------
    // Script stage: the input sets as given; task copy: the groups, in
    // packing order (empty unless groups are packed together).
    std::vector<IslandSetHandleT> const& getInputIslands() const { return m_InputIslandSets; }
    // Every handle must hold a set (std::runtime_error "Incorrect object
    // provided" otherwise, the list unchanged).
    void setInputIslands(std::vector<IslandSetHandleT> sets);
    // Empty for none.
    IslandSetHandleT const& getStaticIslands() const { return m_StaticIslands; }
    void setStaticIslands(IslandSetHandleT islands) { m_StaticIslands = std::move(islands); }
    PyWrapperT<StageParamsT> const& getParams() const { return m_Params; }
    void setParams(PyWrapperT<StageParamsT> params) { m_Params = std::move(params); }
    PyWrapperT<StageTargetT> const& getTarget() const { return m_Target; }
    void setTarget(PyWrapperT<StageTargetT> target) { m_Target = std::move(target); }
    std::int32_t getTdensityClusterId() const { return m_TdensityClusterId; }
    void setTdensityClusterId(std::int32_t id) { m_TdensityClusterId = id; }
    // The script's data; callers hold the interpreter lock.
    ScriptObjectHandleT const& getMetadata() const { return m_Metadata; }
    void setMetadata(ScriptObjectHandleT metadata) { m_Metadata = std::move(metadata); }

    // ---- the task copy --------------------------------------------------------
    // The earlier stages of the task whose targets intersect this one's, in
    // order of addition.
    std::vector<StageT const*> const& getDependencies() const { return m_Dependencies; }
    // Every input island in packing order.
    IslandSetHandleT const& getInputIslandSet() const { return m_InputIslandSet; }
    // MAX_SCALE with some, but not all, islands of a fixed scale.
    bool hasFixedScaleIslands() const { return m_HasFixedScaleIslands; }
    bool getGroupsTogether() const { return m_GroupsTogether; }
    // The owning task; null for a script stage.
    PackTaskT* getTask() const { return m_pTask; }

    // TaskValidationErrorT "Target with no boxes provided for the pack stage"
    // or "No input islands provided for the pack stage".
    void validate() const;

    // Area and perimeter of the input islands that can be shaped
    // (IslandT::canBeShaped): what a pack places and sizes its layout by.
    double getArea() const;
    double getPerimeter() const;

    // Raster rows per UV unit and the row height 1 / resolution (in float,
    // widened); std::runtime_error "Value not available" without task
    // parameters.
    std::int32_t getResolution() const;
    double getRasterStep() const;

    // The owning task's texel-density cluster of this stage; std::out_of_range
    // "_Map_base::at" when it has none.
    TexelDensityClusterT const& getCluster() const;
    // The task's fail-on-no-space value, fixed when its first policy started.
    bool failOnNoSpace() const;
    // Some box of each target strictly overlaps; UnsupportedFunctionErrorT
    // when either target is infinite.
    bool targetIntersects(StageT const& other) const;

    // A fixed scale mode, a pixel margin, several boxes, static islands in
    // the first box, a side-to-side strategy, or fixed-scale islands among
    // others.
    bool needsScaleSearch() const;
    // Some static island lies in the target's first box.
    bool staticsOccupyTarget() const;
    // The largest box area not taken by static islands (rastered at the
    // stage's row height when there are statics).
    double maxFreeBoxArea() const;
    // Removes the static islands' shapes (stage margin, raster step) from a
    // raster of target space.
    void subtractStatics(ScanlineArrayT& raster) const;

    // Fills the stage runner's island entries in packing order, with groups
    // when islands are packed together.
    void prepareIslandEntries(StageIslandEntriesT& entries) const;

    // The island's packing shapes for the base conditions, where the islands
    // land (rounding), the stage's rotation and flipping settings (the
    // island's rotation-step parameter, when a descriptor is given, overrides
    // the step: 0 also turns the pre-rotation off) and the callbacks, applied
    // in order (std::bad_function_call for an empty one). Shared: the list
    // lives as long as a handle holds it, while the island keeps only a few
    // lists nobody holds. cancelled as for IslandT::sharePackShapes.
    OrientationContainerHandleT getPackShapes(BasePackConditionsT const& base,
                                              PlacementRoundingT const& rounding,
                                              IParamDescriptorT<int> const* rotationStepDesc,
                                              IslandT const& island, ConditionsCallbacksT const& callbacks,
                                              std::function<bool()> const* cancelled = nullptr) const;

    // Forwards a finished work item to the owning task.
    void onSubtaskResult(SubtaskWorkItemT& item) const;

private:
    friend class PackTaskT;

    StageParamsT const& params() const { return *m_Params; }
    void applyFixedScale();

    std::vector<StageT const*> m_Dependencies;
    std::int32_t m_TdensityClusterId = 0;
    bool m_HasFixedScaleIslands = false;
    ScriptObjectHandleT m_Metadata;
    IslandSetHandleT m_InputIslandSet;
    std::vector<IslandSetHandleT> m_InputIslandSets;
    IslandSetHandleT m_StaticIslands;
    PackTaskT* m_pTask = nullptr;
    PyWrapperT<StageParamsT> m_Params;
    PyWrapperT<StageTargetT> m_Target;
    bool m_GroupsTogether = false;
};

} // namespace tgrx_core
