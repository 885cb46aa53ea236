#pragma once
// The reader of the host's input stream. The stream has no header: the JSON
// parameter text, the faces with their corners' UVs, vertex ids and optional
// 3D positions, optional per-face values, the group names, the String ID map
// and up to sixteen integer and sixteen string island parameters with one
// value per face. Integers are little-endian i32, reals little-endian f32, a
// string an i32 byte length followed by the bytes.
//
// Every length and count in the stream is untrusted: buffers grow only as
// bytes actually arrive, so a huge length on a short stream fails once the
// stream ends, without reserving memory for the claimed size. The reader
// never asks the stream for a byte past the field it reads, so whatever
// follows the input stream (the closing handshake) stays unread.

#include "engine/engine_input.hpp"
#include "engine/host_context.hpp"
#include "island/iparam_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace tgrx_core
{

// Key of the UV vertex table: two corners share a UvVertT exactly when their
// vertex ids are equal and their u and v compare equal as floats (so 0.0
// equals -0.0, and a NaN coordinate never equals anything).
struct UvVertKeyT
{
    std::int32_t m_VertId;
    float m_U;
    float m_V;
};

struct UvVertKeyHashT
{
    std::size_t operator()(UvVertKeyT const& key) const;
};

struct UvVertKeyEqualT
{
    bool operator()(UvVertKeyT const& a, UvVertKeyT const& b) const
    {
        return a.m_VertId == b.m_VertId && a.m_U == b.m_U && a.m_V == b.m_V;
    }
};

// Reads the whole stream into the context (parameter text, UV vertices, faces)
// and the input (mesh view, String ID map, parameter records, group names).
// Throws std::runtime_error on malformed input: "String ID map: invalid
// state", "Maximal number of island parameters exceeded", "Unexpected island
// param index encountered", or a text starting with "Input stream: " for a
// stream that ends early, a negative length or count, corner counts beyond
// the corner total, or a face whose group has no name.
void readEngineInput(HostContextT& context, EngineInputT& input, std::istream& in);

// One record, field by field: name, label, default, index, flags, minimum, maximum.
IntIParamRecordT readIntIParamRecord(std::istream& in);
// One record: name, label, default text, index, flags. Its id record gets the
// name and label up to a first zero byte, default -1 and the range [-1, INT_MAX].
StrIParamRecordT readStrIParamRecord(std::istream& in);

} // namespace tgrx_core
