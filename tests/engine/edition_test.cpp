/*
 * Pins the edition code, the feature ids with their order, and the layout of the printed report,
 * so a changed feature set must be reflected here.
 */
#include "engine/edition.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

TEST(Edition, CodeAndFeatureIds)
{
    EXPECT_EQ(getEditionCode(), 112);
    EXPECT_EQ(getFeatureIds(), (std::vector<std::uint32_t>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(Edition, ReportLines)
{
    std::ostringstream out;
    printFeatureReport(out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 17u);
    // Checked on the raw text, since getline yields the same lines without the final newline.
    EXPECT_EQ(out.str().back(), '\n');
    EXPECT_EQ(lines[0], "TGRX_EDITION_PRO");
    EXPECT_EQ(lines[1], "Features:");
    EXPECT_EQ(lines[2], "TGRX_FEATURE_ISLAND_ROTATION");
    EXPECT_EQ(lines[12], "TGRX_FEATURE_CUDA");
    EXPECT_EQ(lines[16], "TGRX_FEATURE_PACK_TO_TILES");
    // Searching backwards from position 0 can match only at the line's start.
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("TGRX_FEATURE_", 0), 0u) << lines[i];
}

} // namespace
