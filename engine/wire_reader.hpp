#pragma once
// Little-endian reader of the host wire's values from an untrusted stream:
// i32, f32, str (i32 byte length + bytes) and arrays of fixed-size records.
//
// Lengths and counts come from the stream, so nothing is sized by them up
// front: bytes are read in bounded chunks and the destination grows only by
// what actually arrived. A stream that ends early fails at once, after at
// most one chunk of memory beyond the bytes it really held. The reader asks
// the stream for exactly the bytes of the value it reads, never more.

#include "foundation/huge_pages.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tgrx_core
{

class WireReaderT
{
public:
    explicit WireReaderT(std::istream& in) : m_In(in), m_Chunk(std::make_unique<unsigned char[]>(kChunkBytes))
    {
    }
    WireReaderT(WireReaderT const&) = delete;
    WireReaderT& operator=(WireReaderT const&) = delete;

    // field names the value in the error texts.
    std::int32_t i32(char const* field);
    // An i32 that must not be negative: a length or count.
    std::int32_t count(char const* field);
    std::string str(char const* field);
    // Appends n bytes to out.
    void bytes(std::size_t n, std::vector<char>& out, char const* field);

    // Appends count records of kWords 32-bit words each to out; decode turns
    // the words (std::uint32_t const*, host order) into one record.
    template <std::size_t kWords, typename RecordT, typename DecodeT>
    void records(std::size_t count, std::vector<RecordT>& out, DecodeT decode, char const* field)
    {
        constexpr std::size_t kRecordBytes = kWords * 4;
        constexpr std::size_t kChunkRecords = kChunkBytes / kRecordBytes;
        out.reserve(out.size() + (count < kReserveCap ? count : kReserveCap));
        std::array<std::uint32_t, kWords> words;
        while (count > 0)
        {
            std::size_t const n = count < kChunkRecords ? count : kChunkRecords;
            readExact(m_Chunk.get(), n * kRecordBytes, field);
            // Doubling as push_back would, but with large blocks advised for
            // huge pages before they are first written.
            if (out.capacity() - out.size() < n)
                reserveHugePages(out, std::max(out.size() + n, 2 * out.capacity()));
            for (std::size_t r = 0; r < n; ++r)
            {
                for (std::size_t w = 0; w < kWords; ++w)
                    words[w] = wordAt(m_Chunk.get() + r * kRecordBytes + w * 4);
                out.push_back(decode(words.data()));
            }
            count -= n;
        }
    }

    static float toFloat(std::uint32_t word) { return std::bit_cast<float>(word); }

    // Most elements reserved ahead on a count from the stream.
    static constexpr std::size_t kReserveCap = 4096;

private:
    // One read from the stream at most; large enough to keep stream calls rare.
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    static std::uint32_t wordAt(unsigned char const* p)
    {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }

    void readExact(unsigned char* to, std::size_t n, char const* field);
    // Appends n bytes to out, one chunk at a time.
    template <typename ContainerT> void appendChunked(std::size_t n, ContainerT& out, char const* field);

    std::istream& m_In;
    // On the heap: the reading thread's stack may be small.
    std::unique_ptr<unsigned char[]> m_Chunk;
};

// "Input stream: " + what, as std::runtime_error.
[[noreturn]] void throwInputStreamError(std::string const& what);

} // namespace tgrx_core
