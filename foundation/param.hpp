#pragma once
// Validated parameters: a value paired with a constant descriptor that holds
// its range, default and script-facing name. Every numeric, enumeration and
// flag field of the script's parameter objects is one of these.

#include <type_traits>

namespace tgrx_core
{

// One descriptor per parameter for the whole program (static storage, never
// changed), shared by every object that holds the parameter.
template <typename T> struct ParamDescT
{
    T m_MinValue;
    T m_MaxValue;
    T m_DefaultValue;
    char const* m_Name; // the script's property name
};

// Throws std::runtime_error "Invalid value".
[[noreturn]] void throwInvalidParamValue();

// A parameter inside a parameter object: its descriptor and current value.
// Copies point to the same descriptor; a refused value leaves the old one.
template <typename T> class ParamT
{
public:
    explicit ParamT(ParamDescT<T> const& desc) : m_pDesc(&desc), m_Value(desc.m_DefaultValue) {}

    T const& get() const { return m_Value; }
    ParamDescT<T> const& desc() const { return *m_pDesc; }

    // Both bounds inclusive, compared in the value's own type: integers and
    // enumerations as ints, floats as floats (a NaN fails both comparisons),
    // flags as bytes.
    static bool inRange(ParamDescT<T> const& desc, T const& value) requires std::is_arithmetic_v<T>
    {
        if constexpr (std::is_same_v<T, bool>)
        {
            auto const v = static_cast<unsigned char>(value);
            return static_cast<unsigned char>(desc.m_MinValue) <= v &&
                   v <= static_cast<unsigned char>(desc.m_MaxValue);
        }
        else if constexpr (std::is_floating_point_v<T>)
            return value >= desc.m_MinValue && desc.m_MaxValue >= value;
        else
            return desc.m_MinValue <= value && value <= desc.m_MaxValue;
    }

    // Stores value when it lies in the descriptor's range; otherwise throws
    // std::runtime_error "Invalid value".
    void set(T const& value) requires std::is_arithmetic_v<T>
    {
        if (!inRange(*m_pDesc, value))
            throwInvalidParamValue();
        m_Value = value;
    }

    // Stores without a range test: for composite values whose parts were
    // tested when they were set.
    void assign(T const& value) { m_Value = value; }

private:
    ParamDescT<T> const* m_pDesc;
    T m_Value;
};

} // namespace tgrx_core
