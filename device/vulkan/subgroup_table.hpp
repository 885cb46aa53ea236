#pragma once
// The subgroup sizes a Vulkan GPU may report to be packed on, each with the
// shader variant (the number in the SPIR-V file names) that such a GPU loads.
// The device filter and the device construction read the same table, so a
// GPU is listed exactly when a device can be built on it. Tests hand in a
// table of their own to reach the software driver, whose subgroups are 8 wide.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tgrx_core::vulkan
{

struct SubgroupEntryT
{
    std::uint32_t m_SubgroupSize = 0;
    std::uint32_t m_ShaderVariant = 0;

    bool operator==(SubgroupEntryT const&) const = default;
};

using SubgroupTableT = std::span<SubgroupEntryT const>;

// The engine's table: 32- and 64-wide subgroups both run the 32 variant.
inline constexpr std::array<SubgroupEntryT, 2> kSubgroupTable{{{32, 32}, {64, 32}}};

// The first entry for the subgroup size, if any.
inline std::optional<SubgroupEntryT> findSubgroupEntry(SubgroupTableT table, std::uint32_t subgroupSize)
{
    for (SubgroupEntryT const& entry : table)
        if (entry.m_SubgroupSize == subgroupSize)
            return entry;
    return std::nullopt;
}

} // namespace tgrx_core::vulkan
