#pragma once
// Output messages to the host. Each owns its payload and writes it to a byte
// stream; QuzMessageT::frame wraps the payload into the frame the host reads:
//   i32 frame length (4 + payload bytes), i32 message type, payload.
// Integers are little-endian i32, reals little-endian f32, strings an i32 byte
// length followed by the bytes. A message is immutable once posted, except
// for the host message handler's face-id replacement.

#include "engine/wire_records.hpp"
#include "foundation/array.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tgrx_core
{

enum class QuzMessageTypeT : std::int32_t
{
    PHASE = 0,
    VERSION = 1,
    BENCHMARK = 2,
    ISLANDS = 3,
    OUT_ISLANDS = 4,
    LOG = 5,
    JSON = 6,
};

class QuzMessageT
{
public:
    virtual ~QuzMessageT() = default;
    QuzMessageT(QuzMessageT const&) = delete;
    QuzMessageT& operator=(QuzMessageT const&) = delete;

    QuzMessageTypeT type() const { return m_Type; }

    // Appends the payload (not the frame) to out.
    virtual void serialize(std::ostream& out) const = 0;
    // About the memory the message holds, in bytes: what the sender's bound
    // on queued messages counts.
    virtual std::size_t heldBytes() const = 0;

    // The whole frame of a message. Allocation failures and payloads too large
    // for an i32 length (std::length_error) are thrown.
    static ArrayT<char> frame(QuzMessageT const& message);
    // Writes the frame of the message to out, as frame() makes it. A large
    // message (a script's JSON or log, the islands of a large mesh) goes from
    // the message to out as it is, not through a copy of the whole frame: a
    // message of hundreds of megabytes costs no more than its own data.
    static void writeFrame(QuzMessageT const& message, std::ostream& out);

protected:
    explicit QuzMessageT(QuzMessageTypeT type) : m_Type(type) {}

    // The payload's size when the message knows it without serializing
    // itself; none by default.
    virtual std::optional<std::size_t> payloadBytes() const { return std::nullopt; }

private:
    QuzMessageTypeT m_Type;
};

class QuzPhaseMessageT final : public QuzMessageT
{
public:
    explicit QuzPhaseMessageT(std::int32_t phase) : QuzMessageT(QuzMessageTypeT::PHASE), m_Phase(phase) {}

    std::int32_t phase() const { return m_Phase; }
    void serialize(std::ostream& out) const override;
    std::size_t heldBytes() const override;

private:
    std::int32_t m_Phase;
};

class QuzVersionMessageT final : public QuzMessageT
{
public:
    // Only the low byte of the edition code goes on the wire.
    QuzVersionMessageT(std::int32_t major, std::int32_t minor, std::int32_t patch, std::int32_t editionCode,
                       ArrayT<std::uint32_t> featureIds, ArrayT<DeviceInfoRecordT> devices);

    std::int32_t versionMajor() const { return m_Major; }
    std::int32_t versionMinor() const { return m_Minor; }
    std::int32_t versionPatch() const { return m_Patch; }
    std::uint8_t editionCode() const { return m_EditionCode; }
    ArrayT<std::uint32_t> const& featureIds() const { return m_FeatureIds; }
    ArrayT<DeviceInfoRecordT> const& devices() const { return m_Devices; }

    void serialize(std::ostream& out) const override;
    std::size_t heldBytes() const override;

    // Device state on the wire: 1 when supported, plus 2 with grouped placement.
    static std::int32_t deviceState(DeviceInfoRecordT const& device);

private:
    std::int32_t m_Major;
    std::int32_t m_Minor;
    std::int32_t m_Patch;
    std::uint8_t m_EditionCode;
    ArrayT<std::uint32_t> m_FeatureIds;
    ArrayT<DeviceInfoRecordT> m_Devices;
};

class QuzBenchmarkMessageT final : public QuzMessageT
{
public:
    explicit QuzBenchmarkMessageT(ArrayT<BenchmarkEntryT>&& entries)
        : QuzMessageT(QuzMessageTypeT::BENCHMARK), m_Entries(std::move(entries))
    {
    }

    ArrayT<BenchmarkEntryT> const& entries() const { return m_Entries; }
    // The 64-bit counters are written as their low 32 bits.
    void serialize(std::ostream& out) const override;
    std::size_t heldBytes() const override;

private:
    ArrayT<BenchmarkEntryT> m_Entries;
};

class QuzIslandsMessageT final : public QuzMessageT
{
public:
    // One face list and one value per input island, in island id order;
    // std::invalid_argument when their counts differ.
    QuzIslandsMessageT(ArrayT<std::size_t> groupCounts, ArrayT<ArrayT<int>> faceLists, ArrayT<int> values);

    ArrayT<std::size_t> const& groupCounts() const { return m_GroupCounts; }
    ArrayT<ArrayT<int>> const& faceLists() const { return m_FaceLists; }
    // For the host message handler, which turns face indices into host face ids.
    ArrayT<ArrayT<int>>& faceLists() { return m_FaceLists; }
    ArrayT<int> const& values() const { return m_Values; }

    void serialize(std::ostream& out) const override;
    std::size_t heldBytes() const override;

protected:
    std::optional<std::size_t> payloadBytes() const override;

private:
    ArrayT<std::size_t> m_GroupCounts;
    ArrayT<ArrayT<int>> m_FaceLists;
    ArrayT<int> m_Values;
};

class QuzOutIslandsMessageT final : public QuzMessageT
{
public:
    explicit QuzOutIslandsMessageT(OutIslandsDataT&& data)
        : QuzMessageT(QuzMessageTypeT::OUT_ISLANDS), m_Data(std::move(data))
    {
    }

    OutIslandsDataT const& data() const { return m_Data; }
    // For the host message handler, which turns face indices into host face ids.
    OutIslandsDataT& data() { return m_Data; }

    // Content mask bits: which optional sections the payload carries.
    static constexpr std::int32_t kMaskTransform = 1;
    static constexpr std::int32_t kMaskIParams = 2;
    static constexpr std::int32_t kMaskFlags = 4;
    static constexpr std::int32_t kMaskVertices = 8;
    std::int32_t contentMask() const;

    void serialize(std::ostream& out) const override;
    std::size_t heldBytes() const override;

protected:
    std::optional<std::size_t> payloadBytes() const override;

private:
    OutIslandsDataT m_Data;
};

class QuzLogMessageT final : public QuzMessageT
{
public:
    // The longest text whose frame length still fits an i32: type, log
    // type, text length and flags take 16 bytes besides the text.
    static constexpr std::size_t kMaxTextBytes = 2147483647u - 16u;

    // text is copied up to its terminating zero; null, or a text longer than
    // kMaxTextBytes (refused before anything is copied), throws
    // std::invalid_argument.
    QuzLogMessageT(std::int32_t logType, char const* text, std::int32_t flags);
    // The whole text, zero bytes and all; one longer than kMaxTextBytes
    // throws std::invalid_argument.
    QuzLogMessageT(std::int32_t logType, std::string_view text, std::int32_t flags);

    std::int32_t logType() const { return m_LogType; }
    std::string const& text() const { return m_Text; }
    std::int32_t flags() const { return m_Flags; }

    void serialize(std::ostream& out) const override;
    std::size_t heldBytes() const override;

protected:
    std::optional<std::size_t> payloadBytes() const override;

private:
    std::int32_t m_LogType;
    std::string m_Text;
    std::int32_t m_Flags;
};

class QuzJsonMessageT final : public QuzMessageT
{
public:
    // The longest text whose frame length still fits an i32: type and text
    // length take 8 bytes besides the text.
    static constexpr std::size_t kMaxTextBytes = 2147483647u - 8u;

    // text is copied up to its terminating zero; null, or a text longer than
    // kMaxTextBytes (refused before anything is copied), throws
    // std::invalid_argument.
    explicit QuzJsonMessageT(char const* text);
    // The whole text, zero bytes and all; one longer than kMaxTextBytes
    // throws std::invalid_argument.
    explicit QuzJsonMessageT(std::string_view text);

    std::string const& text() const { return m_Text; }
    void serialize(std::ostream& out) const override;
    std::size_t heldBytes() const override;

protected:
    std::optional<std::size_t> payloadBytes() const override;

private:
    std::string m_Text;
};

} // namespace tgrx_core
