/*
 * Tests the packing parameter objects: their defaults, the ranges their setters accept, copying
 * and cloning, and the values worked out when stage parameters are bound to a task. Four tables
 * describe validated fields as a name, a getter, a setter and a default, with every value carried
 * as a double. The defaults test walks these tables, so a new row is covered there at once,
 * whereas range cases name their field and have to be written out. Values that do not fit this
 * scheme, such as handlers, descriptors and the nested strategy, are checked by hand. The tests
 * build their own objects and share only constant tables, so they can run in any order.
 */
#include "pack/pack_params.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/pack_strategy_params.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

// One validated field of a parameter object P, seen as a number.
template <typename P> struct FieldT
{
    // Both the lookup key and the label in failure messages. It should be unique within its table,
    // because field() returns the first match.
    char const* name;
    // Widening an int or a float to double loses nothing, so results can be compared with exact
    // equality.
    std::function<double(P const&)> get;
    // Narrows the double to the field's own type before the setter sees it, so the range check
    // under test works on the narrowed value.
    std::function<void(P&, double)> set;
    // For a float field this has to be the float value widened to double, not the decimal literal,
    // or the exact comparison fails.
    double defaultValue;
};

// Goes through int so that it also works for scoped enums, which do not convert to a number
// implicitly.
template <typename E> double asNumber(E e)
{
    return static_cast<double>(static_cast<int>(e));
}
// The cast checks nothing, which is what lets a test offer a setter a number it must refuse, such
// as 4 for the strategy.
template <typename E> E asEnum(double v)
{
    return static_cast<E>(static_cast<int>(v));
}

// The cast to int drops any fraction and is undefined for NaN, so range cases for these fields
// need whole numbers that fit an int.
#define INT_FIELD(P, name, Getter, Setter, def)                                                              \
    FieldT<P>                                                                                                \
    {                                                                                                        \
        name, [](P const& p) { return double(p.Getter()); },                                                 \
            [](P& p, double v) { p.Setter(static_cast<int>(v)); }, def                                       \
    }
// The setter receives the nearest float. An accepted case must therefore be exactly representable
// as a float to read back equal: double(0.2f) does, while plain 0.2 would not.
#define FLOAT_FIELD(P, name, Getter, Setter, def)                                                            \
    FieldT<P>                                                                                                \
    {                                                                                                        \
        name, [](P const& p) { return double(p.Getter()); },                                                 \
            [](P& p, double v) { p.Setter(static_cast<float>(v)); }, def                                     \
    }
// Any nonzero number sets true and reads back as 1, so accepted cases should use just 0 or 1.
#define BOOL_FIELD(P, name, Getter, Setter, def)                                                             \
    FieldT<P>                                                                                                \
    {                                                                                                        \
        name, [](P const& p) { return double(p.Getter()); }, [](P& p, double v) { p.Setter(v != 0.0); }, def \
    }
// Needs the enum type as an extra argument because the setter's lambda has to cast the number back
// to it.
#define ENUM_FIELD(P, E, name, Getter, Setter, def)                                                          \
    FieldT<P>                                                                                                \
    {                                                                                                        \
        name, [](P const& p) { return asNumber(p.Getter()); },                                               \
            [](P& p, double v) { p.Setter(asEnum<E>(v)); }, def                                              \
    }

