/*
 * Checks how packing devices are described, listed and looked up. Descriptions are built by
 * enumerateDevices or derived here with chosen flags, then queried directly or through the lookups
 * by id. No test packs anything, and each builds its own list or description, so their order does
 * not matter.
 */
#include "device/cpu_device_desc.hpp"
#include "device/device_list.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

using namespace tgrx_core;

namespace
{

// A description whose device cannot pack at all.
class UnsupportedDescT final : public DeviceDescT
{
public:
    // Claims group support while unsupported; the id is a parameter so that two entries can share
    // one.
    explicit UnsupportedDescT(std::string id) : DeviceDescT(std::move(id), "Broken", false, true) {}
    std::unique_ptr<DeviceT> createDevice(StageRunnerT&) const override
    {
        // A logic_error is not a runtime_error, so the catch in FindAndCreateById would not take
        // it and the test would fail.
        throw std::logic_error("an unsupported description must not create devices");
    }
};

// The list only passes the runner on to a description; nothing here reads it.
StageRunnerT& noRunner()
{
    alignas(std::max_align_t) static unsigned char storage[64];
    return *reinterpret_cast<StageRunnerT*>(storage);
}

TEST(DeviceList, CpuDescriptionFirstAndOnlyWithoutGpuBackends)
{
    for (bool withVulkan : {false, true})
    {
        DeviceListT list;
        enumerateDevices(list, withVulkan);
        // Fatal on purpose: front() on an empty list would be undefined.
        ASSERT_EQ(list.size(), 1u);
        DeviceDescT const& cpu = *list.front();
        EXPECT_EQ(cpu.id(), "cpu");
        EXPECT_EQ(cpu.name(), "Cpu");
        EXPECT_TRUE(cpu.isSupported());
        EXPECT_TRUE(cpu.supportsGroups());
        EXPECT_TRUE(cpu.isEnabled());
        EXPECT_FALSE(cpu.threadHint().has_value());
    }
}

TEST(DeviceList, CpuSuffixGoesOnIdAndName)
{
    CpuDeviceDescT const desc("_2");
    EXPECT_EQ(desc.id(), "cpu_2");
    EXPECT_EQ(desc.name(), "Cpu_2");
}

TEST(DeviceList, EnabledAndCanRun)
{
    // The first three flags are inputs, the last three the expected answers. Support overrides the
    // switch: in the last case the description is switched on, yet isEnabled() is false and it can
    // run nothing.
    struct CaseT
    {
        bool m_Supported;
        bool m_Groups;
        bool m_Enabled;
        bool m_IsEnabled;
        bool m_CanRunPlain;
        bool m_CanRunGroups;
    } const cases[] = {
        {true, true, true, true, true, true},
        {true, false, true, true, true, false},
        {true, true, false, false, true, true}, // the switch does not decide what a device can run
        {false, true, true, false, false, false},
    };
    for (CaseT const& c : cases)
    {
        struct DescT final : DeviceDescT
        {
            using DeviceDescT::DeviceDescT;
            // Only makes the type concrete; this test creates no device.
            std::unique_ptr<DeviceT> createDevice(StageRunnerT&) const override { return nullptr; }
        } desc("d", "D", c.m_Supported, c.m_Groups);
        desc.setEnabled(c.m_Enabled);
        EXPECT_EQ(desc.isEnabled(), c.m_IsEnabled);
        EXPECT_EQ(desc.canRun(false), c.m_CanRunPlain);
        EXPECT_EQ(desc.canRun(true), c.m_CanRunGroups);
    }
}

TEST(DeviceList, FindAndCreateById)
{
    DeviceListT list;
    enumerateDevices(list, false);
    // Appended behind the CPU entry, so the two sit at indexes 1 and 2.
    list.push_back(std::make_unique<UnsupportedDescT>("broken"));
    list.push_back(std::make_unique<UnsupportedDescT>("broken"));

    EXPECT_EQ(findDeviceDesc(list, "cpu"), list[0].get());
    EXPECT_EQ(findDeviceDesc(list, "broken"), list[1].get()); // the first of two
    EXPECT_EQ(findDeviceDesc(list, "CPU"), nullptr);          // byte for byte
    DeviceListT const& constList = list;
    EXPECT_EQ(findDeviceDesc(constList, "cpu"), list[0].get());

    // An unknown id gives null, whereas a known but unsupported one throws.
    EXPECT_EQ(createDeviceById(list, "nothing", noRunner()), nullptr);
    try
    {
        createDeviceById(list, "broken", noRunner());
        ADD_FAILURE() << "an unsupported device was created";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Unsupported packing device requested");
    }
}

TEST(DeviceList, LocationSearchResultStartsAsNothingFound)
{
    LocationSearchResultT const result;
    EXPECT_EQ(result.m_pOrientation, nullptr);
    // Infinity lies above even DBL_MAX, so any finite cost beats the starting value in a strict
    // comparison.
    EXPECT_EQ(result.m_Cost, std::numeric_limits<double>::infinity());
}

} // namespace
