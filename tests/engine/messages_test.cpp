#include "engine/messages.hpp"

#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace tgrx_core;

namespace
{

// The frame of payload: length = 4 + payload bytes, then the type.
std::vector<char> framed(BytesT const& payload, QuzMessageTypeT type)
{
    std::string const frame =
        BytesT().i32(static_cast<std::int64_t>(payload.bytes().size()) + 4).i32(static_cast<std::int32_t>(type)).bytes() +
        payload.bytes();
    return std::vector<char>(frame.begin(), frame.end());
}

std::vector<char> frameBytes(QuzMessageT const& message)
{
    ArrayT<char> frame = QuzMessageT::frame(message);
    return std::vector<char>(frame.begin(), frame.end());
}

std::string serialized(QuzMessageT const& message)
{
    std::ostringstream out(std::ios::binary);
    message.serialize(out);
    return out.str();
}

template <typename E> ArrayT<E> arrayOf(std::initializer_list<E> values)
{
    ArrayT<E> array;
    for (E const& value : values)
        array.pushBack(value);
    return array;
}

OutIslandRecordT record(int islandId, int flags)
{
    OutIslandRecordT r;
    r.m_IslandId = islandId;
    r.m_Flags = flags;
    return r;
}

// Two records with every optional section filled; the options pick what goes out.
OutIslandsDataT twoRecords(bool transform, bool iparams, bool flags, bool vertices)
{
    OutIslandsDataT data(transform, iparams, flags, vertices, 2);
    OutIslandRecordT first = record(7, 0x11);
    for (int i = 0; i < 9; ++i)
        first.m_Transform[i] = 0.5f * static_cast<float>(i);
    first.m_IntIParams[3] = 42;
    first.m_StrIParams[0] = 1;
    first.m_Faces = arrayOf<int>({4, 5});
    first.m_Uvs = arrayOf<UvCoordT>({{0.f, 0.f}, {1.f, 0.f}, {1.f, 1.f}, {0.f, 0.f}, {1.f, 1.f}, {0.f, 1.f}});
    data.m_Records.pushBack(first);
    data.m_Records.pushBack(record(9, 0)); // no faces, parameters unset
    return data;
}

struct FrameCaseT
{
    char const* m_Name;
    std::function<std::unique_ptr<QuzMessageT>()> m_Make;
    QuzMessageTypeT m_Type;
    BytesT m_Payload;
};

// Parameter names in test output instead of raw bytes.
void PrintTo(FrameCaseT const& c, std::ostream* out) { *out << c.m_Name; }

std::vector<FrameCaseT> const& frameCases()
{
    static std::vector<FrameCaseT> const cases = {
        {"Phase2", [] { return std::make_unique<QuzPhaseMessageT>(2); }, QuzMessageTypeT::PHASE,
         BytesT().i32(2)},
        {"EmptyJson", [] { return std::make_unique<QuzJsonMessageT>(""); }, QuzMessageTypeT::JSON,
         BytesT().i32(0)},
        {"JsonStopsAtFirstZero", [] { return std::make_unique<QuzJsonMessageT>("{}\0tail"); },
         QuzMessageTypeT::JSON, BytesT().str("{}")},
        // A text with its length goes whole.
        {"JsonWithItsLengthKeepsZeros",
         [] { return std::make_unique<QuzJsonMessageT>(std::string_view("{}\0tail", 7)); },
         QuzMessageTypeT::JSON, BytesT().str(std::string("{}\0tail", 7))},
        {"LogWithItsLengthKeepsZeros",
         [] { return std::make_unique<QuzLogMessageT>(3, std::string_view("cut\0off", 7), 0); },
         QuzMessageTypeT::LOG, BytesT().i32(3).str(std::string("cut\0off", 7)).i32(0)},
        {"LogWarningWithParseFlag", [] { return std::make_unique<QuzLogMessageT>(2, "abc", 1); },
         QuzMessageTypeT::LOG, BytesT().i32(2).i32(3).raw("abc").i32(1)},
        {"OutIslandsWithoutOptions",
         [] { return std::make_unique<QuzOutIslandsMessageT>(twoRecords(false, false, false, false)); },
         QuzMessageTypeT::OUT_ISLANDS, BytesT().i32(2).i32(0).i32(7).i32(9)},
        {"OutIslandsFlagsOnly",
         [] { return std::make_unique<QuzOutIslandsMessageT>(twoRecords(false, false, true, false)); },
         QuzMessageTypeT::OUT_ISLANDS, BytesT().i32(2).i32(4).i32(7).i32(9).i32(0x11).i32(0)},
        {"OutIslandsParametersWithNoDirtyOneStillWriteStringTable",
         []
         {
             OutIslandsDataT data(false, true, false, false);
             data.m_Records.pushBack(record(3, 0));
             data.m_StringTable = {{0, "wood"}, {5, ""}};
             return std::make_unique<QuzOutIslandsMessageT>(std::move(data));
         },
         QuzMessageTypeT::OUT_ISLANDS,
         [] {
             BytesT b;
             b.i32(1).i32(2).i32(0).i32(2).i32(0).str("wood").i32(5).str("").i32(3);
             for (int i = 0; i < 32; ++i)
                 b.i32(INT_MIN);
             return b;
         }()},
        {"OutIslandsAllSections",
         []
         {
             OutIslandsDataT data = twoRecords(true, true, true, true);
             data.m_DirtyIParams = arrayOf<int>({3, 15});
             data.m_StringTable = {{1, "ab"}};
             return std::make_unique<QuzOutIslandsMessageT>(std::move(data));
         },
         QuzMessageTypeT::OUT_ISLANDS,
         [] {
             BytesT b;
             b.i32(2).i32(15);                          // N, mask 1+2+4+8
             b.i32(2).i32(3).i32(15).i32(1).i32(1).str("ab"); // dirty list, string table
             b.i32(7).i32(9);                           // island ids
             for (int i = 0; i < 9; ++i)
                 b.f32(0.5f * static_cast<float>(i));
             for (int i = 0; i < 9; ++i)
                 b.f32(0.0f);
             for (int i = 0; i < 32; ++i)
                 b.i32(i == 3 ? 42 : i == 16 ? 1 : INT_MIN);
             for (int i = 0; i < 32; ++i)
                 b.i32(INT_MIN);
             b.i32(0x11).i32(0); // flags
             b.i32(2).i32(4).i32(5).i32(6);
             for (float v : {0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 1.f})
                 b.f32(v);
             b.i32(0).i32(0); // second record: no faces, no corners
             return b;
         }()},
        {"BenchmarkCountersKeepLow32Bits",
         []
         {
             ArrayT<BenchmarkEntryT> entries;
             entries.pushBack({"cpu", 55, (std::uint64_t(1) << 32) + 5, (std::int64_t(1) << 33) + 7});
             entries.pushBack({nullptr, 100, 0, 0}); // null id goes out as an empty id
             return std::make_unique<QuzBenchmarkMessageT>(std::move(entries));
         },
         QuzMessageTypeT::BENCHMARK,
         BytesT().i32(2).str("cpu").i32(55).i32(5).i32(7).str("").i32(100).i32(0).i32(0)},
        {"VersionWithTwoDevices",
         []
         {
             ArrayT<DeviceInfoRecordT> devices;
             devices.pushBack({"cpu", "CPU", true, true});
             devices.pushBack({"vk:0", "llvmpipe", false, false});
             return std::make_unique<QuzVersionMessageT>(4, 0, 0, 0x102, arrayOf<std::uint32_t>({3, 0x80000001u}),
                                                         std::move(devices));
         },
         QuzMessageTypeT::VERSION,
         BytesT()
             .i32(4).i32(0).i32(0).byte(0x02) // edition code: one byte
             .i32(2).i32(3).i32(0x80000001u)
             .i32(2).str("cpu").str("CPU").i32(3).str("vk:0").str("llvmpipe").i32(0)},
        {"IslandsAllInFirstOfTwoGroups",
         []
         {
             ArrayT<ArrayT<int>> faces;
             faces.pushBack(arrayOf<int>({0, 2}));
             faces.pushBack(arrayOf<int>({1}));
             faces.pushBack(ArrayT<int>());
             return std::make_unique<QuzIslandsMessageT>(arrayOf<std::size_t>({3, 0}), std::move(faces),
                                                         arrayOf<int>({1, 0, 1}));
         },
         QuzMessageTypeT::ISLANDS,
         BytesT().i32(2).i32(3).i32(0).i32(3).i32(1).i32(0).i32(1).i32(2).i32(0).i32(2).i32(1).i32(1).i32(0)},
        {"IslandsGroupCountKeepsLow32Bits",
         [] {
             return std::make_unique<QuzIslandsMessageT>(arrayOf<std::size_t>({(std::size_t(1) << 32) + 1}),
                                                         ArrayT<ArrayT<int>>(), ArrayT<int>());
         },
         QuzMessageTypeT::ISLANDS, BytesT().i32(1).i32(1).i32(0)},
    };
    return cases;
}

class FrameBytes : public ::testing::TestWithParam<FrameCaseT>
{
};

TEST_P(FrameBytes, FrameIsHeaderPlusSerializedPayload)
{
    FrameCaseT const& c = GetParam();
    std::unique_ptr<QuzMessageT> message = c.m_Make();
    EXPECT_EQ(message->type(), c.m_Type);
    std::vector<char> const expected = framed(c.m_Payload, c.m_Type);
    EXPECT_EQ(frameBytes(*message), expected);
    // serialize writes the payload alone, the bytes after length and type.
    EXPECT_EQ(serialized(*message), std::string(expected.begin() + 8, expected.end()));
}

INSTANTIATE_TEST_SUITE_P(Messages, FrameBytes, ::testing::ValuesIn(frameCases()),
                         [](auto const& info) { return std::string(info.param.m_Name); });

TEST(Messages, SmallFramesByteForByte)
{
    // Independent of the helper above: the exact bytes of three small frames.
    std::vector<char> const phase2 = {8, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(frameBytes(QuzPhaseMessageT(2)), phase2);
    std::vector<char> const emptyJson = {8, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(frameBytes(QuzJsonMessageT("")), emptyJson);
    std::vector<char> const log = {19, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 1, 0, 0, 0};
    EXPECT_EQ(frameBytes(QuzLogMessageT(2, "abc", 1)), log);
}

namespace
{

// Messages large enough to be written from themselves rather than as a
// whole frame: islands with face lists of varied lengths, out-island records
// (copies of the two above) with a long text in the string table.
std::unique_ptr<QuzMessageT> largeIslands()
{
    ArrayT<ArrayT<int>> lists;
    ArrayT<int> values;
    for (int island = 0; island < 6000; ++island)
    {
        ArrayT<int> faces;
        for (int f = 0; f < island % 7; ++f)
            faces.pushBack(island * 8 + f);
        lists.pushBack(std::move(faces));
        values.pushBack(island % 3);
    }
    return std::make_unique<QuzIslandsMessageT>(arrayOf<std::size_t>({2000, 4000}), std::move(lists),
                                                std::move(values));
}

std::unique_ptr<QuzMessageT> largeOutIslands(bool transform, bool iparams, bool flags, bool vertices)
{
    OutIslandsDataT data(transform, iparams, flags, vertices);
    OutIslandsDataT const two = twoRecords(true, true, true, true);
    for (int i = 0; i < 3000; ++i)
        data.m_Records.pushBack(two.m_Records[static_cast<std::size_t>(i % 2)]);
    data.m_DirtyIParams = arrayOf<int>({0, 3, 15});
    data.m_StringTable = {{1, "ab"}, {2, std::string(5000, 's')}, {3, ""}};
    return std::make_unique<QuzOutIslandsMessageT>(std::move(data));
}

} // namespace

// What goes to the host is the frame, whether it is written whole or a
// large message is written from the message itself.
TEST(Messages, WrittenFramesAreTheFrames)
{
    std::string const large(300 << 10, 'j');
    std::unique_ptr<QuzMessageT> const messages[] = {
        std::make_unique<QuzPhaseMessageT>(2),
        std::make_unique<QuzJsonMessageT>("{}"),
        std::make_unique<QuzJsonMessageT>(large.c_str()),
        std::make_unique<QuzLogMessageT>(3, large.c_str(), 1),
        largeIslands(),
        std::make_unique<QuzOutIslandsMessageT>(twoRecords(true, true, true, true)),
        largeOutIslands(true, true, true, true),
        largeOutIslands(false, true, false, false),
        largeOutIslands(true, false, true, true),
        largeOutIslands(false, false, false, true),
    };
    for (std::unique_ptr<QuzMessageT> const& message : messages)
    {
        std::ostringstream out(std::ios::binary);
        QuzMessageT::writeFrame(*message, out);
        std::string const written = out.str();
        EXPECT_EQ(std::vector<char>(written.begin(), written.end()), frameBytes(*message))
            << "type " << static_cast<int>(message->type()) << ", " << written.size() << " bytes";
    }
}

namespace
{

// A message whose announced size may disagree with what it writes, as one
// would after a field was added to serialize() and not to its size.
class SizedMessageT final : public QuzMessageT
{
public:
    SizedMessageT(std::size_t writes, std::size_t announces)
        : QuzMessageT(QuzMessageTypeT::JSON), m_Writes(writes), m_Announces(announces)
    {
    }
    void serialize(std::ostream& out) const override { out << std::string(m_Writes, 'x'); }
    std::size_t heldBytes() const override { return m_Writes; }

protected:
    std::optional<std::size_t> payloadBytes() const override { return m_Announces; }

private:
    std::size_t m_Writes;
    std::size_t m_Announces;
};

} // namespace

// Where a message's size and its body disagree, writing its frame fails
// with an error naming the type, small frames and large, instead of handing
// the host a frame whose length is not its length. (Every message type's
// size is so checked against its body by each frame the tests above make.)
TEST(Messages, AFrameWhoseSizeAndBodyDisagreeIsRefused)
{
    for (std::size_t const bytes : {std::size_t(10), std::size_t(300) << 10})
    {
        for (std::size_t const announced : {bytes - 1, bytes + 1})
        {
            SizedMessageT const message(bytes, announced);
            EXPECT_THROW(QuzMessageT::frame(message), std::logic_error) << bytes << " " << announced;
            std::ostringstream out(std::ios::binary);
            EXPECT_THROW(QuzMessageT::writeFrame(message, out), std::logic_error)
                << bytes << " " << announced;
        }
        SizedMessageT const agreeing(bytes, bytes);
        std::ostringstream out(std::ios::binary);
        QuzMessageT::writeFrame(agreeing, out);
        std::string const written = out.str();
        EXPECT_EQ(std::vector<char>(written.begin(), written.end()), frameBytes(agreeing));
    }
}

TEST(Messages, VersionDeviceStateTable)
{
    struct
    {
        bool m_Supported;
        bool m_Groups;
        std::int32_t m_State;
    } const cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
    for (auto const& c : cases)
        EXPECT_EQ(QuzVersionMessageT::deviceState({"id", "name", c.m_Supported, c.m_Groups}), c.m_State);
}

TEST(Messages, LargeFaceListCrossesWriterBuffer)
{
    // More payload than one writer buffer: every value must still arrive in order.
    constexpr int kFaces = 5000;
    ArrayT<int> faces;
    for (int i = 0; i < kFaces; ++i)
        faces.pushBack(i * 3);
    ArrayT<ArrayT<int>> lists;
    lists.pushBack(faces);
    QuzIslandsMessageT message(ArrayT<std::size_t>(), std::move(lists), arrayOf<int>({0}));
    BytesT payload;
    payload.i32(0).i32(1).i32(0).i32(kFaces);
    for (int i = 0; i < kFaces; ++i)
        payload.i32(i * 3);
    EXPECT_EQ(frameBytes(message), framed(payload, QuzMessageTypeT::ISLANDS));
}

TEST(Messages, BadConstructorInputIsRefused)
{
    ArrayT<ArrayT<int>> twoLists;
    twoLists.pushBack(ArrayT<int>());
    twoLists.pushBack(ArrayT<int>());
    EXPECT_THROW(QuzIslandsMessageT(ArrayT<std::size_t>(), std::move(twoLists), arrayOf<int>({0})),
                 std::invalid_argument);
    EXPECT_THROW(QuzLogMessageT(0, nullptr, 0), std::invalid_argument);
    EXPECT_THROW(QuzJsonMessageT(nullptr), std::invalid_argument);
}

// A text of the given length (no zero byte in it) that costs one block of
// memory: the block, filled with 'x', is mapped again and again, back to
// back. Texts longer than a frame can carry are 2 GiB long.
class LongTextT
{
public:
    explicit LongTextT(std::size_t length)
    {
        m_Size = (length + kBlock - 1) / kBlock * kBlock;
        int const fd = ::memfd_create("long-text", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, kBlock) != 0)
            throw std::runtime_error("memfd");
        void* const block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (block == MAP_FAILED)
            throw std::runtime_error("mmap");
        std::memset(block, 'x', kBlock);
        ::munmap(block, kBlock);
        void* const range = ::mmap(nullptr, m_Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (range == MAP_FAILED)
            throw std::runtime_error("mmap");
        m_pText = static_cast<char*>(range);
        for (std::size_t offset = 0; offset < m_Size; offset += kBlock)
        {
            if (::mmap(m_pText + offset, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) ==
                MAP_FAILED)
                throw std::runtime_error("mmap");
        }
        ::close(fd);
    }
    ~LongTextT() { ::munmap(m_pText, m_Size); }
    LongTextT(LongTextT const&) = delete;
    LongTextT& operator=(LongTextT const&) = delete;

    char const* text() const { return m_pText; }

private:
    static constexpr std::size_t kBlock = std::size_t(2) << 20;
    char* m_pText = nullptr;
    std::size_t m_Size = 0;
};

// A Log or Json text one byte longer than its frame can carry is refused
// when the message is made, before it is copied (the text has no end: a
// copy would read past the mapping): the sender thread would otherwise meet
// it only when framing it, and the host would lose it.
TEST(Messages, TextsTooLongForAFrameAreRefusedBeforeAnyCopy)
{
    // Over both limits: a Log frame carries a little less text than a Json frame.
    static_assert(QuzLogMessageT::kMaxTextBytes < QuzJsonMessageT::kMaxTextBytes);
    LongTextT const text(QuzJsonMessageT::kMaxTextBytes + 1);
    EXPECT_THROW(QuzJsonMessageT{text.text()}, std::invalid_argument);
    EXPECT_THROW(QuzLogMessageT(0, text.text(), 0), std::invalid_argument);
}

TEST(Messages, HandlerCanRewriteFaceListsInPlace)
{
    ArrayT<ArrayT<int>> lists;
    lists.pushBack(arrayOf<int>({0, 1}));
    QuzIslandsMessageT islands(arrayOf<std::size_t>({1}), std::move(lists), arrayOf<int>({0}));
    for (int& face : islands.faceLists()[0])
        face += 100;
    EXPECT_EQ(frameBytes(islands),
              framed(BytesT().i32(1).i32(1).i32(1).i32(0).i32(2).i32(100).i32(101), QuzMessageTypeT::ISLANDS));
}

TEST(WireRecords, Defaults)
{
    OutIslandRecordT const fresh;
    for (int i = 0; i < kIParamSlotCount; ++i)
    {
        EXPECT_EQ(fresh.m_IntIParams[i], INT_MIN);
        EXPECT_EQ(fresh.m_StrIParams[i], INT_MIN);
    }
    EXPECT_EQ(fresh.m_Faces.size(), 0u);
    DeviceInfoRecordT const device;
    EXPECT_TRUE(device.m_Id.empty() && device.m_Name.empty());
    EXPECT_FALSE(device.m_Supported || device.m_SupportsGroups);

    OutIslandsDataT const data(true, false, true, false, 40);
    EXPECT_TRUE(data.m_SendTransform && data.m_SendFlags);
    EXPECT_FALSE(data.m_SendIParams || data.m_SendVertices);
    EXPECT_EQ(data.m_Records.size(), 0u);
    EXPECT_GE(data.m_Records.capacity(), 40u);
    EXPECT_EQ(QuzOutIslandsMessageT(OutIslandsDataT(true, false, true, false)).contentMask(), 5);
}

} // namespace
