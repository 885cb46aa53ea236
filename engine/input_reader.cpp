#include "engine/input_reader.hpp"

#include "engine/wire_reader.hpp"
#include "foundation/huge_pages.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{

namespace
{

// Content flags of the stream.
constexpr std::int32_t kHasFaceValues = 1 << 0;
constexpr std::int32_t kHasLocalPositions = 1 << 1;
constexpr std::int32_t kHasGlobalPositions = 1 << 2;

// A face's group is the per-face value divided by this, truncated toward zero.
constexpr std::int32_t kGroupDivisor = 65536;

constexpr std::int32_t kMaxIParamCount = kIParamSlotCount;

// String ids on a face: -1 stands for the parameter's default text.
constexpr std::int32_t kDefaultStringId = -1;

struct FaceHeaderT
{
    std::int32_t m_FaceId;
    std::int32_t m_CornerCount;
};

struct UvT
{
    float m_U;
    float m_V;
};

struct Vec3T
{
    float m_X;
    float m_Y;
    float m_Z;
};

std::int32_t asI32(std::uint32_t word)
{
    return static_cast<std::int32_t>(word);
}

std::vector<std::int32_t> readI32s(WireReaderT& reader, std::size_t count, char const* field)
{
    std::vector<std::int32_t> values;
    reader.records<1>(
        count, values, [](std::uint32_t const* w) { return asI32(w[0]); }, field);
    return values;
}

std::vector<Vec3T> readPositions(WireReaderT& reader, std::size_t count, char const* field)
{
    std::vector<Vec3T> positions;
    reader.records<3>(
        count, positions,
        [](std::uint32_t const* w) {
            return Vec3T{WireReaderT::toFloat(w[0]), WireReaderT::toFloat(w[1]), WireReaderT::toFloat(w[2])};
        },
        field);
    return positions;
}

IntIParamRecordT readIntRecord(WireReaderT& reader)
{
    std::string name = reader.str("integer parameter name");
    std::string label = reader.str("integer parameter label");
    std::int32_t const defaultValue = reader.i32("integer parameter default");
    std::int32_t const index = reader.i32("integer parameter index");
    std::int32_t const flags = reader.i32("integer parameter flags");
    std::int32_t const minValue = reader.i32("integer parameter minimum");
    std::int32_t const maxValue = reader.i32("integer parameter maximum");
    IntIParamRecordT record(std::move(name), std::move(label), minValue, maxValue, defaultValue, index);
    record.setHostValue(flags);
    return record;
}

StrIParamRecordT readStrRecord(WireReaderT& reader)
{
    std::string name = reader.str("string parameter name");
    std::string label = reader.str("string parameter label");
    std::string defaultText = reader.str("string parameter default");
    std::int32_t const index = reader.i32("string parameter index");
    std::int32_t const flags = reader.i32("string parameter flags");
    // The id record takes the name and label as C strings: up to a first zero byte.
    IntIParamRecordT idRecord(std::string(name.c_str()), std::string(label.c_str()), kDefaultStringId,
                              INT_MAX, kDefaultStringId, index);
    StrIParamRecordT record(std::move(name), std::move(label), std::move(defaultText), index);
    record.setHostValue(flags);
    record.setIdDescriptor(idRecord);
    return record;
}

// NI or NS: at most one record per slot.
std::int32_t readIParamCount(WireReaderT& reader, char const* field)
{
    std::int32_t const n = reader.i32(field);
    if (n < 0 || n > kMaxIParamCount)
        throw std::runtime_error("Maximal number of island parameters exceeded");
    return n;
}

void checkIParamIndex(std::int32_t index, std::int32_t position)
{
    if (index != position)
        throw std::runtime_error("Unexpected island param index encountered");
}

// An out-of-range, or unset, per-face value becomes the record's default,
// which is stored as it is even when it lies outside [minimum, maximum].
std::int32_t faceIParamValue(IntIParamRecordT const& record, std::int32_t value)
{
    if (value == kIParamUnset || value < record.getMinValue() || value > record.getMaxValue())
        return record.getDefaultValue();
    return value;
}

// The de-duplication table of the UV vertices. Where the corners' vertex ids
// span no more than twice the corners, as hosts number them, each id has a
// head slot of its own and the vertices of one id are chained: the slots are
// touched in the corners' own order. Other ids, and any id that gathers more
// than kMaxChain vertices, take open addressing over the vertex numbers, the
// keys read back from the vertices, in a table at most half full. Either way,
// flat arrays instead of a node per vertex.
class UvVertTableT
{
public:
    // vertIds: the vertex id of each corner that will be looked up.
    UvVertTableT(std::vector<UvVertT> const& verts, std::span<std::int32_t const> vertIds)
        : m_Verts(verts), m_Capacity(vertIds.size())
    {
        if (!vertIds.empty())
        {
            auto const [low, high] = std::minmax_element(vertIds.begin(), vertIds.end());
            std::int64_t const span = std::int64_t(*high) - *low + 1;
            if (span <= 2 * static_cast<std::int64_t>(m_Capacity))
            {
                m_ByVertId = true;
                m_Base = *low;
                reserveHugePages(m_Slots, static_cast<std::size_t>(span));
                m_Slots.assign(static_cast<std::size_t>(span), kEmpty);
                reserveHugePages(m_Next, m_Capacity);
                return;
            }
        }
        initHashing(m_Capacity);
    }