// The pack strategy has no row here, since it is an object with fields of its own; kStrategyFields
// covers those.
std::vector<FieldT<StageParamsT>> const kStageFields = {
    ENUM_FIELD(StageParamsT, TGRX_SCALE_MODE, "scale_mode", getScaleMode, setScaleMode, 0),
    BOOL_FIELD(StageParamsT, "rotation_enable", getRotationEnable, setRotationEnable, 1),
    BOOL_FIELD(StageParamsT, "pre_rotation_disable", getPreRotationDisable, setPreRotationDisable, 0),
    INT_FIELD(StageParamsT, "rotation_step", getRotationStep, setRotationStep, 90),
    BOOL_FIELD(StageParamsT, "flipping_enable", getFlippingEnable, setFlippingEnable, 1),
    INT_FIELD(StageParamsT, "pixel_margin", getPixelMargin, setPixelMargin, 0),
    INT_FIELD(StageParamsT, "extra_pixel_margin_to_others", getExtraPixelMarginToOthers,
              setExtraPixelMarginToOthers, 0),
    BOOL_FIELD(StageParamsT, "pixel_border_margin_enable", getPixelBorderMarginEnable,
               setPixelBorderMarginEnable, 0),
    FLOAT_FIELD(StageParamsT, "pixel_border_margin", getPixelBorderMargin, setPixelBorderMargin, 0),
    INT_FIELD(StageParamsT, "pixel_margin_tex_size", getPixelMarginTexSize, setPixelMarginTexSize, 1024),
    BOOL_FIELD(StageParamsT, "pixel_perfect_align", getPixelPerfectAlign, setPixelPerfectAlign, 0),
    ENUM_FIELD(StageParamsT, TGRX_PIXEL_PERFECT_ALIGN_TARGET, "pixel_perfect_align_target",
               getPixelPerfectAlignTarget, setPixelPerfectAlignTarget, 0),
    BOOL_FIELD(StageParamsT, "groups_together", getGroupsTogether, setGroupsTogether, 0),
    FLOAT_FIELD(StageParamsT, "grouping_compactness", getGroupingCompactness, setGroupingCompactness, 0),
    BOOL_FIELD(StageParamsT, "pack_to_single_box", getPackToSingleBox, setPackToSingleBox, 0),
    ENUM_FIELD(StageParamsT, TGRX_TILE_FILLING_METHOD, "tile_filling_method", getTileFillingMethod,
               setTileFillingMethod, 0),
};

// The margin default is written as double(0.003f) because the double 0.003 is a slightly different
// number and would not equal the widened float.
std::vector<FieldT<PackParamsT>> const kPackFields = {
    INT_FIELD(PackParamsT, "precision", getPrecision, setPrecision, 500),
    FLOAT_FIELD(PackParamsT, "margin", getMargin, setMargin, double(0.003f)),
};

std::vector<FieldT<PackStrategyParamsT>> const kStrategyFields = {
    ENUM_FIELD(PackStrategyParamsT, TGRX_PACK_STRATEGY, "strategy", getStrategy, setStrategy, 0),
    ENUM_FIELD(PackStrategyParamsT, TGRX_BOX_CORNER, "start_corner", getStartCorner, setStartCorner, 0),
};

// The asynchronous flag and the handler objects are left out, so the tests that loop over this
// table check them separately.
std::vector<FieldT<PackRunConfigT>> const kRunFields = {
    INT_FIELD(PackRunConfigT, "heuristic_search_time", getHeuristicSearchTime, setHeuristicSearchTime, -1),
    INT_FIELD(PackRunConfigT, "heuristic_max_wait_time", getHeuristicMaxWaitTime, setHeuristicMaxWaitTime, 0),
    BOOL_FIELD(PackRunConfigT, "heuristic_allow_mixed_scales", getHeuristicAllowMixedScales,
               setHeuristicAllowMixedScales, 0),
    BOOL_FIELD(PackRunConfigT, "advanced_heuristic", getAdvancedHeuristic, setAdvancedHeuristic, 0),
    BOOL_FIELD(PackRunConfigT, "realtime_solution", getRealtimeSolution, setRealtimeSolution, 0),
};

// Compares by content and returns a reference into the table, which stays valid because the tables
// are constant and live for the whole run.
template <typename P> FieldT<P> const& field(std::vector<FieldT<P>> const& fields, std::string const& name)
{
    for (auto const& f : fields)
        if (name == f.name)
            return f;
    // A misspelt field name in a case ends the test with this exception instead of silently
    // skipping the case. It is a logic_error, so it cannot pass for the runtime_error of a refused
    // value.
    throw std::logic_error("no field " + name);
}

// One attempt to set a field, given in the table's number form.
struct RangeCase
{
    char const* field;
    double value;
    // True when the setter must take the value, false when it must throw and change nothing.
    bool accepted;
};

