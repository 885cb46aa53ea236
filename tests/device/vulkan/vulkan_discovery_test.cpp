/*
 * Tests for how Vulkan GPUs are found, filtered and opened. Properties read from a GPU go through
 * isUsableDevice, and selectDevices turns the accepted ones into descriptions in a DeviceListT.
 * The selection rules run against a fake probe, so they need no hardware, while other tests open
 * the software driver through TestInstanceT. The instance tests change environment variables of
 * the whole process, so the order of setenv, unsetenv and instance creation within them matters.
 * The remaining tests check shader file paths and the choice of a compute queue family.
 */
#include "device/vulkan/logical_device.hpp"
#include "device/vulkan/shader_paths.hpp"
#include "device/vulkan/vulkan_device_desc.hpp"
#include "device/vulkan/vulkan_instance.hpp"

#include "lavapipe_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::vulkan;
using tgrx_core::vulkan::testing::kTestSubgroupTable;
using tgrx_core::vulkan::testing::TestInstanceT;

namespace
{

// VK_MAKE_API_VERSION packs major, minor and patch from high bits to low, so packed versions
// compare as plain integers: 1.1.0 is 4198400, 1.2.0 is 4202496 and 1.3.275 is 4206867. The
// nonzero patch checks that the filter takes more than exact minor versions.
constexpr std::uint32_t kVersion11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
constexpr std::uint32_t kVersion12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr std::uint32_t kVersion13 = VK_MAKE_API_VERSION(0, 1, 3, 275);

// The baseline that passes the filter. Tests change one field of it, so a refusal can be put down
// to that field alone. The pipeline cache UUID keeps its default.
PhysicalDeviceInfoT amdGpu()
{
    PhysicalDeviceInfoT info;
    info.m_ApiVersion = kVersion12;
    info.m_VendorId = kVendorAmd;
    info.m_SubgroupSize = 64;
    info.m_ComputeRequiresSubgroupSize = true;
    info.m_DeviceName = "AMD Radeon";
    return info;
}

TEST(VulkanDeviceFilter, PropertyTests)
{
    struct CaseT
    {
        char const* m_What;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*m_Change)(PhysicalDeviceInfoT&);
        bool m_Usable;
    } const cases[] = {
        {"AMD, 1.2, subgroups of 64", [](PhysicalDeviceInfoT&) {}, true},
        {"API 1.1", [](PhysicalDeviceInfoT& i) { i.m_ApiVersion = kVersion11; }, false},
        {"API 1.3", [](PhysicalDeviceInfoT& i) { i.m_ApiVersion = kVersion13; }, true},
        {"Apple", [](PhysicalDeviceInfoT& i) { i.m_VendorId = kVendorApple; }, true},
        {"NVIDIA", [](PhysicalDeviceInfoT& i) { i.m_VendorId = 0x10DE; }, false},
        {"Intel", [](PhysicalDeviceInfoT& i) { i.m_VendorId = 0x8086; }, false},
        {"Mesa software", [](PhysicalDeviceInfoT& i) { i.m_VendorId = 0x10005; }, false},
        {"subgroups of 32", [](PhysicalDeviceInfoT& i) { i.m_SubgroupSize = 32; }, true},
        {"subgroups of 16", [](PhysicalDeviceInfoT& i) { i.m_SubgroupSize = 16; }, false},
        {"subgroups of 128", [](PhysicalDeviceInfoT& i) { i.m_SubgroupSize = 128; }, false},
        {"subgroups of 8", [](PhysicalDeviceInfoT& i) { i.m_SubgroupSize = 8; }, false},
        {"compute may not require a size",
         [](PhysicalDeviceInfoT& i) { i.m_ComputeRequiresSubgroupSize = false; }, false},
    };
    for (CaseT const& c : cases)
    {
        // A new baseline for each case, so that no change carries over into the next one.
        PhysicalDeviceInfoT info = amdGpu();
        c.m_Change(info);
        EXPECT_EQ(isUsableDevice(info), c.m_Usable) << c.m_What;
    }
    // The tests' table accepts the software driver's 8-wide subgroups, and
    // only those.
    PhysicalDeviceInfoT narrow = amdGpu();
    narrow.m_SubgroupSize = 8;
    EXPECT_TRUE(isUsableDevice(narrow, kTestSubgroupTable));
    // A table passed in replaces the default one instead of extending it: the same 64-wide GPU
    // that passes without the argument fails with it.
    EXPECT_FALSE(isUsableDevice(amdGpu(), kTestSubgroupTable));
}

