#include "device/plain_search.hpp"

#include "device/band_index.hpp"
#include "device/location_cost.hpp"
#include "device/orientation_merge.hpp"
#include "device/scanline_span_index.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "placement/stage_runner.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace tgrx_core
{

namespace
{

// The first pass's items, in the order the threads take them (see
// plain_search.hpp).
class FirstPassItemsT
{
public:
    enum class KindT
    {
        Stage,
        Prepare,
        Level,
        Hot,
        Union,
    };
    static constexpr std::size_t kKinds = 5;

    FirstPassItemsT(bool stage, std::size_t orientations, bool levels, bool unite)
        : m_Count{stage ? 1u : 0u, orientations, levels ? std::size_t(BandIndexT::kLevels + 1) : 0u,
                  orientations, unite ? 1u : 0u}
    {
    }
    std::size_t count(KindT kind) const { return m_Count[static_cast<std::size_t>(kind)]; }
    std::size_t total() const
    {
        std::size_t n = 0;
        for (std::size_t c : m_Count)
            n += c;
        return n;
    }
    // The kind of the item and its index among its kind.
    std::pair<KindT, std::size_t> operator()(std::size_t item) const
    {
        std::size_t kind = 0;
        while (kind + 1 < kKinds && item >= m_Count[kind])
            item -= m_Count[kind++];
        return {static_cast<KindT>(kind), item};
    }

private:
    std::array<std::size_t, kKinds> m_Count;
};

// Runs run(c), which says whether it took work, on the scan highest chunks
// below end() (the chunks that can still matter, read afresh each round),
// highest first, and again while any took some; how many did.
template <class EndT, class RunT> std::size_t stealFromTop(std::size_t scan, EndT const& end, RunT const& run)
{
    std::size_t stolen = 0;
    for (bool took = true; took;)
    {
        took = false;
        std::size_t const n = end();
        for (std::size_t k = 0; k < scan && k < n; ++k)
        {
            bool const ran = run(n - 1 - k);
            stolen += ran ? 1 : 0;
            took = ran || took;
        }
    }
    return stolen;
}

} // namespace

// One search in progress: its settings, chunks and phases.
class PlainSearchT::RunT
{
public:
    RunT(PlainSearchT& search, CpuSearchContextT const& context, OrientationContainerT const& orientations,
         CarriedT const& carried, std::int32_t lastRow, RowRangeT const& range)
        : m_Search(search), m_Team(search.m_Team), m_Context(context), m_Walker(context),
          m_Orientations(orientations), m_Carried(carried), m_Range(range),
          m_ChunkRows(kFirstPassChunk * range.m_Step), m_FirstChunk(range.m_First / m_ChunkRows),
          m_Chunks(static_cast<std::size_t>(range.m_Last / m_ChunkRows - m_FirstChunk + 1)),
          m_Count(search.m_Active.size()), m_Threads(std::max<std::size_t>(m_Team.members(), 1)),
          m_LastRow(lastRow), m_Items(carried.m_pBands != nullptr, m_Count, carried.m_pBands != nullptr,
                                      carried.m_pRaster != nullptr),
          m_Staged(m_Team), m_Levels(m_Team)
    {
    }

    // The phases in turn.
    LocationSearchResultT run(bool& unionRan);

private:
    using StepT = PlainSearchT::StepT;

    OrientT& orient(std::size_t i) { return *m_Search.m_Orients[i]; }
    // The start of a step: none starts in a failed run; then the test seam.
    void step(StepT step) const
    {
        m_Team.checkRun();
        fault(step);
    }
    void fault(StepT step) const
    {
        if (m_Search.m_Fault)
            m_Search.m_Fault(step);
    }
    // Chunk c's rows: chunks of whole blocks (kFirstPassChunk rows, a
    // multiple of every block and of the step), at multiples of their size,
    // so that the blocks of one chunk hold no row of another, and its block
    // and row bounds are its own.
    RowRangeT chunkPart(std::size_t c) const
    {
        RowRangeT part = m_Range;
        part.m_First = std::max(m_Range.m_First, (m_FirstChunk + static_cast<std::int32_t>(c)) * m_ChunkRows);
        part.m_Last = std::min(m_Range.m_Last, part.m_First / m_ChunkRows * m_ChunkRows + m_ChunkRows - 1);
        return part;
    }
    std::size_t chunkOf(std::int32_t row) const
    {
        return static_cast<std::size_t>(row / m_ChunkRows - m_FirstChunk);
    }

    // A cost that no fit inside the extents of the island's orientations
    // reaches: the first passes gather the fits outside that cost less, so
    // that the rest of the search need not walk the rows again (0: none).
    double outsideCeiling() const;

    // ---- first pass
    void firstPass(bool& unionRan);
    // Prepares orientation i unless another thread does or did; whether it
    // is prepared.
    bool prepare(std::size_t i);
    // Whether orientation i's first pass over chunk c ran (or was not
    // needed); false when another thread is preparing it and wait is not
    // set (with wait set, the thread waits for it).
    bool runFirst(std::size_t c, std::size_t i, bool wait);
    // Whether chunk c reads rows the staged island changes (then it waits
    // for the levels).
    bool readsChanged(std::size_t c) const;
    // One orientation of a chunk of the thread's own that reads no changed
    // rows, from chunk from on (moved past those all taken); whether there
    // was one. A thread that would wait for the levels does this meanwhile.
    bool spare(std::size_t& from);
    // The orientations of chunk c not yet taken, taken one by one; whether
    // there were any.
    bool runChunk(std::size_t c, std::size_t member);
    void firstPassItem(std::size_t item, std::size_t member);
    // A thread's tail: its own chunks, then any not yet taken, then the last
    // ones in work; how many it took orientations of.
    std::size_t firstPassTail(std::size_t member);

    // ---- gather
    // The result, when the first passes found it.
    std::optional<LocationSearchResultT> gather();

    // ---- finishing pass
    // The rows below the first inside (all rows without one) of the
    // orientations with or without one, chunk by chunk. boxOnly: with
    // fail-on-no-space and no fit inside, positions outside the box do not
    // count. cap, capIndex: without a fit inside, positions must cost less
    // than cap (no more, in orientations before capIndex).
    void finishingPass(bool withInside, double cap, std::size_t capIndex, bool boxOnly);

    // ---- seed
    // A cost no less than the best position's, known before the walks of a
    // search without fits inside the extents (infinity when none is).
    double seed();

    // With fail-on-no-space, when no position lies inside the box: the
    // first fit outside it (cost DBL_MAX) of the orientations.
    LocationSearchResultT firstFitOutsideBox();

    PlainSearchT& m_Search;
    WorkTeamT& m_Team;
    CpuSearchContextT const& m_Context;
    PlainRowWalkT const m_Walker;
    OrientationContainerT const& m_Orientations;
    CarriedT const& m_Carried;
    RowRangeT const m_Range;
    std::int32_t const m_ChunkRows;
    std::int32_t const m_FirstChunk;
    std::size_t const m_Chunks;
    std::size_t const m_Count;   // orientations searched
    std::size_t const m_Threads; // the team's members
    std::int32_t const m_LastRow;
    double const m_Infinity = std::numeric_limits<double>::infinity();
    double m_OutsideCeiling = 0.0;
    FirstPassItemsT const m_Items;

    // The first pass's claims and the state of its first items.
    ChunkClaimT* m_pClaims = nullptr;
    std::uint32_t m_Stamp = 0;
    WorkTeamT::FlagT m_Staged;
    // The band levels (and the span index) yet to take the staged island:
    // counted down by the level items.
    WorkTeamT::CountDownT m_Levels;
    std::atomic<bool> m_UnionTaken{false};
    // The rows the staged island changes, in some level, and the rows above
    // a chunk that its walks read: its islands' and blocks' heights.
    std::int32_t m_ChangedFirst = 0;
    std::int32_t m_ChangedEnd = 0;
    std::int32_t m_Tallest = 0;
    std::size_t m_Hot = 0;
};

PlainSearchT::PlainSearchT(WorkTeamT& team) : m_Team(team) {}

PlainSearchT::~PlainSearchT() = default;

LocationSearchResultT PlainSearchT::search(CpuSearchContextT const& context,
                                           OrientationContainerT const& orientations, CarriedT const& carried,
                                           std::int32_t lastRow, bool& unionRan)
{
    unionRan = false;
    std::size_t const n = orientations.size();
    while (m_Orients.size() < n)
        m_Orients.push_back(std::make_unique<OrientT>(m_Team));
    m_Active.clear();
    for (std::size_t i = 0; i < n; ++i)
    {
        if (!context.skipped(i))
            m_Active.push_back(i);
    }
    RowRangeT const range = context.m_pBox->boxRowRange();
    if (m_Active.empty() || range.m_Last < range.m_First)
    {
        // Nothing to search: the carried work at once.
        if (carried.m_pBands != nullptr)
        {
            carried.m_pBands->stageIsland(*carried.m_pRows, *carried.m_pStageShape, carried.m_StageX,
                                          carried.m_StageY);
            carried.m_pBands->applyStaged();
        }
        if (carried.m_pRaster != nullptr)
        {
            unionRan = true;
            carried.m_pRaster->uniteGrown(*carried.m_pUnionShape, carried.m_At);
        }
        return context.emptyResult();
    }
    RunT run(*this, context, orientations, carried, lastRow, range);
    return run.run(unionRan);
}

LocationSearchResultT PlainSearchT::RunT::run(bool& unionRan)
{
    m_OutsideCeiling = outsideCeiling();
    firstPass(unionRan);
    if (std::optional<LocationSearchResultT> const found = gather())
        return *found;

    // Orientations with a fit inside go first; one without can then win
    // only by costing less than the best of those (of equal costs the lower
    // index wins), so only such positions of its rows count.
    std::vector<std::size_t> const& active = m_Search.m_Active;
    bool const anyInside = std::any_of(active.begin(), active.end(),
                                       [this](std::size_t i) { return orient(i).m_Row != INT32_MAX; });
    OrientationMergeT merged(m_Context.emptyResult());
    if (anyInside)
    {
        finishingPass(true, m_Infinity, 0, false);
        for (std::size_t i : active)
        {
            if (orient(i).m_Row != INT32_MAX)
                merged.merge(i, orient(i).m_Result);
        }
    }
    std::size_t bestIndex = active.size();
    for (std::size_t i : active)
    {
        if (orient(i).m_Row != INT32_MAX &&
            merged.result().m_pOrientation == orient(i).m_Result.m_pOrientation)
            bestIndex = i;
    }
    // With fail-on-no-space and no fit inside, positions outside the box
    // all cost DBL_MAX, and one found in a low row would leave every other
    // chunk's first row to be walked to its far end (an equal cost of a
    // lower orientation still wins). So the rows are walked for the
    // positions inside the box first; only when there are none is the
    // first position outside looked for.
    bool const insideBoxFirst = !anyInside && m_Context.m_FailOnNoSpace;
    if (insideBoxFirst)
        finishingPass(false, DBL_MAX, 0, true);
    else if (anyInside)
        finishingPass(false, merged.result().m_Cost, bestIndex, false);
    else
        finishingPass(false, seed(), SIZE_MAX, false);
    for (std::size_t i : active)
    {
        if (orient(i).m_Row == INT32_MAX)
            merged.merge(i, orient(i).m_Result);
    }
    if (insideBoxFirst && merged.result().m_pOrientation == nullptr)
        return firstFitOutsideBox();
    return merged.result();
}

double PlainSearchT::RunT::outsideCeiling() const
{
    // A fit inside costs its bottom and its mean left gap, each weighted:
    // the bottom lies below the extents' top, and every row's left gap ends
    // at the island's left side, left of the extents' right. The mean is
    // taken over the island's height, which its rows may exceed. A margin
    // covers the float sums.
    BucketScanlinesT const& box = *m_Context.m_pBox;
    double ceiling = 0.0;
    for (std::size_t i : m_Search.m_Active)
    {
        ScanlineArrayT const& shape = m_Orientations[i].getScanlines();
        double const rows = static_cast<double>(shape.rowCount()) * static_cast<double>(shape.rowHeight());
        double const cost = static_cast<double>(kPositionWeight) *
                            (rows * box.m_ExtentW / static_cast<double>(shape.height()) + box.m_ExtentH);
        ceiling = std::max(ceiling, cost);
    }
    // Past the extents by more than a thousandth of a UV unit the walk would
    // cost more than it saves: such a ceiling (a sliver's, whose rows are
    // much taller than it) is not gathered up to.
    ceiling = ceiling * 1.01 + 1e-6;
    return ceiling <= kOverflowWeight / 1024.0 ? ceiling : 0.0;
}

// ---- first pass -------------------------------------------------------------------

bool PlainSearchT::RunT::prepare(std::size_t i)
{
    OrientT& plain = orient(i);
    if (plain.m_Prepared.isSet())
        return true;
    if (plain.m_PrepareTaken.exchange(true, std::memory_order_acquire))
        return plain.m_Prepared.isSet();
    // A preparation that throws leaves the flag down: the run fails, and
    // the threads that wait for it leave (WorkTeamT::waitUntil).
    step(StepT::Prepare);
    plain.m_Walk = m_Walker.prepareWalk(m_Orientations[i], plain.m_Scratch);
    plain.m_Bounds.reset(plain.m_Scratch.m_Bounds, plain.m_Scratch.m_BoundStamp, m_Range.m_Last,
                         plain.m_Walk.m_BlockLevels);
    plain.m_OutsideHopelessX = m_Walker.firstHopelessX(plain.m_Walk, m_Range.m_First, m_OutsideCeiling);
    plain.m_Prepared.set();
    return true;
}

bool PlainSearchT::RunT::runFirst(std::size_t c, std::size_t i, bool wait)
{
    OrientT& plain = orient(i);
    RowRangeT mine = chunkPart(c);
    mine.m_Last = std::min(mine.m_Last, plain.m_StopRow.load(std::memory_order_relaxed));
    if (mine.m_First > mine.m_Last)
        return true;
    if (!prepare(i))
    {
        if (!wait)
            return false;
        m_Team.waitUntil(plain.m_Prepared);
    }
    step(StepT::FirstChunk);
    m_Context.checkCancelled();
    ChunkT& chunk = plain.m_Chunks[c];
    chunk.m_Inside = m_Context.emptyResult();
    chunk.m_Outside = m_Context.emptyResult();
    std::int32_t const row =
        m_Walker.firstRowInside(plain.m_Walk, mine, chunk.m_Inside, plain.m_Bounds, m_OutsideCeiling,
                                plain.m_OutsideHopelessX, &chunk.m_Outside, &plain.m_StopRow);
    std::int32_t stop = plain.m_StopRow.load(std::memory_order_relaxed);
    while (row < stop && !plain.m_StopRow.compare_exchange_weak(stop, row))
    {
    }
    return true;
}

bool PlainSearchT::RunT::readsChanged(std::size_t c) const
{
    // A chunk reads the rows of its own, and above them those its islands
    // and blocks reach. A block starts at a multiple of its size, at or
    // below the first row.
    RowRangeT const part = chunkPart(c);
    std::int32_t const lowest = part.m_First & ~(PlainRowWalkT::kBoundGroupRows - 1);
    return lowest < m_ChangedEnd && part.m_Last + m_Tallest + PlainRowWalkT::kBoundGroupRows > m_ChangedFirst;
}

bool PlainSearchT::RunT::spare(std::size_t& from)
{
    for (; from < m_Chunks; from += m_Threads)
    {
        if (readsChanged(from))
            continue;
        std::size_t const j = m_pClaims[from].take(m_Stamp, m_Count);
        if (j < m_Count)
        {
            runFirst(from, m_Search.m_Active[(from + j) % m_Count], true);
            return true;
        }
    }
    return false;
}

bool PlainSearchT::RunT::runChunk(std::size_t c, std::size_t member)
{
    // No chunk reads the rows before the stage made room in them.
    m_Team.waitUntil(m_Staged);
    // Only a chunk that reads rows the staged island changes waits for the
    // levels (the gap trees may be read meanwhile); it runs orientations of
    // its thread's own chunks meanwhile.
    if (readsChanged(c))
    {
        std::size_t from = member % m_Threads;
        m_Team.waitUntil(m_Levels, [&] { return spare(from); });
    }
    // This thread's orientations that another is preparing, for after the
    // others.
    static thread_local std::vector<std::size_t> later;
    later.clear();
    bool any = false;
    for (std::size_t j = m_pClaims[c].take(m_Stamp, m_Count); j < m_Count;
         j = m_pClaims[c].take(m_Stamp, m_Count))
    {
        any = true;
        std::size_t const i = m_Search.m_Active[(c + j) % m_Count];
        if (!runFirst(c, i, false))
            later.push_back(i);
    }
    for (std::size_t i : later)
        runFirst(c, i, true);
    return any;
}

void PlainSearchT::RunT::firstPassItem(std::size_t index, std::size_t member)
{
    using KindT = FirstPassItemsT::KindT;
    CarriedT const& carried = m_Carried;
    auto const [kind, item] = m_Items(index);
    switch (kind)
    {
    case KindT::Stage:
        step(StepT::Stage);
        carried.m_pBands->stageIsland(*carried.m_pRows, *carried.m_pStageShape, carried.m_StageX,
                                      carried.m_StageY);
        m_Staged.set();
        return;
    case KindT::Prepare:
        prepare(m_Search.m_Active[item]);
        return;
    case KindT::Level:
        m_Team.waitUntil(m_Staged);
        step(StepT::Level);
        carried.m_pBands->applyStagedLevel(static_cast<std::int32_t>(item));
        m_Levels.countDown();
        return;
    case KindT::Hot:
        runChunk(m_Hot, member);
        return;
    case KindT::Union:
        // Once taken, the union counts as run (a failed one is not
        // redone): the run's look comes first.
        m_Team.checkRun();
        m_UnionTaken.store(true, std::memory_order_relaxed);
        fault(StepT::Union);
        carried.m_pRaster->uniteGrown(*carried.m_pUnionShape, carried.m_At);
        return;
    }
}

std::size_t PlainSearchT::RunT::firstPassTail(std::size_t member)
{
    std::size_t ran = 0;
    for (std::size_t c = member % m_Threads; c < m_Chunks; c += m_Threads)
        ran += runChunk(c, member) ? 1 : 0;
    for (std::size_t c = 0; c < m_Chunks; ++c)
        ran += runChunk(c, member) ? 1 : 0;
    // Once every chunk is taken, orientations not yet started of the
    // highest chunks that can still matter, where the last chunks in work
    // are.
    auto const end = [this]
    {
        std::int32_t top = m_Range.m_First;
        for (std::size_t i : m_Search.m_Active)
            top = std::max(top, orient(i).m_StopRow.load(std::memory_order_relaxed));
        return std::min(m_Chunks - 1, chunkOf(std::min(top, m_Range.m_Last))) + 1;
    };
    return ran + stealFromTop(kStealScan, end, [this, member](std::size_t c) { return runChunk(c, member); });
}

void PlainSearchT::RunT::firstPass(bool& unionRan)
{
    for (std::size_t i : m_Search.m_Active)
    {
        OrientT& plain = orient(i);
        plain.m_PrepareTaken.store(false, std::memory_order_relaxed);
        plain.m_Prepared.reset();
        plain.m_StopRow.store(INT32_MAX, std::memory_order_relaxed);
        // A chunk's record is written by the thread that runs it, and read
        // only where it ran: it is not cleared here, so that its cache line
        // moves once, to that thread.
        if (plain.m_Chunks.size() < m_Chunks)
            plain.m_Chunks.resize(m_Chunks);
    }
    m_pClaims = m_Search.chunkClaims(m_Chunks, m_Stamp);

    CarriedT const& carried = m_Carried;
    bool const staging = carried.m_pBands != nullptr;
    m_Staged.reset();
    if (!staging)
        m_Staged.set();
    m_Levels.reset(m_Items.count(FirstPassItemsT::KindT::Level));
    for (std::size_t i : m_Search.m_Active)
        m_Tallest = std::max(m_Tallest, m_Orientations[i].getScanlines().rowCount());
    if (staging)
    {
        m_ChangedFirst = BandIndexT::changedFirstRow(carried.m_StageY);
        m_ChangedEnd = carried.m_StageY + carried.m_pStageShape->rowCount();
    }
    // The chunk where the last island went goes first: the next island most
    // likely finds its first row inside there too, where walks are longest.
    m_Hot = m_LastRow >= m_Range.m_First && m_LastRow <= m_Range.m_Last ? chunkOf(m_LastRow) : 0;

    std::atomic<std::size_t> next{0};
    try
    {
        m_Team.share(
            next, m_Items.total(),
            [this](std::size_t item, std::size_t member) { firstPassItem(item, member); },
            [] { return true; }, [this](std::size_t member) { return firstPassTail(member); }, m_Chunks,
            m_Search.m_FirstPassTime);
    }
    catch (...)
    {
        unionRan = m_UnionTaken.load(std::memory_order_relaxed);
        throw;
    }
    unionRan = m_UnionTaken.load(std::memory_order_relaxed);
    if (staging)
        carried.m_pBands->stagedApplied();
}

// ---- gather -----------------------------------------------------------------------

std::optional<LocationSearchResultT> PlainSearchT::RunT::gather()
{
    for (std::size_t i : m_Search.m_Active)
    {
        OrientT& plain = orient(i);
        // The lowest row a chunk found, and that chunk's fit.
        plain.m_Row = plain.m_StopRow.load(std::memory_order_relaxed);
        if (plain.m_Row != INT32_MAX)
            plain.m_Inside = plain.m_Chunks[chunkOf(plain.m_Row)].m_Inside;
        // Every chunk that holds rows below the first row inside walked all
        // of them; those above it walked none of them.
        plain.m_Outside = m_Context.emptyResult();
        for (std::size_t c = 0; c < m_Chunks && chunkPart(c).m_First < plain.m_Row; ++c)
        {
            if (plain.m_Chunks[c].m_Outside.m_Cost < plain.m_Outside.m_Cost)
                plain.m_Outside.take(plain.m_Chunks[c].m_Outside);
        }
    }
    // The first passes found every fit that costs less than the outside
    // ceiling and can count: of an orientation, its first fit inside and
    // those below it. When the best of these costs less than the ceiling,
    // no fit they did not find can beat it or tie, and it is the result.
    OrientationMergeT gathered(m_Context.emptyResult());
    for (std::size_t i : m_Search.m_Active)
    {
        OrientT const& plain = orient(i);
        LocationSearchResultT result =
            plain.m_Outside.m_Cost < m_OutsideCeiling ? plain.m_Outside : m_Context.emptyResult();
        if (plain.m_Row != INT32_MAX && plain.m_Inside.m_Cost < result.m_Cost)
            result = plain.m_Inside;
        gathered.merge(i, result);
    }
    if (gathered.result().m_Cost < m_OutsideCeiling)
        return gathered.result();
    return std::nullopt;
}

// ---- finishing pass -----------------------------------------------------------------

void PlainSearchT::RunT::finishingPass(bool withInside, double cap, std::size_t capIndex, bool boxOnly)
{
    // The lowest cost of the orientations' first fits inside: the result
    // costs no more.
    double insideBest = m_Infinity;
    for (std::size_t i : m_Search.m_Active)
    {
        if (orient(i).m_Row != INT32_MAX)
            insideBest = std::min(insideBest, orient(i).m_Inside.m_Cost);
    }
    std::vector<std::size_t>& finishing = m_Search.m_Finishing;
    finishing.clear();
    std::int32_t last = m_Range.m_First - 1;
    bool capped = true;
    for (std::size_t i : m_Search.m_Active)
    {
        OrientT& plain = orient(i);
        if ((plain.m_Row != INT32_MAX) != withInside)
            continue;
        finishing.push_back(i);
        if (withInside)
        {
            // A position that costs more than the best fit inside of all
            // orientations cannot win: what this orientation finds counts
            // only if it does not.
            plain.m_Last = plain.m_Row - m_Range.m_Step;
            plain.m_Cap = std::nextafter(std::min(plain.m_Inside.m_Cost, insideBest), m_Infinity);
        }
        else
        {
            plain.m_Last = m_Range.m_Last;
            plain.m_Cap = i < capIndex ? std::nextafter(cap, m_Infinity) : cap;
        }
        plain.m_First = boxOnly ? m_Walker.firstRowAboveExtents(plain.m_Walk, m_Range) : m_Range.m_First;
        plain.m_Last = std::min(plain.m_Last, m_Context.lastRowCostingAtMost(m_Range, plain.m_Cap));
        plain.m_CapHopelessX = m_Walker.firstHopelessX(plain.m_Walk, m_Range.m_First, plain.m_Cap);
        last = std::max(last, plain.m_Last);
        capped = capped && plain.m_Cap < m_Infinity;
    }
    std::size_t const chunks = last < m_Range.m_First ? 0 : chunkOf(last) + 1;
    // The lowest cost any chunk of any of these orientations found: a
    // position that costs more cannot win, nor tie.
    std::atomic<double> found{m_Infinity};
    std::atomic<std::size_t> next{0};
    // A chunk's orientations are taken one by one, as in the first pass.
    std::size_t const n = finishing.size();
    std::uint32_t stamp = 0;
    ChunkClaimT* const claims = m_Search.chunkClaims(chunks, stamp);
    auto const finishChunk = [&](std::size_t c)
    {
        RowRangeT const part = chunkPart(c);
        bool any = false;
        for (std::size_t j = claims[c].take(stamp, n); j < n; j = claims[c].take(stamp, n))
        {
            any = true;
            step(StepT::FinishChunk);
            m_Context.checkCancelled();
            OrientT& plain = orient(finishing[(c + j) % n]);
            ChunkT& chunk = plain.m_Chunks[c];
            chunk.m_Below = m_Context.emptyResult();
            RowRangeT mine = part;
            mine.m_First = std::max(part.m_First, plain.m_First);
            mine.m_Last = std::min(part.m_Last, plain.m_Last);
            if (mine.m_First <= mine.m_Last)
                m_Walker.walkRowsBelow(plain.m_Walk, mine, plain.m_Cap, chunk.m_Below, plain.m_Bounds, &found,
                                       plain.m_CapHopelessX);
        }
        return any;
    };
    auto const steal = [&](std::size_t)
    {
        auto const taken = [&] { return std::min(next.load(std::memory_order_relaxed), chunks); };
        return stealFromTop(kStealScan, taken, finishChunk);
    };
    // Without a cap, chunks that start before any cost is known may walk
    // their rows far right: the lowest chunks go first, alone, until one
    // is.
    m_Team.share(
        next, chunks, [&](std::size_t c, std::size_t) { finishChunk(c); },
        [&found, this, capped] { return capped || found.load(std::memory_order_relaxed) < m_Infinity; },
        steal, 0, m_Search.m_FinishTime);
    for (std::size_t i : finishing)
    {
        OrientT& plain = orient(i);
        LocationSearchResultT best = m_Context.emptyResult();
        for (std::size_t c = 0; c < chunks; ++c)
        {
            if (plain.m_Chunks[c].m_Below.m_Cost < best.m_Cost)
                best.take(plain.m_Chunks[c].m_Below);
        }
        plain.m_Result = withInside && best.m_Cost > plain.m_Inside.m_Cost ? plain.m_Inside : best;
    }
}

// ---- seed -------------------------------------------------------------------------

double PlainSearchT::RunT::seed()
{
    // No orientation has a fit inside the extents. The fits each has cap
    // the cost of the result before any walk starts: every position that
    // costs no more than the lowest of them is still found (that one too),
    // so the walks may start at once with it as their cap and pass over the
    // rest. Most often the result lies in the lowest row over the extents'
    // top, near its left end, where little has gone yet: each orientation
    // walks that row first, then the range's top row (on its step, mostly
    // free) and bottom one, left early under the lowest cost found so far.
    // The lowest of all these fits does not depend on the order.
    std::atomic<double> seed{m_Infinity};
    RowRangeT const& range = m_Range;
    std::int32_t const top = range.m_First + (range.m_Last - range.m_First) / range.m_Step * range.m_Step;
    auto const walk = [&](std::size_t item, std::size_t)
    {
        step(StepT::Seed);
        m_Context.checkCancelled();
        PlainRowWalkT::OrientationWalkT const& orientation = orient(m_Search.m_Active[item]).m_Walk;
        std::int32_t const over = m_Walker.firstRowOverTop(orientation, range);
        for (std::int32_t const row : {over, top, range.m_First})
        {
            if (row > range.m_Last)
                continue;
            LocationSearchResultT fit = m_Context.emptyResult();
            std::int32_t zeroOverflowCount = 0;
            m_Walker.walkRow(orientation, row, zeroOverflowCount, fit, seed.load(std::memory_order_relaxed),
                             nullptr);
            PlainRowWalkT::lowerCost(seed, fit.m_Cost);
        }
    };
    // The helpers still wait from the first pass: seats are offered at once.
    WorkTeamT::RecentT recent = 2 * WorkTeamT::kLongRun;
    std::atomic<std::size_t> next{0};
    m_Team.share(
        next, m_Count, walk, [] { return true; }, [](std::size_t) { return std::size_t(0); }, 0, recent);
    return seed.load(std::memory_order_relaxed);
}

LocationSearchResultT PlainSearchT::RunT::firstFitOutsideBox()
{
    // Every fit costs DBL_MAX: of equal costs the lowest orientation and in
    // it the lowest row win, and a row is walked only to its leftmost fit.
    for (std::size_t i : m_Search.m_Active)
    {
        OrientT& plain = orient(i);
        for (std::int32_t row = m_Range.m_First; row <= m_Range.m_Last; row += m_Range.m_Step)
        {
            if ((row - m_Range.m_First) / m_Range.m_Step % kFirstPassChunk == 0)
                m_Context.checkCancelled();
            LocationSearchResultT fit = m_Context.emptyResult();
            std::int32_t zeroOverflowCount = 0;
            m_Walker.walkRow(plain.m_Walk, row, zeroOverflowCount, fit, m_Infinity, &plain.m_Bounds);
            if (fit.m_pOrientation != nullptr)
                return fit;
        }
    }
    return m_Context.emptyResult();
}

// ---- claims -----------------------------------------------------------------------

std::size_t PlainSearchT::ChunkClaimT::take(std::uint32_t stamp, std::size_t count)
{
    std::uint64_t const mine = std::uint64_t(stamp) << 32;
    std::uint64_t word = m_Word.load(std::memory_order_relaxed);
    for (;;)
    {
        std::uint64_t const taken = (word & ~std::uint64_t(0xffffffff)) == mine ? word & 0xffffffff : 0;
        if (taken >= count)
            return count;
        if (m_Word.compare_exchange_weak(word, mine | (taken + 1), std::memory_order_relaxed))
            return static_cast<std::size_t>(taken);
    }
}

PlainSearchT::ChunkClaimT* PlainSearchT::chunkClaims(std::size_t chunks, std::uint32_t& stamp)
{
    if (m_ClaimCount < chunks)
    {
        m_pClaims = std::make_unique<ChunkClaimT[]>(chunks);
        m_ClaimCount = chunks;
    }
    // Claims carry the pass's stamp; when it comes round, older ones would
    // read as this pass's.
    if (++m_ClaimStamp == 0)
    {
        for (std::size_t c = 0; c < m_ClaimCount; ++c)
            m_pClaims[c].m_Word.store(0, std::memory_order_relaxed);
        m_ClaimStamp = 1;
    }
    stamp = m_ClaimStamp;
    return m_pClaims.get();
}

} // namespace tgrx_core
