#include "engine/host_message_handler.hpp"

#include "engine/host_context.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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

TEST(HostMessageHandler, FailedWriteDoesNotStopLaterFrames)
{
    HostT host;
    host.m_Context.m_WriteFrames = true;
    host.m_Out.setstate(std::ios::badbit);
    hostMessageHandler(&host.m_Context, new QuzPhaseMessageT(2));
    EXPECT_EQ(host.m_Out.str(), frameText(QuzPhaseMessageT(2)));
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
