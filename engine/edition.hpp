#pragma once
// What the engine tells its host it is: the edition code and feature ids of
// the Version message, and the readable report of option -P. Both lists are
// fixed constants of the build; nothing is switched on or off by them.

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace tgrx_core
{

// The engine's version: reported by operation 0 and by --version.
struct EngineVersionT
{
    std::int32_t m_Major;
    std::int32_t m_Minor;
    std::int32_t m_Patch;
};
inline constexpr EngineVersionT kEngineVersion{4, 0, 0};

// Carried as one byte in the Version message.
std::int32_t getEditionCode();

// 1, 2, 4, 5, ..., 15 in this order (3 is not among them).
std::vector<std::uint32_t> getFeatureIds();

// The edition line, "Features:" and the fifteen feature names, one per line.
// The names and the numeric ids are separate lists: no id is derived from a name.
void printFeatureReport(std::ostream& out);
// To standard error.
void printFeatureReport();

} // namespace tgrx_core
