#pragma once
// StageRunnerT packs the work items of one stage on one device. A packer
// thread keeps one runner per stage it has met (for the thread's life) and
// hands it every work item of that stage. The runner prepares what each
// search needs, asks its device for the lowest-cost location of every island
// and places it:
// - island entries (BucketIslandT): each input island of the stage with its
//   orientations for the work item's conditions and its device data;
// - box records (BucketScanlinesT): each target box with its occupied raster
//   (static islands, earlier boxes that overlap it and the islands placed so
//   far), its frame box and its current extents.
//
// All packing happens in the strategy frame of the runner's
// PackStrategyControllerT: boxes and islands are mapped into it with the
// controller's matrix M, rasters and locations are expressed in it, and the
// placed islands are mapped back when the result is written.
//
// Rasters: rows of height h = 1 / N (single precision; N the stage's
// resolution) stacked upward from the box's minimum corner; x positions in
// units of 2^-20 UV, y positions in rows.
//
// Threads: a runner and everything it owns belongs to its packer thread.
// During a search the device's worker threads read the entries, the box
// record, the working rasters and the orientation block; the runner changes
// none of them while a search runs.

#include "foundation/geometry.hpp"
#include "foundation/ret_code.hpp"
#include "foundation/scanline_array.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/orientation.hpp"
#include "pack/pack_strategy_controller.hpp"
#include "pack/stage.hpp"
#include "pack/stage_target.hpp"
#include "pack/work_item.hpp"
#include "placement/device.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

class PackManagerT;
class PackerThreadT;
class StageParamsT;
class StageRunnerT;
struct OrientationContainerT;

// Candidate rows of one search: first..last inclusive, every step-th row.
// The two flags belong to the grouped search (rows just below and just above
// the group).
struct RowRangeT
{
    std::int32_t m_First = 0;
    std::int32_t m_Last = 0;
    std::int32_t m_Step = 1;
    bool m_SearchBelowGroup = false;
    bool m_SearchAboveGroup = false;
};

// The runner's entry for one input island.
class BucketIslandT
{
public:
    // No orientations yet, not placed; the device's data for the island.
    BucketIslandT(StageRunnerT& runner, IslandHandleT const& island);
    BucketIslandT(BucketIslandT&&) noexcept;
    BucketIslandT& operator=(BucketIslandT&&) noexcept;
    ~BucketIslandT();

    // Flags 0, not placed.
    void resetPlacement();
    // The orientations for the current conditions, held until the next
    // ones come (the island's cache may have let them go meanwhile); then
    // the device data lays itself out for them. The placement, which pointed
    // into the previous list, is dropped.
    void setOrientations(OrientationContainerHandleT orientations);
    bool isPlaced() const { return m_pPlacedOrientation != nullptr; }
    // The orientation list; null until prepared.
    OrientationContainerT const* orientations() const { return m_OrientationsHeld.get(); }

    // Island flag bits the placed island receives (NEAR_BOX_SIZE).
    std::uint32_t m_Flags = 0;
    StageRunnerT* m_pRunner;
    IslandHandleT m_Island;
    // The island in the strategy frame: derived from m_Island with M when
    // the controller has a transform, else m_Island itself.
    IslandHandleT m_FrameIsland;
    OrientationContainerHandleT m_OrientationsHeld;
    // The orientation of the last placement; null when not placed.
    OrientationT const* m_pPlacedOrientation = nullptr;
    ShapePlacementT m_Placement;
    // The target box (UV space) the island was placed in.
    BoxT m_Box;
    std::unique_ptr<DeviceIslandDataT> m_pDeviceData;
};

// The runner's record of one target box.
class BucketScanlinesT
{
public:
    // Records already in the runner whose UV boxes strictly overlap this one
    // and this one take each other into their overlapping lists; reset()
    // runs once.
    BucketScanlinesT(StageRunnerT& runner, BoxT const& box);
    BucketScanlinesT(BucketScanlinesT const&) = delete;
    BucketScanlinesT& operator=(BucketScanlinesT const&) = delete;

