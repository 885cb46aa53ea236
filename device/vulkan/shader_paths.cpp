#include "device/vulkan/shader_paths.hpp"

#include <boost/dll/runtime_symbol_info.hpp>

#include <mutex>
#include <optional>

namespace tgrx_core::vulkan
{

namespace
{

// A path computed once; a failed computation leaves it empty for a retry.
class OncePathT
{
public:
    template <typename ComputeT> std::filesystem::path const& get(ComputeT compute)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        if (!m_Path)
            m_Path = compute();
        return *m_Path;
    }

private:
    std::mutex m_Mutex;
    std::optional<std::filesystem::path> m_Path;
};

} // namespace

std::filesystem::path const& getShaderDir()
{
    static OncePathT dir;
    return dir.get(
        []
        {
            // Throws boost::system::system_error "boost::dll::program_location() failed: ..."
            // when /proc/self/exe cannot be read.
            return std::filesystem::path(boost::dll::program_location().parent_path().string()) / "vulkan";
        });
}

std::filesystem::path const& getSpirvDir()
{
    static OncePathT dir;
    return dir.get([] { return getShaderDir() / "spirv"; });
}

std::string getShaderPath(char const* name, std::uint32_t variant)
{
    std::string file = name;
    if (variant != 0)
    {
        file += '_';
        file += std::to_string(variant);
    }
    file += ".spv";
    return (getSpirvDir() / file).string();
}

} // namespace tgrx_core::vulkan
