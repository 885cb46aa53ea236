#pragma once
// IslandInputArrayT: the island-set builder's records in id order, in one
// block that never moves (islands point at their record). The array is
// sized once; each record is then built in place, by any thread, and lives
// until the array is destroyed.

#include "island/island_input.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tgrx_core
{

class IslandInputArrayT
{
public:
    IslandInputArrayT() = default;
    // Room for count records, none built yet.
    explicit IslandInputArrayT(std::size_t count);
    IslandInputArrayT(IslandInputArrayT const&) = delete;
    IslandInputArrayT& operator=(IslandInputArrayT const&) = delete;
    // Only while no island points at a record of either array.
    IslandInputArrayT& operator=(IslandInputArrayT&& other) noexcept;
    // Destroys the records that were built.
    ~IslandInputArrayT();
    void swap(IslandInputArrayT& other) noexcept;

    // Builds record index with that id. Each index once; different indices
    // from different threads at once.
    IslandInputT& emplace(std::size_t index, TopoIslandChunkT&& chunk, IParamSlotsPtrT intParams,
                          IParamSlotsPtrT strParams);

    // Every record, once all are built.
    std::span<IslandInputT> records() { return {m_pRecords, size()}; }
    std::span<IslandInputT const> records() const { return {m_pRecords, size()}; }
    std::size_t size() const { return m_Built.size(); }

private:
    IslandInputT* m_pRecords = nullptr;
    // Per record, whether it was built; written by the thread that builds it.
    // Its length is the record count.
    std::vector<char> m_Built;
};

} // namespace tgrx_core
