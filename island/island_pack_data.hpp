#pragma once
// The pack data of a placed island: the stage parameters and the target box
// of the stage that placed it. Result islands can outlive their pack task,
// so the parameters are held by a shared handle, never a raw pointer.

#include "foundation/geometry.hpp"
#include "foundation/py_wrapper.hpp"

namespace tgrx_core
{

class StageParamsT;

struct IslandPackDataT
{
    PyWrapperT<StageParamsT> m_StageParams;
    BoxT m_TargetBox;
};

} // namespace tgrx_core
