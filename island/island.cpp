// IslandT: the record, its constructors, identity and parameter values.

#include "island/island.hpp"

#include "island/topology/topology_chunk.hpp"
#include "island/iparam_error.hpp"
#include "island/island_flags.hpp"
#include "island/island_caches.hpp"
#include "island/island_shape_cache.hpp"
#include "island/orientation.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

int selectedFlags(IslandInputT& input)
{
    return input.isSelected() ? flagBits(TGRX_ISLAND_FLAGS::SELECTED) : 0;
}

// Protects the parent before its fields are read: once protected they can no
// longer change, so they are read without its lock.
IslandT const& protectedParent(IslandT::HandleT const& parent)
{
    if (!parent)
        throw std::invalid_argument("Island parent must not be empty");
    parent->protect();
    return *parent;
}

} // namespace

std::unique_ptr<IslandT::TransformT const> IslandT::transformRecord(Matrix3x3T const& matrix,
                                                                    std::optional<IslandPackDataT> packData)
{
    Matrix3x3T const identity;
    if (!packData && std::memcmp(matrix.values().data(), identity.values().data(), sizeof(double) * 9) == 0)
        return nullptr;
    return std::make_unique<IslandT::TransformT const>(IslandT::TransformT{matrix, std::move(packData)});
}

IslandT::IslandT(IslandInputT& input)
    : FlagsContainerT<int>(selectedFlags(input)),
      IParamsHoldersT(IParamsHolderT<int>(input.m_IntParams), IParamsHolderT<std::string>(input.m_StrParams)),
      m_pInput(&input), m_Identity(true)
{
}

IslandT::IslandT(HandleT const& parent, Matrix3x3T const& matrix)
    : IslandT(parent, transformRecord(matrix, std::nullopt))
{
}

IslandT::IslandT(HandleT const& parent, Matrix3x3T const& matrix, IslandPackDataT const& packData)
    : IslandT(parent, transformRecord(matrix, packData))
{
}

IslandT::IslandT(HandleT const& parent, std::unique_ptr<TransformT const> transform)
    : FlagsContainerT<int>(protectedParent(parent)), IParamsHoldersT(*parent), m_Parents{parent},
      m_pInput(parent->m_pInput), m_pTransform(std::move(transform)), m_Depth(parent->m_Depth + 1),
      m_Merged(parent->m_Merged)
{
}

IslandT::IslandT(HandleT const& parent, TopoIslandChunkT&& chunk)
    : IslandT(parent, std::unique_ptr<TransformT const>())
{
    // The identity flag stays clear: geometry and topology come from the
    // chunk and never read the matrix, and the measures that do read it
    // (faces area, unmerge, the parent chunks of a merge) see the identity.
    m_pChunk = std::make_unique<TopoIslandChunkT>(std::move(chunk));
    m_OwnChunk = true;
}

IslandT::IslandT(std::vector<HandleT> const& islands, MergeTagT)
    : m_Identity(true), m_Merged(true)
{
    for (HandleT const& island : islands)
        if (!island)
            throw std::invalid_argument("Island must not be empty");
    if (islands.empty())
        throw std::runtime_error("Invalid parent count");
    m_Parents.reserve(islands.size());
    for (HandleT const& island : islands)
    {
        island->protect();
        m_Parents.push_back(island);
        m_Depth = std::max(m_Depth, island->m_Depth + 1);
    }
    IslandT const& first = *islands.front();
    m_pInput = first.m_pInput;
    setFlags(first.getFlags());
    static_cast<IParamsHoldersT&>(*this) = first;
}

IslandT::IslandT(IslandT const& other) : IslandT(other, other.lock()) {}

IslandT::IslandT(IslandT const& other, ObjectLockT&& sourceLock)
    : ProtectableT(), FlagsContainerT<int>(other), IParamsHoldersT(other),
      std::enable_shared_from_this<IslandT>(), m_Parents(other.m_Parents), m_pInput(other.m_pInput),
      m_pTransform(transformRecord(other.getMatrix(), std::nullopt)), m_Depth(other.m_Depth),
      m_Merged(other.m_Merged)
{
    // The values copy along, with the offset polygons of the shape caches;
    // the aligned box, the parent chunks and the other shapes do not.
    if (CachesT const* source = other.m_pCaches.get())
    {
        CachesT& caches = cachesUnlocked();
        caches.m_FacesArea = source->m_FacesArea;
        caches.m_Faces3dArea = source->m_Faces3dArea;
        caches.m_TexelDensity = source->m_TexelDensity;
        // A copy of its own: operations on two islands' geometries refuse
        // one array given twice.
        if (source->m_Geometry)
            caches.m_Geometry = std::make_shared<PolygonArrayT const>(*source->m_Geometry);
        if (source->m_pShapeCaches)
            caches.m_pShapeCaches =
                std::make_unique<IslandShapeCachesT>(source->m_pShapeCaches->m_OffsetPolygons);
    }
    // A copy applies its matrix (the identity flag is clear), which for an
    // island that had the flag set is the identity: same position. An own
    // baked chunk goes along, or the copy would lose its vertex alignment.
    if (other.m_OwnChunk)
    {
        m_pChunk = std::make_unique<TopoIslandChunkT>(*other.m_pChunk);
        m_OwnChunk = true;
    }
    sourceLock.unlock();
}

