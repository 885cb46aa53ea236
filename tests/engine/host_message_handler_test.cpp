#include "engine/host_message_handler.hpp"

#include "engine/frame_output.hpp"
#include "engine/host_context.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tgrx_core;

namespace
{

ArrayT<int> listOf(std::vector<int> const& values)
{
    ArrayT<int> list;
    for (int v : values)
        list.pushBack(v);
    return list;
}

std::string frameText(QuzMessageT const& message)
{
    ArrayT<char> const frame = QuzMessageT::frame(message);
    return std::string(frame.begin(), frame.end());
}

// Three input faces whose host ids differ from their indices.
struct HostT
{
    HostT()
    {
        for (int id : {500, 600, 700})
            m_Context.m_UvFaces.emplace_back(id, 0);
    }
    std::ostringstream m_Out;
    HostContextT m_Context{m_Out};
};

TEST(HostMessageHandler, IslandsFaceIndicesBecomeHostFaceIds)
{
    HostT host;
    host.m_Context.m_WriteFrames = true;
    ArrayT<std::size_t> groups;
    groups.pushBack(2);
    ArrayT<ArrayT<int>> faces;
    faces.pushBack(listOf({2, 0}));
    faces.pushBack(listOf({1}));
    hostMessageHandler(&host.m_Context, new QuzIslandsMessageT(groups, faces, listOf({0, 1})));

    ArrayT<ArrayT<int>> hostFaces;
    hostFaces.pushBack(listOf({700, 500}));
    hostFaces.pushBack(listOf({600}));
    EXPECT_EQ(host.m_Out.str(), frameText(QuzIslandsMessageT(groups, hostFaces, listOf({0, 1}))));
}

TEST(HostMessageHandler, OutIslandsRecordsGetHostFaceIds)
{
    HostT host;
    host.m_Context.m_WriteFrames = true;
    auto makeData = [](std::vector<int> const& faces)
    {
        OutIslandsDataT data(false, false, false, true);
        OutIslandRecordT record;
        record.m_Faces = listOf(faces);
        data.m_Records.pushBack(record);
        return data;
    };
    hostMessageHandler(&host.m_Context, new QuzOutIslandsMessageT(makeData({1, 2})));
    EXPECT_EQ(host.m_Out.str(), frameText(QuzOutIslandsMessageT(makeData({600, 700}))));
}

TEST(HostMessageHandler, FramesOnlyWithTheSwitchAndOneAfterAnother)
{
    HostT host;
    hostMessageHandler(&host.m_Context, new QuzPhaseMessageT(0));
    EXPECT_TRUE(host.m_Out.str().empty());

    host.m_Context.m_WriteFrames = true;
    hostMessageHandler(&host.m_Context, new QuzPhaseMessageT(0));
    hostMessageHandler(&host.m_Context, new QuzJsonMessageT("{}"));
    EXPECT_EQ(host.m_Out.str(), frameText(QuzPhaseMessageT(0)) + frameText(QuzJsonMessageT("{}")));
}

// A frame that could not be written leaves the host a stream it cannot read
// on from: the handler fails (the sender then fails for good), also for
// every later frame, however the stream got broken.
TEST(HostMessageHandler, FailedWriteFailsTheHandler)
{
    HostT host;
    host.m_Context.m_WriteFrames = true;
    host.m_Out.setstate(std::ios::badbit);
    EXPECT_FALSE(host.m_Context.m_FramesLost.load());
    EXPECT_THROW(hostMessageHandler(&host.m_Context, new QuzPhaseMessageT(2)), std::runtime_error);
    EXPECT_THROW(hostMessageHandler(&host.m_Context, new QuzPhaseMessageT(2)), std::runtime_error);
    EXPECT_TRUE(host.m_Out.str().empty());
    // The host lacks frames from here on.
    EXPECT_TRUE(host.m_Context.m_FramesLost.load());
}

// The frames' descriptor closed and its number taken by another file (what
// a package's os.closerange and open do): nothing reaches that file, and the
// handler fails saying why.
TEST(HostMessageHandler, FramesNeverGoToAnotherFileOnTheirDescriptorNumber)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    int other[2];
    ASSERT_EQ(::pipe(other), 0);
    {
        FdOutputStreamT out(ends[1]);
        HostContextT context(out);
        context.m_WriteFrames = true;
        hostMessageHandler(&context, new QuzJsonMessageT("{}"));
        EXPECT_FALSE(out.descriptorReplaced());

        ASSERT_EQ(::dup2(other[1], ends[1]), ends[1]);
        try
        {
            hostMessageHandler(&context, new QuzJsonMessageT("{}"));
            ADD_FAILURE() << "the frame went out";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "The frames' descriptor was closed or now names another file");
        }
        EXPECT_TRUE(out.descriptorReplaced());
        EXPECT_TRUE(context.m_FramesLost.load());
    }
    ::close(other[1]);
    ::close(ends[1]);
    char byte;
    EXPECT_EQ(::read(other[0], &byte, 1), 0) << "a frame reached the other file";
    ::close(other[0]);
    ::close(ends[0]);
}

// Frames over a descriptor: written whole while the reader is there; once
// the reader has closed its end, the write fails instead of killing the
// process (SIGPIPE is ignored, as the engine ignores it).
TEST(HostMessageHandler, FramesOverADescriptorFailOnceTheReaderIsGone)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    auto const previous = std::signal(SIGPIPE, SIG_IGN);
    {
        FdOutputStreamT out(ends[1]);
        HostContextT context(out);
        context.m_WriteFrames = true;
        hostMessageHandler(&context, new QuzJsonMessageT("{}"));
        std::string const expected = frameText(QuzJsonMessageT("{}"));
        std::string read(expected.size(), '\0');
        ASSERT_EQ(::read(ends[0], read.data(), read.size()), static_cast<ssize_t>(read.size()));
        EXPECT_EQ(read, expected);

        ::close(ends[0]);
        EXPECT_THROW(hostMessageHandler(&context, new QuzPhaseMessageT(2)), std::runtime_error);
    }
    ::close(ends[1]);
    std::signal(SIGPIPE, previous);
}

TEST(HostMessageHandler, FaceIndexOutsideTheInputIsRefused)
{
    HostT host;
    ArrayT<ArrayT<int>> faces;
    faces.pushBack(listOf({3}));
    EXPECT_THROW(hostMessageHandler(&host.m_Context,
                                    new QuzIslandsMessageT(ArrayT<std::size_t>(), faces, listOf({0}))),
                 std::out_of_range);
}

} // namespace
