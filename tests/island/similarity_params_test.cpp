/*
 * Drives SimilarityParamsT through a table of named getters and setters that show its fields as
 * doubles. One loop over that table checks the defaults, and a list of cases checks which values
 * each setter accepts or refuses. The align priority descriptor is a pointer and does not fit the
 * table, so it has a test of its own, as does copying. Each range case starts from a fresh object,
 * so no case depends on an earlier one.
 */
#include "island/similarity_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

using namespace tgrx_core;

namespace
{

// One field seen as a number, as the tables below need it.
struct FieldT
{
    char const* name;
    // A double holds the int, float, bool and enum values used here exactly, so the tests may
    // compare with EXPECT_EQ and need no tolerance.
    std::function<double(SimilarityParamsT const&)> get;
    // Narrows the number to the type of the field before the setter sees it. For the bool fields,
    // everything but zero becomes true, so an out-of-range case cannot be expressed for them.
    std::function<void(SimilarityParamsT&, double)> set;
};

template <typename E> double asNumber(E e)
{
    return static_cast<double>(static_cast<int>(e));
}

// The enum rows cast the number without checking it, so values that match no enumerator reach the
// setter and its own range check is what gets tested. A field without a row here is missed by the
// loop over the defaults.
FieldT const kFields[] = {
    {"mode", [](auto const& p) { return asNumber(p.getMode()); },
     [](auto& p, double v) { p.setMode(static_cast<TGRX_SIMILARITY_MODE>(static_cast<int>(v))); }},
    {"precision", [](auto const& p) { return double(p.getPrecision()); },
     [](auto& p, double v) { p.setPrecision(static_cast<int>(v)); }},
    {"threshold", [](auto const& p) { return double(p.getThreshold()); },
     [](auto& p, double v) { p.setThreshold(static_cast<float>(v)); }},
    {"check_holes", [](auto const& p) { return double(p.getCheckHoles()); },
     [](auto& p, double v) { p.setCheckHoles(v != 0.0); }},
    {"correct_vertices", [](auto const& p) { return double(p.getCorrectVertices()); },
     [](auto& p, double v) { p.setCorrectVertices(v != 0.0); }},
    {"vertex_threshold", [](auto const& p) { return double(p.getVertexThreshold()); },
     [](auto& p, double v) { p.setVertexThreshold(static_cast<float>(v)); }},
    {"adjust_scale", [](auto const& p) { return double(p.getAdjustScale()); },
     [](auto& p, double v) { p.setAdjustScale(v != 0.0); }},
    {"non_uniform_scaling_tolerance", [](auto const& p) { return double(p.getNonUniformScalingTolerance()); },
     [](auto& p, double v) { p.setNonUniformScalingTolerance(static_cast<float>(v)); }},
    {"flipping_enable", [](auto const& p) { return double(p.getFlippingEnable()); },
     [](auto& p, double v) { p.setFlippingEnable(v != 0.0); }},
    {"match_3d_axis", [](auto const& p) { return asNumber(p.getMatch3dAxis()); },
     [](auto& p, double v) { p.setMatch3dAxis(static_cast<TGRX_AXIS>(static_cast<int>(v))); }},
    {"match_3d_axis_space", [](auto const& p) { return asNumber(p.getMatch3dAxisSpace()); },
     [](auto& p, double v) { p.setMatch3dAxisSpace(static_cast<TGRX_COORD_SPACE>(static_cast<int>(v))); }},
};

// Compares text, not pointers, because name is a std::string. A misspelt name in a case throws
// instead of silently testing nothing. The reference points into the static table and stays valid.
FieldT const& field(std::string const& name)
{
    for (auto const& f : kFields)
        if (name == f.name)
            return f;
    throw std::logic_error("no field " + name);
}

} // namespace

TEST(SimilarityParams, FreshObjectHoldsDefaults)
{
    SimilarityParamsT const params;
    // Precision is the one field here whose default is not zero. The loop sees enums only as
    // numbers; the checks after it tie that zero to the named enumerators.
    for (auto const& f : kFields)
        EXPECT_EQ(f.get(params), f.name == std::string("precision") ? 500.0 : 0.0) << f.name;
    EXPECT_EQ(params.getMode(), TGRX_SIMILARITY_MODE::BORDER_SHAPE);
    EXPECT_EQ(params.getMatch3dAxis(), TGRX_AXIS::NONE);
    EXPECT_EQ(params.getMatch3dAxisSpace(), TGRX_COORD_SPACE::LOCAL);
    EXPECT_EQ(params.getAlignPriorityIParamDesc(), nullptr);
}

