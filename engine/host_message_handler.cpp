#include "engine/host_message_handler.hpp"

#include "engine/frame_output.hpp"
#include "engine/host_context.hpp"

#include <memory>
#include <ostream>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Face indices come from the input islands, so they are valid; a bad one is an
// engine fault, reported instead of reading past the face array.
void toHostFaceIds(std::vector<UvFaceT> const& faces, ArrayT<int>& faceList)
{
    for (int& face : faceList)
    {
        if (face < 0 || static_cast<std::size_t>(face) >= faces.size())
            throw std::out_of_range("Face index outside the input faces");
        face = faces[static_cast<std::size_t>(face)].m_FaceId;
    }
}

// Why the stream took no more frames.
char const* writeFailure(std::ostream const& out)
{
    auto const* descriptor = dynamic_cast<FdOutputStreamT const*>(&out);
    if (descriptor != nullptr && descriptor->descriptorReplaced())
        return "The frames' descriptor was closed or now names another file";
    return "A frame could not be written";
}

void handleMessage(HostContextT& host, QuzMessageT& message)
{
    if (message.type() == QuzMessageTypeT::ISLANDS)
    {
        for (ArrayT<int>& faces : static_cast<QuzIslandsMessageT&>(message).faceLists())
            toHostFaceIds(host.m_UvFaces, faces);
    }
    else if (message.type() == QuzMessageTypeT::OUT_ISLANDS)
    {
        for (OutIslandRecordT& record : static_cast<QuzOutIslandsMessageT&>(message).data().m_Records)
            toHostFaceIds(host.m_UvFaces, record.m_Faces);
    }

    if (host.m_WriteFrames)
    {
        std::ostream& out = *host.m_pOut;
        QuzMessageT::writeFrame(message, out);
        out.flush();
        // A frame that did not get out whole (the host closed its end) leaves
        // the host a stream it cannot read on from.
        if (!out)
            throw std::runtime_error(writeFailure(out));
    }
}

} // namespace

void hostMessageHandler(void* context, QuzMessageT* message)
{
    std::unique_ptr<QuzMessageT> owned(message);
    auto& host = *static_cast<HostContextT*>(context);
    try
    {
        handleMessage(host, *owned);
    }
    catch (...)
    {
        host.m_FramesLost.store(true);
        throw;
    }
}

} // namespace tgrx_core
