#pragma once
// Packing devices: a device finds where one island can be placed inside one
// target box. A description (DeviceDescT) stands for one usable device of the
// machine and creates the device objects; a device object (DeviceT) belongs
// to one stage runner and is used only on that runner's packer thread, so the
// interface takes no locks. The CPU device and the GPU backends (device/)
// implement it; the stage runner and the pack manager use it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tgrx_core
{

class StageRunnerT;
class PackManagerT;
class BucketScanlinesT;
class BucketIslandT;
class OrientationT;
class ScanlineArrayT;

// The result of one location search. x is in units of 2^-20 UV from the box
// raster's origin, y in rows of height m_RowHeight.
struct LocationSearchResultT
{
    // The chosen orientation; null when nothing was found.
    OrientationT const* m_pOrientation = nullptr;
    // +infinity: no position was evaluated. DBL_MAX: positions were evaluated
    // but, with fail-on-no-space, none lies inside the box.
    double m_Cost = std::numeric_limits<double>::infinity();
    // The overflow part of the cost; 0 inside the box's current extents.
    double m_Overflow = std::numeric_limits<double>::infinity();
    float m_RowHeight = 0.0f;
    std::int32_t m_X = 0;
    std::int32_t m_Y = 0;

    // Takes the candidate's orientation, cost, overflow and location; the
    // row height stays.
    void take(LocationSearchResultT const& candidate)
    {
        m_pOrientation = candidate.m_pOrientation;
        m_Cost = candidate.m_Cost;
        m_Overflow = candidate.m_Overflow;
        m_X = candidate.m_X;
        m_Y = candidate.m_Y;
    }
};

// What a stage runner tells its device about the island being searched,
// besides the island entry: kept in one block of the runner that the device
// reads through a pointer.
struct RunnerOrientationBlockT
{
    // The largest number of orientations of any island entry of the current
    // work item; set before DeviceT::islandsPrepared.
    std::size_t m_MaxOrientations = 0;
    // Grouped packing: factor of the exposed sides of the column pass; 1.0
    // at the start of every group.
    double m_ColumnWeight = 1.0;
    // With the advanced heuristic: how many orientations of the current
    // island are skipped, and one byte per orientation index (1 = skipped).
    // Never all orientations of an island.
    std::size_t m_SkipCount = 0;
    std::vector<std::uint8_t> m_SkipMask;
};

// A device's own data for one island entry of a stage runner; owned by the entry.
class DeviceIslandDataT
{
public:
    virtual ~DeviceIslandDataT() = default;
    // Lays out the island's data; the entry's orientations are known by then.
    virtual void init(BucketIslandT const& island) = 0;
};

// The hooks with an empty default body. The stage runner calls one only when
// the device says it overrides it, so a device without state of its own costs
// no call per island or box.
enum DeviceHookT : std::uint32_t
{
    DEVICE_HOOK_NONE = 0,
    DEVICE_HOOK_BEGIN_ISLANDS = 1u << 0,
    DEVICE_HOOK_RELEASE = 1u << 1,
    DEVICE_HOOK_SCANLINES_RESET = 1u << 2,
    DEVICE_HOOK_TARGET_SCANLINES_UPDATED = 1u << 3,
    DEVICE_HOOK_BOX_FINISHED = 1u << 4,
};

class DeviceT
{
public:
    virtual ~DeviceT() = default;
    DeviceT(DeviceT const&) = delete;
    DeviceT& operator=(DeviceT const&) = delete;

    // The lowest-cost location of the island in the box.
    virtual LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) = 0;
    // The device's data for a new island entry; may be null.
    virtual std::unique_ptr<DeviceIslandDataT> createIslandData() = 0;
    // The union of a placed island's shape into the box's raster, which has
    // grown for it (ScanlineArrayT::growForAdd): this runs it at once, before
    // islandPlaced. A device whose searches read no raster rows may leave it
    // to run beside its next search instead (the island's orientations
    // held meanwhile), done before that search returns; settleUnion runs it
    // at once.
    virtual void uniteBeside(ScanlineArrayT& raster, BucketIslandT const& island,
                             LocationSearchResultT const& location);
    virtual void settleUnion() {}
    // After the runner placed the island at location and updated its own
    // scanlines (or left the union to uniteBeside).
    virtual void islandPlaced(BucketScanlinesT const& box, BucketIslandT const& island,
                              LocationSearchResultT const& location) = 0;
    // After the runner built the box record and added the static islands to it.
    virtual void boxPrepared(BucketScanlinesT const& box) = 0;
    // Before the island entries of a work item are (re)prepared.
    virtual void beginIslands() {}
    // After every island entry got its orientations and device data.
    virtual void islandsPrepared() = 0;
    // First step of the runner's destruction.
    virtual void release() {}
    // Grouped packing: the group, swapped group and frozen scanlines were emptied.
    virtual void scanlinesReset() {}
    // Grouped packing: a partial group was frozen and the group scanlines emptied.
    virtual void targetScanlinesUpdated() {}
    // Grouped packing: a whole group was committed into the box.
    virtual void boxFinished(BucketScanlinesT const& /*box*/) {}

    // Whether the device overrides the hook (a DeviceHookT bit).
    bool overrides(DeviceHookT hook) const { return (m_OverriddenHooks & hook) != 0; }

    PackManagerT* packManager() const { return m_pManager; }
    StageRunnerT* runner() const { return m_pRunner; }
    // The runner's largest orientation count of the current work item; the
    // runner updates it before islandsPrepared.
    std::size_t const* maxOrientationCount() const { return &m_pOrientationBlock->m_MaxOrientations; }
    RunnerOrientationBlockT const& orientationBlock() const { return *m_pOrientationBlock; }

protected:
    // Keeps the runner's pack manager, the runner and its orientation block,
    // which live as long as the runner. overriddenHooks: the DeviceHookT bits
    // of the empty-default hooks the derived device overrides.
    DeviceT(StageRunnerT& runner, std::uint32_t overriddenHooks);

private:
    PackManagerT* m_pManager;
    StageRunnerT* m_pRunner;
    RunnerOrientationBlockT const* m_pOrientationBlock;
    std::uint32_t m_OverriddenHooks;
};

