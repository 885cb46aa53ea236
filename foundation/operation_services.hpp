#pragma once
// What the lower layers need of the running operation, without knowing the
// engine object or the host protocol: its cancel flag and its log channel to
// the host. The engine's packer object implements it.

#include <string>

namespace tgrx_core
{

// Log types and flags of log messages to the host.
// Scoped: WARNING is also a return code.
enum class TGRX_LOG_TYPE : int
{
    STATUS = 0,
    INFO = 1,
    WARNING = 2,
    ERROR = 3,
    HINT = 4,
};
enum class TGRX_LOG_FLAGS : int
{
    NONE = 0,
    PARSE = 1,
};

class OperationServicesT
{
public:
    virtual ~OperationServicesT() = default;
    // True once the operation's cancel flag is set; a plain atomic read.
    virtual bool isCancelled() const = 0;
    // Posts a Log message to the host; callable from any thread.
    virtual void sendLog(int logType, std::string const& text, int flags) = 0;
};

} // namespace tgrx_core
