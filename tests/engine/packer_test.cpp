/*
 * Runs packer operations inside the test process and compares what they send, byte for byte, with
 * frames built from the expected messages. An OperationT holds the input together with a handler
 * that stores frames under a mutex; a PackerT built from that input runs, and the test then looks
 * at the return code, the stored frames or the packer's own state. The OperationT is declared
 * before the packer, so it is destroyed after it and the handler's storage outlives the sending.
 */
#include "engine/packer.hpp"

#include "engine/edition.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace tgrx_core;

namespace
{

// The mutex covers appends made by the message handler. Tests read m_Frames without it, which
// holds because they do so after execute(), stop() or the packer's destructor, when no frame is
// still on its way.
struct FramesT
{
    std::mutex m_Mutex;
    std::vector<std::vector<char>> m_Frames;
};

void keepFrame(void* context, QuzMessageT* raw)
{
    // The handler owns the raw message; taking it into a unique_ptr first frees it even if
    // building the frame throws.
    std::unique_ptr<QuzMessageT> message(raw);
    ArrayT<char> frame = QuzMessageT::frame(*message);
    auto& frames = *static_cast<FramesT*>(context);
    std::lock_guard<std::mutex> lock(frames.m_Mutex);
    frames.m_Frames.emplace_back(frame.begin(), frame.end());
}

// Serializes with the same call as keepFrame, so comparing two vectors compares the bytes that
// would be sent.
std::vector<char> frameOf(QuzMessageT const& message)
{
    ArrayT<char> frame = QuzMessageT::frame(message);
    return std::vector<char>(frame.begin(), frame.end());
}

std::vector<char> phaseFrame(int phase)
{
    return frameOf(QuzPhaseMessageT(phase));
}

// An operation input whose messages land in frames.
struct OperationT
{
    // The input keeps the address of m_Frames, so this object must stay where it was built; the
    // mutex inside also rules out copying and moving.
    explicit OperationT(int opcode)
    {
        m_Input.m_pContext = &m_Frames;
        m_Input.m_pMessageHandler = &keepFrame;
        m_Input.m_Opcode = opcode;
    }
    // One face without corners, enough for operation 1 to get past NO_UVS.
    void addFace()
    {
        m_Faces.emplace_back(11, 0);
        // Count and pointer are set again after the append, because a growing vector may move its
        // elements and leave an old pointer dangling.
        m_Input.m_Mesh.m_FaceCount = m_Faces.size();
        m_Input.m_Mesh.m_pFaceArray = m_Faces.data();
    }

