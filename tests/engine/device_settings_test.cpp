// The script's device settings applied to a device list, in an interpreter
// started by the test.

#include "engine/scripting/bindings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tgrx_core;
namespace bp = boost::python;

namespace
{

class TestDeviceDescT : public DeviceDescT
{
public:
    TestDeviceDescT(std::string id, bool supported) : DeviceDescT(std::move(id), "Test", supported, true) {}
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& /*runner*/) const override { return nullptr; }
};

class DeviceSettings : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!Py_IsInitialized())
            Py_InitializeEx(0);
    }

    DeviceSettings()
    {
        m_Devices.push_back(std::make_unique<TestDeviceDescT>("cpu", true));
        m_Devices.push_back(std::make_unique<TestDeviceDescT>("cuda:0", true));
        m_Devices.push_back(std::make_unique<TestDeviceDescT>("vulkan:0", false));
        m_Namespace["__builtins__"] = bp::import("builtins");
    }

    // Applies the settings written as a Python expression; the Python error
    // type when they fail, else an empty text.
    std::string apply(char const* settings)
    {
        bp::list const list = bp::extract<bp::list>(bp::eval(settings, m_Namespace, m_Namespace))();
        try
        {
            applyDeviceSettings(m_Devices, list);
            return "";
        }
        catch (bp::error_already_set const&)
        {
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            std::string const name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return name;
        }
    }

    std::string enabled() const
    {
        std::string flags;
        for (auto const& device : m_Devices)
            flags += device->enabledSetting() ? '1' : '0';
        return flags;
    }

    DeviceListT m_Devices;
    bp::dict m_Namespace;
};

TEST_F(DeviceSettings, AppliedInListOrderToTheFirstDescriptionWithTheId)
{
    struct CaseT
    {
        char const* m_Settings;
        char const* m_Error;
        char const* m_Enabled;
    } const cases[] = {
        {"[]", "", "111"},
        {"[{'id': 'cuda:0', 'enabled': False}]", "", "101"},
        // The later entry for one id wins.
        {"[{'id': 'cpu', 'enabled': False}, {'id': 'cpu', 'enabled': True}]", "", "111"},
        // Unsupported devices keep the switch; isEnabled is what counts.
        {"[{'id': 'vulkan:0', 'enabled': False}]", "", "110"},
        // The standard bool conversion: ints and None too.
        {"[{'id': 'cpu', 'enabled': 0}, {'id': 'cuda:0', 'enabled': None}]", "", "001"},
        // No description with the id, or an id of None: skipped, "enabled" unread.
        {"[{'id': 'cpu:1'}, {'id': None}, {'id': 'CPU', 'enabled': False}]", "", "111"},
        // A failure stops at its entry; the entries before it stay applied.
        {"[{'id': 'cpu', 'enabled': False}, {'id': 'cuda:0'}, {'id': 'vulkan:0', 'enabled': False}]",
         "KeyError", "011"},
        {"[{'id': 'cpu', 'enabled': False}, 'cuda:0']", "TypeError", "011"},
        {"[{'enabled': False}]", "KeyError", "111"},
        {"[{'id': 1, 'enabled': False}]", "TypeError", "111"},
        {"[{'id': 'cpu', 'enabled': 'no'}]", "TypeError", "111"},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Settings);
        for (auto& device : m_Devices)
            device->setEnabled(true);
        EXPECT_EQ(apply(c.m_Settings), c.m_Error);
        EXPECT_EQ(enabled(), c.m_Enabled);
    }
    EXPECT_FALSE(m_Devices[2]->isEnabled());
}

TEST_F(DeviceSettings, TheLengthIsReadOnEveryPass)
{
    // An entry's id that grows the list while it is read: the new entry is applied too.
    bp::exec("class Growing(dict):\n"
             "    def __getitem__(self, key):\n"
             "        if key == 'id': settings.append({'id': 'cuda:0', 'enabled': False})\n"
             "        return dict.__getitem__(self, key)\n"
             "settings = [Growing(id='cpu', enabled=False)]\n",
             m_Namespace, m_Namespace);
    EXPECT_EQ(apply("settings"), "");
    EXPECT_EQ(enabled(), "001");
}

} // namespace
