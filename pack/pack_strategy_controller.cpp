/*
 * Turns a pack strategy and start corner into a pair of matrices and two rules for box extents.
 * The constructor makes all the choices: it resolves AUTOMATIC first, since the transform and the
 * extent rules depend on the resolved strategy. initExtents and growExtents then only read the
 * stored rules, and both work in the strategy frame.
 */
#include "pack/pack_strategy_controller.hpp"

#include "pack/stage.hpp"

#include <array>
#include <cmath>

namespace tgrx_core
{

namespace
{

Matrix3x3T diagonal(double sx, double sy)
{
    return Matrix3x3T::scaling(sx, sy);
}

// The quarter turn with the single-precision angle's constants.
Matrix3x3T quarterTurn(bool inverse)
{
    double const c = PackStrategyControllerT::kQuarterTurnCos;
    // Negating the sine transposes the rotation, which inverts it.
    double const s =
        inverse ? -PackStrategyControllerT::kQuarterTurnSin : PackStrategyControllerT::kQuarterTurnSin;
    return Matrix3x3T(std::array<double, 9>{c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0});
}

struct MirrorT
{
    double m_X;
    double m_Y;
};

// The mirror D(sx, sy) per start corner. Side to side vertically and square
// put the requested corner at the minimum; side to side horizontally does
// the same after its quarter turn.
MirrorT mirrorFor(TGRX_PACK_STRATEGY strategy, TGRX_BOX_CORNER corner)
{
    bool const horizontal = strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI;
    switch (corner)
    {
    case TGRX_BOX_CORNER::BOTTOM_LEFT:
        // The turn maps (x, y) to about (-y, x), so (2, 5) becomes (-5, 2), and this mirror gives
        // (5, 2): bottom left stays the minimum, with the axes swapped.
        return horizontal ? MirrorT{-1.0, 1.0} : MirrorT{1.0, 1.0};
    case TGRX_BOX_CORNER::BOTTOM_RIGHT:
        return horizontal ? MirrorT{-1.0, -1.0} : MirrorT{-1.0, 1.0};
    case TGRX_BOX_CORNER::TOP_RIGHT:
        return horizontal ? MirrorT{1.0, -1.0} : MirrorT{-1.0, -1.0};
    case TGRX_BOX_CORNER::TOP_LEFT:
        return horizontal ? MirrorT{1.0, 1.0} : MirrorT{1.0, -1.0};
    }
    // Identity for values outside the enum; the constructor's isCorner test keeps them from
    // getting here.
    return {1.0, 1.0};
}

bool isCorner(TGRX_BOX_CORNER corner)
{
    int const value = static_cast<int>(corner);
    return value >= 0 && value <= 3;
}

} // namespace

PackStrategyControllerT::PackStrategyControllerT(StageT const& stage)
    : PackStrategyControllerT(stage.getParams()->getPackStrategy(), stage.failOnNoSpace(),
                              stage.failOnNoSpace() ? 0.0 : stage.getArea())
{
}

PackStrategyControllerT::PackStrategyControllerT(PackStrategyParamsT const& params, bool failOnNoSpace,
                                                 double stageArea)
    : m_Strategy(params.getStrategy()), m_StartCorner(params.getStartCorner())
{
    // AUTOMATIC drops the requested corner; bottom left needs no transform with either strategy
    // chosen here.
    if (m_Strategy == TGRX_PACK_STRATEGY::AUTOMATIC)
    {
        // Through the range-tested setters, as a resolved parameter.
        PackStrategyParamsT resolved;
        resolved.setStrategy(failOnNoSpace ? TGRX_PACK_STRATEGY::SIDE_TO_SIDE_VERT
                                           : TGRX_PACK_STRATEGY::SQUARE);
        resolved.setStartCorner(TGRX_BOX_CORNER::BOTTOM_LEFT);
        m_Strategy = resolved.getStrategy();
        m_StartCorner = resolved.getStartCorner();
    }
    else if (isCorner(m_StartCorner))
    {
        bool const vertical =
            m_Strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_VERT || m_Strategy == TGRX_PACK_STRATEGY::SQUARE;
        MirrorT const mirror = mirrorFor(m_Strategy, m_StartCorner);
        if (vertical && m_StartCorner != TGRX_BOX_CORNER::BOTTOM_LEFT)
        {
            m_HasTransform = true;
            m_Matrix = diagonal(mirror.m_X, mirror.m_Y);
            // A mirror undoes itself.
            m_Inverse = m_Matrix;
        }
        else if (m_Strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI)
        {
            m_HasTransform = true;
            // The right factor applies first: turn, then mirror. The inverse therefore mirrors
            // first and turns back second.
            m_Matrix = diagonal(mirror.m_X, mirror.m_Y) * quarterTurn(false);
            m_Inverse = quarterTurn(true) * diagonal(mirror.m_X, mirror.m_Y);
        }
    }

    bool const sideToSide = m_Strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_VERT ||
                            m_Strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI;
    // With the fail flag, side to side keeps the full box width and grows only in height, while
    // square starts empty and grows in both directions.
    if (failOnNoSpace && sideToSide)
    {
        m_InitKind = InitKindT::FullWidth;
        m_GrowKind = GrowKindT::FullWidth;
    }
    else if (failOnNoSpace)
    {
        m_InitKind = InitKindT::Empty;
        m_GrowKind = GrowKindT::KeepAspect;
    }
    else
    {
        m_InitKind = InitKindT::StageArea;
        m_GrowKind = GrowKindT::KeepAspect;
        m_StageArea = stageArea;
    }
}

ExtentsT PackStrategyControllerT::initExtents(StrategyBoxT const& box, double areaScale) const
{
    switch (m_InitKind)
    {
    case InitKindT::FullWidth:
        return {box.m_Width, 0.0};
    case InitKindT::Empty:
        return {0.0, 0.0};
    case InitKindT::StageArea:
        break;
    }
    // The height that makes width times height equal the scaled area. Area 0.5 at scale 1 and
    // aspect 2 gives height 0.5 and width 1.
    double const side = std::sqrt(m_StageArea * areaScale / box.m_Aspect);
    return {box.m_Aspect * side, side};
}

ExtentsT PackStrategyControllerT::growExtents(StrategyBoxT const& box, double right, double top) const
{
    if (m_GrowKind == GrowKindT::FullWidth)
        return {box.m_Width, top};
    double const aspect = box.m_Aspect;
    // The side that reaches further for the aspect decides. At aspect 2, right 1 and top 0.25 give
    // (1, 0.5); top 0.75 gives (1.5, 0.75).
    if (right > aspect * top)
        return {right, right / aspect};
    return {aspect * top, top};
}

} // namespace tgrx_core
