#include "engine/packer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tgrx_core;

namespace
{

struct FramesT
{
    std::mutex m_Mutex;
    std::vector<std::vector<char>> m_Frames;
};

void keepFrame(void* context, QuzMessageT* raw)
{
    std::unique_ptr<QuzMessageT> message(raw);
    ArrayT<char> frame = QuzMessageT::frame(*message);
    auto& frames = *static_cast<FramesT*>(context);
    std::lock_guard<std::mutex> lock(frames.m_Mutex);
    frames.m_Frames.emplace_back(frame.begin(), frame.end());
}

std::vector<char> logFrame(int type, char const* text, int flags)
{
    ArrayT<char> frame = QuzMessageT::frame(QuzLogMessageT(type, text, flags));
    return std::vector<char>(frame.begin(), frame.end());
}

TEST(Packer, CancelFlagOnlyGoesFromFalseToTrue)
{
    FramesT frames;
    PackerT packer(&frames, &keepFrame);
    OperationServicesT const& services = packer;
    EXPECT_FALSE(services.isCancelled());
    std::thread canceller([&packer] { packer.cancel(); });
    canceller.join();
    EXPECT_TRUE(services.isCancelled());
    packer.cancel();
    EXPECT_TRUE(packer.isCancelled());
}

TEST(Packer, SendLogThroughServicesReachesTheHandlerAsLogFrame)
{
    FramesT frames;
    PackerT packer(&frames, &keepFrame);
    OperationServicesT& services = packer;
    services.sendLog(static_cast<int>(TGRX_LOG_TYPE::WARNING), std::string("abc"), 1);
    packer.sendLog(static_cast<int>(TGRX_LOG_TYPE::ERROR), "cut\0off", 0);
    packer.connection().stop();

    ASSERT_EQ(frames.m_Frames.size(), 2u);
    EXPECT_EQ(frames.m_Frames[0], logFrame(2, "abc", 1));
    EXPECT_EQ(frames.m_Frames[1], logFrame(3, "cut", 0));
}

TEST(Packer, DestructorDrainsTheSender)
{
    FramesT frames;
    {
        PackerT packer(&frames, &keepFrame);
        packer.connection().sendPhase(0);
        packer.sendLog(1, "x", 0);
    }
    EXPECT_EQ(frames.m_Frames.size(), 2u);
}

} // namespace
