#include "foundation/run_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

using namespace tgrx_core;

namespace
{

// Random edits applied to a run list and to a std::vector side by side: the
// list must hold the same runs after each, whether they live inside it or on
// the heap, and while they move from one to the other (both ways: a list
// that grew keeps its heap block when it shrinks, and copies and moves of
// either kind must carry the runs).
TEST(RunList, FollowsVectorAcrossInlineAndHeap)
{
    std::mt19937 random(11);
    RunListT list;
    std::vector<std::uint32_t> model;
    auto expectSame = [&](int step)
    {
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        ASSERT_TRUE(list == model) << "step " << step;
        ASSERT_GE(list.capacity(), list.size()) << "step " << step;
    };
    for (int step = 0; step < 20000; ++step)
    {
        auto const value = static_cast<std::uint32_t>(random());
        int const kind = static_cast<int>(random() % 9);
        std::size_t const at = model.empty() ? 0 : random() % (model.size() + 1);
        switch (kind)
        {
        case 0:
        case 1:
            list.push_back(value);
            model.push_back(value);
            break;
        case 2:
            if (!model.empty())
            {
                list.pop_back();
                model.pop_back();
            }
            break;
        case 3:
        {
            std::size_t const count = random() % 7;
            list.insert(list.begin() + at, count, value);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), count, value);
            break;
        }
        case 4:
        {
            std::size_t const to = at + (model.size() > at ? random() % (model.size() - at + 1) : 0);
            list.erase(list.begin() + at, list.begin() + to);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at),
                        model.begin() + static_cast<std::ptrdiff_t>(to));
            break;
        }
        case 5:
        {
            RunListT copy(list);
            list = RunListT();
            EXPECT_TRUE(list.empty());
            list = copy;
            break;
        }
        case 6:
        {
            RunListT moved(std::move(list));
            EXPECT_TRUE(list.empty());
            list = std::move(moved);
            EXPECT_TRUE(moved.empty());
            break;
        }
        case 7:
            if (random() % 8 == 0)
            {
                list.clear();
                model.clear();
            }
            else if (!model.empty())
                list.back() = model.back() = value;
            break;
        case 8:
        {
            std::size_t const size = random() % 12;
            model.resize(size, value);
            list.resize(size, value);
            break;
        }
        }
        expectSame(step);
        if (::testing::Test::HasFatalFailure())
            return;
        // Short rows again now and then: a list used for a long row must keep
        // working when a short one is assigned into it.
        if (model.size() > 40)
        {
            model.assign(model.begin(), model.begin() + 2);
            list.assign(model.begin(), model.end());
            expectSame(step);
        }
    }
}

} // namespace
