/*
 * Gives a default-built PackStrategyParamsT its two parameters, each limited to 0..3 and starting
 * at 0.
 */
#include "pack/pack_strategy_params.hpp"

namespace tgrx_core
{

namespace
{
constexpr ParamDescT<int> kStrategyDesc{0, 3, 0, "strategy"};
constexpr ParamDescT<int> kStartCornerDesc{0, 3, 0, "start_corner"};
} // namespace

PackStrategyParamsT::PackStrategyParamsT() : m_Strategy(kStrategyDesc), m_StartCorner(kStartCornerDesc) {}

} // namespace tgrx_core
