/*
 * Defines the stage parameters' limits and defaults, and turns a script's parameters into the copy
 * a pack task works with. bindToTask() copies the source, ties the copy to its stage and pack
 * parameters, and derives the pixel and grouping values from it. getResolution() then reads what
 * the binding stored. The derived values are computed once, so a later change to the margin,
 * texture size or compactness of a bound copy does not reach them.
 */
#include "pack/stage_params.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace tgrx_core
{

namespace
{
// Each descriptor lists the lowest value, the highest, the default and the name: rotation_step
// runs from 0 to 180 and starts at 90.
constexpr ParamDescT<int> kScaleModeDesc{0, 2, 0, "scale_mode"};
constexpr ParamDescT<bool> kRotationEnableDesc{false, true, true, "rotation_enable"};
constexpr ParamDescT<bool> kPreRotationDisableDesc{false, true, false, "pre_rotation_disable"};
constexpr ParamDescT<int> kRotationStepDesc{0, 180, 90, "rotation_step"};
constexpr ParamDescT<bool> kFlippingEnableDesc{false, true, true, "flipping_enable"};
constexpr ParamDescT<int> kPixelMarginDesc{0, 256, 0, "pixel_margin"};
constexpr ParamDescT<int> kExtraPixelMarginToOthersDesc{0, 128, 0, "extra_pixel_margin_to_others"};
constexpr ParamDescT<bool> kPixelBorderMarginEnableDesc{false, true, false, "pixel_border_margin_enable"};
constexpr ParamDescT<float> kPixelBorderMarginDesc{0.0f, 256.0f, 0.0f, "pixel_border_margin"};
constexpr ParamDescT<int> kPixelMarginTexSizeDesc{16, 32768, 1024, "pixel_margin_tex_size"};
constexpr ParamDescT<bool> kPixelPerfectAlignDesc{false, true, false, "pixel_perfect_align"};
constexpr ParamDescT<int> kPixelPerfectAlignTargetDesc{0, 1, 0, "pixel_perfect_align_target"};
constexpr ParamDescT<bool> kGroupsTogetherDesc{false, true, false, "groups_together"};
constexpr ParamDescT<float> kGroupingCompactnessDesc{0.0f, 1.0f, 0.0f, "grouping_compactness"};
constexpr ParamDescT<bool> kPackToSingleBoxDesc{false, true, false, "pack_to_single_box"};
constexpr ParamDescT<int> kTileFillingMethodDesc{0, 1, 0, "tile_filling_method"};

// The strategy object is not a literal type: built on first use instead of at
// static initialisation, so no initialisation order can bite.
ParamDescT<PackStrategyParamsT> const& packStrategyDesc()
{
    // The language initialises a local static once even when several threads arrive together. A
    // strategy has no numeric range, so the same default object fills all three places.
    static ParamDescT<PackStrategyParamsT> const desc{PackStrategyParamsT(), PackStrategyParamsT(),
                                                      PackStrategyParamsT(), "pack_strategy"};
    return desc;
}

// Raster x positions and lengths are in units of 2^-20 UV.
constexpr float kFixedUnitsPerUv = 1048576.0f;
// Grouped placement cost: the distance weight spans 1 (compactness 0) to
// 4000000 (compactness 1); the contact weight is fixed.
constexpr float kGroupingDistanceWeightSpan = 3999999.0f;
constexpr float kGroupingContactWeight = 100.0f;
} // namespace

StageParamsT::StageParamsT()
    : m_ScaleMode(kScaleModeDesc), m_RotationEnable(kRotationEnableDesc),
      m_PreRotationDisable(kPreRotationDisableDesc), m_RotationStep(kRotationStepDesc),
      m_FlippingEnable(kFlippingEnableDesc), m_PixelMargin(kPixelMarginDesc),
      m_ExtraPixelMarginToOthers(kExtraPixelMarginToOthersDesc),
      m_PixelBorderMarginEnable(kPixelBorderMarginEnableDesc), m_PixelBorderMargin(kPixelBorderMarginDesc),
      m_PixelMarginTexSize(kPixelMarginTexSizeDesc), m_PixelPerfectAlign(kPixelPerfectAlignDesc),
      m_PixelPerfectAlignTarget(kPixelPerfectAlignTargetDesc), m_GroupsTogether(kGroupsTogetherDesc),
      m_GroupingCompactness(kGroupingCompactnessDesc), m_PackToSingleBox(kPackToSingleBoxDesc),
      m_PackStrategy(packStrategyDesc()), m_TileFillingMethod(kTileFillingMethodDesc)
{
}

// Works on a copy of the current strategy and stores it only at the end, so an exception from
// assignValues() leaves the parameter as it was.
void StageParamsT::setPackStrategy(PackStrategyParamsT strategy)
{
    PackStrategyParamsT stored = m_PackStrategy.get();
    stored.assignValues(strategy);
    m_PackStrategy.assign(stored);
}

PyWrapperT<StageParamsT> StageParamsT::bindToTask(StageParamsT const& source, StageT const* stage,
                                                  PackParamsT const& packParams)
{
    // The setters called below act on this copy, so the script's own parameters keep their values.
    // Stage and pack parameters are held as plain pointers and must outlive it.
    auto bound = std::make_shared<StageParamsT>(source);
    bound->m_pStage = stage;
    bound->m_pPackParams = &packParams;

    // Pixel-perfect alignment is handled only inside this branch, so without a pixel margin it
    // derives nothing here.
    if (bound->getPixelMargin() > 0)
    {
        float const texSize = static_cast<float>(bound->getPixelMarginTexSize());
        bound->m_InvTexSize = 1.0f / texSize;
        // Rounded to the nearest unit: a texture size of 1024 gives exactly 1024 units per pixel,
        // while 1000 gives 1048.576, stored as 1049.
        bound->m_InvTexSizeFixed =
            static_cast<std::int32_t>(std::lround(bound->m_InvTexSize * kFixedUnitsPerUv));

        if (bound->getPixelPerfectAlign())
        {
            // Whole rows per texture pixel, at least as fine as the precision.
            bound->m_PixelPrecisionFactor =
                static_cast<std::int32_t>(std::ceil(static_cast<float>(packParams.getPrecision()) / texSize));
            // A border margin the script enabled is kept. Otherwise half the pixel margin is used,
            // rounded up to whole pixels: a margin of 3 gives 2.
            if (!bound->getPixelBorderMarginEnable())
            {
                bound->setPixelBorderMarginEnable(true);
                bound->setPixelBorderMargin(std::ceil(static_cast<float>(bound->getPixelMargin()) * 0.5f));
            }
            // Must follow the default above, so that the half pixel is added to either kind of
            // border margin: the 2 from that example becomes 2.5.
            if (bound->getPixelPerfectAlignTarget() == TGRX_PIXEL_PERFECT_ALIGN_TARGET::CENTER)
                bound->setPixelBorderMargin(0.5f + bound->getPixelBorderMargin());
        }
    }

    if (bound->getGroupsTogether())
    {
        // Linear in the compactness: 0.5 gives a weight of about two million. The added 1 keeps
        // distance in the cost even at compactness 0.
        bound->m_GroupingDistanceWeight =
            kGroupingDistanceWeightSpan * bound->getGroupingCompactness() + 1.0f;
        bound->m_GroupingContactWeight = kGroupingContactWeight;
    }
    return PyWrapperT<StageParamsT>(std::move(bound));
}

PackParamsT const& StageParamsT::requirePackParams() const
{
    if (m_pPackParams == nullptr)
        throw std::runtime_error("Value not available");
    return *m_pPackParams;
}

std::int32_t StageParamsT::getResolution() const
{
    // The row count is a whole multiple of the texture size, so pixel edges fall on rows. A
    // precision of 1000 with 512 pixels gives the factor 2 and 1024 rows; 500 with 1024 pixels
    // gives the factor 1 and again 1024 rows.
    if (getPixelPerfectAlignEnabled())
        return m_PixelPrecisionFactor * m_PixelMarginTexSize.get();
    return requirePackParams().getPrecision();
}

} // namespace tgrx_core