IslandT::~IslandT() = default;

IslandT::CachesT& IslandT::cachesUnlocked() const
{
    if (!m_pCaches)
        m_pCaches = std::make_unique<CachesT>();
    return *m_pCaches;
}

IslandShapeCachesT& IslandT::shapeCachesUnlocked() const
{
    CachesT& caches = cachesUnlocked();
    if (!caches.m_pShapeCaches)
        caches.m_pShapeCaches = std::make_unique<IslandShapeCachesT>();
    return *caches.m_pShapeCaches;
}

Matrix3x3T const& IslandT::getMatrix() const
{
    static Matrix3x3T const identity;
    return m_pTransform ? m_pTransform->m_Matrix : identity;
}

std::optional<IslandPackDataT> const& IslandT::getPackData() const
{
    static std::optional<IslandPackDataT> const none;
    return m_pTransform ? m_pTransform->m_PackData : none;
}

bool IslandT::locksBefore(IslandT const& other) const
{
    if (m_Depth != other.m_Depth)
        return m_Depth > other.m_Depth;
    return std::less<void const*>()(this, &other);
}

IslandT::HandleT IslandT::create(IslandInputT& input)
{
    return HandleT(std::make_shared<IslandT>(input));
}

IslandT::HandleT IslandT::create(HandleT const& parent, Matrix3x3T const& matrix)
{
    return HandleT(std::make_shared<IslandT>(parent, matrix));
}

IslandT::HandleT IslandT::create(HandleT const& parent, Matrix3x3T const& matrix, IslandPackDataT const& packData)
{
    return HandleT(std::make_shared<IslandT>(parent, matrix, packData));
}

IslandT::HandleT IslandT::create(HandleT const& parent, TopoIslandChunkT&& chunk)
{
    return HandleT(std::make_shared<IslandT>(parent, std::move(chunk)));
}

IslandT::HandleT IslandT::merge(std::vector<HandleT> const& islands)
{
    return HandleT(std::shared_ptr<IslandT>(new IslandT(islands, MergeTagT{})));
}

IslandT::HandleT IslandT::clone() const
{
    return HandleT(std::make_shared<IslandT>(*this));
}

IslandT::HandleT IslandT::derive(Matrix3x3T const& matrix) const
{
    // shared_from_this of a const island; deriving protects it, which is not
    // a change of its value.
    auto self = std::const_pointer_cast<IslandT>(shared_from_this());
    return create(HandleT(std::move(self)), matrix);
}

std::int32_t IslandT::getId() const
{
    return m_pInput->m_Id;
}

ScriptObjectHandleT IslandT::getMetadata() const
{
    if (m_Merged)
        return {};
    return m_pInput->m_Metadata;
}

void IslandT::setMetadata(ScriptObjectHandleT metadata)
{
    if (m_Merged)
        throw std::runtime_error("Island metadata not available for a merged island");
    m_pInput->m_Metadata = std::move(metadata);
}

std::vector<IslandT::HandleT> IslandT::getParents() const
{
    ObjectLockT held = lock();
    return m_Parents;
}

int IslandT::getParentCount() const
{
    ObjectLockT held = lock();
    return static_cast<int>(m_Parents.size());
}

int IslandT::getIParam(IParamDescriptorT<int> const& desc) const
{
    if (!desc.isIndexValid())
        throw IParamErrorT(kIParamInvalidDescriptor);
    ObjectLockT held = accessLock();
    return desc.valueOfSlot(holder<int>().slots()[desc.getIndex()]);
}

void IslandT::setIParam(IParamDescriptorT<int> const& desc, int value)
{
    if (!desc.isIndexValid())
        throw IParamErrorT(kIParamInvalidDescriptor);
    ObjectLockT held = modifyLock();
    desc.checkValue(value);
    holder<int>().setSlot(static_cast<std::size_t>(desc.getIndex()), value);
}

std::string const& IslandT::getIParam(IParamDescriptorT<std::string> const& desc) const
{
    IParamDescriptorT<int> const& idDesc = desc.getIdDescriptor();
    if (!idDesc.isIndexValid())
        throw IParamErrorT(kIParamInvalidDescriptor);
    std::int32_t slot;
    {
        ObjectLockT held = accessLock();
        slot = holder<std::string>().slots()[idDesc.getIndex()];
    }
    return desc.textOfSlot(slot);
}

void IslandT::setIParam(IParamDescriptorT<std::string> const& desc, std::string const& value)
{
    IParamDescriptorT<int> const& idDesc = desc.getIdDescriptor();
    if (!idDesc.isIndexValid())
        throw IParamErrorT(kIParamInvalidDescriptor);
    ObjectLockT held = modifyLock();
    std::int32_t const id = desc.idForText(value);
    holder<std::string>().setSlot(static_cast<std::size_t>(idDesc.getIndex()), id);
}

} // namespace tgrx_core
