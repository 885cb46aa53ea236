/*
 * Holds the range and name of each similarity parameter and binds them to the members of
 * SimilarityParamsT, whose getters and setters then work through those members.
 */
#include "island/similarity_params.hpp"

namespace tgrx_core
{

namespace
{
// The range spans BORDER_SHAPE to TOPOLOGY; a further mode needs a higher upper bound here, or
// setMode throws.
constexpr ParamDescT<int> kModeDesc{0, 2, 0, "mode"};
constexpr ParamDescT<int> kPrecisionDesc{10, 10000, 500, "precision"};
constexpr ParamDescT<float> kThresholdDesc{0.0f, 100.0f, 0.0f, "threshold"};
constexpr ParamDescT<bool> kCheckHolesDesc{false, true, false, "check_holes"};
constexpr ParamDescT<bool> kCorrectVerticesDesc{false, true, false, "correct_vertices"};
constexpr ParamDescT<float> kVertexThresholdDesc{0.0f, 1.0f, 0.0f, "vertex_threshold"};
constexpr ParamDescT<bool> kAdjustScaleDesc{false, true, false, "adjust_scale"};
constexpr ParamDescT<float> kNonUniformScalingToleranceDesc{0.0f, 1.0f, 0.0f,
                                                            "non_uniform_scaling_tolerance"};
constexpr ParamDescT<bool> kFlippingEnableDesc{false, true, false, "flipping_enable"};
// setMatch3dAxis passes the TGRX_AXIS value as a plain number, so a value such as 8 is out of
// range and throws.
constexpr ParamDescT<int> kMatch3dAxisDesc{0, 4, 0, "match_3d_axis"};
constexpr ParamDescT<int> kMatch3dAxisSpaceDesc{0, 1, 0, "match_3d_axis_space"};
} // namespace

// The align priority descriptor is not set here and stays null until its setter is called.
SimilarityParamsT::SimilarityParamsT()
    : m_Mode(kModeDesc), m_Precision(kPrecisionDesc), m_Threshold(kThresholdDesc),
      m_CheckHoles(kCheckHolesDesc), m_CorrectVertices(kCorrectVerticesDesc),
      m_VertexThreshold(kVertexThresholdDesc), m_AdjustScale(kAdjustScaleDesc),
      m_NonUniformScalingTolerance(kNonUniformScalingToleranceDesc), m_FlippingEnable(kFlippingEnableDesc),
      m_Match3dAxis(kMatch3dAxisDesc), m_Match3dAxisSpace(kMatch3dAxisSpaceDesc)
{
}

} // namespace tgrx_core
