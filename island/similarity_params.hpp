#pragma once
// The parameters of the similarity operations (finding, grouping, aligning and
// tracking similar islands), filled by the script as SimilarityParams.

#include "foundation/param.hpp"
#include "foundation/axis.hpp"
#include "island/iparam_descriptor.hpp"

namespace tgrx_core
{

enum class TGRX_SIMILARITY_MODE : int
{
    BORDER_SHAPE = 0,
    VERTEX_POSITION = 1,
    TOPOLOGY = 2,
};

// A value type. Every setter but the descriptor pointer's throws
// std::runtime_error "Invalid value" outside the field's range and keeps the
// old value.
class SimilarityParamsT
{
public:
    SimilarityParamsT();

    TGRX_SIMILARITY_MODE getMode() const { return static_cast<TGRX_SIMILARITY_MODE>(m_Mode.get()); }
    void setMode(TGRX_SIMILARITY_MODE mode) { m_Mode.set(static_cast<int>(mode)); }
    // Raster rows per UV unit of the compared shapes (10..10000).
    int getPrecision() const { return m_Precision.get(); }
    void setPrecision(int precision) { m_Precision.set(precision); }
    float getThreshold() const { return m_Threshold.get(); }
    void setThreshold(float threshold) { m_Threshold.set(threshold); }
    bool getCheckHoles() const { return m_CheckHoles.get(); }
    void setCheckHoles(bool checkHoles) { m_CheckHoles.set(checkHoles); }
    bool getCorrectVertices() const { return m_CorrectVertices.get(); }
    void setCorrectVertices(bool correctVertices) { m_CorrectVertices.set(correctVertices); }
    float getVertexThreshold() const { return m_VertexThreshold.get(); }
    void setVertexThreshold(float threshold) { m_VertexThreshold.set(threshold); }
    bool getAdjustScale() const { return m_AdjustScale.get(); }
    void setAdjustScale(bool adjustScale) { m_AdjustScale.set(adjustScale); }
    float getNonUniformScalingTolerance() const { return m_NonUniformScalingTolerance.get(); }
    void setNonUniformScalingTolerance(float tolerance) { m_NonUniformScalingTolerance.set(tolerance); }
    bool getFlippingEnable() const { return m_FlippingEnable.get(); }
    void setFlippingEnable(bool flippingEnable) { m_FlippingEnable.set(flippingEnable); }
    TGRX_AXIS getMatch3dAxis() const { return static_cast<TGRX_AXIS>(m_Match3dAxis.get()); }
    void setMatch3dAxis(TGRX_AXIS axis) { m_Match3dAxis.set(static_cast<int>(axis)); }
    TGRX_COORD_SPACE getMatch3dAxisSpace() const
    {
        return static_cast<TGRX_COORD_SPACE>(m_Match3dAxisSpace.get());
    }
    void setMatch3dAxisSpace(TGRX_COORD_SPACE space) { m_Match3dAxisSpace.set(static_cast<int>(space)); }

    // Not owned; null for none. Stored without a check.
    IParamDescriptorT<int> const* getAlignPriorityIParamDesc() const { return m_pAlignPriorityIParamDesc; }
    void setAlignPriorityIParamDesc(IParamDescriptorT<int> const* desc) { m_pAlignPriorityIParamDesc = desc; }

private:
    ParamT<int> m_Mode;
    ParamT<int> m_Precision;
    ParamT<float> m_Threshold;
    ParamT<bool> m_CheckHoles;
    ParamT<bool> m_CorrectVertices;
    ParamT<float> m_VertexThreshold;
    ParamT<bool> m_AdjustScale;
    ParamT<float> m_NonUniformScalingTolerance;
    ParamT<bool> m_FlippingEnable;
    ParamT<int> m_Match3dAxis;
    ParamT<int> m_Match3dAxisSpace;
    IParamDescriptorT<int> const* m_pAlignPriorityIParamDesc = nullptr;
};

} // namespace tgrx_core