    // The number of the vertex with the key, or kEmpty when there is none;
    // slot receives where to record a new one.
    std::int32_t find(UvVertKeyT const& key, std::size_t& slot)
    {
        if (m_ByVertId)
        {
            slot = static_cast<std::size_t>(std::int64_t(key.m_VertId) - m_Base);
            std::size_t length = 0;
            for (std::int32_t index = m_Slots[slot]; index != kEmpty;
                 index = m_Next[static_cast<std::size_t>(index)], ++length)
            {
                if (matches(key, index))
                    return index;
            }
            if (length < kMaxChain)
                return kEmpty;
            // Many UVs on one vertex id (a hostile stream can put them all on one).
            switchToHashing();
        }
        for (slot = UvVertKeyHashT()(key) & m_Mask;; slot = (slot + 1) & m_Mask)
        {
            std::int32_t const index = m_Slots[slot];
            if (index == kEmpty || matches(key, index))
                return index;
        }
    }
    // Records vertex index, the next number, where find left slot.
    void record(std::size_t slot, std::int32_t index)
    {
        if (m_ByVertId)
            m_Next.push_back(m_Slots[slot]);
        m_Slots[slot] = index;
    }

    static constexpr std::int32_t kEmpty = -1;

private:
    static constexpr std::size_t kMaxChain = 16;

    bool matches(UvVertKeyT const& key, std::int32_t index) const
    {
        UvVertT const& vert = m_Verts[static_cast<std::size_t>(index)];
        return UvVertKeyEqualT()(key, UvVertKeyT{vert.m_VertId, vert.m_U, vert.m_V});
    }

    void initHashing(std::size_t capacity)
    {
        std::size_t size = 16;
        while (size < 2 * capacity)
            size *= 2;
        reserveHugePages(m_Slots, size);
        m_Slots.assign(size, kEmpty);
        m_Mask = size - 1;
    }

    // Every vertex so far goes into the open-addressing table; their keys
    // are distinct, so each takes the first free slot of its probe.
    void switchToHashing()
    {
        m_ByVertId = false;
        m_Next = std::vector<std::int32_t>();
        initHashing(m_Capacity);
        for (std::size_t i = 0; i < m_Verts.size(); ++i)
        {
            UvVertT const& vert = m_Verts[i];
            std::size_t slot = UvVertKeyHashT()(UvVertKeyT{vert.m_VertId, vert.m_U, vert.m_V}) & m_Mask;
            while (m_Slots[slot] != kEmpty)
                slot = (slot + 1) & m_Mask;
            m_Slots[slot] = static_cast<std::int32_t>(i);
        }
    }

    std::vector<UvVertT> const& m_Verts;
    std::size_t m_Capacity = 0; // the corners to look up
    bool m_ByVertId = false;
    std::int64_t m_Base = 0;           // the lowest vertex id (by vertex id)
    std::vector<std::int32_t> m_Slots; // chain heads by vertex id, or the open-addressing table
    std::vector<std::int32_t> m_Next;  // per vertex, the previous vertex of its id (by vertex id)
    std::size_t m_Mask = 0;            // open addressing
};

} // namespace

