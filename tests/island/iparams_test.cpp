/*
 * Checks island parameter descriptors on their own first, then the manager that registers them by
 * name and slot index, using int and string parameters. Descriptors hold a range, a default, a
 * host value and a dirty mark; string descriptors also hold an id descriptor and point to a map
 * from ids to text. The manager copies a descriptor in, gives it a slot from 0 to 15 and hands
 * back a pointer to the stored copy, through which later tests mark changes. The last two tests
 * run registration and dirty marking from several threads.
 */
#include "island/iparam_error.hpp"
#include "island/iparams_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace tgrx_core;

// A handler for std::exception lets this error pass, so code that must report it needs a handler
// naming the type, as iparamError has.
static_assert(!std::is_base_of_v<std::exception, IParamErrorT>, "caught only by catch-all handlers");
static_assert(std::is_same_v<IntIParamRecordT, IParamDescriptorT<int>>);
static_assert(std::is_same_v<StrIParamRecordT, IParamDescriptorT<std::string>>);

namespace
{

// The IParamErrorT text f throws, or nullopt when it throws nothing.
std::optional<std::string> iparamError(std::function<void()> const& f)
{
    // Another exception type, such as std::out_of_range, leaves this function and fails the
    // calling test. A nullopt result therefore means that f returned normally.
    try
    {
        f();
    }
    catch (IParamErrorT const& e)
    {
        return e.message();
    }
    return std::nullopt;
}

// A distinct parameter name per number.
std::string numbered(char const* prefix, int n)
{
    std::string name(prefix);
    name += std::to_string(n);
    return name;
}

// The int arguments are minimum 0, maximum 100 and default 1, so tests built on this record differ
// just in name and index.
IntIParamRecordT hostRecord(std::string const& name, std::int32_t index)
{
    return IntIParamRecordT(name, "Label", 0, 100, 1, index);
}

// A manager as the packer leaves it: host parameters at indices 0 and 2.
struct HostRegisteredManager
{
    // With 0 and 2 held, the lowest free index is 1 and the next is 3, a gap that the script
    // registration tests rely on.
    IParamsManagerT<int> manager;
    HostRegisteredManager()
    {
        manager.registerIParamAtIndex(hostRecord("a", 0));
        manager.registerIParamAtIndex(hostRecord("b", 2));
    }
};

} // namespace

// Without an index argument the descriptor starts at -1, which counts as not valid. The host value
// starts at 0 and does not follow the default, here 50.
TEST(IParamDescriptor, IntDescriptorKeepsItsFieldsUnchecked)
{
    // min above max and a default outside the range are the host's business.
    IParamDescriptorT<int> const desc("step", "Rotation step", 10, 0, 50);
    EXPECT_EQ(desc.getName(), "step");
    EXPECT_EQ(desc.getLabel(), "Rotation step");
    EXPECT_EQ(desc.getMinValue(), 10);
    EXPECT_EQ(desc.getMaxValue(), 0);
    EXPECT_EQ(desc.defaultValue(), 50);
    EXPECT_EQ(desc.getIndex(), -1);
    EXPECT_FALSE(desc.isIndexValid());
    EXPECT_EQ(desc.getHostValue(), 0);
    EXPECT_FALSE(desc.isDirty());

    IntIParamRecordT const empty;
    EXPECT_EQ(empty.getIndex(), -1);
    EXPECT_EQ(empty.getHostValue(), 0);
    EXPECT_FALSE(empty.isDirty());
}

// A string parameter is stored in its slot as an int id, so it carries an int descriptor with the
// same name, label and index. Its default id of -1 stands for the default text, and real ids may
// run up to INT_MAX.
TEST(IParamDescriptor, StringDescriptorBuildsItsIdDescriptor)
{
    IParamDescriptorT<std::string> const desc("material", "Material", "none", 3);
    IParamDescriptorT<int> const& ids = desc.getIdDescriptor();
    EXPECT_EQ(desc.getDefaultValue(), "none");
    EXPECT_EQ(ids.getName(), "material");
    EXPECT_EQ(ids.getLabel(), "Material");
    EXPECT_EQ(ids.getIndex(), 3);
    EXPECT_EQ(ids.defaultValue(), -1);
    EXPECT_EQ(ids.getMinValue(), -1);
    EXPECT_EQ(ids.getMaxValue(), INT_MAX);
    EXPECT_EQ(ids.getHostValue(), 0);
    EXPECT_EQ(desc.getStringIdMap(), nullptr);
}

