#pragma once
// The parameters of one pack stage. The script fills them (StageParams); a
// pack task binds a copy to its stage copy, which derives the pixel values the
// search reads.

#include "foundation/param.hpp"
#include "foundation/py_wrapper.hpp"
#include "pack/pack_enums.hpp"
#include "pack/pack_params.hpp"
#include "pack/pack_strategy_params.hpp"

#include <cstdint>

namespace tgrx_core
{

class StageT;

// A shared object (handed to the script through PyWrapperT). Every setter of
// a validated field throws std::runtime_error "Invalid value" outside the
// field's range and keeps the old value.
class StageParamsT
{
public:
    StageParamsT();

    TGRX_SCALE_MODE getScaleMode() const { return static_cast<TGRX_SCALE_MODE>(m_ScaleMode.get()); }
    void setScaleMode(TGRX_SCALE_MODE mode) { m_ScaleMode.set(static_cast<int>(mode)); }
    bool getRotationEnable() const { return m_RotationEnable.get(); }
    void setRotationEnable(bool enable) { m_RotationEnable.set(enable); }
    bool getPreRotationDisable() const { return m_PreRotationDisable.get(); }
    void setPreRotationDisable(bool disable) { m_PreRotationDisable.set(disable); }
    // Degrees, 0..180.
    int getRotationStep() const { return m_RotationStep.get(); }
    void setRotationStep(int step) { m_RotationStep.set(step); }
    bool getFlippingEnable() const { return m_FlippingEnable.get(); }
    void setFlippingEnable(bool enable) { m_FlippingEnable.set(enable); }
    // Texture pixels, 0..256.
    int getPixelMargin() const { return m_PixelMargin.get(); }
    void setPixelMargin(int margin) { m_PixelMargin.set(margin); }
    // Texture pixels, 0..128.
    int getExtraPixelMarginToOthers() const { return m_ExtraPixelMarginToOthers.get(); }
    void setExtraPixelMarginToOthers(int margin) { m_ExtraPixelMarginToOthers.set(margin); }
    bool getPixelBorderMarginEnable() const { return m_PixelBorderMarginEnable.get(); }
    void setPixelBorderMarginEnable(bool enable) { m_PixelBorderMarginEnable.set(enable); }
    // Texture pixels, 0.0..256.0.
    float getPixelBorderMargin() const { return m_PixelBorderMargin.get(); }
    void setPixelBorderMargin(float margin) { m_PixelBorderMargin.set(margin); }
    // Texture size in pixels that the pixel values refer to, 16..32768.
    int getPixelMarginTexSize() const { return m_PixelMarginTexSize.get(); }
    void setPixelMarginTexSize(int size) { m_PixelMarginTexSize.set(size); }
    bool getPixelPerfectAlign() const { return m_PixelPerfectAlign.get(); }
    void setPixelPerfectAlign(bool enable) { m_PixelPerfectAlign.set(enable); }
    TGRX_PIXEL_PERFECT_ALIGN_TARGET getPixelPerfectAlignTarget() const
    {
        return static_cast<TGRX_PIXEL_PERFECT_ALIGN_TARGET>(m_PixelPerfectAlignTarget.get());
    }
    void setPixelPerfectAlignTarget(TGRX_PIXEL_PERFECT_ALIGN_TARGET target)
    {
        m_PixelPerfectAlignTarget.set(static_cast<int>(target));
    }
    bool getGroupsTogether() const { return m_GroupsTogether.get(); }
    void setGroupsTogether(bool enable) { m_GroupsTogether.set(enable); }
    // 0.0..1.0.
    float getGroupingCompactness() const { return m_GroupingCompactness.get(); }
    void setGroupingCompactness(float compactness) { m_GroupingCompactness.set(compactness); }
    bool getPackToSingleBox() const { return m_PackToSingleBox.get(); }
    void setPackToSingleBox(bool enable) { m_PackToSingleBox.set(enable); }
    // A copy: changing it changes nothing here until it is set back.
    PackStrategyParamsT getPackStrategy() const { return m_PackStrategy.get(); }
    // Copies the strategy and start corner; the strategy object tested them.
    void setPackStrategy(PackStrategyParamsT strategy);
    TGRX_TILE_FILLING_METHOD getTileFillingMethod() const
    {
        return static_cast<TGRX_TILE_FILLING_METHOD>(m_TileFillingMethod.get());
    }
    void setTileFillingMethod(TGRX_TILE_FILLING_METHOD method)
    {
        m_TileFillingMethod.set(static_cast<int>(method));
    }

