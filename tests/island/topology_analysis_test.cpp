// Topology analysis of an island set: progress logs, the collection of
// islands with invalid outlines, other failures, and cancellation.

#include "island/topology_analysis.hpp"

#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island_fixtures.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;
using island_fixtures::contentOf;
using island_fixtures::FaceUvsT;
using island_fixtures::HostIslandsT;
using island_fixtures::rect;

namespace
{

// Records the log texts; can raise the cancel flag, or fail, when a given
// text is sent.
class FakeOperationT : public OperationServicesT
{
public:
    bool isCancelled() const override
    {
        int const asked = ++m_Asked;
        return m_Cancelled.load() || (m_CancelAfterAsks >= 0 && asked > m_CancelAfterAsks);
    }

    void sendLog(int logType, std::string const& text, int flags) override
    {
        std::lock_guard<std::mutex> const held(m_Mutex);
        EXPECT_EQ(logType, static_cast<int>(TGRX_LOG_TYPE::STATUS));
        EXPECT_EQ(flags, 0);
        m_Texts.push_back(text);
        if (text == m_CancelAt)
            m_Cancelled.store(true);
        if (text == m_FailAt)
        {
            if (m_FailForLackOfMemory)
                throw std::bad_alloc();
            throw std::runtime_error("host connection lost");
        }
    }

    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> const held(m_Mutex);
        return m_Texts;
    }

    std::atomic<bool> m_Cancelled{false};
    // The flag reads as set from this many questions on (-1: never).
    int m_CancelAfterAsks = -1;
    mutable std::atomic<int> m_Asked{0};
    std::string m_CancelAt;
    std::string m_FailAt;
    bool m_FailForLackOfMemory = false;

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

std::string progressText(int percent) { return "Topology analysis: " + std::to_string(percent) + "%"; }

std::vector<std::string> progressTexts(std::vector<int> const& percents)
{
    std::vector<std::string> texts;
    for (int percent : percents)
        texts.push_back(progressText(percent));
    return texts;
}

// Islands described by a string: 'o' an island with a valid outline, 'x' an
// island without faces (its outline is invalid).
std::vector<IslandHandleT> islandsOf(HostIslandsT& host, std::string const& kinds)
{
    std::vector<IslandHandleT> islands;
    for (std::size_t i = 0; i < kinds.size(); ++i)
    {
        float const x = static_cast<float>(2 * i);
        islands.push_back(kinds[i] == 'x' ? host.island({}) : host.island({rect(x, 0, x + 1, 1)}));
    }
    return islands;
}

} // namespace

TEST(TopologyAnalysis, ProgressTextFormat)
{
    std::string buffer;
    formatTopologyProgress(0, buffer);
    EXPECT_EQ(buffer, "Topology analysis: 0%");
    formatTopologyProgress(100, buffer);
    EXPECT_EQ(buffer, "Topology analysis: 100%");
}

struct ProgressCaseT
{
    int m_Islands;
    std::vector<int> m_Percents;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(ProgressCaseT const& c, std::ostream* os)
{
    *os << c.m_Islands << " islands";
}

class TopologyAnalysisProgress : public ::testing::TestWithParam<ProgressCaseT>
{
};

// One worker takes the islands in order: a message whenever the tens digit
// changes, and at 100.
TEST_P(TopologyAnalysisProgress, MessagesOnEveryNewTensDigit)
{
    ProgressCaseT const& c = GetParam();
    tbb::global_control const oneThread(tbb::global_control::max_allowed_parallelism, 1);
    HostIslandsT host;
    IslandSetHandleT const set = IslandSetT::create(islandsOf(host, std::string(static_cast<std::size_t>(c.m_Islands), 'o')));
    FakeOperationT operation;
    parseIslandTopology(*set, operation);
    EXPECT_EQ(operation.texts(), progressTexts(c.m_Percents));
}

INSTANTIATE_TEST_SUITE_P(Counts, TopologyAnalysisProgress,
                         ::testing::Values(ProgressCaseT{0, {100}}, ProgressCaseT{1, {0, 100}},
                                           ProgressCaseT{3, {0, 33, 66, 100}},
                                           ProgressCaseT{25, {0, 12, 20, 32, 40, 52, 60, 72, 80, 92, 100}},
                                           ProgressCaseT{200, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}}));

