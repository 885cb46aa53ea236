/*
 * Turns a parameter whose values differ within islands into what the host shows the user: a new
 * selection, one status line and the explanation line by line. The template only builds the text
 * from the record's label; the plain function does the sending and also takes texts from other
 * callers. Islands go out before the logs, and nothing here ends the operation.
 */
#include "engine/iparam_consistency.hpp"

#include "engine/packer.hpp"
#include "foundation/operation_services.hpp"
#include "island/island_flags.hpp"

#include <stdexcept>

namespace tgrx_core
{

char const* const kInconsistentIslandsStatus = "Inconsistent islands error";

std::string inconsistentIslandsExplanation(std::string const& label)
{
    // A line feed inside the label would add a further ERROR line to the report.
    std::string text = "Inconsistent islands found for the island parameter: " + label + "\n";
    text += "Inconsistency means that an island has faces with different values of the parameter assigned\n";
    text +=
        "Reassgin the parameter for the inconsistent islands in order to fix the problem (the problematic "
        "islands were selected)\n";
    return text;
}

template <typename T>
void checkIParamConsistency(PackerT& packer, IslandSetHandleT const& inputIslands,
                            IslandSetHandleT const& inconsistent, IParamDescriptorT<T> const& record)
{
    reportInconsistentIslands(packer, inputIslands, inconsistent, kInconsistentIslandsStatus,
                              inconsistentIslandsExplanation(record.getLabel()));
}

void reportInconsistentIslands(PackerT& packer, IslandSetHandleT const& inputIslands,
                               IslandSetHandleT const& inconsistent, std::string const& status,
                               std::string const& explanation)
{
    // Checked before any flag changes, so a throw leaves the selection as it was.
    if (!inputIslands || !inconsistent)
        throw std::invalid_argument("Island set expected");

    int const selected = flagBits(TGRX_ISLAND_FLAGS::SELECTED);
    // The same islands, not copies: the host sees its islands' new selection.
    IslandSetHandleT const report = inputIslands->clone();
    // Clearing must come before setting: both sets share islands, so the reverse order would
    // deselect the inconsistent ones.
    report->clearFlags(selected);
    inconsistent->setFlags(selected);
    // The inconsistent islands are input islands too, so they appear twice.
    *report += *inconsistent;
    packer.sendOutIslands(report, false, false, true, false);

    packer.sendLog(static_cast<int>(TGRX_LOG_TYPE::STATUS), status, 0);
    // One ERROR line per line of the text; the line feed that ends the last
    // line starts no further line.
    std::size_t start = 0;
    while (start < explanation.size())
    {
        // With "a\nb\n", start goes 0, 2, 4 and the loop ends at size 4 after sending "a" and "b";
        // an empty line in between is sent as empty text.
        std::size_t end = explanation.find('\n', start);
        if (end == std::string::npos)
            end = explanation.size();
        packer.sendLog(static_cast<int>(TGRX_LOG_TYPE::ERROR), explanation.substr(start, end - start), 0);
        start = end + 1;
    }
}

// The template's body is visible only in this file, so another value type needs its own
// instantiation here to link.
template void checkIParamConsistency<int>(PackerT&, IslandSetHandleT const&, IslandSetHandleT const&,
                                          IParamDescriptorT<int> const&);
template void checkIParamConsistency<std::string>(PackerT&, IslandSetHandleT const&, IslandSetHandleT const&,
                                                  IParamDescriptorT<std::string> const&);

} // namespace tgrx_core