// Sets each value on a fresh object: accepted ones read back, refused ones
// throw "Invalid value" and leave the default.
template <typename P>
void checkRanges(std::vector<FieldT<P>> const& fields, std::vector<RangeCase> const& cases)
{
    for (auto const& c : cases)
    {
        FieldT<P> const& f = field(fields, c.field);
        // A new object for each case, so that a value accepted earlier cannot hide whether a
        // refused one left the default in place.
        P params;
        if (c.accepted)
        {
            EXPECT_NO_THROW(f.set(params, c.value)) << c.field << " = " << c.value;
            // Exact equality is intended. Negative zero also passes, since -0.0 equals 0.0.
            EXPECT_EQ(f.get(params), c.value) << c.field;
            continue;
        }
        try
        {
            f.set(params, c.value);
            // Reached only when the setter did not throw. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.field << " accepted " << c.value;
        }
        catch (std::runtime_error const& e)
        {
            // Only runtime_error is caught; an exception of another kind leaves the loop and fails
            // the test.
            EXPECT_STREQ(e.what(), "Invalid value") << c.field;
        }
        // Catches a setter that stores first and checks afterwards: it would throw the right error
        // yet leave the bad value behind.
        EXPECT_EQ(f.get(params), f.defaultValue) << c.field << " changed by a refused value";
    }
}

// NaN compares false with everything, so a check written as "below the minimum or above the
// maximum" would let it through. The NaN cases hold the float setters to refusing it.
double const kNan = std::numeric_limits<double>::quiet_NaN();

// Gives the message of the runtime_error thrown by f, or an empty string when f returns normally,
// so comparing with an expected message also fails if nothing was thrown.
std::string errorText(std::function<void()> const& f)
{
    try
    {
        f();
    }
    catch (std::runtime_error const& e)
    {
        // The text is copied into the returned string here, before the exception that owns it is
        // destroyed.
        return e.what();
    }
    return {};
}

} // namespace

TEST(PackParams, FreshObjectsHoldDefaults)
{
    StageParamsT const stage;
    for (auto const& f : kStageFields)
        EXPECT_EQ(f.get(stage), f.defaultValue) << f.name;
    EXPECT_EQ(stage.getPackStrategy().getStrategy(), TGRX_PACK_STRATEGY::AUTOMATIC);
    EXPECT_EQ(stage.getPackStrategy().getStartCorner(), TGRX_BOX_CORNER::BOTTOM_LEFT);
    // Not a stored field but derived from the alignment flag and the pixel margin, hence no table
    // row.
    EXPECT_FALSE(stage.getPixelPerfectAlignEnabled());

    PackParamsT const pack;
    for (auto const& f : kPackFields)
        EXPECT_EQ(f.get(pack), f.defaultValue) << f.name;
    // Compares as float, without the detour through double that the table takes.
    EXPECT_EQ(pack.getMargin(), 0.003f);
    EXPECT_EQ(pack.getRotationStepIParamDesc(), nullptr);
    EXPECT_EQ(pack.getFixedScaleIParamDesc(), nullptr);

    PackStrategyParamsT const strategy;
    for (auto const& f : kStrategyFields)
        EXPECT_EQ(f.get(strategy), f.defaultValue) << f.name;

    PackRunConfigT const run;
    for (auto const& f : kRunFields)
        EXPECT_EQ(f.get(run), f.defaultValue) << f.name;
    EXPECT_FALSE(run.getAsyn());
    EXPECT_FALSE(run.getResultHandler());
    EXPECT_FALSE(run.getResultHandlerArg());
}