TEST(SimilarityParams, RangeChecks)
{
    // NaN compares false with both bounds, so a check written as "below minimum or above maximum"
    // would let it through. The NaN rows demand a refusal.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        char const* field;
        // The nextafter rows use the float overload: the result is the float just above the limit,
        // so it survives the trip through double and back and tests the smallest possible excess.
        // Negative zero equals zero and has to pass.
        double value;
        bool accepted;
    } const cases[] = {
        {"mode", 2, true},
        {"mode", 3, false},
        {"mode", -1, false},
        {"precision", 10, true},
        {"precision", 10000, true},
        {"precision", 9, false},
        {"precision", 10001, false},
        {"threshold", 100.0, true},
        {"threshold", std::nextafter(100.0f, 200.0f), false},
        {"threshold", -0.0, true},
        {"threshold", -1e-6, false},
        {"threshold", nan, false},
        {"vertex_threshold", 1.0, true},
        {"vertex_threshold", -0.0, true},
        {"vertex_threshold", std::nextafter(1.0f, 2.0f), false},
        {"vertex_threshold", nan, false},
        {"non_uniform_scaling_tolerance", 1.0, true},
        {"non_uniform_scaling_tolerance", 1.5, false},
        {"check_holes", 1, true},
        {"correct_vertices", 1, true},
        {"adjust_scale", 1, true},
        {"flipping_enable", 1, true},
        {"match_3d_axis", 4, true},
        {"match_3d_axis", 5, false},
        {"match_3d_axis", -1, false},
        {"match_3d_axis_space", 1, true},
        {"match_3d_axis_space", 2, false},
    };
    for (auto const& c : cases)
    {
        FieldT const& f = field(c.field);
        SimilarityParamsT params;
        // Taken from the fresh object, so this is the default that a refused value must leave in
        // place.
        double const before = f.get(params);
        if (c.accepted)
        {
            EXPECT_NO_THROW(f.set(params, c.value)) << c.field << " = " << c.value;
            EXPECT_EQ(f.get(params), c.value) << c.field;
            continue;
        }
        // EXPECT_THROW would check the type alone; the message is part of what is tested, so the
        // exception is caught by hand.
        try
        {
            f.set(params, c.value);
            ADD_FAILURE() << c.field << " accepted " << c.value;
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "Invalid value") << c.field;
        }
        // Fails for a setter that stores first and checks afterwards: precision must still read
        // 500 after 10001 was refused.
        EXPECT_EQ(f.get(params), before) << c.field << " changed by a refused value";
    }
}

TEST(SimilarityParams, AlignPriorityDescriptorIsStoredUnchecked)
{
    // Declared before the params object and so destroyed after it, which keeps the stored pointer
    // valid for the whole life of that object.
    IParamDescriptorT<int> const desc("priority", "Priority", 0, 10, 0, 3);
    SimilarityParamsT params;
    params.setAlignPriorityIParamDesc(&desc);
    // Comparing addresses shows that the pointer itself is kept, not a copy of the descriptor.
    EXPECT_EQ(params.getAlignPriorityIParamDesc(), &desc);
    params.setAlignPriorityIParamDesc(nullptr);
    EXPECT_EQ(params.getAlignPriorityIParamDesc(), nullptr);
    params.setAlignPriorityIParamDesc(&desc);
    EXPECT_EQ(params.getAlignPriorityIParamDesc(), &desc);
}

TEST(SimilarityParams, CopiesAreIndependentValues)
{
    SimilarityParamsT a;
    a.setPrecision(1000);
    SimilarityParamsT b = a;
    // Changed after the copy was made, so shared state would show up as 20 in the first object
    // too.
    b.setPrecision(20);
    EXPECT_EQ(a.getPrecision(), 1000);
    EXPECT_EQ(b.getPrecision(), 20);
    // The copy keeps the range of the field.
    EXPECT_THROW(b.setPrecision(9), std::runtime_error);
}
