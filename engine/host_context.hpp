#pragma once
// The process entry's context: owns the records read from the input stream
// for the whole run and tells the host message handler where frames go.

#include "engine/engine_input.hpp"
#include "foundation/uv_mesh.hpp"

#include <atomic>
#include <iosfwd>
#include <vector>

namespace tgrx_core
{

struct HostContextT
{
    // The input's handler context points back here, so the context stays put.
    explicit HostContextT(std::ostream& out);
    HostContextT(HostContextT const&) = delete;
    HostContextT& operator=(HostContextT const&) = delete;

    // In the executable, the private duplicate of the standard output
    // (engine/frame_output.hpp); frames are written here with -E.
    std::ostream* m_pOut;
    // The JSON parameters text plus a terminating NUL.
    std::vector<char> m_ParamsText;
    std::vector<UvVertT> m_UvVerts;
    // Also maps face indices to host face ids for the output messages.
    std::vector<UvFaceT> m_UvFaces;
    EngineInputT m_Input;
    // -E: write messages as frames and wait for "fin" at the end.
    bool m_WriteFrames = false;
    // Set by the handler, on the sender thread, when a message could not be
    // handed to the host: the host then lacks a frame (Phase 2 at least)
    // and cannot know when to answer with "fin".
    std::atomic<bool> m_FramesLost{false};
};

} // namespace tgrx_core
