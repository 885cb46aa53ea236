/*
 * Supplies the constant answers to what this build is: a code and an id list for messages, and a
 * text report for people.
 */
#include "engine/edition.hpp"

#include <iostream>

namespace tgrx_core
{

namespace
{

// Has to fit the single byte it is sent in: 112 does, 256 would not.
constexpr std::int32_t kEditionCode = 112;

constexpr std::uint32_t kFeatureIds[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Printed from top to bottom as it stands; the first two entries are headings, not features.
constexpr char const* kReportLines[] = {
    "TGRX_EDITION_PRO",
    "Features:",
    "TGRX_FEATURE_ISLAND_ROTATION",
    "TGRX_FEATURE_OVERLAP_CHECK",
    "TGRX_FEATURE_HEURISTIC_SEARCH",
    "TGRX_FEATURE_PACK_RATIO",
    "TGRX_FEATURE_PACK_TO_OTHERS",
    "TGRX_FEATURE_GROUPING",
    "TGRX_FEATURE_LOCK_OVERLAPPING",
    "TGRX_FEATURE_ADVANCED_HEURISTIC",
    "TGRX_FEATURE_SELF_INTERSECT_PROCESSING",
    "TGRX_FEATURE_VALIDATION",
    "TGRX_FEATURE_CUDA",
    "TGRX_FEATURE_MULTI_DEVICE_PACK",
    "TGRX_FEATURE_TARGET_BOX",
    "TGRX_FEATURE_ISLAND_ROTATION_STEP",
    "TGRX_FEATURE_PACK_TO_TILES",
};

} // namespace

std::int32_t getEditionCode()
{
    return kEditionCode;
}

std::vector<std::uint32_t> getFeatureIds()
{
    return std::vector<std::uint32_t>(std::begin(kFeatureIds), std::end(kFeatureIds));
}

void printFeatureReport(std::ostream& out)
{
    for (char const* line : kReportLines)
        out << line << '\n';
    // The lines end in '\n', which does not flush, so a buffered stream would otherwise still hold
    // the report.
    out.flush();
}

void printFeatureReport()
{
    printFeatureReport(std::cerr);
}

} // namespace tgrx_core
