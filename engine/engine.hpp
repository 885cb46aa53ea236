#pragma once
// EngineT: the process entry's handle of the operation's packer object.

#include "foundation/ret_code.hpp"

#include <memory>

namespace tgrx_core
{

struct EngineInputT;
class PackerT;

class EngineT
{
public:
    // Creates the packer (settings, then the message sender, whose thread starts at once).
    explicit EngineT(EngineInputT const& input);
    // Deletes the packer, which drains and stops its sender.
    ~EngineT();
    EngineT(EngineT const&) = delete;
    EngineT& operator=(EngineT const&) = delete;

    TGRX_RETCODE execute();
    // Sets the packer's cancel flag and wakes its run loop.
    void cancel();
    // Cancels; the operation then ends with FATAL_ERROR and the reason (a
    // text that lives as long as the process).
    void stopWithFailure(char const* reason);

private:
    std::unique_ptr<PackerT> m_pPacker;
};

} // namespace tgrx_core
