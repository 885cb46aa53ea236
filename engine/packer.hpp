#pragma once
// PackerT: the engine object of one operation. It owns the operation's
// settings, the message sender, the device list, the island-parameter
// registries and the String ID map, and runs the operation on the main
// thread with execute(). Every failure inside the operation becomes a return
// code; execute() never throws for it. The lower layers reach the packer only
// through OperationServicesT (cancel flag, log channel to the host).

#include "device/device_list.hpp"
#include "engine/connection_manager.hpp"
#include "engine/engine_input.hpp"
#include "engine/packer_config.hpp"
#include "foundation/conditionable.hpp"
#include "foundation/operation_services.hpp"
#include "foundation/ret_code.hpp"
#include "foundation/string_id_map.hpp"
#include "foundation/threadable.hpp"
#include "island/iparams_manager.hpp"
#include "island/island_set.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tgrx_core
{

class IslandSetBuilderT;

// The private ThreadableT base serves the engine thread; its object mutex is
// the packer lock.
class PackerT : public OperationServicesT, private ThreadableT
{
public:
    // Builds the settings (which may throw: invalid operation code, unknown
    // hardware thread count; no sender exists yet then, so no frame is
    // written), then starts the message sender on the input's handler.
    explicit PackerT(EngineInputT const& input);
    ~PackerT() override;
    PackerT(PackerT const&) = delete;
    PackerT& operator=(PackerT const&) = delete;

    // Runs the operation: the -P report, Phase 0, the device list, the
    // registration of the input's island parameters, the operation's handler,
    // then Phase 2 and the drain of the sender. Returns the operation's code.
    TGRX_RETCODE execute();
    // Operation 0: posts the Version message; SUCCESS.
    TGRX_RETCODE executeVersionOp();
    // Operation 1: runs the engine package in the embedded interpreter.
    TGRX_RETCODE executeEngineOp();

    // Sets the cancel flag (it never goes back to false) and wakes the run loop.
    void cancel();
    bool isCancelled() const override { return m_Cancelled.load(std::memory_order_seq_cst); }

    // The code stored by the script (engine thread); NOT_SET until then.
    void setRetCode(TGRX_RETCODE code) { m_RetCode = code; }
    TGRX_RETCODE getRetCode() const { return m_RetCode; }

    IParamsManagerT<int>& intIParamsManager() { return m_IntIParamsManager; }
    IParamsManagerT<std::string>& strIParamsManager() { return m_StrIParamsManager; }
    // The operation's String ID map, which the string parameters resolve through.
    StringIdMapT& stringIds() { return m_StringIds; }

    PackerConfigT const& config() const { return m_Config; }
    DeviceListT& devices() { return m_Devices; }
    DeviceListT const& devices() const { return m_Devices; }
    EngineInputT const& input() const { return *m_pInput; }

    // The builder of operation 1's input islands; null before it is built.
    IslandSetBuilderT* islandSetBuilder() const { return m_pIslandSetBuilder.get(); }

    // Result islands to the host as one OutIslands message, with the
    // sections the four options ask for. With iparams, the indices of the
    // integer parameters marked dirty go along (their marks are cleared) and
    // so does the whole String ID map. Nothing is sent when there is no
    // island. A failure (OpNotSupportedExceptionT for a transform of a
    // rewritten topology or the vertices of a merged island) sends nothing
    // and leaves the dirty marks as they were.
    void sendOutIslands(IslandSetHandleT const& set, bool sendTransform, bool sendIParams, bool sendFlags,
                        bool sendVertices);
    // The sets of a list, in order; empty handles stand for None and are skipped.
    void sendOutIslands(std::vector<IslandSetHandleT> const& sets, bool sendTransform, bool sendIParams,
                        bool sendFlags, bool sendVertices);
    // The sets in order; std::invalid_argument "Island set expected" for an
    // empty handle.
    void sendOutIslandSets(std::vector<IslandSetHandleT> const& sets, bool sendTransform, bool sendIParams,
                           bool sendFlags, bool sendVertices);

    void sendLog(int logType, std::string const& text, int flags) override;
    void sendLog(int logType, char const* text, int flags);
    // The text up to its first zero byte.
    void sendJson(char const* text);
    // Posts the progress entries of the packer threads as a Benchmark message.
    void sendBenchmark(ArrayT<BenchmarkEntryT>&& entries);

    ConnectionManagerT& connection() { return m_Connection; }

private:
    // The engine thread's body.
    void threadMain() override;

    // Steps of execute that may fail; their failures become return codes.
    TGRX_RETCODE runOperation();
    // Operation 1 before its handler: NO_UVS without faces; builds the input
    // islands, sends the Islands message and stops with INVALID_ISLANDS at
    // the first parameter (integer ones first, in record order) whose values
    // disagree within an island, after reporting it to the host.
    void prepareEngineOp();
    // Copies of the input's parameter records become the registries'
    // descriptors, in record order; IParamErrorT on an invalid index, a taken
    // index or a taken name.
    void registerIParams();

    PackerConfigT m_Config;
    DeviceListT m_Devices;
    EngineInputT const* m_pInput;
    ConnectionManagerT m_Connection;
    // Outlives every island of the operation: the islands point into it.
    std::unique_ptr<IslandSetBuilderT> m_pIslandSetBuilder;
    std::atomic<bool> m_Cancelled{false};
    TGRX_RETCODE m_RetCode = NOT_SET;
    // Wakes the main thread's run loop: on cancel and when a watched thread ends.
    ConditionableT m_RunCondition;
    IParamsManagerT<int> m_IntIParamsManager;
    IParamsManagerT<std::string> m_StrIParamsManager;
    StringIdMapT m_StringIds;
};

} // namespace tgrx_core