// The description of one usable packing device; owned by the device list.
class DeviceDescT
{
public:
    DeviceDescT(std::string id, std::string name, bool supported, bool supportsGroups)
        : m_Id(std::move(id)), m_Name(std::move(name)), m_Supported(supported),
          m_SupportsGroups(supportsGroups)
    {
    }
    virtual ~DeviceDescT() = default;
    DeviceDescT(DeviceDescT const&) = delete;
    DeviceDescT& operator=(DeviceDescT const&) = delete;

    // A new device object bound to the runner that will own it. The
    // construction's exceptions reach the caller.
    virtual std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const = 0;

    // Compared byte for byte with the "id" of the script's device settings.
    std::string const& id() const { return m_Id; }
    // Display name for the host.
    std::string const& name() const { return m_Name; }
    bool isSupported() const { return m_Supported; }
    bool supportsGroups() const { return m_SupportsGroups; }
    // Handed to the packer thread when it starts.
    std::optional<std::int32_t> const& threadHint() const { return m_ThreadHint; }

    // Supported and switched on: such a description gets a packer thread.
    bool isEnabled() const { return m_Supported && m_Enabled; }
    // The script's switch alone; true at construction.
    bool enabledSetting() const { return m_Enabled; }
    void setEnabled(bool enabled) { m_Enabled = enabled; }

    // Whether a work item of a stage with the given groups_together flag may
    // run on this device. The enabled switch plays no part.
    bool canRun(bool groupsTogether) const { return m_Supported && (!groupsTogether || m_SupportsGroups); }

protected:
    void setThreadHint(std::int32_t hint) { m_ThreadHint = hint; }

private:
    std::string m_Id;
    std::string m_Name;
    bool m_Supported;
    bool m_SupportsGroups;
    std::optional<std::int32_t> m_ThreadHint;
    bool m_Enabled = true;
};

// The device list: the descriptions of the devices one operation may pack
// on, in enumeration order (CPU first, then CUDA, then Vulkan). Built once at
// the start of the operation and never reordered, grown or shrunk afterwards,
// so packer threads keep pointers to its elements.
using DeviceListT = std::vector<std::unique_ptr<DeviceDescT>>;

} // namespace tgrx_core
