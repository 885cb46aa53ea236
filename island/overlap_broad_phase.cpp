/*
 * Finds the pairs of boxes that may overlap, either by testing them directly or by querying a tree
 * filled with the longer list. forEachCandidatePair picks the route, and both routes report index
 * pairs through the caller's callback before it returns. The tree and its storage last for one
 * call.
 */
#include "island/overlap_broad_phase.hpp"

#include "foundation/aabb_tree.hpp"

#include <cstdint>

namespace tgrx_core
{

namespace
{

// The tree's user data carries the item's index in the stored list.
void* indexAsUserData(std::size_t index) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)); }
std::size_t userDataAsIndex(void* data) { return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(data)); }

void scanPairs(std::vector<OverlapCandidateT> const& a, std::vector<OverlapCandidateT> const* b,
               std::function<void(std::size_t, std::size_t)> const& action)
{
    std::vector<OverlapCandidateT> const& other = b ? *b : a;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        // Against itself the inner index starts past i, which leaves out (i, i) and the mirrored
        // pairs: three items give (0, 1), (0, 2) and (1, 2).
        for (std::size_t j = b ? 0 : i + 1; j < other.size(); ++j)
        {
            if (a[i].m_Object == other[j].m_Object || overlapBoxesDisjoint(a[i].m_Box, other[j].m_Box))
                continue;
            action(i, j);
        }
    }
}

void treePairs(std::vector<OverlapCandidateT> const& a, std::vector<OverlapCandidateT> const* b,
               std::function<void(std::size_t, std::size_t)> const& action)
{
    bool const self = b == nullptr;
    std::vector<OverlapCandidateT> const& listB = self ? a : *b;
    // The larger list is stored; A on a tie (and always for a list against itself).
    bool const storeA = a.size() >= listB.size();
    std::vector<OverlapCandidateT> const& stored = storeA ? a : listB;
    std::vector<OverlapCandidateT> const& queries = storeA ? listB : a;

    // Scratch of this call: a tree and its storage belong to one thread.
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    for (std::size_t k = 0; k < stored.size(); ++k)
        tree.createProxy(toTreeBox(stored[k].m_Box), indexAsUserData(k));

    for (std::size_t q = 0; q < queries.size(); ++q)
    {
        tree.query(toTreeBox(queries[q].m_Box),
                   [&](std::int32_t proxyId)
                   {
                       std::size_t const leaf = userDataAsIndex(tree.userData(proxyId));
                       // Against itself a pair can turn up from both ends, and an item can meet
                       // its own box; keeping leaf > q leaves one report. Items 2 and 5 come out
                       // as (5, 2) from query 2 and are skipped at query 5.
                       if (self && leaf <= q)
                           return;
                       if (stored[leaf].m_Object == queries[q].m_Object)
                           return;
                       // The callback takes a's index first whichever list is stored: with 3 boxes
                       // in a and 10 in b, b is stored, so leaf indexes b and q goes first.
                       if (storeA)
                           action(leaf, q);
                       else
                           action(q, leaf);
                   });
    }
}

} // namespace

bool overlapBoxesDisjoint(BoxT const& a, BoxT const& b)
{
    return a.m_Min.m_X > b.m_Max.m_X || a.m_Min.m_Y > b.m_Max.m_Y || b.m_Min.m_X > a.m_Max.m_X ||
           b.m_Min.m_Y > a.m_Max.m_Y;
}

void forEachCandidatePair(std::vector<OverlapCandidateT> const& a, std::vector<OverlapCandidateT> const* b,
                          std::function<void(std::size_t, std::size_t)> const& action, OverlapBroadPhaseT method)
{
    std::size_t const sizeB = b ? b->size() : a.size();
    if (a.empty() || sizeB == 0)
        return;
    bool useTree = method == OverlapBroadPhaseT::TREE;
    // A null b counts as a's own size: 49 islands give 2401 and are scanned.
    if (method == OverlapBroadPhaseT::AUTO)
        useTree = a.size() * sizeB >= kOverlapTreeMinPairs;
    if (useTree)
        treePairs(a, b, action);
    else
        scanPairs(a, b, action);
}

} // namespace tgrx_core