    FramesT m_Frames;
    std::vector<UvFaceT> m_Faces;
    EngineInputT m_Input;
};

// Name and index are the two values that registration can refuse in the cases below; the remaining
// arguments stay fixed.
IntIParamRecordT intRecord(std::string const& name, int index)
{
    return IntIParamRecordT(name, "", 0, 9, 0, index);
}
StrIParamRecordT strRecord(std::string const& name, int index)
{
    return StrIParamRecordT(name, "", "", index);
}

TEST(Packer, VersionOperationSendsPhaseVersionPhase)
{
    OperationT op(0);
    PackerT packer(op.m_Input);
    EXPECT_EQ(packer.execute(), SUCCESS);

    // The ids come from the build under test, so the expected message follows its feature set;
    // their order matters, as frames are compared bytewise.
    std::vector<std::uint32_t> const ids = getFeatureIds();
    ArrayT<std::uint32_t> features;
    for (std::uint32_t id : ids)
        features.pushBack(id);
    ArrayT<DeviceInfoRecordT> devices;
    devices.pushBack(DeviceInfoRecordT{"cpu", "Cpu", true, true});
    QuzVersionMessageT const version(4, 0, 0, 112, features, devices);
    ASSERT_EQ(op.m_Frames.m_Frames.size(), 3u);
    EXPECT_EQ(op.m_Frames.m_Frames[0], phaseFrame(0));
    EXPECT_EQ(op.m_Frames.m_Frames[1], frameOf(version));
    EXPECT_EQ(op.m_Frames.m_Frames[2], phaseFrame(2));
}

TEST(Packer, DeviceListOnlyForVersionOperationOrPacking)
{
    struct CaseT
    {
        int m_Opcode;
        bool m_Packing;
        std::size_t m_Devices;
    } const cases[] = {{0, false, 1}, {0, true, 1}, {1, false, 0}, {1, true, 1}};
    for (CaseT const& c : cases)
    {
        OperationT op(c.m_Opcode);
        op.m_Input.m_PackingEnabled = c.m_Packing;
        PackerT packer(op.m_Input);
        // The result is not checked, since operation 1 has no faces here; with packing on, the
        // device list must be there all the same.
        packer.execute();
        EXPECT_EQ(packer.devices().size(), c.m_Devices)
            << "opcode " << c.m_Opcode << ", packing " << c.m_Packing;
    }
}

TEST(Packer, OperationOutcomesAndFrames)
{
    struct CaseT
    {
        char const* m_Name;
        int m_Opcode;
        bool m_WithFace;
        std::vector<IntIParamRecordT> m_Ints;
        std::vector<StrIParamRecordT> m_Strs;
        TGRX_RETCODE m_Code;
    } const cases[] = {
        {"engine operation without faces", 1, false, {}, {}, NO_UVS},
        // The face has no corners and names no group: the island builder
        // refuses it before the Islands message, as the host's fault.
        {"engine operation with a face the islands cannot use", 1, true, {}, {}, INVALID_INPUT},
        {"duplicate integer parameter name",
         1,
         true,
         {intRecord("w", 0), intRecord("w", 1)},
         {},
         FATAL_ERROR},
        {"duplicate string parameter name",
         0,
         false,
         {},
         {strRecord("s", 0), strRecord("s", 1)},
         FATAL_ERROR},
        {"taken integer index", 0, false, {intRecord("a", 3), intRecord("b", 3)}, {}, FATAL_ERROR},
        {"index above 15", 0, false, {intRecord("a", 16)}, {}, FATAL_ERROR},
        {"registration comes before the face check",
         1,
         false,
         {intRecord("a", 0), intRecord("a", 1)},
         {},
         FATAL_ERROR},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        OperationT op(c.m_Opcode);
        if (c.m_WithFace)
            op.addFace();
        for (IntIParamRecordT const& r : c.m_Ints)
            op.m_Input.m_IntIParams.pushBack(r);
        for (StrIParamRecordT const& r : c.m_Strs)
            op.m_Input.m_StrIParams.pushBack(r);
        PackerT packer(op.m_Input);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(packer.execute(), c.m_Code);
        std::string const reported = ::testing::internal::GetCapturedStderr();
        std::vector<std::vector<char>> const& frames = op.m_Frames.m_Frames;
        // A failure says why, on the standard error and in an ERROR log
        // message between the phases.
        bool const failed = c.m_Code == FATAL_ERROR || c.m_Code == INVALID_INPUT;
        // NO_UVS is an outcome, not a failure: it sends just the two phases, while a failure adds
        // a log frame between them. ASSERT stops here on a wrong count, before frames[1] is read.
        ASSERT_EQ(frames.size(), failed ? 3u : 2u);
        EXPECT_EQ(frames.front(), phaseFrame(0));
        EXPECT_EQ(frames.back(), phaseFrame(2));
        char const* const why =
            c.m_Code == INVALID_INPUT ? "The input is invalid: " : "The operation failed: ";
        // rfind with position 0 tests for a prefix. For NO_UVS the prefix must be absent.
        EXPECT_EQ(reported.rfind(why, 0) == 0, failed) << reported;
        if (failed)
        {
            EXPECT_EQ(frames[1][4], static_cast<char>(QuzMessageTypeT::LOG));
        }
    }
}

TEST(Packer, RegistersCopiesOfTheRecordsWithItsOwnStringIdMap)
{
    OperationT op(0);
    op.m_Input.m_StringIds.add(4, "four");
    // Both records share a name and an index on purpose: integer and string parameters are
    // registered in separate managers, so they do not clash.
    op.m_Input.m_IntIParams.pushBack(intRecord("same", 0));
    op.m_Input.m_StrIParams.pushBack(strRecord("same", 0));
    PackerT packer(op.m_Input);
    ASSERT_EQ(packer.execute(), SUCCESS);

    EXPECT_EQ(packer.intIParamsManager().getIParamDesc("same")->getIndex(), 0);
    IParamDescriptorT<std::string> const* str = packer.strIParamsManager().getIParamDesc("same");
    EXPECT_EQ(str->getStringIdMap(), &packer.stringIds());
    // The caller's record still has no map, which shows that the packer attached its own map to a
    // copy.
    EXPECT_EQ(op.m_Input.m_StrIParams[0].getStringIdMap(), nullptr);
    EXPECT_EQ(packer.stringIds().text(4), "four");
    // The highest id taken over from the input is 4, so the next free one is 5.
    EXPECT_EQ(packer.stringIds().nextFreeId(), 5);
}

TEST(Packer, SettingsRejectAnInvalidOpcodeBeforeAnyFrame)
{
    for (int opcode : {-1, 2, 99})
    {
        OperationT op(opcode);
        try
        {
            // The constructor itself throws, so no operation starts and not even the opening phase
            // is sent.
            PackerT packer(op.m_Input);
            ADD_FAILURE() << "opcode " << opcode << " accepted";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "Invalid opcode provided");
        }
        EXPECT_TRUE(op.m_Frames.m_Frames.empty());
    }
}

