#pragma once
// Little-endian writer of the host wire's values: i32, f32, one byte, and
// str (i32 byte length + bytes, no terminator). No padding anywhere. The
// byte order is produced by shifts, so the output is the same on any host.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace tgrx_core
{

class WireWriterT
{
public:
    explicit WireWriterT(std::ostream& out) : m_Out(out) {}
    WireWriterT(WireWriterT const&) = delete;
    WireWriterT& operator=(WireWriterT const&) = delete;

    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    // The bit pattern as an i32; for unsigned fields the host reads signed.
    void u32(std::uint32_t value);
    void u8(std::uint8_t value);
    void f32(float value);
    // An element count or byte length as i32; std::length_error above INT32_MAX,
    // which the host could not read back.
    void count(std::size_t n);
    void str(std::string_view text);

    // Hands the buffered bytes to the stream. Must be called once writing is
    // done; the destructor does not flush (it may run during unwinding).
    void flush();

private:
    // One stream write per buffer: long face lists do not cost a stream call per value.
    static constexpr std::size_t kBufferBytes = 4096;

    void put(unsigned char const* bytes, std::size_t n);

    std::ostream& m_Out;
    std::array<unsigned char, kBufferBytes> m_Buffer;
    std::size_t m_Used = 0;
};

} // namespace tgrx_core