// Each UUID byte is written in hexadecimal without a leading zero, so the length of an id varies
// from 16 to 32 digits. For example 01 23 followed by fourteen zero bytes gives "1", "23" and
// fourteen times "0". Padding the bytes would change the ids expected here.
TEST(VulkanDeviceFilter, IdsAndNames)
{
    struct CaseT
    {
        std::array<std::uint8_t, 16> m_Uuid;
        char const* m_Id;
    } const cases[] = {
        {{}, "vulkan_0000000000000000"},
        {{0x01, 0x23}, "vulkan_12300000000000000"},
        {{0x12, 0x03}, "vulkan_12300000000000000"}, // two UUIDs, one id
        {{0x0a, 0x9c, 0xff, 0x10}, "vulkan_a9cff10000000000000"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "vulkan_ffffffffffffffffffffffffffffffff"},
    };
    for (CaseT const& c : cases)
        EXPECT_EQ(makeDeviceId(c.m_Uuid), c.m_Id);
    EXPECT_EQ(makeDeviceName("AMD Radeon RX 7900"), "VULKAN (AMD Radeon RX 7900)");
}

// GPUs as the selection sees them, with a Vulkan error where a test wants one.
class FakeProbeT final : public DeviceProbeT
{
public:
    // The defaults describe a usable GPU, so a test sets only what should differ.
    struct GpuT
    {
        bool m_Extension = true;
        PhysicalDeviceInfoT m_Info = amdGpu();
        bool m_FailExtensions = false;
    };
    explicit FakeProbeT(std::vector<GpuT> gpus) : m_Gpus(std::move(gpus)) {}

    std::uint32_t deviceCount() override { return static_cast<std::uint32_t>(m_Gpus.size()); }
    bool hasSubgroupSizeControl(std::uint32_t index) override
    {
        // The exception derives from vk::SystemError, as errors from the real Vulkan calls do.
        if (m_Gpus[index].m_FailExtensions)
            throw vk::InitializationFailedError("vk::PhysicalDevice::enumerateDeviceExtensionProperties");
        return m_Gpus[index].m_Extension;
    }
    PhysicalDeviceInfoT readInfo(std::uint32_t index) override
    {
        // Counted so that a test can tell which GPUs were refused before their properties were
        // read.
        ++m_InfoReads;
        return m_Gpus[index].m_Info;
    }
    int m_InfoReads = 0;

private:
    std::vector<GpuT> m_Gpus;
};

TEST(VulkanDeviceSelection, DescriptionsKeepTheirPositionInTheDeviceList)
{
    FakeProbeT::GpuT nvidia;
    nvidia.m_Info.m_VendorId = 0x10DE;
    FakeProbeT::GpuT noExtension;
    noExtension.m_Extension = false;
    FakeProbeT::GpuT second;
    second.m_Info.m_PipelineCacheUuid = {0x9c};
    second.m_Info.m_DeviceName = "Second";
    // Index 0 fails on its vendor and index 2 on the missing extension, so list entries 0 and 1
    // must carry the physical indices 1 and 3. Numbering by list position would open the wrong
    // GPU.
    FakeProbeT probe({nvidia, FakeProbeT::GpuT{}, noExtension, second});

    DeviceListT list;
    selectDevices(list, probe);
    // Fatal on a mismatch, because the next lines index into the list.
    ASSERT_EQ(list.size(), 2u);
    auto const& first = dynamic_cast<VulkanDeviceDescT const&>(*list[0]);
    auto const& last = dynamic_cast<VulkanDeviceDescT const&>(*list[1]);
    EXPECT_EQ(first.physicalDeviceIndex(), 1u);
    EXPECT_EQ(last.physicalDeviceIndex(), 3u);
    EXPECT_EQ(last.id(), "vulkan_9c000000000000000");
    EXPECT_EQ(last.name(), "VULKAN (Second)");
    EXPECT_TRUE(last.isSupported());
    EXPECT_FALSE(last.supportsGroups());
    EXPECT_TRUE(last.isEnabled());
    EXPECT_EQ(probe.m_InfoReads, 3); // the GPU without the extension is not read further
}