    // Pixel-perfect alignment is in force only with a pixel margin.
    bool getPixelPerfectAlignEnabled() const { return m_PixelMargin.get() > 0 && m_PixelPerfectAlign.get(); }

    // The copy a pack task's stage works on: every value of source, the
    // owning stage and task parameters, and the derived pixel values. Forced
    // border-margin values go through the range-tested setters ("Invalid
    // value"). source is unchanged.
    static PyWrapperT<StageParamsT> bindToTask(StageParamsT const& source, StageT const* stage,
                                               PackParamsT const& packParams);

    // Derived values; a fresh object holds 1.0, 1048576, 1, null, null, 0, 0.
    // One texture pixel in UV units.
    float getInvTexSize() const { return m_InvTexSize; }
    // getInvTexSize in units of 2^-20 UV.
    std::int32_t getInvTexSizeFixed() const { return m_InvTexSizeFixed; }
    // Raster rows per texture pixel with pixel-perfect alignment.
    std::int32_t getPixelPrecisionFactor() const { return m_PixelPrecisionFactor; }
    StageT const* getStage() const { return m_pStage; }
    PackParamsT const* getPackParams() const { return m_pPackParams; }
    // std::runtime_error "Value not available" without task parameters.
    PackParamsT const& requirePackParams() const;
    // Weight of the squared exposed-side length in the grouped placement cost.
    float getGroupingDistanceWeight() const { return m_GroupingDistanceWeight; }
    // Weight of the contact-gap sum in the same cost.
    float getGroupingContactWeight() const { return m_GroupingContactWeight; }

    // Raster rows per UV unit: pixelPrecisionFactor x texture size with
    // pixel-perfect alignment, else the task precision ("Value not available"
    // without task parameters).
    std::int32_t getResolution() const;
    // Height of one raster row in UV units: 1 / resolution in single precision.
    float getRowHeight() const { return 1.0f / static_cast<float>(getResolution()); }

private:
    ParamT<int> m_ScaleMode;
    ParamT<bool> m_RotationEnable;
    ParamT<bool> m_PreRotationDisable;
    ParamT<int> m_RotationStep;
    ParamT<bool> m_FlippingEnable;
    ParamT<int> m_PixelMargin;
    ParamT<int> m_ExtraPixelMarginToOthers;
    ParamT<bool> m_PixelBorderMarginEnable;
    ParamT<float> m_PixelBorderMargin;
    ParamT<int> m_PixelMarginTexSize;
    ParamT<bool> m_PixelPerfectAlign;
    ParamT<int> m_PixelPerfectAlignTarget;
    ParamT<bool> m_GroupsTogether;
    ParamT<float> m_GroupingCompactness;
    ParamT<bool> m_PackToSingleBox;
    ParamT<PackStrategyParamsT> m_PackStrategy;
    ParamT<int> m_TileFillingMethod;

    float m_InvTexSize = 1.0f;
    std::int32_t m_InvTexSizeFixed = 1048576;
    std::int32_t m_PixelPrecisionFactor = 1;
    StageT const* m_pStage = nullptr;
    PackParamsT const* m_pPackParams = nullptr;
    float m_GroupingDistanceWeight = 0.0f;
    float m_GroupingContactWeight = 0.0f;
};

} // namespace tgrx_core
