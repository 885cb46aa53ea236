// CUDA device discovery: ids, names, the capability filter and the
// enumeration over the runtime layer.

#include "device/cpu_device_desc.hpp"
#include "device/cuda/cuda_device_desc.hpp"
#include "device/cuda/emulated_runtime.hpp"
#include "device/device_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tgrx_core;
using namespace tgrx_core::cuda;

namespace
{

// Every UUID byte except the first is 0x11, so two devices built with the same name and version
// differ only in uuidFirst.
DevicePropertiesT gpu(std::string name, std::uint8_t uuidFirst, int major, int minor)
{
    DevicePropertiesT properties;
    properties.m_Name = std::move(name);
    properties.m_Uuid.fill(0x11);
    properties.m_Uuid[0] = uuidFirst;
    properties.m_Major = major;
    properties.m_Minor = minor;
    return properties;
}

// The pointer form of dynamic_cast yields null for another description type, so a wrong entry ends
// the test with an exception instead of a null dereference. The reference points into an object
// held through the list, so the list must outlive it.
CudaDeviceDescT const& cudaAt(DeviceListT const& list, std::size_t index)
{
    auto const* desc = dynamic_cast<CudaDeviceDescT const*>(list.at(index).get());
    if (desc == nullptr)
        throw std::logic_error("not a CUDA description");
    return *desc;
}

TEST(CudaDiscovery, IdWritesEachUuidByteAsASignedByte)
{
    std::array<std::uint8_t, 16> uuid{0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0x9c, 0xff};
    // Bytes print as hex without zero padding, and those from 0x80 up are sign-extended to 32
    // bits: 0x0a gives "a", 0x9c gives "ffffff9c".
    EXPECT_EQ(makeDeviceId(uuid).rfind("cuda01a107fffffff80ffffff9cffffffff", 0), 0u) << makeDeviceId(uuid);
    // The eight bytes left out of the initialiser are zero and add one "0" each.
    EXPECT_EQ(makeDeviceId(uuid), "cuda01a107fffffff80ffffff9cffffffff00000000");
    std::array<std::uint8_t, 16> zero{};
    // 4 characters of "cuda" plus 16 single digits.
    EXPECT_EQ(makeDeviceId(zero).size(), 20u);
    std::array<std::uint8_t, 16> high;
    high.fill(0xf0);
    // 4 + 16 * 8, the longest an id can get.
    EXPECT_EQ(makeDeviceId(high).size(), 132u);
    EXPECT_EQ(makeDeviceName("X"), "CUDA (X)");
}

TEST(CudaDiscovery, ComputeCapabilityFrom75On)
{
    struct CaseT
    {
        int m_Major;
        int m_Minor;
        // The minor number counts only within major 7: 7.2 is refused, yet 8.0 passes.
        bool m_Accepted;
    } const cases[] = {{3, 5, false}, {6, 1, false}, {7, 0, false}, {7, 2, false}, {7, 5, true},
                       {8, 0, true},  {8, 9, true},  {9, 0, true},  {12, 0, true}};
    for (CaseT const& c : cases)
        EXPECT_EQ(hasRequiredComputeCapability(c.m_Major, c.m_Minor), c.m_Accepted)
            << c.m_Major << "." << c.m_Minor;
}

TEST(CudaDiscovery, DescriptionsInOrdinalOrderAfterTheCpu)
{
    EmulatedRuntimeT emulated;
    // Two identical GPUs but for their UUIDs, and an old one between them.
    emulated.setDevices({gpu("RTX", 0x01, 8, 6), gpu("Old", 0x02, 7, 0), gpu("RTX", 0x9c, 8, 6)});
    // Declared after the emulated runtime, so it is destroyed before it.
    ScopedRuntimeT const scope(emulated);
    DeviceListT list;
    tgrx_core::enumerateDevices(list, false);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->id(), "cpu");
    CudaDeviceDescT const& first = cudaAt(list, 1);
    CudaDeviceDescT const& second = cudaAt(list, 2);
    // 0x01 prints as a single "1", followed by fifteen times "11": 31 digits.
    EXPECT_EQ(first.id(), "cuda1111111111111111111111111111111");
    EXPECT_EQ(second.id(), "cudaffffff9c111111111111111111111111111111");
    EXPECT_EQ(first.name(), "CUDA (RTX)");
    // Ordinals are not list positions: this device has ordinal 0 at position 1, behind the CPU.
    EXPECT_EQ(first.cudaDeviceIndex(), 0);
    EXPECT_EQ(second.cudaDeviceIndex(), 2); // the skipped GPU keeps its ordinal
    EXPECT_TRUE(second.isSupported());
    EXPECT_TRUE(second.supportsGroups());
    EXPECT_TRUE(second.isEnabled());
}

TEST(CudaDiscovery, NoDriverListsNothingAndRaisesNothing)
{
    EmulatedRuntimeT emulated;
    emulated.setDeviceCountError(kCudaErrorInsufficientDriver);
    ScopedRuntimeT const scope(emulated);
    DeviceListT list;
    EXPECT_NO_THROW(tgrx_core::enumerateDevices(list, false));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->id(), "cpu");
}

TEST(CudaDiscovery, FailedPropertyQueryEndsTheEnumerationKeepingEarlierDevices)
{
    EmulatedRuntimeT emulated;
    emulated.setDevices({gpu("A", 1, 7, 5), gpu("B", 2, 7, 5), gpu("C", 3, 7, 5)});
    // Ordinal 1 is "B", so the error strikes after "A" has been added.
    emulated.setPropertiesError(1, kCudaErrorInvalidDevice);
    ScopedRuntimeT const scope(emulated);
    DeviceListT list;
    enumerateCpuDevices(list);
    try
    {
        cuda::enumerateDevices(list);
        ADD_FAILURE() << "the failed query went unreported";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Cuda error");
    }
    // "C" also meets the 7.5 minimum, so its absence shows that the loop stopped at "B" rather
    // than skipping it.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]->name(), "CUDA (A)");
}

} // namespace
