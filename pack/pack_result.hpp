#pragma once
// PackResultT: the outcome of packing: a return code, the placed islands, the
// islands that found no place, the islands invalid for packing, and the
// target area the packing used. Work items, subtasks and pack tasks each own
// one; the searches compare them with isWorseThan.
//
// Results are moved between owners, never copied. Once a task stored one as
// its best result nothing changes it any more: the script and the result
// handler read it without locks.

#include "foundation/islands_result.hpp"
#include "foundation/ret_code.hpp"
#include "island/island_set.hpp"

#include <exception>
#include <memory>

namespace tgrx_core
{

class PackResultT : public IslandsResultT
{
public:
    // Placed areas closer than this count as equal; the used area decides then.
    static constexpr double kAreaTolerance = 1e-5;

    PackResultT() = default;
    explicit PackResultT(TGRX_RETCODE retCode) : IslandsResultT(retCode) {}
    PackResultT(PackResultT&&) = default;
    PackResultT& operator=(PackResultT&&) = default;
    PackResultT(PackResultT const&) = delete;
    PackResultT& operator=(PackResultT const&) = delete;

    // Merges the codes (the graver wins), appends the other's placed,
    // non-packed and invalid islands to this result's sets (creating them
    // when empty) and adds the used areas. A protected destination set fails
    // with "Trying to modify a protected object".
    PackResultT& merge(PackResultT const& other);

    // True when other is better: it placed more island area (by more than
    // kAreaTolerance), or as much on a smaller used area. A result without a
    // placed set counts as area 0.
    bool isWorseThan(PackResultT const& other) const;
    // The summed area of the placed islands; 0 without a placed set.
    double getPlacedArea() const;

    IslandSetHandleT const& getNonPackedIslands() const { return m_NonPackedIslands; }
    IslandSetHandleT const& getInvalidIslands() const { return m_InvalidIslands; }
    // Replace the handle; a given set is then protected with its islands.
    void setNonPackedIslands(IslandSetHandleT islands);
    void setInvalidIslands(IslandSetHandleT islands);

    // Summed target area the packing used, UV units.
    double getUsedArea() const { return m_UsedArea; }
    void setUsedArea(double area) { m_UsedArea = area; }

    // A new result with this one's code, used area and island sets (the same
    // sets, shared), except that its placed islands are the given set.
    std::shared_ptr<PackResultT> copyWithIslands(IslandSetHandleT islands) const;

private:
    double m_UsedArea = 0.0;
    IslandSetHandleT m_NonPackedIslands;
    IslandSetHandleT m_InvalidIslands;
};

// Thrown by a search policy to end its task with a final result. Copies
// share the one result, which the pack task takes out.
class PackResultExceptionT : public std::exception
{
public:
    explicit PackResultExceptionT(PackResultT&& result);

    char const* what() const noexcept override { return "Pack result"; }

    // Moves the result out; a second call gets what the move left (the code,
    // no island sets).
    PackResultT takeResult() { return std::move(*m_Result); }

private:
    std::shared_ptr<PackResultT> m_Result;
};

} // namespace tgrx_core
