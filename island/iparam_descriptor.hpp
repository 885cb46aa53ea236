#pragma once
// Island-parameter descriptors: what one of an island's sixteen integer or
// sixteen string parameter slots means. The input's parameter records are
// these same types, so the packer registers copies of them directly.

#include "foundation/string_id_map.hpp"
#include "foundation/uv_mesh.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace tgrx_core
{

// std::out_of_range "_Map_base::at": the lookup failure of names and ids,
// with the same text whatever the standard library's own maps say.
[[noreturn]] void throwMissingKey();

template <typename T> class IParamsManagerBaseT;
template <typename T> class IParamsManagerT;

// Fields in this order: name, label, default value, index, host value, dirty.
template <typename T> class IParamDescriptorBaseT
{
public:
    std::string const& getName() const { return m_Name; }
    std::string const& getLabel() const { return m_Label; }
    // The value of an island whose slot is unset.
    T const& getDefaultValue() const { return m_DefaultValue; }
    T const& defaultValue() const { return m_DefaultValue; }
    // The slot, 0..15; -1 before registration chose one.
    std::int32_t getIndex() const { return m_Index; }
    bool isIndexValid() const { return m_Index >= 0 && m_Index < kIParamSlotCount; }
    // Carried unchanged from the host's record (its flags word; bit 0 exempts
    // the parameter from the island-consistency check); 0 for the script's.
    std::int32_t getHostValue() const { return m_HostValue; }
    void setHostValue(std::int32_t value) { m_HostValue = value; }

    // The dirty mark tells the host which parameters the script changed. The
    // script sets it and the out-island sender clears it, possibly on other
    // threads, hence atomic.
    bool isDirty() const { return m_Dirty.load(); }
    void setDirty(bool dirty) { m_Dirty.store(dirty); }
    void markDirty() { m_Dirty.store(true); }
    // Reads and clears the mark in one step, so a mark set meanwhile is not lost.
    bool takeDirty() { return m_Dirty.exchange(false); }

protected:
    IParamDescriptorBaseT(std::string name, std::string label, T defaultValue, std::int32_t index)
        : m_Name(std::move(name)), m_Label(std::move(label)), m_DefaultValue(std::move(defaultValue)),
          m_Index(index)
    {
    }
    IParamDescriptorBaseT(IParamDescriptorBaseT const& other)
        : m_Name(other.m_Name), m_Label(other.m_Label), m_DefaultValue(other.m_DefaultValue),
          m_Index(other.m_Index), m_HostValue(other.m_HostValue), m_Dirty(other.m_Dirty.load())
    {
    }
    IParamDescriptorBaseT& operator=(IParamDescriptorBaseT const& other)
    {
        m_Name = other.m_Name;
        m_Label = other.m_Label;
        m_DefaultValue = other.m_DefaultValue;
        m_Index = other.m_Index;
        m_HostValue = other.m_HostValue;
        m_Dirty.store(other.m_Dirty.load());
        return *this;
    }
    ~IParamDescriptorBaseT() = default;

    void setBaseIndex(std::int32_t index) { m_Index = index; }

private:
    std::string m_Name;
    std::string m_Label;
    T m_DefaultValue;
    std::int32_t m_Index;
    std::int32_t m_HostValue = 0;
    std::atomic<bool> m_Dirty{false};
};

template <typename T> class IParamDescriptorT;
template <> class IParamDescriptorT<std::string>;

// An integer island parameter (the script's IntIParamDescriptor and the
// input's integer-parameter record): the base, then min and max.
template <> class IParamDescriptorT<int> : public IParamDescriptorBaseT<int>
{
public:
    // An empty record for the input reader to fill: index -1, host value 0.
    IParamDescriptorT() : IParamDescriptorT(std::string(), std::string(), 0, 0, 0, -1) {}
    // Bounds are not checked against each other or the default: the host and
    // the script may describe any range.
    IParamDescriptorT(std::string name, std::string label, std::int32_t minValue, std::int32_t maxValue,
                      std::int32_t defaultValue, std::int32_t index = -1)
        : IParamDescriptorBaseT<int>(std::move(name), std::move(label), defaultValue, index),
          m_MinValue(minValue), m_MaxValue(maxValue)
    {
    }

    std::int32_t getMinValue() const { return m_MinValue; }
    std::int32_t getMaxValue() const { return m_MaxValue; }

    // The value an island's slot stands for: an unset slot means the default.
    std::int32_t valueOfSlot(std::int32_t slot) const { return slot == kIParamUnset ? defaultValue() : slot; }
    // A value to be written to an island's slot: IParamErrorT "Invalid island
    // param value to be set" for INT_MIN (the unset mark), "Island param value
    // out of bounds" outside [min, max].
    void checkValue(std::int32_t value) const;

private:
    friend class IParamsManagerT<int>;
    friend class IParamDescriptorT<std::string>;
    void setIndex(std::int32_t index) { setBaseIndex(index); }

    std::int32_t m_MinValue;
    std::int32_t m_MaxValue;
};

// A string island parameter (the script's StrIParamDescriptor and the input's
// string-parameter record). An island's string slot holds an id: -1 stands
// for the default string, any other id for the String ID map's string.
template <> class IParamDescriptorT<std::string> : public IParamDescriptorBaseT<std::string>
{
public:
    IParamDescriptorT() : IParamDescriptorT(std::string(), std::string(), std::string(), -1) {}
    // The id descriptor gets the same name, label and index, default -1 and
    // the range [-1, INT_MAX]; the String ID map is set by the owner.
    IParamDescriptorT(std::string name, std::string label, std::string defaultValue, std::int32_t index = -1);

    // Governs the ids stored in the islands' string slots.
    IParamDescriptorT<int> const& getIdDescriptor() const { return m_IdDescriptor; }
    void setIdDescriptor(IParamDescriptorT<int> const& idDescriptor) { m_IdDescriptor = idDescriptor; }
    // Not owned; the operation's map.
    StringIdMapT* getStringIdMap() const { return m_pStringIdMap; }
    void setStringIdMap(StringIdMapT* map) { m_pStringIdMap = map; }

    // The string an island's slot stands for: unset means the id descriptor's
    // default id, -1 the default string, any other id the map's string
    // (std::out_of_range "_Map_base::at" when the map lacks it).
    std::string const& textOfSlot(std::int32_t slot) const;
    // The id to store for text: the map's id, or the next free id entered
    // into the map with it (std::runtime_error "String ID map: invalid state"
    // when that id is not free); then checked against the id descriptor's
    // range (IParamErrorT). A new text stays in the map even when the check
    // fails.
    std::int32_t idForText(std::string const& text) const;

private:
    friend class IParamsManagerT<std::string>;
    // Keeps the id descriptor on the same slot.
    void setIndex(std::int32_t index)
    {
        setBaseIndex(index);
        m_IdDescriptor.setIndex(index);
    }

    IParamDescriptorT<int> m_IdDescriptor;
    StringIdMapT* m_pStringIdMap = nullptr;
};

// The input's island-parameter records have exactly the descriptors' fields.
using IntIParamRecordT = IParamDescriptorT<int>;
using StrIParamRecordT = IParamDescriptorT<std::string>;

} // namespace tgrx_core
