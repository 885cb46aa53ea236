#pragma once
// A member of the population of the multi-cluster search: one packed
// subtask with one input per cluster, its merged result once published and
// its score once compared. Entities are shared between the population and
// the operations that derive new ones from them.
//
// Used on the pack manager's thread only.

#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/adaptive_scale/subtask.hpp"
#include "pack/pack_result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace tgrx_core::multi_adaptive_scale
{

class EntityT
{
public:
    explicit EntityT(std::shared_ptr<adaptive_scale::SubtaskT> subtask) : m_pSubtask(std::move(subtask)) {}
    // The same subtask, with the other's result (sharing its island sets)
    // and score when it has them.
    EntityT(EntityT const& other);
    EntityT& operator=(EntityT const&) = delete;

    adaptive_scale::SubtaskT const& getSubtask() const { return *m_pSubtask; }
    std::shared_ptr<adaptive_scale::SubtaskT> const& getSubtaskHandle() const { return m_pSubtask; }
    adaptive_scale::ClusterSubtaskInputsT const& getInputs() const { return m_pSubtask->getInputs(); }
    bool succeeded() const { return m_pSubtask->succeeded(); }
    // Takes another subtask; the result and the score are dropped.
    void replaceSubtask(std::shared_ptr<adaptive_scale::SubtaskT> subtask);

    // The subtask's score, computed on first use and kept.
    adaptive_scale::SubtaskScoreT const& score();
    // Compares the two scores (computing them when missing). Not transitive:
    // never a sort's comparison (see rankEntities).
    bool isBetterThan(EntityT& other);

    // The subtask's merged result, made when missing.
    PackResultT const& result();
    bool hasResult() const { return m_Result.has_value(); }
    // A new result with the same code, used area and island sets (shared),
    // for the task to store.
    PackResultT copyResult();

private:
    std::shared_ptr<adaptive_scale::SubtaskT> m_pSubtask;
    std::optional<PackResultT> m_Result;
    std::optional<adaptive_scale::SubtaskScoreT> m_Score;
};

using EntityHandleT = std::shared_ptr<EntityT>;

// A new entity owning the finished subtask, without result and score.
EntityHandleT makeEntity(std::unique_ptr<adaptive_scale::SubtaskT> subtask);

// The positions of the scores best first, by a strict order: by primary
// score, where every score within the tolerance below the best of its group
// counts as equal to it and the group is ordered by secondary score; ties
// keep the given order; a score that is not a number ranks last. (The
// pairwise comparison is not transitive, so a sort with it could order
// nothing consistently.)
std::vector<std::size_t> rankOrder(std::vector<adaptive_scale::SubtaskScoreT> const& scores);
// Sorts the entities best first by rankOrder of their scores.
void rankEntities(std::vector<EntityHandleT>& entities);

} // namespace tgrx_core::multi_adaptive_scale
