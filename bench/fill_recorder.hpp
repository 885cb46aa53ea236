#pragma once
// The layouts a pack task hands to the real-time result handler, as the
// handler sees them: seconds since the recorder started and the filled
// fraction of the target area. Installed as the handler hook for its life.

#include "pack/pack_fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace bench
{

using namespace tgrx_core;

// A stored layout: seconds since the task started, filled fraction.
struct FillSampleT
{
    double m_Seconds;
    double m_Filled;
};

class FillRecorderT : public pack_fixtures::RecordingHookT
{
public:
    explicit FillRecorderT(double targetArea) : m_TargetArea(targetArea)
    {
        m_OnCall = [this](ResultHandlerCallT const& call)
        {
            double const area = call.m_Result->getIslands() ? call.m_Result->getIslands()->getArea() : 0.0;
            std::lock_guard<std::mutex> guard(m_SamplesMutex);
            m_Samples.push_back(
                {std::chrono::duration<double>(SteadyClockT::now() - m_Start).count(), area / m_TargetArea});
        };
    }

    // Forgets the samples; times count from now.
    void start()
    {
        std::lock_guard<std::mutex> guard(m_SamplesMutex);
        m_Samples.clear();
        m_Start = SteadyClockT::now();
    }

    // The best fraction stored up to the time.
    double filledAt(double seconds)
    {
        std::lock_guard<std::mutex> guard(m_SamplesMutex);
        double best = 0.0;
        for (FillSampleT const& sample : m_Samples)
        {
            if (sample.m_Seconds <= seconds)
                best = std::max(best, sample.m_Filled);
        }
        return best;
    }

    std::vector<FillSampleT> samples()
    {
        std::lock_guard<std::mutex> guard(m_SamplesMutex);
        return m_Samples;
    }

private:
    double m_TargetArea;
    SteadyTimeT m_Start{};
    std::mutex m_SamplesMutex;
    std::vector<FillSampleT> m_Samples;
};

} // namespace bench
