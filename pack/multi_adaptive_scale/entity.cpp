/*
 * Caches what a packed subtask yields and orders entities by it. The score and the merged result
 * are each taken from the subtask on first request and kept until replaceSubtask drops both.
 * Ranking collects the scores, works out an order of positions and moves the shared handles into
 * it, so no entity is copied.
 */
#include "pack/multi_adaptive_scale/entity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tgrx_core::multi_adaptive_scale
{

namespace
{

PackResultT copyOf(PackResultT const& result)
{
    return std::move(*result.copyWithIslands(result.getIslands()));
}

// A score that is not a number ranks last, so the sort's order stays strict.
double rankable(double score)
{
    return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
}

} // namespace

EntityT::EntityT(EntityT const& other) : m_pSubtask(other.m_pSubtask), m_Score(other.m_Score)
{
    if (other.m_Result)
        m_Result.emplace(copyOf(*other.m_Result));
}

void EntityT::replaceSubtask(std::shared_ptr<adaptive_scale::SubtaskT> subtask)
{
    // Both caches describe the old subtask, so they have to go together with it; the next score()
    // or result() asks the new one.
    m_pSubtask = std::move(subtask);
    m_Result.reset();
    m_Score.reset();
}

adaptive_scale::SubtaskScoreT const& EntityT::score()
{
    if (!m_Score)
        m_Score = m_pSubtask->evaluate();
    return *m_Score;
}

bool EntityT::isBetterThan(EntityT& other)
{
    adaptive_scale::SubtaskScoreT const& mine = score();
    return mine.isBetterThan(other.score());
}

PackResultT const& EntityT::result()
{
    if (!m_Result)
        m_Result.emplace(m_pSubtask->getResult());
    return *m_Result;
}

PackResultT EntityT::copyResult()
{
    return copyOf(result());
}

EntityHandleT makeEntity(std::unique_ptr<adaptive_scale::SubtaskT> subtask)
{
    return std::make_shared<EntityT>(std::shared_ptr<adaptive_scale::SubtaskT>(std::move(subtask)));
}

std::vector<std::size_t> rankOrder(std::vector<adaptive_scale::SubtaskScoreT> const& scores)
{
    struct KeyT
    {
        adaptive_scale::SubtaskScoreT m_Score;
        std::size_t m_Position;
        std::size_t m_Group = 0;
    };
    std::vector<KeyT> keys;
    keys.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        keys.push_back({{rankable(scores[i].m_Primary), rankable(scores[i].m_Secondary)}, i});

    // Stable, so equal primaries stay in the given order; the grouping below needs the descending
    // order to meet each group's best score first.
    std::stable_sort(keys.begin(), keys.end(),
                     [](KeyT const& a, KeyT const& b) { return a.m_Score.m_Primary > b.m_Score.m_Primary; });
    // Groups from the best down: a score joins the group of the first one
    // whose primary lies within the tolerance above its own.
    std::size_t group = 0;
    double leader = 0.0;
    for (std::size_t i = 0; i < keys.size(); ++i)
    {
        // A score mapped to minus infinity lies infinitely far below a finite leader and opens a
        // group. A further one gives infinity minus infinity, which is not greater than the
        // tolerance, and joins it.
        if (i == 0 || leader - keys[i].m_Score.m_Primary > adaptive_scale::kScoreTolerance)
        {
            // The distance is taken from the leader, not from the neighbour. With a tolerance of
            // 0.1, say, primaries 1.0, 0.95 and 0.88 get groups 0, 0 and 2: 0.88 is near 0.95 but
            // 0.12 below the leader.
            group = i;
            leader = keys[i].m_Score.m_Primary;
        }
        keys[i].m_Group = group;
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](KeyT const& a, KeyT const& b)
                     {
                         if (a.m_Group != b.m_Group)
                             return a.m_Group < b.m_Group;
                         return a.m_Score.m_Secondary > b.m_Score.m_Secondary;
                     });

    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (KeyT const& key : keys)
        order.push_back(key.m_Position);
    return order;
}

void rankEntities(std::vector<EntityHandleT>& entities)
{
    std::vector<adaptive_scale::SubtaskScoreT> scores;
    scores.reserve(entities.size());
    for (EntityHandleT const& entity : entities)
        scores.push_back(entity->score());
    std::vector<EntityHandleT> ranked;
    ranked.reserve(entities.size());
    // Each position occurs exactly once in the order, so no handle is moved from twice.
    for (std::size_t position : rankOrder(scores))
        ranked.push_back(std::move(entities[position]));
    entities = std::move(ranked);
}

} // namespace tgrx_core::multi_adaptive_scale
