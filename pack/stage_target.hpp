#pragma once
// Stage targets: the area into which one stage packs its islands.
//
// StageTargetT is the abstract interface; StdStageTargetT is a finite list of
// boxes kept with the union of their areas; InfStageTargetT is an endless row
// (or column, or diagonal) of equal tiles generated from one box and integer
// steps. Boxes are walked by index through StageTargetIteratorT.
//
// Targets have no lock of their own: a target is filled on the engine thread,
// cloned into a task, and the clone is only read afterwards. The polygon array
// inside a StdStageTargetT locks itself for each access.

#include "foundation/geometry.hpp"
#include "foundation/polygon_array.hpp"
#include "island/target_boxes.hpp"
#include "pack/pack_enums.hpp"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tgrx_core
{

class StageTargetT;

// Smallest width and height of a target box, UV units. A box exactly this
// large is accepted.
inline constexpr double kMinTargetBoxDimension = 0.05;

// The number of tiles an infinite target reports (the largest int32).
inline constexpr std::size_t kInfTargetSize = 2147483647;

// A target's order on how the stage runner fills its tiles: when forced, the
// method overrides the stage's tile_filling_method parameter.
struct TileFillingMethodForceT
{
    TGRX_TILE_FILLING_METHOD m_Method = TGRX_TILE_FILLING_METHOD::SIMULTANEOUSLY;
    bool m_Forced = false;

    bool operator==(TileFillingMethodForceT const&) const = default;
};

// Width and height, UV units.
struct BoxDimensionsT
{
    double m_Width = 0.0;
    double m_Height = 0.0;

    bool operator==(BoxDimensionsT const&) const = default;
};

// A position in a target's box list. Iterators compare by index only; the
// target is not compared. Dereferencing yields the box by value.
class StageTargetIteratorT
{
public:
    StageTargetIteratorT() = default;
    StageTargetIteratorT(StageTargetT const* target, std::uint32_t index) : m_Target(target), m_Index(index) {}

    BoxT operator*() const;
    StageTargetIteratorT& operator++()
    {
        ++m_Index;
        return *this;
    }
    StageTargetIteratorT operator++(int)
    {
        StageTargetIteratorT old = *this;
        ++m_Index;
        return old;
    }
    bool operator==(StageTargetIteratorT const& other) const { return m_Index == other.m_Index; }

    StageTargetT const* target() const { return m_Target; }
    std::uint32_t index() const { return m_Index; }

private:
    StageTargetT const* m_Target = nullptr;
    std::uint32_t m_Index = 0;
};

class StageTargetT : public TargetBoxesT
{
public:
    StageTargetT();
    StageTargetT& operator=(StageTargetT const&) = delete;
    virtual ~StageTargetT() = default;

    // Process-wide serial number; two live targets never share one.
    std::uint64_t id() const { return m_Id; }

    // One past the last box.
    virtual StageTargetIteratorT end() const = 0;
    // A copy of the same kind with a fresh id.
    virtual std::unique_ptr<StageTargetT> clone() const = 0;
    // The number of boxes.
    virtual std::size_t size() const = 0;
    // The covered area as polygons.
    virtual PolygonArrayT const& toPolyArray() const = 0;
    // The bounding box of the covered area.
    virtual BoxT bbox() const = 0;
    virtual BoxDimensionsT minBoxDimensions() const = 0;
    // True when the box is narrower or lower than the target requires.
    virtual bool isBoxTooSmall(BoxT const& box) const = 0;
    // True when some target box strictly overlaps the box.
    virtual bool overlaps(BoxT const& box) const = 0;
    // True when some box of this target strictly overlaps some box of other
    // (double dispatch through other.intersectsImpl).
    virtual bool intersects(StageTargetT const& other) const = 0;
    virtual bool intersectsImpl(StageTargetT const& other) const = 0;
    // Summed box areas; overlapping parts count once per box.
    virtual double area() const = 0;
    // {SIMULTANEOUSLY, false}: the stage's parameter decides.
    virtual TileFillingMethodForceT forcedTileFillingMethod() const;
    virtual BoxT boxAt(StageTargetIteratorT const& it) const = 0;

    StageTargetIteratorT begin() const { return {this, 0}; }
    BoxT firstBox() const { return boxAt(begin()); }

    // Island overlap tests: every box, in target order, unless narrowed.
    void candidateBoxes(BoxT const& bounds, std::int64_t& first, std::int64_t& last) const override;
    BoxT boxAtIndex(std::uint32_t index) const override { return boxAt(StageTargetIteratorT(this, index)); }

protected:
    // Copies take a fresh id.
    StageTargetT(StageTargetT const&);

private:
    std::uint64_t m_Id;
};

inline BoxT StageTargetIteratorT::operator*() const
{
    return m_Target->boxAt(*this);
}

// A finite list of boxes and the union of their areas. Grows by append and
// never shrinks.
class StdStageTargetT : public StageTargetT
{
public:
    // Room for one box inline: most targets are a single box.
    using BoxListT = boost::container::small_vector<BoxT, 1>;

    StdStageTargetT() = default;

    // Adds the box unless the area already covered holds it whole. Throws
    // InputErrorT for a box with a non-finite coordinate or narrower or lower
    // than kMinTargetBoxDimension; the target is then unchanged.
    void append(BoxT const& box);

    BoxListT const& boxes() const { return m_Boxes; }

    StageTargetIteratorT end() const override;
    std::unique_ptr<StageTargetT> clone() const override;
    std::size_t size() const override { return m_Boxes.size(); }
    PolygonArrayT const& toPolyArray() const override { return m_Polygons; }
    // The inverted box (min +DBL_MAX, max -DBL_MAX) while there is no box.
    BoxT bbox() const override;
    // The largest width and height of any box; (-1, -1) before the first.
    BoxDimensionsT minBoxDimensions() const override { return {m_MinBoxWidth, m_MinBoxHeight}; }
    bool isBoxTooSmall(BoxT const& box) const override;
    bool overlaps(BoxT const& box) const override;
    bool intersects(StageTargetT const& other) const override;
    bool intersectsImpl(StageTargetT const& other) const override;
    double area() const override;
    BoxT boxAt(StageTargetIteratorT const& it) const override { return m_Boxes[it.index()]; }

private:
    StdStageTargetT(StdStageTargetT const&) = default;

    PolygonArrayT m_Polygons;
    BoxListT m_Boxes;
    double m_MinBoxWidth = -1.0;
    double m_MinBoxHeight = -1.0;
};

// An endless sequence of tiles: tile i is the base box moved by i x stepX box
// widths and i x stepY box heights. Never changes after construction. Area
// queries that would need every tile (toPolyArray, bbox, overlaps,
// intersects) throw UnsupportedFunctionErrorT.
class InfStageTargetT : public StageTargetT
{
public:
    // Throws InputErrorT for a box with a non-finite coordinate, a box
    // narrower or lower than kMinTargetBoxDimension, or both steps 0 (every
    // tile would lie on tile 0).
    InfStageTargetT(BoxT const& box, std::int32_t stepX, std::int32_t stepY);

    BoxT const& box() const { return m_Box; }
    std::int32_t stepX() const { return m_StepX; }
    std::int32_t stepY() const { return m_StepY; }

    StageTargetIteratorT end() const override;
    std::unique_ptr<StageTargetT> clone() const override;
    std::size_t size() const override { return kInfTargetSize; }
    PolygonArrayT const& toPolyArray() const override;
    BoxT bbox() const override;
    // The tile's width and height.
    BoxDimensionsT minBoxDimensions() const override;
    bool isBoxTooSmall(BoxT const& box) const override;
    bool overlaps(BoxT const& box) const override;
    bool intersects(StageTargetT const& other) const override;
    bool intersectsImpl(StageTargetT const& other) const override;
    // The largest finite double.
    double area() const override;
    // {ONE_BY_ONE, true}: tiles are filled one after the other.
    TileFillingMethodForceT forcedTileFillingMethod() const override;
    BoxT boxAt(StageTargetIteratorT const& it) const override;
    // Only the tiles near `bounds`: walking all 2^31 - 1 would never end.
    void candidateBoxes(BoxT const& bounds, std::int64_t& first, std::int64_t& last) const override;

private:
    InfStageTargetT(InfStageTargetT const&) = default;

    BoxT m_Box;
    std::int32_t m_StepX;
    std::int32_t m_StepY;
};

// The target's begin and end, for the script's box iterator.
StageTargetIteratorT stageTargetBegin(StageTargetT const& target);
StageTargetIteratorT stageTargetEnd(StageTargetT const& target);

// The box's sides lie within 1e-5 of the target's largest sides: no later
// box of the target can offer more room.
bool isLargestBox(BoxT const& box, BoxDimensionsT const& largest);
// True when some box of the target, from begin to end, strictly overlaps box.
bool targetOverlapsBox(StageTargetT const& target, BoxT const& box);
// True when some box of a strictly overlaps some box of b.
bool targetsOverlap(StageTargetT const& a, StageTargetT const& b);
// a.intersects(b): throws UnsupportedFunctionErrorT when either is infinite.
bool targetsIntersect(StageTargetT const& a, StageTargetT const& b);

} // namespace tgrx_core
