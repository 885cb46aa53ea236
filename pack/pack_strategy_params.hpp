#pragma once
// The pack strategy of a stage: how islands fill a box and from which corner.

#include "foundation/param.hpp"
#include "pack/pack_enums.hpp"

namespace tgrx_core
{

// A small value type, copied freely. Setters throw std::runtime_error
// "Invalid value" outside 0..3 and keep the old value.
class PackStrategyParamsT
{
public:
    PackStrategyParamsT();

    TGRX_PACK_STRATEGY getStrategy() const { return static_cast<TGRX_PACK_STRATEGY>(m_Strategy.get()); }
    void setStrategy(TGRX_PACK_STRATEGY strategy) { m_Strategy.set(static_cast<int>(strategy)); }
    TGRX_BOX_CORNER getStartCorner() const { return static_cast<TGRX_BOX_CORNER>(m_StartCorner.get()); }
    void setStartCorner(TGRX_BOX_CORNER corner) { m_StartCorner.set(static_cast<int>(corner)); }

    // Copies the two values of other, which were range-tested when set.
    void assignValues(PackStrategyParamsT const& other)
    {
        m_Strategy.assign(other.m_Strategy.get());
        m_StartCorner.assign(other.m_StartCorner.get());
    }

private:
    ParamT<int> m_Strategy;
    ParamT<int> m_StartCorner;
};

} // namespace tgrx_core
