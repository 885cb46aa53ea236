#pragma once
// The two forms of the find-location kernels: every new candidate x passes
// through one of these function objects before the next pass tests it.

#include "device/include/deviceCudaCommon/kernel_params.hpp"

namespace tgrx_core::cuda
{

// Pixel-perfect alignment: x moves up to the next multiple of the pixel step
// (in 2^-20 UV), unless it lies at most kSnapTolerance units past a pixel
// boundary, where it stays. The division and the ceiling are in single
// precision, the product in integers.
struct SnapXToPixelT
{
    static constexpr int kSnapTolerance = 5;
    std::int32_t m_PixelStep;

    TGRX_HD void operator()(ScanGenericIT<int>& x) const
    {
        int const snapped = static_cast<int>(ceilf(static_cast<float>(x - kSnapTolerance) /
                                                   static_cast<float>(m_PixelStep))) *
                            m_PixelStep;
        x = maxInt(snapped, x);
    }
};

// No alignment: x stays as it is.
struct KeepXT
{
    TGRX_HD void operator()(ScanGenericIT<int>& /*x*/) const {}
};

} // namespace tgrx_core::cuda
