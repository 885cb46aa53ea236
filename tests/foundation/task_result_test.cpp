/*
 * Checks the code a task result carries, how merging two results settles on one code, and how a
 * run configuration is copied. The result tests build objects directly and read the code back, so
 * no task or thread is started. The configuration tests copy through clone and cloneShared, using
 * one local subclass that overrides clone and one that does not.
 */
#include "foundation/islands_result.hpp"
#include "foundation/run_config.hpp"
#include "foundation/task_result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace tgrx_core;

TEST(TaskResultTest, CodeIsNotSetUnlessGiven)
{
    EXPECT_EQ(TaskResultT().getRetCode(), NOT_SET);
    EXPECT_EQ(TaskResultT(NO_SPACE).getRetCode(), NO_SPACE);
    TaskResultT result;
    result.setRetCode(WARNING);
    EXPECT_EQ(result.getRetCode(), WARNING);
}

TEST(TaskResultTest, AppendKeepsTheGraverCode)
{
    struct CaseT
    {
        TGRX_RETCODE m_Target, m_Other, m_Merged;
    };
    // NO_SPACE with CANCELLED and FATAL_ERROR with SUCCESS show that the graver code wins whether
    // it comes from the other or is already in the target.
    CaseT const cases[] = {
        {SUCCESS, NOT_SET, SUCCESS},         // an unset other changes nothing
        {NOT_SET, NOT_SET, NOT_SET},
        {NOT_SET, NO_SPACE, NO_SPACE},       // an unset target takes the other
        {SUCCESS, SUCCESS, SUCCESS},
        {SUCCESS, WARNING, WARNING},
        {NO_SPACE, CANCELLED, CANCELLED},
        {FATAL_ERROR, SUCCESS, FATAL_ERROR},
        {INVALID_INPUT, INVALID_ISLANDS, INVALID_ISLANDS},
    };
    for (CaseT const& c : cases)
    {
        // Names the failing pair, since all rows share the same expectations.
        SCOPED_TRACE(testing::Message() << c.m_Target << " + " << c.m_Other);
        TaskResultT target(c.m_Target);
        TaskResultT const other(c.m_Other);
        target.append(other);
        EXPECT_EQ(target.getRetCode(), c.m_Merged);
        EXPECT_EQ(other.getRetCode(), c.m_Other);
    }
}

TEST(IslandsResultTest, HoldsNoIslandSetUntilOneIsGiven)
{
    IslandsResultT const empty;
    EXPECT_EQ(empty.getRetCode(), NOT_SET);
    EXPECT_FALSE(empty.getIslands());

    IslandsResultT const withCode(SUCCESS);
    EXPECT_EQ(withCode.getRetCode(), SUCCESS);
    EXPECT_FALSE(withCode.getIslands());

    // Merging only the codes goes through the base.
    IslandsResultT merged(NO_SPACE);
    static_cast<TaskResultT&>(merged).append(IslandsResultT(FATAL_ERROR));
    EXPECT_EQ(merged.getRetCode(), FATAL_ERROR);
}

namespace
{

class DerivedConfigT : public RunConfigT
{
public:
    // Copying as DerivedConfigT carries m_Setting along with the base's fields.
    std::unique_ptr<RunConfigT> clone() const override { return std::make_unique<DerivedConfigT>(*this); }
    int m_Setting = 0;
};

// A derived configuration that forgot to override clone.
class CutDownConfigT : public RunConfigT
{
};

} // namespace

TEST(RunConfigTest, CloneCopiesEveryFieldIntoANewObject)
{
    RunConfigT config;
    EXPECT_FALSE(config.getAsyn());
    config.setAsyn(true);

    std::unique_ptr<RunConfigT> const copy = config.clone();
    // Ends the test on null, because the lines below dereference the copy.
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), &config);
    EXPECT_TRUE(copy->getAsyn());

    std::shared_ptr<RunConfigT> const shared = config.cloneShared();
    EXPECT_TRUE(shared->getAsyn());
    // The copy does not follow later changes of the original.
    config.setAsyn(false);
    EXPECT_TRUE(shared->getAsyn());
}

TEST(RunConfigTest, CloneSharedKeepsTheDerivedKind)
{
    DerivedConfigT config;
    config.setAsyn(true);
    config.m_Setting = 9;
    std::shared_ptr<RunConfigT> const shared = config.cloneShared();
    // The shared pointer has the base type, so only the cast reveals a sliced copy: it would give
    // null.
    auto const* const derived = dynamic_cast<DerivedConfigT const*>(shared.get());
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(derived->m_Setting, 9);
    EXPECT_TRUE(derived->getAsyn());

    // The inherited clone cannot yield a CutDownConfigT, and cloneShared must throw instead of
    // returning a copy of another kind.
    EXPECT_THROW(CutDownConfigT().cloneShared(), std::logic_error);
}
