#pragma once
// A UV point as two floats: vertex UVs of topology chunks and the corner UVs
// of out-island records.

namespace tgrx_core
{

struct UvCoordT
{
    float m_U = 0.0f;
    float m_V = 0.0f;
};

} // namespace tgrx_core
