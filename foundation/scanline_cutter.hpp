#pragma once
// ScanlineCutterT: one scanline array (the source) and its cuts by boxes, each
// built once and kept for the cutter's life. Packing asks for the same target
// boxes on every work item and packer thread, so a lookup must be cheap and
// the cutting itself must not hold the cutter's lock.
//
// Boxes are matched with a tolerance: two boxes whose four coordinates each
// differ by at most 1e-4 share one entry. The entries are indexed by min.x and,
// under each min.x, by min.y, so a lookup visits only the entries whose min
// corner lies within the tolerance (boxes stacked in a column, or side by side
// in a row, are found in logarithmic time) and always finds a matching entry
// when one exists: the one of least min.x, then least min.y, then the first
// made.

#include "foundation/geometry.hpp"
#include "foundation/locked_optional.hpp"
#include "foundation/scanline_array.hpp"

#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <map>

namespace tgrx_core
{

// One cached cut. The cut is built on the first get() under the entry's own
// mutex; concurrent callers wait for it and then share the one array.
class ScanlineCutEntryT
{
public:
    ScanlineCutEntryT(ScanlineArrayT const& source, BoxT const& box) : m_Source(&source), m_Box(box) {}
    ScanlineCutEntryT(ScanlineCutEntryT const&) = delete;
    ScanlineCutEntryT& operator=(ScanlineCutEntryT const&) = delete;

    // The source cut by the box. It may have no rows (callers test empty()).
    // When building throws, the entry stays unbuilt and the next get() retries.
    ScanlineArrayT const& get();
    // The box the entry was created for.
    BoxT const& box() const { return m_Box; }

private:
    LockedOptionalT<ScanlineArrayT> m_Scanlines;
    ScanlineArrayT const* m_Source;
    BoxT m_Box;
};

class ScanlineCutterT
{
public:
    // Largest difference, per box coordinate, of two boxes that share an entry.
    static constexpr double kBoxTolerance = 1e-4;

    explicit ScanlineCutterT(ScanlineArrayT&& source) : m_Source(std::move(source)) {}
    // Takes the other cutter's source under its mutex. Cuts are not carried
    // over: the new cutter starts with no entries.
    ScanlineCutterT(ScanlineCutterT&& other) noexcept;
    ScanlineCutterT(ScanlineCutterT const&) = delete;
    ScanlineCutterT& operator=(ScanlineCutterT const&) = delete;
    ScanlineCutterT& operator=(ScanlineCutterT&&) = delete;

    // The entry for the box, found or created; the cut itself is built by the
    // entry's get(). The reference stays valid for the cutter's life.
    // std::invalid_argument for a box with a NaN coordinate.
    ScanlineCutEntryT& cut(BoxT const& box);

    ScanlineArrayT const& source() const { return m_Source; }
    // Number of cached entries.
    std::size_t entryCount();

    // All four coordinates equal, or within kBoxTolerance of each other.
    static bool boxesMatch(BoxT const& a, BoxT const& b);

private:
    // The other cutter's source, moved out while its mutex is held.
    static ScanlineArrayT takeSource(ScanlineCutterT& other);

    boost::mutex m_Mutex; // guards m_Entries and m_LastHit
    ScanlineArrayT m_Source;
    // Keyed by the box's min.x, then its min.y; entries are never removed,
    // and node-based storage keeps their addresses stable.
    using ColumnT = std::multimap<double, ScanlineCutEntryT>;
    std::map<double, ColumnT> m_Entries;
    std::size_t m_EntryCount = 0;
    ScanlineCutEntryT* m_LastHit = nullptr;
};

} // namespace tgrx_core
