/*
 * Finds or creates the cache entry for a box under the cutter's mutex, and leaves the cutting to
 * the entry's own get(), which callers run after that mutex is released. A lookup tries the last
 * entry returned, then scans the tolerance window, then inserts. Entries point back at the
 * cutter's source, so they depend on the cutter staying in place.
 */
#include "foundation/scanline_cutter.hpp"

#include <boost/thread/locks.hpp>

#include <cmath>
#include <stdexcept>
#include <tuple>

namespace tgrx_core
{

namespace
{

bool coordinatesMatch(double a, double b)
{
    // Equal infinities need the first test: their difference is NaN, which fails the second.
    return a == b || std::fabs(a - b) <= ScanlineCutterT::kBoxTolerance;
}

// The min.x window scanned for candidates is twice the tolerance wide on each
// side, so rounding of the window bounds never hides a matching entry; every
// candidate is then tested exactly.
constexpr double kScanWindow = 2.0 * ScanlineCutterT::kBoxTolerance;

} // namespace

ScanlineArrayT const& ScanlineCutEntryT::get()
{
    return m_Scanlines.get([this] { return ScanlineArrayT::cut(*m_Source, m_Box); });
}

// Existing entries hold the address of the other cutter's m_Source, so they cannot move along.
ScanlineCutterT::ScanlineCutterT(ScanlineCutterT&& other) noexcept : m_Source(takeSource(other)) {}

ScanlineArrayT ScanlineCutterT::takeSource(ScanlineCutterT& other)
{
    boost::unique_lock<boost::mutex> sourceLock(other.m_Mutex);
    // The return value is constructed before sourceLock is destroyed, so the move happens under
    // the lock.
    return ScanlineArrayT(std::move(other.m_Source));
}

bool ScanlineCutterT::boxesMatch(BoxT const& a, BoxT const& b)
{
    // Matching is not transitive: 0 matches 0.00008 and that matches 0.00016, yet 0 and 0.00016
    // differ.
    return coordinatesMatch(a.m_Min.m_X, b.m_Min.m_X) && coordinatesMatch(a.m_Min.m_Y, b.m_Min.m_Y) &&
           coordinatesMatch(a.m_Max.m_X, b.m_Max.m_X) && coordinatesMatch(a.m_Max.m_Y, b.m_Max.m_Y);
}

ScanlineCutEntryT& ScanlineCutterT::cut(BoxT const& box)
{
    // NaN matches nothing and would break the ordering of the map keys.
    if (std::isnan(box.m_Min.m_X) || std::isnan(box.m_Min.m_Y) || std::isnan(box.m_Max.m_X) ||
        std::isnan(box.m_Max.m_Y))
        throw std::invalid_argument("Scanline cut: the box has a NaN coordinate");

    boost::unique_lock<boost::mutex> lock(m_Mutex);
    if (m_LastHit && boxesMatch(m_LastHit->box(), box))
        return *m_LastHit;

    double const x = box.m_Min.m_X;
    double const y = box.m_Min.m_Y;
    // For x = 1.0 this visits columns from 0.9998 to 1.0002; near-equal min.x values can sit in
    // separate columns.
    for (auto column = m_Entries.lower_bound(x - kScanWindow);
         column != m_Entries.end() && column->first <= x + kScanWindow; ++column)
    {
        ColumnT& entries = column->second;
        for (auto it = entries.lower_bound(y - kScanWindow); it != entries.end() && it->first <= y + kScanWindow;
             ++it)
        {
            if (boxesMatch(it->second.box(), box))
            {
                m_LastHit = &it->second;
                return it->second;
            }
        }
    }
    ColumnT& column = m_Entries[x];
    // Built in place because an entry can be neither copied nor moved.
    auto const inserted =
        column.emplace(std::piecewise_construct, std::forward_as_tuple(y), std::forward_as_tuple(m_Source, box));
    // Reached only once the insertion has succeeded, so a throw leaves the count and last hit
    // unchanged.
    ++m_EntryCount;
    m_LastHit = &inserted->second;
    return inserted->second;
}

std::size_t ScanlineCutterT::entryCount()
{
    boost::unique_lock<boost::mutex> lock(m_Mutex);
    // Counted separately because m_Entries.size() gives columns, not entries.
    return m_EntryCount;
}

} // namespace tgrx_core
