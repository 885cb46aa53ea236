/*
 * Encodes values as little-endian bytes for the host wire and gathers them in a buffer, so that
 * small values do not each cost a stream call. Every value ends in put, which flushes when the
 * next bytes do not fit; until then they wait in the buffer for a flush.
 */
#include "engine/wire_writer.hpp"

#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace tgrx_core
{

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4, "the wire carries IEEE 754 binary32");

void WireWriterT::u32(std::uint32_t value)
{
    // Shifts make the order independent of the host: 0x01020304 goes out as 04 03 02 01.
    unsigned char const bytes[4] = {
        static_cast<unsigned char>(value & 0xffu),
        static_cast<unsigned char>((value >> 8) & 0xffu),
        static_cast<unsigned char>((value >> 16) & 0xffu),
        static_cast<unsigned char>((value >> 24) & 0xffu),
    };
    put(bytes, 4);
}

void WireWriterT::u8(std::uint8_t value)
{
    unsigned char const byte = value;
    put(&byte, 1);
}

void WireWriterT::f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }

void WireWriterT::count(std::size_t n)
{
    // Checked before the cast, as a larger value would turn negative on the wire.
    if (n > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("Count too large for the host wire");
    i32(static_cast<std::int32_t>(n));
}

void WireWriterT::str(std::string_view text)
{
    count(text.size());
    put(reinterpret_cast<unsigned char const*>(text.data()), text.size());
}

void WireWriterT::put(unsigned char const* bytes, std::size_t n)
{
    if (n == 0)
        return; // an empty string_view may hold a null pointer
    if (m_Used + n > m_Buffer.size())
    {
        // Earlier bytes must leave first, or a block written directly below would overtake them.
        flush();
        if (n > m_Buffer.size())
        {
            m_Out.write(reinterpret_cast<char const*>(bytes), static_cast<std::streamsize>(n));
            return;
        }
    }
    std::memcpy(m_Buffer.data() + m_Used, bytes, n);
    m_Used += n;
}

void WireWriterT::flush()
{
    if (m_Used == 0)
        return;
    m_Out.write(reinterpret_cast<char const*>(m_Buffer.data()), static_cast<std::streamsize>(m_Used));
    m_Used = 0;
}

} // namespace tgrx_core