std::size_t UvVertKeyHashT::operator()(UvVertKeyT const& key) const
{
    // Both zeros hash alike, which agrees with float equality for every
    // non-NaN value; a multiply-xorshift mix spreads the bits over the word.
    auto bits = [](float value) -> std::uint64_t
    { return value == 0.0f ? 0u : std::bit_cast<std::uint32_t>(value); };
    std::uint64_t h = static_cast<std::uint32_t>(key.m_VertId);
    h = (h << 32) ^ bits(key.m_U);
    h = h * 0x9e3779b97f4a7c15ULL;
    h ^= (h >> 29) ^ (bits(key.m_V) * 0xc2b2ae3d27d4eb4fULL);
    h *= 0x165667b19e3779f9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

IntIParamRecordT readIntIParamRecord(std::istream& in)
{
    WireReaderT reader(in);
    return readIntRecord(reader);
}

StrIParamRecordT readStrIParamRecord(std::istream& in)
{
    WireReaderT reader(in);
    return readStrRecord(reader);
}

void readEngineInput(HostContextT& context, EngineInputT& input, std::istream& in)
{
    WireReaderT reader(in);

    context.m_ParamsText.clear();
    context.m_UvVerts.clear();
    context.m_UvFaces.clear();
    input.m_Mesh = UvMeshT();
    input.m_GroupNames.clear();
    input.m_IntIParams.clear();
    input.m_StrIParams.clear();

    // 1. Parameter text, NUL-terminated.
    std::size_t const paramsLength = static_cast<std::size_t>(reader.count("parameter text length"));
    reader.bytes(paramsLength, context.m_ParamsText, "parameter text");
    context.m_ParamsText.push_back('\0');

    // 2. Content flags; other bits are ignored.
    std::int32_t const contentFlags = reader.i32("content flags");

    // 3. Faces.
    std::size_t const faceCount = static_cast<std::size_t>(reader.count("face count"));
    std::vector<FaceHeaderT> faces;
    reader.records<2>(
        faceCount, faces,
        [](std::uint32_t const* w) {
            return FaceHeaderT{asI32(w[0]), asI32(w[1])};
        },
        "faces");
    std::int64_t cornersOfFaces = 0;
    for (FaceHeaderT const& face : faces)
    {
        if (face.m_CornerCount < 0)
            throwInputStreamError("negative corner count of face " + std::to_string(face.m_FaceId));
        cornersOfFaces += face.m_CornerCount;
    }

    // 4. Corners and per-face values.
    std::size_t const cornerCount = static_cast<std::size_t>(reader.count("corner count"));
    if (cornersOfFaces > static_cast<std::int64_t>(cornerCount))
        throwInputStreamError("the faces' corner counts add up to more than the corner count");
    std::vector<UvT> uvs;
    reader.records<2>(
        cornerCount, uvs,
        [](std::uint32_t const* w) {
            return UvT{WireReaderT::toFloat(w[0]), WireReaderT::toFloat(w[1])};
        },
        "corner UVs");
    std::vector<std::int32_t> const vertIds = readI32s(reader, cornerCount, "corner vertex ids");
    std::vector<Vec3T> localPositions;
    if (contentFlags & kHasLocalPositions)
        localPositions = readPositions(reader, cornerCount, "local corner positions");
    std::vector<Vec3T> globalPositions;
    if (contentFlags & kHasGlobalPositions)
        globalPositions = readPositions(reader, cornerCount, "global corner positions");
    std::vector<std::int32_t> faceValues;
    if (contentFlags & kHasFaceValues)
        faceValues = readI32s(reader, faceCount, "per-face values");

    // 5. Group names; a negative count reads none.
    std::int32_t const groupCount = reader.i32("group name count");
    for (std::int32_t g = 0; g < groupCount; ++g)
        input.m_GroupNames.pushBack(reader.str("group name"));

    // 6. String ID map; a negative count reads none.
    input.m_StringIds.clear();
    std::int32_t const mapCount = reader.i32("String ID map entry count");
    for (std::int32_t e = 0; e < mapCount; ++e)
    {
        std::int32_t const id = reader.i32("String ID map id");
        std::string text = reader.str("String ID map text");
        input.m_StringIds.add(id, text);
    }

    // 7. Integer parameters, each followed by its per-face values.
    std::int32_t const intCount = readIParamCount(reader, "integer parameter count");
    std::vector<std::vector<std::int32_t>> intValues;
    for (std::int32_t i = 0; i < intCount; ++i)
    {
        input.m_IntIParams.pushBack(readIntRecord(reader));
        checkIParamIndex(input.m_IntIParams.last().getIndex(), i);
        intValues.push_back(readI32s(reader, faceCount, "integer parameter values"));
    }

    // 8. String parameters, each followed by its per-face string ids.
    std::int32_t const strCount = readIParamCount(reader, "string parameter count");
    std::vector<std::vector<std::int32_t>> strValues;
    for (std::int32_t i = 0; i < strCount; ++i)
    {
        input.m_StrIParams.pushBack(readStrRecord(reader));
        checkIParamIndex(input.m_StrIParams.last().getIndex(), i);
        strValues.push_back(readI32s(reader, faceCount, "string parameter values"));
    }

    // 9. Faces with de-duplicated UV vertices, numbered in order of first sight.
    std::size_t const namedGroups = input.m_GroupNames.size();
    context.m_UvFaces.reserve(faceCount);
    context.m_UvVerts.reserve(static_cast<std::size_t>(cornersOfFaces));
    adviseHugePages(context.m_UvFaces.data(), faceCount * sizeof(UvFaceT));
    adviseHugePages(context.m_UvVerts.data(), static_cast<std::size_t>(cornersOfFaces) * sizeof(UvVertT));
    UvVertTableT vertTable(context.m_UvVerts, std::span<std::int32_t const>(
                                                  vertIds.data(), static_cast<std::size_t>(cornersOfFaces)));
    std::size_t corner = 0;
    for (std::size_t f = 0; f < faceCount; ++f)
    {
        FaceHeaderT const& header = faces[f];
        std::int32_t const value = faceValues.empty() ? 0 : faceValues[f];
        std::int32_t const group = value / kGroupDivisor;
        // The island builder indexes the groups by this value.
        if (group < 0 || static_cast<std::size_t>(group) >= namedGroups)
            throwInputStreamError("face " + std::to_string(header.m_FaceId) + " is in group " +
                                  std::to_string(group) + ", but the stream names " +
                                  std::to_string(namedGroups) + " group(s)");

        UvFaceT& face = context.m_UvFaces.emplace_back(header.m_FaceId, group);
        face.m_Value = value;
        for (std::size_t r = 0; r < input.m_IntIParams.size(); ++r)
        {
            IntIParamRecordT const& record = input.m_IntIParams[r];
            face.m_IntIParams[record.getIndex()] = faceIParamValue(record, intValues[r][f]);
        }
        for (std::size_t r = 0; r < input.m_StrIParams.size(); ++r)
        {
            StrIParamRecordT const& record = input.m_StrIParams[r];
            face.m_StrIParams[record.getIndex()] = faceIParamValue(record.getIdDescriptor(), strValues[r][f]);
        }

        face.m_Corners.reserve(static_cast<std::size_t>(header.m_CornerCount));
        for (std::int32_t k = 0; k < header.m_CornerCount; ++k, ++corner)
        {
            UvVertKeyT const key{vertIds[corner], uvs[corner].m_U, uvs[corner].m_V};
            std::size_t slot = 0;
            std::int32_t index = vertTable.find(key, slot);
            if (index == UvVertTableT::kEmpty)
            {
                index = static_cast<std::int32_t>(context.m_UvVerts.size());
                vertTable.record(slot, index);
                UvVertT& vert = context.m_UvVerts.emplace_back();
                vert.m_VertId = key.m_VertId;
                vert.m_U = key.m_U;
                vert.m_V = key.m_V;
                if (!localPositions.empty())
                {
                    Vec3T const& p = localPositions[corner];
                    vert.m_Pos[0] = p.m_X, vert.m_Pos[1] = p.m_Y, vert.m_Pos[2] = p.m_Z;
                }
                if (!globalPositions.empty())
                {
                    Vec3T const& p = globalPositions[corner];
                    vert.m_GlobalPos[0] = p.m_X, vert.m_GlobalPos[1] = p.m_Y, vert.m_GlobalPos[2] = p.m_Z;
                }
            }
            face.m_Corners.pushBack(index);
        }
    }

    // 10. Publish the views.
    if (!context.m_UvFaces.empty())
    {
        input.m_Mesh.m_FaceCount = context.m_UvFaces.size();
        input.m_Mesh.m_pFaceArray = context.m_UvFaces.data();
    }
    if (!context.m_UvVerts.empty())
    {
        input.m_Mesh.m_VertCount = context.m_UvVerts.size();
        input.m_Mesh.m_pVertArray = context.m_UvVerts.data();
    }
}

} // namespace tgrx_core
