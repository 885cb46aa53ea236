#include "engine/packer.hpp"

#include "engine/device_report.hpp"
#include "engine/edition.hpp"
#include "foundation/errors.hpp"

#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Phases of the operation as the host sees them.
constexpr std::int32_t kPhaseStarted = 0;
constexpr std::int32_t kPhaseFinished = 2;

// The version reported by operation 0.
constexpr std::int32_t kVersionMajor = 4;
constexpr std::int32_t kVersionMinor = 0;
constexpr std::int32_t kVersionPatch = 0;

} // namespace

PackerT::PackerT(EngineInputT const& input)
    : m_Config(input), m_pInput(&input), m_Connection(input.m_pContext, input.m_pMessageHandler),
      m_StringIds(input.m_StringIds)
{
}

PackerT::~PackerT() = default;

TGRX_RETCODE PackerT::execute()
{
    TGRX_RETCODE code = FATAL_ERROR;
    try
    {
        code = runOperation();
    }
    catch (OpCancelledExceptionT const&)
    {
        code = CANCELLED;
    }
    catch (InvalidIslandsErrorT const&)
    {
        code = INVALID_ISLANDS;
    }
    catch (OpFailedExceptionT const& failure)
    {
        code = failure.retCode();
    }
    catch (std::runtime_error const&)
    {
        code = FATAL_ERROR;
    }
    catch (...)
    {
        // IParamErrorT and std::logic_error among others.
        code = FATAL_ERROR;
    }

    try
    {
        m_Connection.sendPhase(kPhaseFinished);
        // Every message queued so far reaches the host before this returns.
        m_Connection.stop();
    }
    catch (...)
    {
        return FATAL_ERROR;
    }
    return code;
}

TGRX_RETCODE PackerT::runOperation()
{
    if (m_pInput->m_PrintFeatures)
        printFeatureReport();
    m_Connection.sendPhase(kPhaseStarted);

    if (m_Config.isVersionOp() || m_pInput->m_PackingEnabled)
        enumerateDevices(m_Devices, m_Config.isVulkanEnabled());

    registerIParams();

    if (m_Config.isEngineOp())
        prepareEngineOp();

    return (this->*m_Config.handler())();
}

void PackerT::prepareEngineOp()
{
    if (m_pInput->m_Mesh.m_FaceCount == 0)
        throw OpFailedExceptionT(NO_UVS);
}

void PackerT::registerIParams()
{
    for (IntIParamRecordT const& record : m_pInput->m_IntIParams)
        m_IntIParamsManager.registerIParamAtIndex(record);
    for (StrIParamRecordT const& record : m_pInput->m_StrIParams)
    {
        StrIParamRecordT descriptor(record);
        descriptor.setStringIdMap(&m_StringIds);
        m_StrIParamsManager.registerIParamAtIndex(descriptor);
    }
}

TGRX_RETCODE PackerT::executeVersionOp()
{
    m_Connection.sendVersion(kVersionMajor, kVersionMinor, kVersionPatch, getEditionCode(), getFeatureIds(),
                             describeDevices(m_Devices));
    return SUCCESS;
}

TGRX_RETCODE PackerT::executeEngineOp()
{
    // The engine package runs in the embedded interpreter, which this build
    // does not contain: the operation ends as a failed interpreter start does.
    throw OpFailedExceptionT(FATAL_ERROR);
}

void PackerT::threadMain()
{
    // The engine thread runs the engine package; without the embedded
    // interpreter it can only fail, which its owner sees as a reported error.
    throw OpFailedExceptionT(FATAL_ERROR);
}

void PackerT::cancel()
{
    m_Cancelled.store(true, std::memory_order_seq_cst);
    m_RunCondition.notifyAllLocked();
}

void PackerT::sendLog(int logType, std::string const& text, int flags)
{
    m_Connection.sendLog(logType, text, flags);
}

void PackerT::sendLog(int logType, char const* text, int flags)
{
    m_Connection.sendLog(logType, text, flags);
}

void PackerT::sendBenchmark(ArrayT<BenchmarkEntryT>&& entries)
{
    m_Connection.sendBenchmark(std::move(entries));
}

} // namespace tgrx_core