TEST(TopologyAnalysis, ManyWorkersSendRisingProgressUpTo100)
{
    HostIslandsT host;
    std::vector<IslandHandleT> const islands = islandsOf(host, std::string(300, 'o'));
    IslandSetHandleT const set = IslandSetT::create(islands);
    FakeOperationT operation;
    parseIslandTopology(*set, operation);
    std::vector<std::string> const texts = operation.texts();
    ASSERT_GE(texts.size(), 2u);
    ASSERT_LE(texts.size(), 11u);
    EXPECT_EQ(texts.front(), progressText(0));
    EXPECT_EQ(texts.back(), progressText(100));
    std::vector<int> percents;
    for (std::string const& text : texts)
        percents.push_back(std::stoi(text.substr(std::string("Topology analysis: ").size())));
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

TEST(TopologyAnalysis, InvalidOutlinesAreRaisedTogether)
{
    HostIslandsT host;
    std::vector<IslandHandleT> const islands = islandsOf(host, "oxoxo");
    IslandSetHandleT const set = IslandSetT::create(islands);
    set->protect(false); // read without locking
    FakeOperationT operation;
    try
    {
        parseIslandTopology(*set, operation);
        ADD_FAILURE() << "no exception";
    }
    catch (InvalidTopologyExtendedErrorT const& e)
    {
        EXPECT_STREQ(e.what(), "Topology error");
        ASSERT_TRUE(e.getInvalidIslands());
        EXPECT_EQ(contentOf(e.getInvalidIslands()), (std::set<IslandT const*>{islands[1].get(), islands[3].get()}));
    }
    // Invalid islands count towards 100%.
    EXPECT_EQ(operation.texts().back(), progressText(100));
}

struct FailureCaseT
{
    char const* m_Name;
    std::string m_Kinds; // 'o' valid, 'x' invalid outline, 'n' empty handle
    std::string m_FailAt;
    // A failed message still counts its island (the count rose before the
    // send); an island that fails itself is never counted.
    bool m_Reaches100;
    bool m_OutOfMemory = false;
    char const* m_Text = "Error during topology parsing";
};

void PrintTo(FailureCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopologyAnalysisFailures : public ::testing::TestWithParam<FailureCaseT>
{
};

// Any failure other than an invalid outline wins over the invalid islands
// found.
TEST_P(TopologyAnalysisFailures, OtherFailuresAreErrorsDuringParsing)
{
    FailureCaseT const& c = GetParam();
    tbb::global_control const oneThread(tbb::global_control::max_allowed_parallelism, 1);
    HostIslandsT host;
    std::vector<IslandHandleT> islands = islandsOf(host, c.m_Kinds);
    for (std::size_t i = 0; i < c.m_Kinds.size(); ++i)
    {
        if (c.m_Kinds[i] == 'n')
            islands[i] = IslandHandleT();
    }
    IslandSetHandleT const set = IslandSetT::create(islands);
    FakeOperationT operation;
    operation.m_FailAt = c.m_FailAt;
    operation.m_FailForLackOfMemory = c.m_OutOfMemory;
    try
    {
        parseIslandTopology(*set, operation);
        ADD_FAILURE() << "no exception";
    }
    catch (InvalidIslandsErrorT const&)
    {
        ADD_FAILURE() << "invalid islands raised instead of the failure";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), c.m_Text);
    }
    std::vector<std::string> const texts = operation.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), progressText(100)), c.m_Reaches100 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TopologyAnalysisFailures,
                         ::testing::Values(FailureCaseT{"SendingFails", "oxooo", progressText(40), true},
                                           FailureCaseT{"EmptyIslandHandle", "oxnoo", "", false},
                                           // The host is told why.
                                           FailureCaseT{"OutOfMemory", "oxooo", progressText(40), true, true,
                                                        "Error during topology parsing: out of memory"}),
                         [](auto const& info) { return info.param.m_Name; });

struct CancelCaseT
{
    char const* m_Name;
    std::string m_Kinds;
    int m_CancelAt; // percent whose message raises the flag; -1: raised before the call
    std::vector<int> m_Percents;
    bool m_TopologyError;
};

void PrintTo(CancelCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopologyAnalysisCancel : public ::testing::TestWithParam<CancelCaseT>
{
};

TEST_P(TopologyAnalysisCancel, IslandsAfterTheFlagAreSkipped)
{
    CancelCaseT const& c = GetParam();
    tbb::global_control const oneThread(tbb::global_control::max_allowed_parallelism, 1);
    HostIslandsT host;
    IslandSetHandleT const set = IslandSetT::create(islandsOf(host, c.m_Kinds));
    FakeOperationT operation;
    if (c.m_CancelAt < 0)
        operation.m_Cancelled.store(true);
    else
        operation.m_CancelAt = progressText(c.m_CancelAt);
    if (c.m_TopologyError)
    {
        EXPECT_THROW(parseIslandTopology(*set, operation), InvalidTopologyExtendedErrorT);
    }
    else
    {
        EXPECT_THROW(parseIslandTopology(*set, operation), OpCancelledExceptionT);
    }
    EXPECT_EQ(operation.texts(), progressTexts(c.m_Percents));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyAnalysisCancel,
    ::testing::Values(CancelCaseT{"BetweenIslands", "ooooo", 40, {0, 20, 40}, false},
                      // Invalid islands found before the cancellation are still raised.
                      CancelCaseT{"AfterAnInvalidIsland", "xoooo", 40, {0, 20, 40}, true},
                      CancelCaseT{"BeforeTheCall", "ooo", -1, {0}, false},
                      CancelCaseT{"EmptySet", "", -1, {100}, false}),
    [](auto const& info) { return info.param.m_Name; });

// The outline of one island of many faces asks for the cancel between its
// faces: a cancel during it ends the call at once, and nothing of the
// outline is kept (it is computed in full the next time).
TEST(TopologyAnalysis, CancelReachesTheOutlineOfOneIsland)
{
    HostIslandsT host;
    std::vector<FaceUvsT> faces;
    for (int i = 0; i < 200; ++i)
    {
        float const x = static_cast<float>(2 * (i % 20));
        float const y = static_cast<float>(2 * (i / 20));
        faces.push_back(rect(x, y, x + 1, y + 1));
    }
    IslandSetHandleT const set = IslandSetT::create({host.island(faces)});
    FakeOperationT operation;
    // Asked before the island, then inside its outline.
    operation.m_CancelAfterAsks = 3;
    EXPECT_THROW(parseIslandTopology(*set, operation), OpCancelledExceptionT);
    EXPECT_LT(operation.m_Asked.load(), 10);

    FakeOperationT uncancelled;
    EXPECT_NO_THROW(parseIslandTopology(*set, uncancelled));
    EXPECT_NEAR((*set)[0]->getArea(), 200.0, 1e-6);
}
