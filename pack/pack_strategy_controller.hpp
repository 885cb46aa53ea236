#pragma once
// PackStrategyControllerT: the placement engine packs one way only: from the
// minimum corner of a box, rows upward, each island as far left and low as
// its cost allows, inside extents that bound the part of the box in use. The
// controller turns a stage's pack strategy and start corner into what makes
// that one way give the requested layouts:
// - a transform M from UV space into a strategy frame whose minimum corner is
//   the requested start corner and whose rows grow in the requested
//   direction, and its inverse to bring placed islands back;
// - the initial extents of a box and the extents after each placement.
//
// One per stage runner, built with it and never changed.

#include "foundation/geometry.hpp"
#include "pack/pack_enums.hpp"
#include "pack/pack_strategy_params.hpp"

namespace tgrx_core
{

class StageT;

// What the extent functions read of a box record: its width and its aspect
// ratio (width / height), both in the strategy frame.
struct StrategyBoxT
{
    double m_Width = 0.0;
    double m_Aspect = 1.0;
};

// Extents measured from the box origin, UV units of the strategy frame.
struct ExtentsT
{
    double m_Width = 0.0;
    double m_Height = 0.0;

    bool operator==(ExtentsT const&) const = default;
};

class PackStrategyControllerT
{
public:
    // cos and sin of pi/2 rounded to single precision: the quarter turn of
    // the side-to-side horizontal strategy.
    static constexpr double kQuarterTurnCos = -4.371139000186241e-08;
    static constexpr double kQuarterTurnSin = 0.999999999999999;

    // Reads the stage's pack strategy, its fail-on-no-space flag and, without
    // that flag, its island area.
    explicit PackStrategyControllerT(StageT const& stage);
    // The same from the values themselves; stageArea is read only when
    // failOnNoSpace is false. std::runtime_error "Invalid value" when the
    // automatic strategy resolves outside the parameter ranges.
    PackStrategyControllerT(PackStrategyParamsT const& strategy, bool failOnNoSpace, double stageArea);

    // False: nothing is transformed, and M and its inverse are not to be read.
    bool hasTransform() const { return m_HasTransform; }
    // UV space to strategy frame; p' = M p.
    Matrix3x3T const& getMatrix() const { return m_Matrix; }
    // Strategy frame to UV space.
    Matrix3x3T const& getInverse() const { return m_Inverse; }

    // The strategy and corner after resolving AUTOMATIC.
    TGRX_PACK_STRATEGY getStrategy() const { return m_Strategy; }
    TGRX_BOX_CORNER getStartCorner() const { return m_StartCorner; }

    // The extents of a freshly prepared box. areaScale: what the islands'
    // area is multiplied by at the scale they are packed at.
    ExtentsT initExtents(StrategyBoxT const& box, double areaScale = 1.0) const;
    // Candidate extents after a placement whose shape reaches right and top
    // (relative to the box origin). The caller keeps its current extents
    // unless the candidate exceeds them.
    ExtentsT growExtents(StrategyBoxT const& box, double right, double top) const;

private:
    enum class InitKindT
    {
        FullWidth, // (box width, 0)
        Empty,     // (0, 0)
        StageArea, // the box's aspect ratio with the stage's island area
    };
    enum class GrowKindT
    {
        FullWidth,  // (box width, top)
        KeepAspect, // just enough to cover the shape, at the box's aspect ratio
    };

    bool m_HasTransform = false;
    Matrix3x3T m_Matrix;
    Matrix3x3T m_Inverse;
    TGRX_PACK_STRATEGY m_Strategy;
    TGRX_BOX_CORNER m_StartCorner;
    InitKindT m_InitKind;
    GrowKindT m_GrowKind;
    double m_StageArea = 0.0;
};

} // namespace tgrx_core