    // Frame box, dimensions, empty rasters at the frame box's minimum corner
    // and initial extents. std::runtime_error "Invalid target box
    // encountered" for a frame box without positive width and height.
    void reset();
    // What lies in the box before the work item places anything: the parts
    // of the work item's island sets that lie in the box (with the full
    // obstacle margin) and of the earlier overlapping records.
    void addStaticScanlines(std::vector<std::pair<IslandSetHandleT, IslandSetHandleT>> const& setPairs);
    // Strict overlap of the UV boxes.
    bool overlaps(BucketScanlinesT const& other) const { return m_Box.intersects(other.m_Box); }
    bool empty() const { return m_Scanlines.empty(); }
    void initExtents();
    ExtentsT getExtents() const { return {m_ExtentW, m_ExtentH}; }
    void setExtents(ExtentsT const& extents);
    // The extents after placing the result's shape, when they grow.
    void growExtents(LocationSearchResultT const& result);
    // Records a found location: extents, NEAR_BOX_SIZE, the entry's
    // placement and the raster (the box's, or the runner's group rasters).
    // beside: the box raster's union goes through the device's uniteBeside,
    // which may leave it to the next search (the caller settles it).
    void placeIsland(BucketIslandT& island, LocationSearchResultT const& result, bool beside = false);
    // Adds the runner's finished group rasters to the box.
    void commitGroup();
    // Whatever was just placed in this box (the island at the result, or
    // the committed group) becomes an obstacle in every overlapping record
    // already prepared for the work item, whichever was prepared first.
    void shareIsland(LocationSearchResultT const& result);
    void shareGroup();
    // Candidate rows of a search without groups: 0 up to the row count
    // (the first row above everything placed), pixel rows with pixel-perfect
    // alignment.
    RowRangeT boxRowRange() const;
    // Candidate rows of a grouped search for the orientation. While the
    // runner's group is empty: the box's rows as boxRowRange gives them.
    // Otherwise the rows where the island overlaps the group's rows, the
    // rows just below (when the island fits below the group's first
    // non-empty row) and just above the group flagged as edge rows; pixel
    // rows with pixel-perfect alignment. The GPU devices' grouped searches
    // use it too.
    RowRangeT searchRowRange(OrientationT const& orientation) const;

    // Cleared once the record is prepared for the current work item.
    bool m_NeedsPreparation = true;
    // Obstacle rasters added since the last preparation: static islands,
    // overlapping boxes.
    std::uint32_t m_StaticPieces = 0;
    StageRunnerT* m_pRunner;
    BoxT m_Box;      // UV space
    BoxT m_FrameBox; // strategy frame
    double m_Width = 0.0;
    double m_Height = 0.0;
    // What is occupied in the box; origin at the frame box's minimum corner,
    // which every location in the box is relative to.
    ScanlineArrayT m_Scanlines;
    // Committed groups with u and v swapped (groups together only).
    ScanlineArrayT m_GroupShapeScanlines;
    double m_Aspect = 1.0;
    double m_ExtentW = 0.0;
    double m_ExtentH = 0.0;
    // Records whose UV boxes overlap this one.
    std::vector<BucketScanlinesT*> m_Overlapping;
    // Islands placed in an overlapping box were added to m_Scanlines since
    // the device last saw it: the device takes the raster again
    // (DeviceT::boxPrepared) before the next search here.
    bool m_ObstaclesAdded = false;

private:
    // Unites a raster (same row height) into m_Scanlines where it lies.
    void addPiece(ScanlineArrayT const& piece);
    // A raster placed in this box (rows from origin) into the overlapping
    // prepared records.
    void shareRaster(ScanlineArrayT const& raster, PointT const& origin);
};

// Where a location (x in units of 2^-20 UV, y in rows of rowHeight) lies in
// the u/v-swapped rasters, in the same units: x' from y, y' from x, rounded
// in single precision.
ScanlineLocationT swappedLocation(float rowHeight, std::int32_t x, std::int32_t y);

// Every box of a target in turn, starting again at the first after the last.
class CyclicBoxCursorT
{
public:
    CyclicBoxCursorT(StageRunnerT& runner, StageTargetIteratorT const& first);
    // The prepared record at the cursor; the cursor moves to the next box.
    BucketScanlinesT& next();
    // The cursor moves to the next box without preparing anything.
    void advance();
    StageTargetIteratorT const& position() const { return m_Iterator; }

private:
    StageRunnerT* m_pRunner;
    StageTargetIteratorT m_Iterator;
};