TEST(PackParams, StageParamRanges)
{
    // Cases sit on both sides of a limit. For float fields nextafter gives the closest float above
    // it, about 256.00003 for 256; a double nearer than that could round back to 256 in the
    // setter's cast and be accepted.
    checkRanges(kStageFields, {
                                  {"scale_mode", 2, true},
                                  {"scale_mode", 3, false},
                                  {"scale_mode", -1, false},
                                  {"rotation_enable", 0, true},
                                  {"rotation_step", 0, true},
                                  {"rotation_step", 180, true},
                                  {"rotation_step", 181, false},
                                  {"rotation_step", -1, false},
                                  {"pixel_margin", 256, true},
                                  {"pixel_margin", 257, false},
                                  {"extra_pixel_margin_to_others", 128, true},
                                  {"extra_pixel_margin_to_others", 129, false},
                                  {"pixel_border_margin", 256.0, true},
                                  {"pixel_border_margin", std::nextafter(256.0f, 300.0f), false},
                                  {"pixel_border_margin", -0.0, true},
                                  {"pixel_border_margin", kNan, false},
                                  {"pixel_margin_tex_size", 15, false},
                                  {"pixel_margin_tex_size", 16, true},
                                  {"pixel_margin_tex_size", 32768, true},
                                  {"pixel_margin_tex_size", 32769, false},
                                  {"pixel_perfect_align_target", 1, true},
                                  {"pixel_perfect_align_target", 2, false},
                                  {"grouping_compactness", 1.0, true},
                                  {"grouping_compactness", std::nextafter(1.0f, 2.0f), false},
                                  {"grouping_compactness", kNan, false},
                                  {"pack_to_single_box", 1, true},
                                  {"tile_filling_method", 1, true},
                                  {"tile_filling_method", 2, false},
                              });
}

TEST(PackParams, PackAndStrategyRanges)
{
    // The margin just over the limit is written as a float literal because it must still exceed
    // 0.2f after narrowing. Likewise -1e-7 stays a nonzero negative float, so it tests the lower
    // limit and not zero.
    checkRanges(kPackFields, {
                                 {"precision", 9, false},
                                 {"precision", 10, true},
                                 {"precision", 10000, true},
                                 {"precision", 10001, false},
                                 {"margin", double(0.2f), true},
                                 {"margin", double(0.2000001f), false},
                                 {"margin", 0.0, true},
                                 {"margin", -1e-7, false},
                                 {"margin", kNan, false},
                                 {"margin", std::numeric_limits<double>::infinity(), false},
                             });
    checkRanges(kStrategyFields, {
                                     {"strategy", 3, true},
                                     {"strategy", 4, false},
                                     {"start_corner", 3, true},
                                     {"start_corner", -1, false},
                                 });
}

TEST(PackParams, RunConfigRanges)
{
    // The two times share the upper limit of 3600 but not the lower one: -1 is valid for the
    // search time, where it is the default, and refused for the wait time.
    checkRanges(kRunFields, {
                                {"heuristic_search_time", -1, true},
                                {"heuristic_search_time", -2, false},
                                {"heuristic_search_time", 3600, true},
                                {"heuristic_search_time", 3601, false},
                                {"heuristic_max_wait_time", 0, true},
                                {"heuristic_max_wait_time", -1, false},
                                {"heuristic_max_wait_time", 3600, true},
                                {"heuristic_max_wait_time", 3601, false},
                                {"realtime_solution", 1, true},
                            });
}

TEST(PackParams, HeuristicSearchIsEnabledFromZeroSeconds)
{
    PackRunConfigT config;
    EXPECT_FALSE(config.heuristicSearchEnabled());
    // Zero seconds counts as enabled, so code must not treat the time as a truth value; the
    // default of -1 is what turns the search off.
    config.setHeuristicSearchTime(0);
    EXPECT_TRUE(config.heuristicSearchEnabled());
    config.setHeuristicSearchTime(3600);
    EXPECT_TRUE(config.heuristicSearchEnabled());
}

