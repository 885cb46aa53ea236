#pragma once
// PinnedLruCacheT: a small least-recently-used cache with pins, the store of
// each kind of an island's transformed shapes (island/island_shape_cache.hpp).
//
// Every value lies in a shared handle and never moves. An entry is
//   - pinned: handed out by reference, kept for the cache's life;
//   - held: someone outside keeps a handle to it, so it is in use;
//   - idle: neither; only the cache holds it.
// Idle entries beyond the cache's budget are dropped, least recently used
// first, on trimIdle. Dropping only
// forgets the entry: a handle still holding the value keeps it alive.
//
// The entries lie in one array, searched in turn while they are few (an
// island keeps a cache of every kind, and a hash table for a handful of
// entries costs more than the entries); above kLinearEntries they get an
// index. The entry used last is remembered, so asking again with the same
// key costs one comparison.
//
// Not thread-safe: the owner's lock guards it. Idleness reads the handles'
// use counts, which stay exact only while every holder adds references under
// that same lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

template <typename KeyT, typename ValueT, typename HashT> class PinnedLruCacheT
{
public:
    using HandleT = std::shared_ptr<ValueT>;

    // Entries up to which a lookup walks them all.
    static constexpr std::size_t kLinearEntries = 16;

    // idleBudget: idle entries kept by trimIdle().
    explicit PinnedLruCacheT(std::uint32_t idleBudget) : m_IdleBudget(idleBudget) {}
    // A copy shares the values, pins none of them and has no last hit. It
    // goes on with the copied clock, so that entries it adds count as used
    // after the copied ones, whose order of use it keeps.
    PinnedLruCacheT(PinnedLruCacheT const& other)
        : m_Entries(other.m_Entries), m_Clock(other.m_Clock), m_Additions(other.m_Additions),
          m_IdleBudget(other.m_IdleBudget)
    {
        for (EntryT& entry : m_Entries)
            entry.m_Pinned = false;
        rebuildIndex();
    }
    PinnedLruCacheT& operator=(PinnedLruCacheT const&) = delete;

    // The value of key, or null; a hit counts as a use.
    ValueT* find(KeyT const& key)
    {
        HandleT const* handle = findHandle(key);
        return handle != nullptr ? handle->get() : nullptr;
    }
    // The handle of key, or null; valid until the next addition or drop.
    HandleT const* findHandle(KeyT const& key)
    {
        std::size_t const at = indexOf(key);
        return at == kNone ? nullptr : &use(at);
    }

    // The value of key, made when missing as for findOrAdd, and pinned: the
    // reference holds for the cache's life. Trims nothing.
    template <typename MakeT> ValueT& pinned(KeyT const& key, MakeT&& make)
    {
        HandleT const& handle = findOrAdd(key, std::forward<MakeT>(make));
        m_Entries[m_LastHit].m_Pinned = true;
        return *handle;
    }

    // The handle of key, made by make() when missing (make returns the value
    // or a handle to it, and may use this cache); trims nothing, so a value
    // needed while a larger one is made stays. Valid until the next addition
    // or drop.
    template <typename MakeT> HandleT const& findOrAdd(KeyT const& key, MakeT&& make)
    {
        if (HandleT const* found = findHandle(key))
            return *found;
        // make may add entries of its own: the array is touched only after.
        HandleT value = wrap(make());
        m_Entries.push_back(EntryT{key, std::move(value)});
        ++m_Additions;
        std::size_t const at = m_Entries.size() - 1;
        addToIndex(at);
        return use(at);
    }

    // Forgets the entry of key when it is idle.
    void dropIdle(KeyT const& key)
    {
        std::size_t const at = indexOf(key);
        if (at == kNone || !isIdle(m_Entries[at]))
            return;
        m_Entries.erase(m_Entries.begin() + static_cast<std::ptrdiff_t>(at));
        m_LastHit = static_cast<std::uint32_t>(kNone);
        rebuildIndex();
    }

    // Drops the idle entries beyond budget, least recently used first.
    void trimIdle(std::size_t budget)
    {
        std::vector<std::uint64_t> idleUses;
        for (EntryT const& entry : m_Entries)
        {
            if (isIdle(entry))
                idleUses.push_back(entry.m_LastUse);
        }
        if (idleUses.size() <= budget)
            return;
        // Uses are distinct, so the idle entries used before the budget's
        // oldest one are exactly those to drop.
        std::size_t const drop = idleUses.size() - budget;
        std::nth_element(idleUses.begin(), idleUses.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                         idleUses.end());
        std::uint64_t const newestDropped = idleUses[drop - 1];
        eraseIf([newestDropped](EntryT const& entry)
                { return isIdle(entry) && entry.m_LastUse <= newestDropped; });
    }
    // The same with the cache's own budget.
    void trimIdle() { trimIdle(m_IdleBudget); }

    // Entries added so far (a copy counts the source's too).
    std::uint64_t additions() const { return m_Additions; }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::uint32_t>::max();
    using IndexT = std::unordered_map<KeyT, std::size_t, HashT>;

    struct EntryT
    {
        KeyT m_Key;
        HandleT m_pValue;
        std::uint64_t m_LastUse = 0;
        bool m_Pinned = false;
    };

    static bool isIdle(EntryT const& entry) { return !entry.m_Pinned && entry.m_pValue.use_count() == 1; }

    template <typename MadeT> static HandleT wrap(MadeT&& made)
    {
        if constexpr (std::is_convertible_v<MadeT&&, HandleT>)
            return HandleT(std::forward<MadeT>(made));
        else
            return std::make_shared<ValueT>(std::forward<MadeT>(made));
    }

    std::size_t indexOf(KeyT const& key) const
    {
        if (m_LastHit != kNone && m_Entries[m_LastHit].m_Key == key)
            return m_LastHit;
        if (m_pIndex)
        {
            auto const it = m_pIndex->find(key);
            return it != m_pIndex->end() ? it->second : kNone;
        }
        for (std::size_t i = 0; i < m_Entries.size(); ++i)
        {
            if (m_Entries[i].m_Key == key)
                return i;
        }
        return kNone;
    }

    // Entry at is used now and becomes the last hit.
    HandleT const& use(std::size_t at)
    {
        m_LastHit = static_cast<std::uint32_t>(at);
        m_Entries[at].m_LastUse = ++m_Clock;
        return m_Entries[at].m_pValue;
    }

    // Removes the entries the predicate names, keeping the others' order;
    // the last hit is forgotten and the index made again.
    template <typename PredicateT> void eraseIf(PredicateT&& erase)
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_Entries.size(); ++i)
        {
            if (erase(m_Entries[i]))
                continue;
            if (kept != i)
                m_Entries[kept] = std::move(m_Entries[i]);
            ++kept;
        }
        m_Entries.resize(kept);
        m_LastHit = static_cast<std::uint32_t>(kNone);
        rebuildIndex();
    }

    // Without memory for an index the cache has none (lookups walk the
    // entries; the next addition indexes them again) rather than one that
    // misses entries or points at old places.
    void rebuildIndex()
    {
        m_pIndex.reset();
        if (m_Entries.size() <= kLinearEntries)
            return;
        auto index = std::make_unique<IndexT>();
        index->reserve(m_Entries.size());
        for (std::size_t i = 0; i < m_Entries.size(); ++i)
            index->emplace(m_Entries[i].m_Key, i);
        m_pIndex = std::move(index);
    }

    void addToIndex(std::size_t at)
    {
        if (!m_pIndex)
        {
            if (m_Entries.size() > kLinearEntries)
                rebuildIndex();
            return;
        }
        try
        {
            m_pIndex->emplace(m_Entries[at].m_Key, at);
        }
        catch (...)
        {
            m_pIndex.reset();
            throw;
        }
    }

    std::vector<EntryT> m_Entries;
    std::unique_ptr<IndexT> m_pIndex; // key -> entry, above kLinearEntries
    std::uint64_t m_Clock = 0;
    std::uint64_t m_Additions = 0;
    std::uint32_t m_LastHit = static_cast<std::uint32_t>(kNone);
    std::uint32_t m_IdleBudget; // beside the last hit, in what would be padding
};

} // namespace tgrx_core