TEST(IParamDescriptor, CopyKeepsDirtyMarkAndHostValue)
{
    IntIParamRecordT record = hostRecord("a", 4);
    record.setHostValue(1);
    record.markDirty();
    IntIParamRecordT const copy = record;
    EXPECT_TRUE(copy.isDirty());
    EXPECT_EQ(copy.getHostValue(), 1);
    EXPECT_EQ(copy.getIndex(), 4);

    // takeDirty returns the mark and clears it in the same call, so the second call returns false.
    EXPECT_TRUE(record.takeDirty());
    EXPECT_FALSE(record.isDirty());
    EXPECT_FALSE(record.takeDirty());
}

// Both bounds are allowed: with -5 to 5, the values -5 and 5 pass while -6 and 6 fail. INT_MIN
// marks an unset slot and gets its own message, although it also lies below the minimum.
TEST(IParamDescriptor, IslandValueCheck)
{
    IParamDescriptorT<int> const desc("p", "P", -5, 5, 0);
    struct Case
    {
        std::int32_t value;
        std::optional<std::string> error;
    } const cases[] = {
        {INT_MIN, "Invalid island param value to be set"},
        {-6, "Island param value out of bounds"},
        {6, "Island param value out of bounds"},
        {INT_MAX, "Island param value out of bounds"},
        {-5, std::nullopt},
        {5, std::nullopt},
        {0, std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(iparamError([&] { desc.checkValue(c.value); }), c.error) << c.value;

    // Reading turns the unset marker into the default, here 0; a stored -5 comes back unchanged.
    EXPECT_EQ(desc.valueOfSlot(INT_MIN), 0);
    EXPECT_EQ(desc.valueOfSlot(-5), -5);
}

TEST(IParamDescriptor, StringSlotResolution)
{
    // The descriptor keeps a plain pointer to this map, so the map is declared first and is
    // destroyed last.
    StringIdMapT map;
    map.add(3, "red");
    IParamDescriptorT<std::string> desc("colour", "Colour", "none", 0);
    desc.setStringIdMap(&map);

    EXPECT_EQ(desc.textOfSlot(INT_MIN), "none"); // unset
    EXPECT_EQ(desc.textOfSlot(-1), "none");
    EXPECT_EQ(desc.textOfSlot(3), "red");
    // An id missing from the map raises the standard library's out_of_range, not an IParamErrorT.
    // The expected text is the one libstdc++ gives for a failed hash map lookup.
    try
    {
        desc.textOfSlot(7);
        FAIL() << "an id without a string resolved";
    }
    catch (std::out_of_range const& e)
    {
        EXPECT_STREQ(e.what(), "_Map_base::at");
    }

    // A known string keeps its id; a new one takes the next free id, and a
    // second island given the same string stores the same id.
    EXPECT_EQ(desc.idForText("red"), 3);
    EXPECT_EQ(desc.idForText("blue"), 4);
    EXPECT_EQ(desc.idForText("blue"), 4);
    EXPECT_EQ(map.text(4), "blue");
    // Ids 3 and 4 are in use; had the repeated "blue" been added again, the next free id would be
    // 6.
    EXPECT_EQ(map.nextFreeId(), 5);
}

TEST(IParamDescriptor, StringWriteFailures)
{
    // Id -1 resolves to the default text before a map is needed, so it works here, while id 3
    // needs a lookup and throws.
    IParamDescriptorT<std::string> noMap("colour", "Colour", "none", 0);
    EXPECT_THROW(noMap.textOfSlot(3), std::out_of_range);
    EXPECT_EQ(noMap.textOfSlot(-1), "none");
    try
    {
        noMap.idForText("red");
        FAIL() << "a string was stored without a String ID map";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "String ID map: invalid state");
    }

    // No free id left in the map.
    StringIdMapT full;
    // One entry is enough to exhaust the map, because new ids follow the highest one and unused
    // ids below it are not handed out.
    full.add(INT_MAX, "last");
    IParamDescriptorT<std::string> desc("colour", "Colour", "none", 0);
    desc.setStringIdMap(&full);
    EXPECT_THROW(desc.idForText("another"), std::runtime_error);

    // An id outside the id descriptor's range fails, but the new string
    // stays in the map.
    StringIdMapT map;
    map.add(3, "red");
    desc.setStringIdMap(&map);
    // The highest allowed id is now 3, but "blue" is given 4. The map entry is made before the
    // range check, so it remains after the error.
    desc.setIdDescriptor(IParamDescriptorT<int>("colour", "Colour", -1, 3, -1, 0));
    EXPECT_EQ(iparamError([&] { desc.idForText("blue"); }), "Island param value out of bounds");
    EXPECT_TRUE(map.contains(4));
}

TEST(IParamsManager, RegistrationFailuresTakeNothing)
{
    struct Case
    {
        char const* what;
        std::function<void(IParamsManagerT<int>&)> registration;
        char const* error;
    } const cases[] = {
        {"host index -1", [](auto& m) { m.registerIParamAtIndex(hostRecord("c", -1)); },
         "Invalid island parameter descriptor"},
        {"host index 16", [](auto& m) { m.registerIParamAtIndex(hostRecord("c", 16)); },
         "Invalid island parameter descriptor"},
        {"host index taken", [](auto& m) { m.registerIParamAtIndex(hostRecord("c", 0)); },
         "Island parameter index already taken"},
        {"host name taken", [](auto& m) { m.registerIParamAtIndex(hostRecord("a", 5)); },
         "Island parameter name already registered"},
        {"descriptor index 16", [](auto& m) { m.registerIParam(hostRecord("c", 16)); },
         "Invalid island parameter descriptor"},
        {"descriptor index taken", [](auto& m) { m.registerIParam(hostRecord("c", 2)); },
         "Island parameter index already taken"},
        {"last registered name", [](auto& m) { m.registerIParam("b", "B", 0, 1, 0); },
         "Island parameter name already registered"},
        {"older name", [](auto& m) { m.registerIParam("a", "A", 0, 1, 0); },
         "Island parameter name already registered"},
    };
    for (auto const& c : cases)
    {
        // A fresh manager per case keeps one registration from influencing the next. Size and slot
        // use are then compared with the two starting entries to show that a refused registration
        // leaves no partial state.
        HostRegisteredManager fixture;
        EXPECT_EQ(iparamError([&] { c.registration(fixture.manager); }), c.error) << c.what;
        EXPECT_EQ(fixture.manager.size(), 2u) << c.what;
        for (std::int32_t i = 0; i < kIParamSlotCount; ++i)
            EXPECT_EQ(fixture.manager.isIndexUsed(i), i == 0 || i == 2) << c.what << " index " << i;
    }
}

TEST(IParamsManager, ScriptRegistrationTakesLowestFreeIndices)
{
    HostRegisteredManager fixture;
    std::vector<std::int32_t> taken;
    // Two of the 16 slots are held by the fixture, so 14 registrations fill the manager exactly.
    for (int i = 0; i < kIParamSlotCount - 2; ++i)
    {
        auto* desc = fixture.manager.registerIParam(numbered("s", i), "S", 0, 10, 5);
        taken.push_back(desc->getIndex());
        EXPECT_EQ(desc->getHostValue(), 0);
        EXPECT_FALSE(desc->isDirty());
    }
    std::vector<std::int32_t> const expected = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(taken, expected);

    // Index failures come first: the name is taken too, but the index is
    // what is reported.
    EXPECT_EQ(iparamError([&] { fixture.manager.registerIParam("s99", "S", 0, 1, 0); }),
              "No free island parameter index found");
    EXPECT_EQ(iparamError([&] { fixture.manager.registerIParam("a", "A", 0, 1, 0); }),
              "No free island parameter index found");
    // The 2 host entries and 14 script entries make 16; the two refused registrations added
    // nothing.
    EXPECT_EQ(fixture.manager.size(), 16u);
}

TEST(IParamsManager, SixteenScriptRegistrationsInOrder)
{
    IParamsManagerT<int> manager;
    for (std::int32_t i = 0; i < kIParamSlotCount; ++i)
        EXPECT_EQ(manager.registerIParam(numbered("p", i), "P", 0, 1, 0)->getIndex(), i);
    EXPECT_EQ(iparamError([&] { manager.registerIParam("p16", "P", 0, 1, 0); }),
              "No free island parameter index found");
}

TEST(IParamsManager, LookupReturnsTheStoredDescriptor)
{
    HostRegisteredManager fixture;
    // Callers keep these pointers across later registrations, so a change of container must
    // preserve the address of stored descriptors.
    IParamDescriptorT<int>* a = fixture.manager.getIParamDesc("a");
    // More entries may rehash the map; stored descriptors must not move.
    for (int i = 0; i < 10; ++i)
        fixture.manager.registerIParam(numbered("s", i), "S", 0, 1, 0);
    EXPECT_EQ(fixture.manager.getIParamDesc("a"), a);
    EXPECT_EQ(fixture.manager.getIParamDesc("a"), a);
    EXPECT_EQ(a->getIndex(), 0);
    EXPECT_EQ(a->getLabel(), "Label");

    try
    {
        fixture.manager.getIParamDesc("missing");
        FAIL() << "an unknown name was found";
    }
    catch (std::out_of_range const& e)
    {
        EXPECT_STREQ(e.what(), "_Map_base::at");
    }
}

TEST(IParamsManager, RegisteredCopyIsIndependentOfTheRecord)
{
    IParamsManagerT<int> manager;
    IntIParamRecordT record = hostRecord("a", 7);
    record.setHostValue(1);
    // The host value and index are copied at registration. Later changes to the record do not
    // reach the manager, so marks must be set through the returned pointer.
    auto* stored = manager.registerIParamAtIndex(record);
    EXPECT_NE(stored, &record);
    EXPECT_EQ(stored->getHostValue(), 1);
    EXPECT_EQ(stored->getIndex(), 7);
    record.markDirty();
    EXPECT_FALSE(stored->isDirty());
}

TEST(IParamsManager, StringRegistrationKeepsIdDescriptorOnTheSlot)
{
    StringIdMapT map;
    IParamsManagerT<std::string> manager;
    StrIParamRecordT record("material", "Material", "none", 4);
    record.setStringIdMap(&map);
    auto* host = manager.registerIParamAtIndex(record);
    EXPECT_EQ(host->getStringIdMap(), &map);
    EXPECT_EQ(host->getIdDescriptor().getIndex(), 4);

    // Index -1 asks the manager to choose. Slot 4 is held, so the lowest free one is 0, and it
    // must be written to the id descriptor as well as to the string descriptor.
    auto* chosen = manager.registerIParam(StrIParamRecordT("group", "Group", "", -1));
    EXPECT_EQ(chosen->getIndex(), 0);
    EXPECT_EQ(chosen->getIdDescriptor().getIndex(), 0);

    // The integer registry is separate: same name and index are fine there.
    IParamsManagerT<int> ints;
    EXPECT_EQ(ints.registerIParamAtIndex(hostRecord("material", 4))->getIndex(), 4);
    EXPECT_EQ(manager.getIParamDesc("material"), host);
}

TEST(IParamsManager, DirtyIndicesAreListedAndCleared)
{
    HostRegisteredManager fixture;
    auto* s = fixture.manager.registerIParam("s", "S", 0, 1, 0); // index 1
    s->markDirty();
    fixture.manager.getIParamDesc("b")->markDirty();

    std::size_t visited = 0;
    fixture.manager.forEachIParamDesc([&](IParamDescriptorT<int>&) { ++visited; });
    EXPECT_EQ(visited, 3u);

    // "a" at index 0 was visited but never marked, so just 1 and 2 are listed. Taking the list
    // also clears the marks, which leaves the second call empty.
    std::vector<std::int32_t> const expected = {1, 2};
    EXPECT_EQ(fixture.manager.takeDirtyIndices(), expected);
    EXPECT_FALSE(s->isDirty());
    EXPECT_TRUE(fixture.manager.takeDirtyIndices().empty());
}

TEST(IParamsManager, ConcurrentRegistrationsTakeDistinctIndices)
{
    IParamsManagerT<int> manager;
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never reallocates. The values are read after the joins.
    std::vector<std::int32_t> indices(kIParamSlotCount, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kIParamSlotCount; ++t)
        threads.emplace_back(
            [&, t] { indices[t] = manager.registerIParam(numbered("p", t), "P", 0, 1, 0)->getIndex(); });
    for (auto& th : threads)
        th.join();
    std::set<std::int32_t> const distinct(indices.begin(), indices.end());
    // Sixteen distinct values with lowest 0 and highest 15 can only be the full range, whichever
    // thread got which index.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kIParamSlotCount));
    EXPECT_EQ(*distinct.begin(), 0);
    EXPECT_EQ(*distinct.rbegin(), kIParamSlotCount - 1);
}

TEST(IParamsManager, MarksSetWhileTheSenderClearsAreNotLost)
{
    IParamsManagerT<int> manager;
    std::vector<IParamDescriptorT<int>*> descs;
    for (int i = 0; i < kIParamSlotCount; ++i)
        descs.push_back(manager.registerIParam(numbered("p", i), "P", 0, 1, 0));

    // A multiset keeps repeats, so a mark reported twice shows up as a count of 2; a plain set
    // would hide it. Only the test thread inserts, so it needs no lock.
    std::multiset<std::int32_t> seen;
    auto take = [&]
    {
        for (std::int32_t index : manager.takeDirtyIndices())
            seen.insert(index);
    };
    std::atomic<int> marked{0};
    std::vector<std::thread> markers;
    for (auto* desc : descs)
        markers.emplace_back(
            [desc, &marked]
            {
                // The mark is set before the counter rises. Once the counter reads 16, each
                // descriptor has been marked, and the loop below may stop.
                desc->markDirty();
                ++marked;
            });
    while (marked.load() < kIParamSlotCount)
        take();
    for (auto& th : markers)
        th.join();
    // A mark may land on a slot that the last pass in the loop had already gone by. This final
    // pass, after the joins, collects such marks.
    take();

    // Every mark reported exactly once.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIParamSlotCount));
    for (std::int32_t i = 0; i < kIParamSlotCount; ++i)
        EXPECT_EQ(seen.count(i), 1u) << i;
}
