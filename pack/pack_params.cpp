/*
 * Builds the two numeric parameters from constant descriptors with static storage, which every
 * PackParamsT shares.
 */
#include "pack/pack_params.hpp"

namespace tgrx_core
{

namespace
{
constexpr ParamDescT<int> kPrecisionDesc{10, 10000, 500, "precision"};
constexpr ParamDescT<float> kMarginDesc{0.0f, 0.2f, 0.003f, "margin"};
} // namespace

PackParamsT::PackParamsT() : m_Precision(kPrecisionDesc), m_Margin(kMarginDesc) {}

} // namespace tgrx_core
