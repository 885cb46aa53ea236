#pragma once
// OverlapGroupsT: how a set of n islands falls apart into groups of linked
// islands. Two islands are linked when they share a value group (islands of
// one value group are all linked to each other) or when a candidate pair of
// them passes the caller's test.
//
// Order: the groups come out as the merge of linked index sets would give
// them. There every index i owns a set S_i = {i} plus its links; passes over
// i = 0..n-1 until one pass absorbs nothing; in a pass a non-empty S_i absorbs
// the first j of S_i with j != i and S_j not empty, in ascending order of the
// bit-reversed 64-bit value of the indices (0..7 give 0, 4, 2, 6, 1, 5, 3, 7).
// The surviving indices order the groups; inside a group the islands stand in
// bit-reversed order.
//
// That merge is a contraction of the link graph: the live elements of S_i are
// exactly the surviving indices of the groups linked to i's group. So each
// step here asks, for the group of i, for the first linked group in
// bit-reversed order of its surviving index: value groups answer from an
// ordered set of the groups that hold a member, candidate pairs are tested
// only while they could still give an earlier group. A value group of k
// islands then costs O(k log k) instead of k^2 links, and a set whose islands
// all overlap needs a few tests per island instead of one per pair.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace tgrx_core
{

// The 64 bits of value in reverse order.
std::uint64_t reverseBits64(std::uint64_t value);

// Orders indices by their bit-reversed 64-bit values.
struct BitReversedLessT
{
    bool operator()(std::int32_t a, std::int32_t b) const
    {
        return reverseBits64(static_cast<std::uint32_t>(a)) < reverseBits64(static_cast<std::uint32_t>(b));
    }
};

using OverlapIndexSetT = std::set<std::int32_t, BitReversedLessT>;

class OverlapGroupsT
{
public:
    // Whether the candidate pair (i, j) is linked; asked at most once per
    // pair, on the thread that runs merge.
    using PairTestT = std::function<bool(std::int32_t, std::int32_t)>;

    // n islands, none linked. std::length_error when n exceeds the int32
    // indices.
    explicit OverlapGroupsT(std::size_t count);
    OverlapGroupsT(OverlapGroupsT const&) = delete;
    OverlapGroupsT& operator=(OverlapGroupsT const&) = delete;

    std::size_t size() const { return m_Count; }

    // Before merge. Islands given the same group (>= 0) are all linked.
    // std::out_of_range for an index outside [0, n) or a negative group.
    void setValueGroup(std::int32_t i, std::int32_t group);
    // Before merge: i and j are linked.
    void link(std::int32_t i, std::int32_t j);
    // Before merge: i and j are linked when the merge's test says so.
    void addCandidate(std::int32_t i, std::int32_t j);

    // Merges the groups (see the header); test decides the candidate pairs
    // (none needed when there are none).
    void merge(PairTestT const& test = {});

    // After merge: the groups of two or more islands, in ascending order of
    // their surviving index, each in bit-reversed order.
    std::vector<std::vector<std::int32_t>> groups() const;
    // After merge: the islands left alone, ascending.
    std::vector<std::int32_t> singles() const;

private:
    enum class PairStateT : std::uint8_t
    {
        UNKNOWN,
        LINKED,
        APART,
    };
    struct PairT
    {
        std::int32_t m_A;
        std::int32_t m_B;
        PairStateT m_State;
    };
    // A pair as one of its islands' groups sees it: the island at the other
    // end (its group is found through it) and the pair.
    struct PairEndT
    {
        std::int32_t m_Other;
        std::int32_t m_Pair;
    };

    std::int32_t checkedIndex(std::int32_t i) const;
    std::int32_t find(std::int32_t i);
    // The surviving index of the first group linked to i's (i survives),
    // or -1.
    std::int32_t firstLinked(std::int32_t i, PairTestT const& test);
    // Group j joins group i.
    void absorb(std::int32_t i, std::int32_t j);

    std::size_t m_Count;
    std::vector<std::int32_t> m_ValueGroup; // per island; -1 for none
    std::vector<PairT> m_Pairs;
    // Per surviving index: the group's islands, its pairs that may still link
    // it to another group, and the value groups it holds members of.
    std::vector<std::int32_t> m_Parent;
    std::vector<std::vector<std::int32_t>> m_Members;
    std::vector<std::vector<PairEndT>> m_PairsOf;
    std::vector<std::vector<std::int32_t>> m_ValueGroupsOf;
    // Per value group: the surviving indices of the groups that hold a member.
    std::vector<OverlapIndexSetT> m_Holders;
};

} // namespace tgrx_core
