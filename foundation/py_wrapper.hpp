#pragma once
// PyWrapperT<T>: the handle of a shared object. Island sets hold their islands
// through it, and it is what crosses into the scripting module. An empty
// handle holds null.

#include <concepts>
#include <memory>

namespace tgrx_core
{

template <typename T> class PyWrapperT
{
public:
    // The pointee type, as smart-pointer traits expect it.
    using element_type = T;

    PyWrapperT() = default;
    PyWrapperT(std::shared_ptr<T> p) : m_Ptr(std::move(p)) {}
    // A handle of a derived object is a handle of its base (same object).
    template <typename U>
        requires std::convertible_to<U*, T*>
    PyWrapperT(PyWrapperT<U> const& other) : m_Ptr(other.shared())
    {
    }

    T* get() const { return m_Ptr.get(); }
    T* operator->() const { return m_Ptr.get(); }
    T& operator*() const { return *m_Ptr; }
    explicit operator bool() const { return static_cast<bool>(m_Ptr); }
    std::shared_ptr<T> const& shared() const { return m_Ptr; }

    bool operator==(PyWrapperT const& o) const { return m_Ptr == o.m_Ptr; }

private:
    std::shared_ptr<T> m_Ptr;
};

} // namespace tgrx_core

template <typename T> struct std::hash<tgrx_core::PyWrapperT<T>>
{
    std::size_t operator()(tgrx_core::PyWrapperT<T> const& h) const noexcept { return std::hash<T*>()(h.get()); }
};
