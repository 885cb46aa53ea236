#pragma once
// The message handler of the executable, run on the message sender's thread.

#include "engine/messages.hpp"

namespace tgrx_core
{

// context: the HostContextT. Turns face indices into host face ids (Islands
// and OutIslands, in place), writes the frame to the context's output stream
// with one write and a flush when frames are asked for (-E), and deletes the
// message in any case. std::runtime_error "A frame could not be written" when
// the stream fails (it is never cleared: once a frame is lost, the stream
// stays failed; a frame stream whose descriptor was closed or replaced says
// so), std::length_error for a message too large for a frame. Any failure
// sets the context's m_FramesLost.
void hostMessageHandler(void* context, QuzMessageT* message);

} // namespace tgrx_core