// A running task works on a clone: every value and both handler objects come
// along (shared, one more holder each); later changes stay with the original.
TEST(PackParams, RunConfigCloneCarriesEverything)
{
    // Plain ints stand in for script objects. The configuration merely holds them, and a shared
    // pointer makes the number of holders visible.
    auto const handler = std::make_shared<int>(1);
    auto const arg = std::make_shared<int>(2);
    PackRunConfigT config;
    config.setAsyn(true);
    config.setHeuristicSearchTime(12);
    config.setHeuristicMaxWaitTime(3);
    config.setHeuristicAllowMixedScales(true);
    config.setAdvancedHeuristic(true);
    config.setRealtimeSolution(true);
    config.setResultHandler(handler, arg);

    std::shared_ptr<RunConfigT> const copy = config.cloneShared();
    // The clone comes back as the base type. The cast succeeds only if the whole derived object
    // was cloned and not just its base part.
    auto const* clone = dynamic_cast<PackRunConfigT const*>(copy.get());
    // Fatal, unlike the other checks, because the lines below dereference the pointer.
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(clone->getAsyn());
    for (auto const& f : kRunFields)
        EXPECT_EQ(f.get(*clone), f.get(config)) << f.name;
    // Compares pointers, so the clone must hold the very same object and not an equal copy.
    EXPECT_EQ(clone->getResultHandler(), handler);
    EXPECT_EQ(clone->getResultHandlerArg(), arg);
    // The three holders are the local variable, the original configuration and the clone.
    EXPECT_EQ(handler.use_count(), 3);

    config.setResultHandler(nullptr, nullptr);
    config.setHeuristicSearchTime(-1);
    EXPECT_EQ(clone->getResultHandler(), handler);
    EXPECT_EQ(clone->getHeuristicSearchTime(), 12);
    // Clearing the handler in the original released one hold, leaving the local variable and the
    // clone.
    EXPECT_EQ(handler.use_count(), 2);
}

TEST(PackParams, IslandParamDescriptorsAreStoredUnchecked)
{
    // The parameters keep bare pointers to the descriptors, so these are declared first and
    // outlive both parameter objects.
    IParamDescriptorT<int> const step("step", "Step", 0, 180, 90, 1);
    IParamDescriptorT<int> const scale("scale", "Scale", 0, 100, 0, 2);
    PackParamsT params;
    params.setRotationStepIParamDesc(&step);
    params.setFixedScaleIParamDesc(&scale);
    PackParamsT const copy = params;
    EXPECT_EQ(copy.getRotationStepIParamDesc(), &step);
    EXPECT_EQ(copy.getFixedScaleIParamDesc(), &scale);
    params.setRotationStepIParamDesc(nullptr);
    EXPECT_EQ(params.getRotationStepIParamDesc(), nullptr);
    // Copying takes over the pointer itself, so clearing it in the original leaves the copy
    // pointing at the same descriptor.
    EXPECT_EQ(copy.getRotationStepIParamDesc(), &step);
}

TEST(PackParams, PackStrategyIsReadAndWrittenByValue)
{
    StageParamsT stage;
    PackStrategyParamsT strategy = stage.getPackStrategy();
    strategy.setStrategy(TGRX_PACK_STRATEGY::SQUARE);
    strategy.setStartCorner(TGRX_BOX_CORNER::TOP_LEFT);
    // The edits above went to a local copy and reach the stage only through setPackStrategy.
    EXPECT_EQ(stage.getPackStrategy().getStrategy(), TGRX_PACK_STRATEGY::AUTOMATIC);

    stage.setPackStrategy(strategy);
    EXPECT_EQ(stage.getPackStrategy().getStrategy(), TGRX_PACK_STRATEGY::SQUARE);
    EXPECT_EQ(stage.getPackStrategy().getStartCorner(), TGRX_BOX_CORNER::TOP_LEFT);

    // The stored strategy keeps its ranges.
    PackStrategyParamsT readBack = stage.getPackStrategy();
    EXPECT_EQ(errorText([&] { readBack.setStrategy(asEnum<TGRX_PACK_STRATEGY>(4)); }), "Invalid value");
}

TEST(PackParams, PixelPerfectAlignNeedsPixelMargin)
{
    // The full truth table: alignment takes effect only with the flag set and a pixel margin above
    // zero.
    struct Case
    {
        int pixelMargin;
        bool align;
        bool enabled;
    } const cases[] = {{0, false, false}, {0, true, false}, {1, false, false}, {1, true, true}};
    for (auto const& c : cases)
    {
        StageParamsT stage;
        stage.setPixelMargin(c.pixelMargin);
        stage.setPixelPerfectAlign(c.align);
        EXPECT_EQ(stage.getPixelPerfectAlignEnabled(), c.enabled) << c.pixelMargin << " " << c.align;
    }
}

