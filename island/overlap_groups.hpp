#pragma once
// OverlapGroupsT: the linked index sets from which a set of n islands falls
// apart into groups. Every index i owns a set S_i that starts as {i}; linking
// i and j puts j into S_i and i into S_j (from any thread); merging absorbs
// linked sets into each other until every group is held by one surviving
// index.
//
// Order: an index set iterates in ascending order of the bit-reversed 64-bit
// value of its indices (0..7 give 0, 4, 2, 6, 1, 5, 3, 7). The merge picks the
// first linked set in that order, so the groups, their surviving indices and
// the order of islands inside a group follow from it. The order is kept
// explicitly by the set's comparator, independent of any container's
// iteration order, so results do not depend on the thread count.

#include <mutex>

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // n sets, S_i = {i}. std::length_error when n exceeds the int32 indices.
    explicit OverlapGroupsT(std::size_t count);
    OverlapGroupsT(OverlapGroupsT const&) = delete;
    OverlapGroupsT& operator=(OverlapGroupsT const&) = delete;

    std::size_t size() const { return m_Count; }

    // j into S_i and i into S_j. Safe from several threads at once (each set
    // has its own mutex; the two are never held together).
    // std::out_of_range for an index outside [0, n).
    void link(std::int32_t i, std::int32_t j);

    // On one thread, after all links: passes over i = 0..n-1 until one pass
    // absorbs nothing. In a pass, a non-empty S_i absorbs the first j of S_i
    // (in set order) with j != i and S_j not empty: i is inserted into every
    // other non-empty S_k with k in S_j, S_j's elements move into S_i, and
    // S_j is emptied.
    void merge();

    // After merge: the sets with two or more indices, in ascending order of
    // their surviving index, each in set order.
    std::vector<std::vector<std::int32_t>> groups() const;
    // After merge: the indices left alone, ascending.
    std::vector<std::int32_t> singles() const;

    // The set of index i, in set order.
    OverlapIndexSetT const& set(std::int32_t i) const { return slot(i).m_Set; }

private:
    struct SlotT
    {
        std::mutex m_Mutex; // guards m_Set while links run in parallel
        OverlapIndexSetT m_Set;
    };

    SlotT& slot(std::int32_t i);
    SlotT const& slot(std::int32_t i) const;

    std::size_t m_Count;
    std::unique_ptr<SlotT[]> m_Slots;
};

} // namespace tgrx_core