// The islands a pack loop still has to place, in order.
using BucketIslandListT = std::list<BucketIslandT*>;
// An island set and the same set in the strategy frame.
using IslandSetFramePairT = std::pair<IslandSetHandleT, IslandSetHandleT>;

class StageRunnerT final : public StageIslandEntriesT
{
public:
    // Binds to the packer thread's pack manager, random sources and progress
    // record, builds the controller, creates the device through the
    // thread's description (std::runtime_error "Device creation failed" for
    // none) and the island entries in the stage's packing order.
    StageRunnerT(PackerThreadT& thread, StageT const& stage);
    // Releases the device first, then the entries, then the device itself.
    ~StageRunnerT() override;
    StageRunnerT(StageRunnerT const&) = delete;
    StageRunnerT& operator=(StageRunnerT const&) = delete;

    // Packs the work item and writes its result. Invalid islands become an
    // INVALID_ISLANDS result; OpCancelledExceptionT (the operation was
    // cancelled between two islands) and every other error leave it.
    void runSubtask(SubtaskWorkItemT& item);

    // ---- preparation --------------------------------------------------------
    std::vector<BucketIslandT>& getIslandEntries() { return m_Entries; }
    std::vector<BucketIslandT> const& getIslandEntries() const { return m_Entries; }
    // The record of the box at the iterator, prepared for the current work
    // item (created on first use).
    BucketScanlinesT& getBucket(StageTargetIteratorT const& it);
    // Orientations and device data of every entry for the conditions and
    // where the islands may land; nothing is done when they are current.
    // InvalidIslandsExtendedErrorT "Invalid islands" with every island whose
    // shapes cannot be built.
    void prepareIslands(BasePackConditionsT const& conditions, PlacementRoundingT const& rounding = {});
    // The set and the same set in the strategy frame.
    IslandSetFramePairT getIslandSetPair(IslandSetHandleT const& set);
    // The box in the strategy frame, grown by the border margin's
    // difference with pixel border margins.
    BoxT toStrategyFrame(BoxT const& box) const;
    // Whether the record is one of the runner's current box records.
    bool isBoxRecord(BucketScanlinesT const* record) const;

    // ---- packing ------------------------------------------------------------
    TGRX_RETCODE packIslands();
    TGRX_RETCODE packBoxesOneByOne(BucketIslandListT& islands);
    TGRX_RETCODE packBoxesSimultaneously(BucketIslandListT& islands);
    TGRX_RETCODE packGroups();
    // Places islands from first on; first then designates the island that
    // did not fit (or end).
    TGRX_RETCODE placeIslands(BucketScanlinesT& box, BucketIslandListT::iterator& first,
                              BucketIslandListT::iterator end);
    // placeIslands' loop, each island's raster union left to the device's
    // uniteBeside.
    TGRX_RETCODE placeIslandsBeside(BucketScanlinesT& box, BucketIslandListT::iterator& first,
                                    BucketIslandListT::iterator end);
    // Draws the orientations the advanced heuristic skips, then asks the device.
    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island);
    // Swaps neighbours at random (probability 0.3 per step).
    void perturbOrder(BucketIslandListT& islands);
    void reportProgress();
    // The work item's result for the loop's status. roundingHeld: the
    // shapes grew by all that rounding needed where the islands landed;
    // only then do its placed islands block later stages with those shapes.
    void fillResult(TGRX_RETCODE status, SubtaskWorkItemT& item, bool roundingHeld);
    // Where the work item's islands may land, as far as it is known before
    // they are packed: the target's boxes (an endless row of tiles: the
    // first few, or as far as earlier work items reached) and, for a layout
    // fitted to its box, an upper bound of the factor it is divided by.
    PlacementRoundingT plannedRounding() const;
    // What the layout just packed needs: the boxes it used, the factor it is
    // divided by.
    PlacementRoundingT neededRounding() const;

    // ---- what devices and records read -----------------------------------------
    PackManagerT& getManager() const { return *m_pManager; }
    StageT const& getStage() const { return *m_pStage; }
    StageParamsT const& getParams() const { return *m_pParams; }
    PackStrategyControllerT const& getController() const { return m_Controller; }
    // The work item being packed; null between work items.
    SubtaskWorkItemT* getWorkItem() const { return m_pWorkItem; }
    // The raster row height 1.0f / N.
    float getRowHeight() const { return m_RowHeight; }
    bool groupsTogether() const { return m_GroupsTogether; }
    RunnerOrientationBlockT const& getOrientationBlock() const { return m_OrientationBlock; }
    ScanlineArrayT const& getGroupScanlines() const { return m_GroupScanlines; }
    ScanlineArrayT const& getGroupShapeScanlines() const { return m_GroupShapeScanlines; }
    ScanlineArrayT const& getFrozenScanlines() const { return m_FrozenScanlines; }
    DeviceT& getDevice() const { return *m_pDevice; }
    // Islands placed in the current work item.
    std::int32_t getPlacedCount() const { return m_Placed; }
    // The operation's cancel flag.
    bool isCancelled() const;
    // Island sets kept in the strategy frame.
    std::size_t getFrameSetCacheSize() const { return m_FrameSetCache.size(); }

    // ---- StageIslandEntriesT (StageT::prepareIslandEntries) ---------------------
    void reserveIslandEntries(std::size_t count) override;
    void reserveIslandGroups(std::size_t count) override;
    std::size_t appendIslandEntry(IslandHandleT const& island) override;
    void appendIslandGroup(std::vector<std::size_t>&& entries) override;