TEST(VulkanDeviceSelection, VulkanErrorEndsTheSelectionSilently)
{
    FakeProbeT::GpuT failing;
    failing.m_FailExtensions = true;
    // The usable GPU before the failing one stays in the list; the equally usable one after it is
    // not reached. Hence one entry, with index 0.
    FakeProbeT probe({FakeProbeT::GpuT{}, failing, FakeProbeT::GpuT{}});
    DeviceListT list;
    EXPECT_NO_THROW(selectDevices(list, probe));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(dynamic_cast<VulkanDeviceDescT const&>(*list[0]).physicalDeviceIndex(), 0u);
}

TEST(VulkanDeviceSelection, SoftwareDriverIsReadButNotListed)
{
    TestInstanceT instance;
    vk::PhysicalDevice const lavapipe = instance.lavapipe();
    ASSERT_TRUE(hasSubgroupSizeControl(lavapipe));
    PhysicalDeviceInfoT const info = readDeviceInfo(lavapipe);
    EXPECT_GE(info.m_ApiVersion, kMinApiVersion);
    EXPECT_EQ(info.m_SubgroupSize, 8u);
    EXPECT_TRUE(info.m_ComputeRequiresSubgroupSize);
    EXPECT_NE(info.m_DeviceName.find("llvmpipe"), std::string::npos);

    // Only its vendor keeps it out, once the tests' table accepts its subgroups.
    PhysicalDeviceInfoT asAmd = info;
    asAmd.m_VendorId = kVendorAmd;
    EXPECT_TRUE(isUsableDevice(asAmd, kTestSubgroupTable));
    InstanceProbeT probe(instance.get());
    DeviceListT list;
    selectDevices(list, probe, kTestSubgroupTable);
    EXPECT_TRUE(list.empty());
}

TEST(VulkanInstance, LoaderVariablesAreSetEvenWhenCreationFails)
{
    // Cleared first, so that values found at the end were set by createInstance and not inherited
    // from the caller's environment.
    for (LoaderVariableT const& variable : kLoaderVariables)
        ::unsetenv(variable.m_Name);
    // Only a driver file that does not exist: the loader finds no driver.
    ::setenv("VK_DRIVER_FILES", "/nonexistent/tgrx_no_driver.json", 1);
    try
    {
        vk::Instance const instance = createInstance();
        instance.destroy();
        ADD_FAILURE() << "an instance without drivers";
    }
    catch (vk::SystemError const& e)
    {
        // The message names the Vulkan call that failed, which shows that the error came from
        // creating the instance and not from an earlier step.
        EXPECT_NE(std::string(e.what()).find("vk::createInstance"), std::string::npos) << e.what();
    }
    for (LoaderVariableT const& variable : kLoaderVariables)
    {
        char const* const value = std::getenv(variable.m_Name);
        ASSERT_NE(value, nullptr) << variable.m_Name;
        EXPECT_STREQ(value, variable.m_Value) << variable.m_Name;
    }
    ::unsetenv("VK_DRIVER_FILES");
}

