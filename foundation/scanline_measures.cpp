// Comparisons that work directly on scanline rows: the shape difference of two
// arrays and the touching positions of two rows.

#include "foundation/scanline_array.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Dissimilarity scale: identical shapes give 0, shapes that share no
// position give this value.
constexpr float kMaxShapeDifference = 2.2f;
// touchingPositions makes room for at least this many offsets up front.
constexpr std::size_t kTouchingReserve = 10;

// Covered length common to both rows, b shifted right by offset, in units.
std::int64_t intersectionLength(ScanlineRowT const& a, ScanlineRowT const& b, std::int32_t offset)
{
    std::int64_t common = 0;
    std::size_t ia = 0;
    std::size_t ib = 0;
    std::int64_t sA = a.m_Runs[0];
    std::int64_t eA = sA + a.m_Runs[1];
    std::int64_t sB = std::int64_t(offset) + b.m_Runs[0];
    std::int64_t eB = sB + b.m_Runs[1];
    for (;;)
    {
        common += std::max<std::int64_t>(0, std::min(eA, eB) - std::max(sA, sB));
        // Advance the span that ends first; the other may still meet the next one.
        if (eA <= eB)
        {
            ia += 2;
            if (ia >= a.m_Runs.size())
                break;
            sA = eA + a.m_Runs[ia];
            eA = sA + a.m_Runs[ia + 1];
        }
        else
        {
            ib += 2;
            if (ib >= b.m_Runs.size())
                break;
            sB = eB + b.m_Runs[ib];
            eB = sB + b.m_Runs[ib + 1];
        }
    }
    return common;
}

float unitRatio(std::int64_t numerator, std::int64_t denominator)
{
    return (static_cast<float>(numerator) * ScanlineArrayT::kUvPerUnit) /
           (static_cast<float>(denominator) * ScanlineArrayT::kUvPerUnit);
}

} // namespace

float ScanlineArrayT::rowOverlapRatio(ScanlineRowT const& a, ScanlineRowT const& b, std::int32_t offset)
{
    std::int64_t const sumA = rowSpanSum(a);
    std::int64_t const sumB = rowSpanSum(b);
    std::int64_t intersection = 0;
    if (a.hasRuns() && b.hasRuns())
        intersection = intersectionLength(a, b, offset);
    std::int64_t const unionLength = sumA + sumB - intersection;
    return unionLength == 0 ? 1.0f : unitRatio(intersection, unionLength);
}

float ScanlineArrayT::rowExtentOverlapRatio(ScanlineRowT const& a, ScanlineRowT const& b, std::int32_t offset)
{
    ScanlineIntervalT const ea = rowExtentAt(a, 0);
    ScanlineIntervalT const eb = rowExtentAt(b, offset);
    std::int64_t const hull =
        std::int64_t(std::max(ea.m_End, eb.m_End)) - std::int64_t(std::min(ea.m_Start, eb.m_Start));
    return hull == 0 ? 1.0f : unitRatio(intervalOverlap(ea, eb), hull);
}