private:
    friend class BucketScanlinesT;

    // A transformed island set kept while work items use it. The key is the
    // set's address, which cannot be reused while the entry holds the set.
    struct FrameSetEntryT
    {
        IslandSetHandleT m_Set;
        IslandSetHandleT m_FrameSet;
    };

    // The filling method of the stage's own target (forced, or by the stage
    // parameters).
    TGRX_TILE_FILLING_METHOD fillingMethod() const;
    // The current work item's target.
    StageTargetT const& workTarget() const;
    // Draws the advanced heuristic's skip mask for n orientations.
    void drawSkipMask(std::size_t orientations);
    // A new frame set of derived islands, protected with its islands.
    IslandSetHandleT transformSet(IslandSetT const& set) const;
    // Rebuilds the set pairs of the work item; transformed sets of earlier
    // work items that this one does not use are dropped.
    void prepareSetPairs(SubtaskWorkItemT const& item);
    // The group loop's rasters emptied.
    void clearGroupScanlines();

    PackManagerT* m_pManager;
    PackerThreadT* m_pThread;
    StageT const* m_pStage;
    StageParamsT const* m_pParams;
    float m_RowHeight;
    bool m_GroupsTogether;
    BasePackConditionsT m_PreparedConditions{-1.0, -1.0, -1.0, -1.0};
    std::size_t m_PreparedCallbacksHash = 0;
    PlacementRoundingT m_PreparedRounding;
    // What earlier work items needed, so that later ones plan for it: how far
    // the tiles reached, and the fit factor at a packing scale.
    double m_TileReachSeen = 0.0;
    double m_FitScaleSeen = 0.0;
    double m_FitScaleSeenAt = 0.0;
    std::vector<BucketIslandT> m_Entries;
    BucketIslandListT m_Order;
    // Box records by box index; node-based, so records never move.
    std::unordered_map<std::uint32_t, BucketScanlinesT> m_Boxes;
    PackStrategyControllerT m_Controller;
    std::int32_t m_Placed = 0;
    std::unordered_map<IslandSetT const*, FrameSetEntryT> m_FrameSetCache;
    std::vector<IslandSetFramePairT> m_SetPairs;
    std::vector<std::vector<BucketIslandT*>> m_Groups;
    std::vector<std::vector<std::size_t>> m_GroupIndices;
    ScanlineArrayT m_GroupScanlines;
    ScanlineArrayT m_GroupShapeScanlines;
    ScanlineArrayT m_FrozenScanlines;
    RunnerOrientationBlockT m_OrientationBlock;
    SubtaskWorkItemT* m_pWorkItem = nullptr;
    std::uint64_t m_TargetId = ~std::uint64_t(0);
    std::unique_ptr<DeviceT> m_pDevice;
};

} // namespace tgrx_core