// The process-wide instance: this is the only test of this executable that
// creates it.
TEST(VulkanInstance, SharedInstanceIsRetriedAfterAFailureAndEnumeratesNothingHere)
{
    ::setenv("VK_DRIVER_FILES", "/nonexistent/tgrx_no_driver.json", 1);
    EXPECT_THROW(getInstance(), vk::SystemError);
    DeviceListT list;
    EXPECT_NO_THROW(enumerateDevices(list)); // a failed creation is swallowed
    EXPECT_TRUE(list.empty());

    ::unsetenv("VK_DRIVER_FILES");
    // The failed first attempt must not be remembered: the same function succeeds once the loader
    // can find drivers again.
    vk::Instance const instance = getInstance();
    EXPECT_TRUE(instance);
    EXPECT_EQ(getInstance(), instance);
    // The loader variables keep the software driver out, and no AMD or Apple
    // GPU is in this machine: nothing is listed, and nothing escapes.
    EXPECT_NO_THROW(enumerateDevices(list));
    // Does nothing for an empty list. Searching backwards from position 0 can match only at the
    // start, so a result of 0 means that the id has the prefix.
    for (auto const& desc : list)
        EXPECT_EQ(desc->id().rfind("vulkan_", 0), 0u) << desc->id();
}

TEST(VulkanShaderPaths, FilesNextToTheExecutable)
{
    // Resolving the link gives the real location of the binary, whatever the working directory is.
    std::filesystem::path const exeDir = std::filesystem::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(getShaderDir(), exeDir / "vulkan");
    // Compares addresses, not paths: both calls must return a reference to the same object.
    EXPECT_EQ(&getShaderDir(), &getShaderDir());
    // A subgroup size of 0 gives the plain file name; any other size tested here is appended, as
    // in "_32".
    EXPECT_EQ(getShaderPath("CSVulkanCopyScanlines", 0),
              (exeDir / "vulkan/spirv/CSVulkanCopyScanlines.spv").string());
    EXPECT_EQ(getShaderPath("CSVulkanFindLocation", 32),
              (exeDir / "vulkan/spirv/CSVulkanFindLocation_32.spv").string());
    // The build placed the tests' own shader there, in both its variants.
    EXPECT_TRUE(std::filesystem::is_regular_file(getShaderPath("TestScaleValues", 0)));
    EXPECT_TRUE(std::filesystem::is_regular_file(getShaderPath("TestScaleValues", 8)));
}

TEST(VulkanLogicalDevice, ComputeQueueFamilyChoice)
{
    using Q = vk::QueueFlagBits;
    auto family = [](vk::QueueFlags flags) { return vk::QueueFamilyProperties(flags, 1); };
    // A compute family without graphics wins even at a higher index, as in the first case.
    // Otherwise the first family that can compute is taken, and without one the result is empty,
    // also for an empty list.
    struct CaseT
    {
        std::vector<vk::QueueFamilyProperties> m_Families;
        std::optional<std::uint32_t> m_Chosen;
    } const cases[] = {
        {{family(Q::eGraphics | Q::eCompute), family(Q::eCompute | Q::eTransfer)}, 1},
        {{family(Q::eGraphics | Q::eCompute), family(Q::eGraphics | Q::eCompute)}, 0},
        {{family(Q::eTransfer), family(Q::eGraphics | Q::eCompute)}, 1},
        {{family(Q::eGraphics), family(Q::eTransfer)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (CaseT const& c : cases)
        EXPECT_EQ(chooseComputeQueueFamily(c.m_Families), c.m_Chosen);
}

TEST(VulkanLogicalDevice, SoftwareDriverGetsItsComputeQueue)
{
    TestInstanceT instance;
    // Declared after the instance, so it goes out of scope first; Vulkan requires a device to be
    // destroyed before its instance.
    LogicalDeviceT logicalDevice;
    createLogicalDevice(logicalDevice, instance.lavapipe());
    EXPECT_TRUE(logicalDevice.device);
    EXPECT_EQ(logicalDevice.queueFamilyIndex, 0u);
}

} // namespace