// b is centred on a: shifted by half the width difference (in units) and by
// half the height difference (in rows of a). Rows covered by only one shape
// count as overlap 0, so the mean runs over the union of both row ranges.
//
// The stop test: the result falls as the row sum grows, and each row adds at
// most 1 to it, rounding aside ((1 + 2^-24) per float addition, bounded by
// 1 + 2R x 2^-24 over R additions). Once even that bound of the final sum
// cannot lift the result below the limit, the remaining rows are skipped.
float ScanlineArrayT::shapeDifference(ScanlineArrayT const& other, bool exact, float limit) const
{
    ScanlineArrayT const& a = *this;
    ScanlineArrayT const& b = other;
    std::int32_t const dx =
        static_cast<std::int32_t>(std::roundf((a.width() - b.width()) * 0.5f * kUnitsPerUv));
    float const aHeight = static_cast<float>(a.m_RowCount) * a.m_RowHeight;
    float const bHeight = static_cast<float>(b.m_RowCount) * b.m_RowHeight;
    std::int64_t const na = static_cast<std::int64_t>(a.m_Rows.size());
    std::int64_t const nb = static_cast<std::int64_t>(b.m_Rows.size());
    // Two arrays without rows have nothing to tell apart (and no row height
    // to centre by).
    if (na == 0 && nb == 0)
        return 0.0f;
    if (!(a.m_RowHeight > 0.0f) || !std::isfinite(a.m_RowHeight))
        throw std::invalid_argument("Scanline shape difference needs a positive row height");
    std::int32_t const dr =
        static_cast<std::int32_t>(std::roundf((aHeight - bHeight) * 0.5f / a.m_RowHeight));

    std::int64_t const lo = std::max<std::int64_t>(dr, 0);
    std::int64_t const hi = std::min<std::int64_t>(nb + dr, na);
    std::int64_t const rows = std::max<std::int64_t>(na, nb + dr) - std::min<std::int64_t>(dr, 0);
    auto const result = [rows](float sum)
    { return (1.0f - sum / static_cast<float>(rows)) * kMaxShapeDifference; };

    // The largest row sum whose result still reaches the limit; the rows
    // stop as soon as the final sum cannot exceed it. None for a limit that
    // any result stays below.
    float stopSum = -1.0f;
    if (limit <= kMaxShapeDifference)
    {
        stopSum = static_cast<float>(static_cast<double>(rows) *
                                     (1.0 - static_cast<double>(limit) / kMaxShapeDifference));
        while (stopSum >= 0.0f && result(stopSum) < limit)
            stopSum = std::nextafter(stopSum, -1.0f);
    }
    constexpr double kAdditionRounding = 2.0 * 5.9604644775390625e-08; // 2 x 2^-24

    float sum = 0.0f;
    for (std::int64_t r = lo; r < hi; ++r)
    {
        ScanlineRowT const& rowA = a.m_Rows[static_cast<std::size_t>(r)];
        ScanlineRowT const& rowB = b.m_Rows[static_cast<std::size_t>(r - dr)];
        sum += exact ? rowOverlapRatio(rowA, rowB, dx) : rowExtentOverlapRatio(rowA, rowB, dx);
        if (stopSum >= 0.0f)
        {
            auto const remaining = static_cast<double>(hi - r - 1);
            double const reachable =
                (static_cast<double>(sum) + remaining) * (1.0 + remaining * kAdditionRounding);
            if (reachable <= static_cast<double>(stopSum))
                return result(stopSum);
        }
    }
    return result(sum);
}

// The difference stops once it cannot come below the threshold: a list of
// hundreds of rotations tests each new one against all it kept.
bool ScanlineArrayT::isSimilar(ScanlineArrayT const& other, bool exact, float threshold) const
{
    return threshold > shapeDifference(other, exact, threshold);
}

void ScanlineArrayT::touchingPositions(ScanlineRowT const& row, ScanlineRowT const& other,
                                       std::vector<std::int32_t>& out)
{
    if (!row.hasRuns() || !other.hasRuns())
        return;
    if (out.capacity() < kTouchingReserve)
        out.reserve(kTouchingReserve);
    std::int64_t posA = 0;
    for (std::size_t i = 0; i + 1 < row.m_Runs.size(); i += 2)
    {
        std::int64_t const sa = posA + row.m_Runs[i];
        std::int64_t const ea = sa + row.m_Runs[i + 1];
        posA = ea;
        std::int64_t posB = 0;
        for (std::size_t j = 0; j + 1 < other.m_Runs.size(); j += 2)
        {
            std::int64_t const sb = posB + other.m_Runs[j];
            std::int64_t const eb = sb + other.m_Runs[j + 1];
            posB = eb;
            if (sa - sb >= 0)
                out.push_back(static_cast<std::int32_t>(sa - sb));
            if (ea - eb >= 0)
                out.push_back(static_cast<std::int32_t>(ea - eb));
        }
    }
    std::sort(out.begin(), out.end());
}

} // namespace tgrx_core