TEST(PackParams, UnboundStageParamsHaveNoResolution)
{
    StageParamsT stage;
    // Without a binding the inverse texture size is 1. Its fixed-point form has 20 fractional
    // bits, so 1 is stored as 1048576.
    EXPECT_EQ(stage.getInvTexSize(), 1.0f);
    EXPECT_EQ(stage.getInvTexSizeFixed(), 1048576);
    EXPECT_EQ(stage.getPixelPrecisionFactor(), 1);
    EXPECT_EQ(stage.getStage(), nullptr);
    EXPECT_EQ(stage.getPackParams(), nullptr);
    EXPECT_EQ(stage.getGroupingDistanceWeight(), 0.0f);
    EXPECT_EQ(stage.getGroupingContactWeight(), 0.0f);
    // Without alignment the resolution comes from the task's precision, which an unbound object
    // cannot reach, so the getter throws instead of guessing.
    EXPECT_EQ(errorText([&] { stage.getResolution(); }), "Value not available");
    EXPECT_EQ(errorText([&] { stage.requirePackParams(); }), "Value not available");

    // Pixel-perfect alignment needs no task parameters.
    stage.setPixelMargin(2);
    stage.setPixelPerfectAlign(true);
    // With alignment on, the resolution is the default texture size of 1024 times the factor 1.
    EXPECT_EQ(stage.getResolution(), 1024);
}

