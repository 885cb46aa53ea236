#pragma once
// Expected wire bytes, built value by value in little-endian order.

#include <bit>
#include <cstdint>
#include <string>

namespace tgrx_core
{

class BytesT
{
public:
    BytesT& i32(std::int64_t value)
    {
        auto const bits = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i)
            m_Bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xffu));
        return *this;
    }
    BytesT& f32(float value) { return i32(std::bit_cast<std::uint32_t>(value)); }
    BytesT& byte(unsigned value)
    {
        m_Bytes.push_back(static_cast<char>(value));
        return *this;
    }
    BytesT& raw(std::string const& text)
    {
        m_Bytes += text;
        return *this;
    }
    // A 32-bit length, then the text's bytes.
    BytesT& str(std::string const& text) { return i32(static_cast<std::int64_t>(text.size())).raw(text); }
    std::string const& bytes() const { return m_Bytes; }

private:
    std::string m_Bytes;
};

} // namespace tgrx_core
