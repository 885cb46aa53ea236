#include "engine/messages.hpp"

#include "engine/wire_writer.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

namespace tgrx_core
{

namespace
{

// From this payload size on, a message whose size is known up front is
// written to the host's stream piece by piece.
constexpr std::size_t kStreamedPayloadBytes = std::size_t(64) << 10;

// The low 32 bits of a counter, as the host reads it.
std::int32_t low32(std::uint64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// A C text up to its first zero byte, measured without reading further than
// one byte past the limit: a text too long for a frame must not be read to
// its end (it may have none within reach).
std::string_view cText(char const* text, std::size_t maxBytes, char const* what)
{
    if (text == nullptr)
        throw std::invalid_argument(std::string(what) + " text is null");
    return std::string_view(text, ::strnlen(text, maxBytes + 1));
}

// The whole text, zero bytes and all. A text too long for a frame is refused
// before anything is copied: it would otherwise cost copies of itself only
// to be refused by the framing on the sender thread.
std::string copyText(std::string_view text, std::size_t maxBytes, char const* what)
{
    if (text.size() > maxBytes)
        throw std::invalid_argument(std::string(what) + " text too large for a frame (at most " +
                                    std::to_string(maxBytes) + " bytes)");
    return std::string(text);
}

// A frame's length comes from payloadBytes() where a message knows its size
// up front, its body from serialize(): a field one of them has and the
// other lacks would put every later frame out of step for the host.
void checkPayloadBytes(QuzMessageT const& message, std::optional<std::size_t> known, std::size_t written)
{
    if (known && *known != written)
        throw std::logic_error("Message of type " + std::to_string(static_cast<int>(message.type())) +
                               ": its size says " + std::to_string(*known) + " payload bytes, it wrote " +
                               std::to_string(written));
}

// Passes what is written on to another stream buffer and counts it.
class CountingBufferT final : public std::streambuf
{
public:
    explicit CountingBufferT(std::streambuf& target) : m_Target(target) {}
    std::size_t count() const { return m_Count; }

protected:
    std::streamsize xsputn(char const* data, std::streamsize n) override
    {
        std::streamsize const put = m_Target.sputn(data, n);
        m_Count += static_cast<std::size_t>(std::max<std::streamsize>(put, 0));
        return put;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        if (traits_type::eq_int_type(m_Target.sputc(traits_type::to_char_type(c)), traits_type::eof()))
            return traits_type::eof();
        ++m_Count;
        return c;
    }

private:
    std::streambuf& m_Target;
    std::size_t m_Count = 0;
};

} // namespace

ArrayT<char> QuzMessageT::frame(QuzMessageT const& message)
{
    std::ostringstream stream(std::ios::out | std::ios::binary);
    // Without the mask a failed allocation inside the stream would only set
    // badbit and leave a truncated frame.
    stream.exceptions(std::ios::badbit | std::ios::failbit);
    {
        WireWriterT writer(stream);
        writer.i32(0); // frame length, patched below
        writer.i32(static_cast<std::int32_t>(message.type()));
        writer.flush();
    }
    message.serialize(stream);
    std::string bytes = std::move(stream).str();

    std::size_t const followingBytes = bytes.size() - 4;
    checkPayloadBytes(message, message.payloadBytes(), followingBytes - 4);
    if (followingBytes > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("Message too large for a frame");
    std::uint32_t const length = static_cast<std::uint32_t>(followingBytes);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xffu);

    ArrayT<char> result(bytes.size());
    std::memcpy(result.data(), bytes.data(), bytes.size());
    return result;
}

void QuzMessageT::writeFrame(QuzMessageT const& message, std::ostream& out)
{
    std::optional<std::size_t> const payload = message.payloadBytes();
    // A small frame goes whole, in one write of the stream.
    if (!payload || *payload < kStreamedPayloadBytes)
    {
        ArrayT<char> const bytes = frame(message);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    if (*payload > static_cast<std::size_t>(INT32_MAX) - 4)
        throw std::length_error("Message too large for a frame");
    WireWriterT writer(out);
    writer.i32(static_cast<std::int32_t>(*payload + 4));
    writer.i32(static_cast<std::int32_t>(message.type()));
    writer.flush();
    // Counted as it goes: a message whose body is not the size its frame
    // announced ends the writing with an error, not in silence.
    CountingBufferT counter(*out.rdbuf());
    std::ostream counted(&counter);
    counted.exceptions(out.exceptions());
    try
    {
        message.serialize(counted);
    }
    catch (...)
    {
        out.setstate(counted.rdstate());
        throw;
    }
    out.setstate(counted.rdstate());
    checkPayloadBytes(message, payload, counter.count());
}

void QuzPhaseMessageT::serialize(std::ostream& out) const
{
    WireWriterT writer(out);
    writer.i32(m_Phase);
    writer.flush();
}

std::size_t QuzPhaseMessageT::heldBytes() const
{
    return sizeof(*this);
}

QuzVersionMessageT::QuzVersionMessageT(std::int32_t major, std::int32_t minor, std::int32_t patch,
                                       std::int32_t editionCode, ArrayT<std::uint32_t> featureIds,
                                       ArrayT<DeviceInfoRecordT> devices)
    : QuzMessageT(QuzMessageTypeT::VERSION), m_Major(major), m_Minor(minor), m_Patch(patch),
      m_EditionCode(static_cast<std::uint8_t>(editionCode & 0xff)), m_FeatureIds(std::move(featureIds)),
      m_Devices(std::move(devices))
{
}

std::int32_t QuzVersionMessageT::deviceState(DeviceInfoRecordT const& device)
{
    return (device.m_Supported ? 1 : 0) + (device.m_SupportsGroups ? 2 : 0);
}

void QuzVersionMessageT::serialize(std::ostream& out) const
{
    WireWriterT writer(out);
    writer.i32(m_Major);
    writer.i32(m_Minor);
    writer.i32(m_Patch);
    writer.u8(m_EditionCode);
    writer.count(m_FeatureIds.size());
    for (std::uint32_t id : m_FeatureIds)
        writer.u32(id);
    writer.count(m_Devices.size());
    for (DeviceInfoRecordT const& device : m_Devices)
    {
        writer.str(device.m_Id);
        writer.str(device.m_Name);
        writer.i32(deviceState(device));
    }
    writer.flush();
}

std::size_t QuzVersionMessageT::heldBytes() const
{
    std::size_t bytes = sizeof(*this) + m_FeatureIds.size() * sizeof(std::uint32_t);
    for (DeviceInfoRecordT const& device : m_Devices)
        bytes += sizeof(device) + device.m_Id.size() + device.m_Name.size();
    return bytes;
}

void QuzBenchmarkMessageT::serialize(std::ostream& out) const
{
    WireWriterT writer(out);
    writer.count(m_Entries.size());
    for (BenchmarkEntryT const& entry : m_Entries)
    {
        writer.str(entry.m_pDeviceId ? std::string_view(entry.m_pDeviceId) : std::string_view());
        writer.u32(entry.m_Progress);
        writer.i32(low32(entry.m_FinishedWorkItems));
        writer.i32(low32(static_cast<std::uint64_t>(entry.m_TotalMilliseconds)));
    }
    writer.flush();
}

std::size_t QuzBenchmarkMessageT::heldBytes() const
{
    return sizeof(*this) + m_Entries.size() * sizeof(BenchmarkEntryT);
}

QuzIslandsMessageT::QuzIslandsMessageT(ArrayT<std::size_t> groupCounts, ArrayT<ArrayT<int>> faceLists,
                                       ArrayT<int> values)
    : QuzMessageT(QuzMessageTypeT::ISLANDS), m_GroupCounts(std::move(groupCounts)),
      m_FaceLists(std::move(faceLists)), m_Values(std::move(values))
{
    if (m_FaceLists.size() != m_Values.size())
        throw std::invalid_argument("Islands message: one face list and one value per island expected");
}

void QuzIslandsMessageT::serialize(std::ostream& out) const
{
    WireWriterT writer(out);
    writer.count(m_GroupCounts.size());
    for (std::size_t count : m_GroupCounts)
        writer.i32(low32(count));
    writer.count(m_Values.size());
    for (int value : m_Values)
        writer.i32(value);
    for (ArrayT<int> const& faces : m_FaceLists)
    {
        writer.count(faces.size());
        for (int face : faces)
            writer.i32(face);
    }
    writer.flush();
}

std::optional<std::size_t> QuzIslandsMessageT::payloadBytes() const
{
    // Group count and counts, value count and values, per island its face count and faces.
    std::size_t bytes = 4 + 4 * m_GroupCounts.size() + 4 + 4 * m_Values.size();
    for (ArrayT<int> const& faces : m_FaceLists)
        bytes += 4 + 4 * faces.size();
    return bytes;
}

std::size_t QuzIslandsMessageT::heldBytes() const
{
    std::size_t bytes =
        sizeof(*this) + m_GroupCounts.size() * sizeof(std::size_t) + m_Values.size() * sizeof(int);
    for (ArrayT<int> const& faces : m_FaceLists)
        bytes += sizeof(faces) + faces.size() * sizeof(int);
    return bytes;
}

std::int32_t QuzOutIslandsMessageT::contentMask() const
{
    return (m_Data.m_SendTransform ? kMaskTransform : 0) + (m_Data.m_SendIParams ? kMaskIParams : 0) +
           (m_Data.m_SendFlags ? kMaskFlags : 0) + (m_Data.m_SendVertices ? kMaskVertices : 0);
}

void QuzOutIslandsMessageT::serialize(std::ostream& out) const
{
    ArrayT<OutIslandRecordT> const& records = m_Data.m_Records;
    WireWriterT writer(out);
    writer.count(records.size());
    writer.i32(contentMask());
    if (m_Data.m_SendIParams)
    {
        writer.count(m_Data.m_DirtyIParams.size());
        for (int index : m_Data.m_DirtyIParams)
            writer.i32(index);
        writer.count(m_Data.m_StringTable.size());
        for (StringTableEntryT const& entry : m_Data.m_StringTable)
        {
            writer.i32(entry.m_Id);
            writer.str(entry.m_Text);
        }
    }
    for (OutIslandRecordT const& record : records)
        writer.i32(record.m_IslandId);
    if (m_Data.m_SendTransform)
        for (OutIslandRecordT const& record : records)
            for (float value : record.m_Transform)
                writer.f32(value);
    if (m_Data.m_SendIParams)
        for (OutIslandRecordT const& record : records)
        {
            for (std::int32_t value : record.m_IntIParams)
                writer.i32(value);
            for (std::int32_t id : record.m_StrIParams)
                writer.i32(id);
        }
    if (m_Data.m_SendFlags)
        for (OutIslandRecordT const& record : records)
            writer.i32(record.m_Flags);
    if (m_Data.m_SendVertices)
        for (OutIslandRecordT const& record : records)
        {
            writer.count(record.m_Faces.size());
            for (int face : record.m_Faces)
                writer.i32(face);
            writer.count(record.m_Uvs.size());
            for (UvCoordT const& uv : record.m_Uvs)
            {
                writer.f32(uv.m_U);
                writer.f32(uv.m_V);
            }
        }
    writer.flush();
}

std::optional<std::size_t> QuzOutIslandsMessageT::payloadBytes() const
{
    std::size_t const records = m_Data.m_Records.size();
    // Record count, content mask, island ids.
    std::size_t bytes = 8 + 4 * records;
    if (m_Data.m_SendIParams)
    {
        bytes += 4 + 4 * m_Data.m_DirtyIParams.size() + 4;
        for (StringTableEntryT const& entry : m_Data.m_StringTable)
            bytes += 8 + entry.m_Text.size();
        // Every slot goes as the 4-byte value it is held as.
        bytes += records * (sizeof(OutIslandRecordT::m_IntIParams) + sizeof(OutIslandRecordT::m_StrIParams));
    }
    if (m_Data.m_SendTransform)
        bytes += records * sizeof(OutIslandRecordT::m_Transform);
    if (m_Data.m_SendFlags)
        bytes += records * 4;
    if (m_Data.m_SendVertices)
        for (OutIslandRecordT const& record : m_Data.m_Records)
            bytes += 4 + 4 * record.m_Faces.size() + 4 + 8 * record.m_Uvs.size();
    return bytes;
}

std::size_t QuzOutIslandsMessageT::heldBytes() const
{
    std::size_t bytes = sizeof(*this) + m_Data.m_DirtyIParams.size() * sizeof(int);
    for (OutIslandRecordT const& record : m_Data.m_Records)
        bytes +=
            sizeof(record) + record.m_Faces.size() * sizeof(int) + record.m_Uvs.size() * sizeof(UvCoordT);
    for (StringTableEntryT const& entry : m_Data.m_StringTable)
        bytes += sizeof(entry) + entry.m_Text.size();
    return bytes;
}

QuzLogMessageT::QuzLogMessageT(std::int32_t logType, char const* text, std::int32_t flags)
    : QuzLogMessageT(logType, cText(text, kMaxTextBytes, "Log"), flags)
{
}

QuzLogMessageT::QuzLogMessageT(std::int32_t logType, std::string_view text, std::int32_t flags)
    : QuzMessageT(QuzMessageTypeT::LOG), m_LogType(logType), m_Text(copyText(text, kMaxTextBytes, "Log")),
      m_Flags(flags)
{
}

void QuzLogMessageT::serialize(std::ostream& out) const
{
    WireWriterT writer(out);
    writer.i32(m_LogType);
    writer.str(m_Text);
    writer.i32(m_Flags);
    writer.flush();
}

std::size_t QuzLogMessageT::heldBytes() const
{
    return sizeof(*this) + m_Text.size();
}

std::optional<std::size_t> QuzLogMessageT::payloadBytes() const
{
    // Log type, text length, text, flags.
    return 12 + m_Text.size();
}

QuzJsonMessageT::QuzJsonMessageT(char const* text) : QuzJsonMessageT(cText(text, kMaxTextBytes, "Json")) {}

QuzJsonMessageT::QuzJsonMessageT(std::string_view text)
    : QuzMessageT(QuzMessageTypeT::JSON), m_Text(copyText(text, kMaxTextBytes, "Json"))
{
}

void QuzJsonMessageT::serialize(std::ostream& out) const
{
    WireWriterT writer(out);
    writer.str(m_Text);
    writer.flush();
}

std::size_t QuzJsonMessageT::heldBytes() const
{
    return sizeof(*this) + m_Text.size();
}

std::optional<std::size_t> QuzJsonMessageT::payloadBytes() const
{
    // Text length, text.
    return 4 + m_Text.size();
}

} // namespace tgrx_core
