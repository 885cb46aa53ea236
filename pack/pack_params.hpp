#pragma once
// The task-wide pack parameters: raster precision and island margin, and the
// island parameters that supply per-island rotation steps and fixed scales.

#include "foundation/param.hpp"
#include "island/iparam_descriptor.hpp"

namespace tgrx_core
{

// A value type; a pack task keeps its own copy. Setters of the two values
// throw std::runtime_error "Invalid value" outside their range and keep the
// old value.
class PackParamsT
{
public:
    PackParamsT();

    // Raster rows per UV unit when pixel-perfect alignment is off (10..10000).
    int getPrecision() const { return m_Precision.get(); }
    void setPrecision(int precision) { m_Precision.set(precision); }
    // Margin between islands, in UV units (0.0..0.2).
    float getMargin() const { return m_Margin.get(); }
    void setMargin(float margin) { m_Margin.set(margin); }

    // Integer island parameters whose per-island value replaces the stage's
    // rotation step, or gives a fixed scale. Not owned (the registry owns
    // them); null for none; stored without a check.
    IParamDescriptorT<int> const* getRotationStepIParamDesc() const { return m_pRotationStepIParamDesc; }
    void setRotationStepIParamDesc(IParamDescriptorT<int> const* desc) { m_pRotationStepIParamDesc = desc; }
    IParamDescriptorT<int> const* getFixedScaleIParamDesc() const { return m_pFixedScaleIParamDesc; }
    void setFixedScaleIParamDesc(IParamDescriptorT<int> const* desc) { m_pFixedScaleIParamDesc = desc; }

private:
    ParamT<int> m_Precision;
    ParamT<float> m_Margin;
    IParamDescriptorT<int> const* m_pRotationStepIParamDesc = nullptr;
    IParamDescriptorT<int> const* m_pFixedScaleIParamDesc = nullptr;
};

} // namespace tgrx_core