TEST(PackParams, BindingDerivesPixelValues)
{
    using Target = TGRX_PIXEL_PERFECT_ALIGN_TARGET;
    // Inputs come first, then the values expected after binding. Without alignment the resolution
    // equals the precision; with it, it is texture size times factor. At precision 500 and size
    // 256 the factor is 2, giving 512, which reaches the precision, while size 1024 already does
    // with factor 1.
    struct Case
    {
        char const* what;
        int precision, texSize, pixelMargin;
        bool align;
        std::optional<float> scriptBorderMargin; // enabled by the script when set
        Target target;
        // expected
        float invTexSize;
        // The fixed value is 1048576 divided by the texture size, rounded to nearest: for 1000
        // that is 1048.576, stored as 1049.
        int invTexSizeFixed, factor, resolution;
        bool borderEnabled;
        // With alignment and no script value this is half the pixel margin rounded up, so 3 gives
        // 2. A script value replaces that half, and CENTER adds 0.5 in either case: 4 gives 2.5,
        // and a script's 3 gives 3.5.
        float borderMargin;
    } const cases[] = {
        {"no pixel margin", 500, 1024, 0, true, std::nullopt, Target::CENTER, 1.0f, 1048576, 1, 500, false,
         0.0f},
        {"margin without alignment", 500, 1024, 4, false, std::nullopt, Target::CORNER, 0.0009765625f, 1024,
         1, 500, false, 0.0f},
        {"corner", 500, 1024, 4, true, std::nullopt, Target::CORNER, 0.0009765625f, 1024, 1, 1024, true,
         2.0f},
        {"center", 500, 1024, 4, true, std::nullopt, Target::CENTER, 0.0009765625f, 1024, 1, 1024, true,
         2.5f},
        {"odd margin rounds up", 500, 256, 3, true, std::nullopt, Target::CORNER, 0.00390625f, 4096, 2, 512,
         true, 2.0f},
        {"script border kept", 500, 1024, 4, true, 3.0f, Target::CORNER, 0.0009765625f, 1024, 1, 1024, true,
         3.0f},
        {"script border centred", 500, 1024, 4, true, 3.0f, Target::CENTER, 0.0009765625f, 1024, 1, 1024,
         true, 3.5f},
        {"fixed units round to nearest", 10000, 1000, 1, true, std::nullopt, Target::CORNER, 1.0f / 1000.0f,
         1049, 10, 10000, true, 1.0f},
    };
    for (auto const& c : cases)
    {
        // The bound object keeps the address of these task parameters, so they are declared before
        // it and outlive it.
        PackParamsT pack;
        pack.setPrecision(c.precision);
        auto source = std::make_shared<StageParamsT>();
        source->setPixelMarginTexSize(c.texSize);
        source->setPixelMargin(c.pixelMargin);
        source->setPixelPerfectAlign(c.align);
        source->setPixelPerfectAlignTarget(c.target);
        if (c.scriptBorderMargin)
        {
            source->setPixelBorderMarginEnable(true);
            source->setPixelBorderMargin(*c.scriptBorderMargin);
        }
        // A snapshot by value, taken before binding, to show afterwards that the source was not
        // modified.
        StageParamsT const before = *source;

        // Binding returns a new object, here without a stage, and writes the derived values there.
        PyWrapperT<StageParamsT> const bound = StageParamsT::bindToTask(*source, nullptr, pack);
        EXPECT_NE(bound.get(), source.get()) << c.what;
        EXPECT_EQ(bound->getPackParams(), &pack) << c.what;
        EXPECT_EQ(bound->getInvTexSize(), c.invTexSize) << c.what;
        EXPECT_EQ(bound->getInvTexSizeFixed(), c.invTexSizeFixed) << c.what;
        EXPECT_EQ(bound->getPixelPrecisionFactor(), c.factor) << c.what;
        EXPECT_EQ(bound->getResolution(), c.resolution) << c.what;
        // One over 500 has no exact float form, so the expected value is computed with the same
        // float division as a rounded literal might differ.
        EXPECT_EQ(bound->getRowHeight(), 1.0f / static_cast<float>(c.resolution)) << c.what;
        EXPECT_EQ(bound->getPixelBorderMarginEnable(), c.borderEnabled) << c.what;
        EXPECT_EQ(bound->getPixelBorderMargin(), c.borderMargin) << c.what;
        // Grouping is off in these cases, so its weight stays zero even though the object is
        // bound.
        EXPECT_EQ(bound->getGroupingDistanceWeight(), 0.0f) << c.what;

        // The script's object is untouched.
        EXPECT_EQ(source->getPixelBorderMarginEnable(), before.getPixelBorderMarginEnable()) << c.what;
        EXPECT_EQ(source->getPixelBorderMargin(), before.getPixelBorderMargin()) << c.what;
        // The source itself stays unbound, with neither task parameters nor a changed precision
        // factor.
        EXPECT_EQ(source->getPackParams(), nullptr) << c.what;
        EXPECT_EQ(source->getPixelPrecisionFactor(), 1) << c.what;
    }
}

TEST(PackParams, BindingDerivesGroupingWeights)
{
    PackParamsT const pack;
    StageParamsT source;
    source.setGroupsTogether(true);
    source.setGroupingCompactness(0.5f);
    auto const bound = StageParamsT::bindToTask(source, nullptr, pack);
    // Floats near two million are 0.125 apart, so the half is represented exactly and equality is
    // a fair test.
    EXPECT_EQ(bound->getGroupingDistanceWeight(), 2000000.5f);
    EXPECT_EQ(bound->getGroupingContactWeight(), 100.0f);
    EXPECT_TRUE(bound->getGroupsTogether());
}

TEST(PackParams, BindingRefusesAForcedBorderMarginOutOfRange)
{
    PackParamsT const pack;
    StageParamsT source;
    source.setPixelMargin(4);
    source.setPixelPerfectAlign(true);
    source.setPixelPerfectAlignTarget(TGRX_PIXEL_PERFECT_ALIGN_TARGET::CENTER);
    source.setPixelBorderMarginEnable(true);
    source.setPixelBorderMargin(256.0f); // + 0.5 with CENTER leaves the range
    // The setter accepted 256 because it is the limit itself. The range is checked again on the
    // derived 256.5, so binding can fail even though every value set by the script was valid.
    EXPECT_EQ(errorText([&] { StageParamsT::bindToTask(source, nullptr, pack); }), "Invalid value");
}
