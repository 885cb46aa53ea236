#pragma once
// ScriptObjectHandleT: a reference to an object of the scripting layer, held
// by engine objects that know nothing of the interpreter (island metadata,
// stage metadata, the real-time result handler and its argument). The
// scripting layer makes the handle (its deleter releases the reference under
// the interpreter lock) and reads it back. An empty handle stands for None.

#include <memory>

namespace tgrx_core
{

using ScriptObjectHandleT = std::shared_ptr<void>;

} // namespace tgrx_core