TEST(Packer, FeatureReportGoesToStandardErrorOnlyWithTheSwitch)
{
    for (bool print : {false, true})
    {
        OperationT op(1);
        op.m_Input.m_PrintFeatures = print;
        PackerT packer(op.m_Input);
        ::testing::internal::CaptureStderr();
        packer.execute();
        std::string const err = ::testing::internal::GetCapturedStderr();
        // Without faces operation 1 ends in NO_UVS, which writes nothing to standard error, so any
        // text captured here comes from the feature report.
        EXPECT_EQ(err.empty(), !print);
        if (print)
        {
            EXPECT_EQ(err.rfind("TGRX_EDITION_PRO\nFeatures:\n", 0), 0u);
        }
    }
}

TEST(Packer, CancelFlagOnlyGoesFromFalseToTrue)
{
    OperationT op(0);
    PackerT packer(op.m_Input);
    OperationServicesT const& services = packer;
    EXPECT_FALSE(services.isCancelled());
    std::thread canceller([&packer] { packer.cancel(); });
    // Joining first makes sure the other thread's cancel() has happened before the flag is read.
    canceller.join();
    EXPECT_TRUE(services.isCancelled());
    // A second call must leave the flag set rather than toggle it.
    packer.cancel();
    EXPECT_TRUE(packer.isCancelled());
}

TEST(Packer, SendLogThroughServicesReachesTheHandlerAsLogFrame)
{
    OperationT op(0);
    PackerT packer(op.m_Input);
    OperationServicesT& services = packer;
    services.sendLog(static_cast<int>(TGRX_LOG_TYPE::WARNING), std::string("abc"), 1);
    // Passed as a plain C string, the text ends at the embedded null, so the frame checked below
    // carries just "cut".
    packer.sendLog(static_cast<int>(TGRX_LOG_TYPE::ERROR), "cut\0off", 0);
    // A text with its length (a script's) goes whole.
    std::string_view const whole("cut\0off", 7);
    packer.sendLog(static_cast<int>(TGRX_LOG_TYPE::ERROR), whole, 0);
    // Stopping the connection delivers what is still queued, so the frames can be counted and read
    // afterwards.
    packer.connection().stop();

    ASSERT_EQ(op.m_Frames.m_Frames.size(), 3u);
    EXPECT_EQ(op.m_Frames.m_Frames[0], frameOf(QuzLogMessageT(2, "abc", 1)));
    EXPECT_EQ(op.m_Frames.m_Frames[1], frameOf(QuzLogMessageT(3, "cut", 0)));
    std::vector<char> const& last = op.m_Frames.m_Frames[2];
    // Searches for all 7 bytes, the null included; a text cut at the null would not match.
    EXPECT_NE(std::string(last.begin(), last.end()).find(whole), std::string::npos);
}

TEST(Packer, DestructorDrainsTheSender)
{
    OperationT op(0);
    {
        PackerT packer(op.m_Input);
        // Nothing stops the connection explicitly, so both messages depend on the destructor at
        // the end of this block to reach the handler.
        packer.connection().sendPhase(0);
        packer.sendLog(1, "x", 0);
    }
    EXPECT_EQ(op.m_Frames.m_Frames.size(), 2u);
}

} // namespace
