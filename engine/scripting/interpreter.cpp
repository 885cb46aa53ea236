// Operation 1: the embedded interpreter, the engine thread that runs the
// engine package, and the main thread's run loop and stop sequence.
//
// The interpreter lock passes between the threads like this: the main thread
// holds it from the start of the interpreter through the parsing of the
// parameters, releases it before it starts the engine thread and takes it
// back only after every thread that could run interpreter code (the script
// tasks, the engine thread) has been stopped and joined. The engine thread
// holds it, with a thread state of its own, for the whole script; the waits
// for tasks release it (through the interpreter lock hooks installed here).

#include "algorithms/island_set_builder.hpp"
#include "engine/packer.hpp"
#include "engine/python_mode.hpp"
#include "engine/scripting/bindings.hpp"
#include "engine/wide_string.hpp"
#include "foundation/errors.hpp"
#include "foundation/interpreter_lock.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_task.hpp"
#include "pack/result_handler_hook.hpp"
#include "placement/pack_manager.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace tgrx_core
{

namespace bp = boost::python;

// The interpreter objects the packer keeps for the operation. They hold
// references, so they are released on the main thread with the interpreter
// lock held (the packer is destroyed after the operation ended).
struct PythonStateT
{
    // The __dict__ of __main__, where the engine's source texts run.
    bp::object m_MainNamespace;
    // The module tgrx_core.
    bp::object m_CoreModule;
    // The parsed JSON parameters.
    std::optional<bp::dict> m_Params;
    // sys.path, borrowed from the sys module.
    PyObject* m_pSysPath = nullptr;
};

void PythonStateDeleterT::operator()(PythonStateT* state) const
{
    delete state;
}

namespace
{

constexpr char const* kParameterParser = "import json\n"
                                         "import collections\n"
                                         "def parse_global_params(global_params_json_str):\n"
                                         "    return dict(json.loads(global_params_json_str))\n";

constexpr char const* kContextClass = "class EngineContext:\n"
                                      "    pass\n"
                                      "cx = EngineContext()\n";

// The package path is read from the parameters dictionary itself, which the
// engine thread binds as engine_params: cx.params may be replaced by a
// group's island set (a host group named "params"). A path the loader cannot
// take says so, rather than failing on the missing spec. The path becomes
// sys.argv[0], as a script's path does, and so reaches the workers that
// multiprocessing's spawn and forkserver methods start, where "import
// engine" loads it (engine/python_mode.hpp).
constexpr char const* kPackageLoader =
    "import tgrx_core\n"
    "import importlib.util\n"
    "import sys\n"
    "engine_spec = importlib.util.spec_from_file_location('engine', engine_params['__engine_package_path'])\n"
    "if engine_spec is None:\n"
    "    raise ImportError('no engine package can be loaded from %r' % "
    "(engine_params['__engine_package_path'],))\n"
    "sys.argv = [engine_spec.origin]\n"
    "engine_pkg = importlib.util.module_from_spec(engine_spec)\n"
    "sys.modules['engine'] = engine_pkg\n"
    "engine_spec.loader.exec_module(engine_pkg)\n"
    "import engine\n"
    "ret_code = engine.run(cx)\n"
    "tgrx_core.packer.set_ret_code(ret_code)\n";

// Hooks of the lower layers' interpreter lock release: a thread that does
// not hold the lock has nothing to release.
void* releaseInterpreterLock()
{
    return PyGILState_Check() ? PyEval_SaveThread() : nullptr;
}

void restoreInterpreterLock(void* savedState)
{
    if (savedState != nullptr)
        PyEval_RestoreThread(static_cast<PyThreadState*>(savedState));
}

// The main thread's release of the interpreter lock for a scope.
class ThreadStateSaveT
{
public:
    ThreadStateSaveT() : m_pState(PyEval_SaveThread()) {}
    ~ThreadStateSaveT() { PyEval_RestoreThread(m_pState); }
    ThreadStateSaveT(ThreadStateSaveT const&) = delete;
    ThreadStateSaveT& operator=(ThreadStateSaveT const&) = delete;

private:
    PyThreadState* m_pState;
};

// The interpreter lock of a thread that the interpreter did not create.
class GilStateT
{
public:
    GilStateT() : m_State(PyGILState_Ensure()) {}
    ~GilStateT() { PyGILState_Release(m_State); }
    GilStateT(GilStateT const&) = delete;
    GilStateT& operator=(GilStateT const&) = delete;

private:
    PyGILState_STATE m_State;
};

// The pending error as the host is told it, taken (and cleared) at once: its
// traceback as the interpreter prints it, ending with the error's type and
// message. Memory may be gone when a package fails (an island's shapes, cached,
// hold it): formatting the traceback allocates, and so does normalising the
// error, which a bare type and message raised from C++ still need, and which
// fails into a MemoryError of its own. So the type and message are read first,
// into a buffer of the object's own, from the error as raised; when the
// traceback cannot be formatted, its frames (file, line, function) are written
// there too, without the source lines, which would need memory.
class PythonErrorTextT
{
public:
    PythonErrorTextT();
    PythonErrorTextT(PythonErrorTextT const&) = delete;
    PythonErrorTextT& operator=(PythonErrorTextT const&) = delete;

    std::string_view view() const
    {
        return m_Formatted.empty() ? std::string_view(m_Buffer, m_Length) : std::string_view(m_Formatted);
    }

private:
    // Room for the frames and the last line; a longer text is cut.
    static constexpr std::size_t kCapacity = 4096;
    // Of the room, what the last line (type and message) may take, and what
    // one frame's line may.
    static constexpr std::size_t kLastLineCapacity = 1024;
    static constexpr std::size_t kFrameCapacity = 512;
    // Of the last line, what the error's type name may take: a longer one
    // is cut and marked, so that the message keeps its room.
    static constexpr std::size_t kTypeNameCapacity = 256;
    static constexpr std::string_view kCutNameMark = "...";
    // In place of frames left out for lack of room.
    static constexpr std::string_view kCutMark = "  ...\n";

    // As much of the text as the limit leaves room for, cut before a
    // character it would split: the host decodes the text as UTF-8.
    void append(std::string_view text, std::size_t limit = kCapacity);
    // The text's characters in UTF-8, cut at the limit; nothing for an object
    // that is no text or a text not yet readable.
    void appendText(PyObject* text, std::size_t limit);
    // "Type: message" (or the type alone for an empty message) and a line
    // break, at the end of the buffer.
    void appendLastLine(PyObject* type, PyObject* value);
    // The frames of the traceback, innermost last, as many as leave room for
    // the last line (the innermost ones).
    void appendFrames(PyObject* traceback, std::size_t lastLineLength);
    // The interpreter's own text, or false when it cannot be made.
    bool format(PyObject* type, PyObject* value, PyObject* traceback);

    char m_Buffer[kCapacity];
    std::size_t m_Length = 0;
    std::string m_Formatted;
};

void PythonErrorTextT::append(std::string_view text, std::size_t limit)
{
    limit = std::min(limit, kCapacity);
    std::size_t const room = m_Length < limit ? limit - m_Length : 0;
    std::size_t length = std::min(room, text.size());
    // A cut never splits a character: it moves back over the continuation
    // bytes (10xxxxxx) it would leave behind, at most three.
    if (length < text.size())
    {
        std::size_t const cut = length;
        while (length > 0 && cut - length < 3 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    text.copy(m_Buffer + m_Length, length); // not memcpy: an empty view's data() may be null
    m_Length += length;
}

void PythonErrorTextT::appendText(PyObject* text, std::size_t limit)
{
    // Read character by character: the text's UTF-8 form may not exist yet,
    // and making it allocates.
    if (text == nullptr || !PyUnicode_Check(text) || !PyUnicode_IS_READY(text))
        return;
    Py_ssize_t const length = PyUnicode_GET_LENGTH(text);
    int const kind = PyUnicode_KIND(text);
    void const* const data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i)
    {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        char bytes[4];
        std::size_t count = 0;
        if (c >= 0xD800 && c <= 0xDFFF)
            c = '?'; // a lone surrogate has no UTF-8 form
        if (c < 0x80)
            bytes[count++] = static_cast<char>(c);
        else if (c < 0x800)
        {
            bytes[count++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            bytes[count++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            bytes[count++] = static_cast<char>(0xF0 | (c >> 18));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        // A character is written whole or not at all.
        if (m_Length + count > std::min(limit, kCapacity))
            return;
        append(std::string_view(bytes, count), limit);
    }
}

void PythonErrorTextT::appendLastLine(PyObject* type, PyObject* value)
{
    std::size_t const limit = m_Length + kLastLineCapacity;
    std::string_view const name = type != nullptr && PyType_Check(type)
                                      ? reinterpret_cast<PyTypeObject*>(type)->tp_name
                                      : "unknown Python error";
    append(name, std::min(limit, m_Length + kTypeNameCapacity));
    if (name.size() > kTypeNameCapacity)
        append(kCutNameMark, limit);
    // The message as str() gives it; an error not yet normalised holds its
    // message text (or the tuple of its arguments) as the value. str() of an
    // error with one text argument is that text, no new object; when str()
    // fails, the first argument is the message.
    PyObject* message = nullptr;
    if (value != nullptr && value != Py_None)
    {
        if (PyUnicode_Check(value))
            message = bp::incref(value);
        else if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(value, 0)))
            message = bp::incref(PyTuple_GET_ITEM(value, 0));
        else
        {
            message = PyObject_Str(value);
            if (message == nullptr)
            {
                PyErr_Clear();
                if (PyExceptionInstance_Check(value))
                {
                    PyObject* const args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
                    if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0)
                        message = bp::incref(PyTuple_GET_ITEM(args, 0));
                }
            }
        }
    }
    if (message != nullptr && PyUnicode_Check(message) && PyUnicode_GET_LENGTH(message) > 0)
    {
        append(": ", limit);
        appendText(message, limit);
    }
    Py_XDECREF(message);
    append("\n");
}

void PythonErrorTextT::appendFrames(PyObject* traceback, std::size_t lastLineLength)
{
    if (traceback == nullptr || !PyTraceBack_Check(traceback))
        return;
    std::size_t const limit = kCapacity - std::min(kCapacity, lastLineLength);
    append("Traceback (most recent call last):\n", limit);
    std::size_t const framesStart = m_Length;
    bool cut = false;
    for (auto* frame = reinterpret_cast<PyTracebackObject*>(traceback); frame != nullptr; frame = frame->tb_next)
    {
        // The innermost frames tell most: the outer ones give way to them,
        // a line left in their place.
        while (m_Length + kFrameCapacity > limit && m_Length > framesStart)
        {
            std::size_t drop = framesStart;
            if (cut)
                drop += kCutMark.size();
            char const* const end = static_cast<char const*>(std::memchr(m_Buffer + drop, '\n', m_Length - drop));
            if (end == nullptr)
                break;
            std::size_t const next = static_cast<std::size_t>(end - m_Buffer) + 1;
            std::memmove(m_Buffer + framesStart + kCutMark.size(), m_Buffer + next, m_Length - next);
            m_Length = framesStart + kCutMark.size() + (m_Length - next);
            std::memcpy(m_Buffer + framesStart, kCutMark.data(), kCutMark.size());
            cut = true;
        }
        if (m_Length + kFrameCapacity > limit)
            return;
        std::size_t const frameLimit = m_Length + kFrameCapacity - 1;
        PyCodeObject* const code = PyFrame_GetCode(frame->tb_frame);
        append("  File \"", frameLimit);
        appendText(code->co_filename, frameLimit);
        append("\", line ", frameLimit);
        char line[24];
        int const length = std::snprintf(line, sizeof line, "%d",
                                         frame->tb_lineno >= 0 ? frame->tb_lineno
                                                               : PyCode_Addr2Line(code, frame->tb_lasti));
        append(std::string_view(line, static_cast<std::size_t>(std::max(length, 0))), frameLimit);
        append(", in ", frameLimit);
        appendText(code->co_name, frameLimit);
        Py_DECREF(code);
        append("\n");
    }
}

bool PythonErrorTextT::format(PyObject* type, PyObject* value, PyObject* traceback)
{
    // Normalising a bare message makes the error's instance; when that fails
    // the error becomes another one (MemoryError), which is not the package's.
    PyObject* normalType = bp::xincref(type);
    PyObject* normalValue = bp::xincref(value);
    PyObject* normalTraceback = bp::xincref(traceback);
    PyErr_NormalizeException(&normalType, &normalValue, &normalTraceback);
    bp::handle<> const errorType(bp::allow_null(normalType));
    bp::handle<> const error(bp::allow_null(normalValue));
    bp::handle<> const errorTraceback(bp::allow_null(normalTraceback));
    if (!error || type == nullptr || !PyType_Check(type) ||
        !PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(type)))
        return false;
    if (errorTraceback)
        PyException_SetTraceback(error.get(), errorTraceback.get());
    try
    {
        bp::object const lines = bp::import("traceback").attr("format_exception")(bp::object(error));
        m_Formatted = bp::extract<std::string>(bp::str("").join(lines))();
        return true;
    }
    catch (bp::error_already_set const&)
    {
        PyErr_Clear();
    }
    catch (std::exception const&)
    {
        // No memory for the text.
    }
    m_Formatted.clear();
    return false;
}

PythonErrorTextT::PythonErrorTextT()
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Owned from here on; the traceback is null for an error raised without
    // a Python frame.
    bp::handle<> const errorType(bp::allow_null(type));
    bp::handle<> const error(bp::allow_null(value));
    bp::handle<> const errorTraceback(bp::allow_null(traceback));
    if (type == nullptr)
    {
        append("unknown Python error\n");
        return;
    }
    // The last line first, while nothing has been allocated yet; the frames
    // go before it if the traceback cannot be formatted.
    appendLastLine(type, value);
    if (format(type, value, traceback))
        return;
    char lastLine[kLastLineCapacity + 1];
    std::size_t const lastLineLength = m_Length;
    std::memcpy(lastLine, m_Buffer, lastLineLength);
    m_Length = 0;
    appendFrames(traceback, lastLineLength);
    append(std::string_view(lastLine, lastLineLength));
}

// Calls the script's real-time result handler for the pack model, on the
// thread of the task whose result it is (which holds the result-handler mutex).
class ScriptResultHandlerHookT final : public ResultHandlerHookT
{
public:
    ResultHandlerOutcomeT invoke(ResultHandlerCallT const& call, std::string& failure) override
    {
        GilStateT interpreterLock;
        // Every object of the call is released before the lock.
        try
        {
            bp::object const handler = fromScriptObject(call.m_Handler);
            int const truth = PyObject_IsTrue(handler.ptr());
            if (truth < 0)
                bp::throw_error_already_set();
            if (truth == 0)
                return ResultHandlerOutcomeT::NotCalled;
            handler(fromScriptObject(call.m_Arg), call.m_Task, call.m_Result);
            return ResultHandlerOutcomeT::Called;
        }
        catch (bp::error_already_set const&)
        {
            // The caller reports it; with no memory for the text, without it.
            PythonErrorTextT const text;
            try
            {
                failure.assign(text.view());
            }
            catch (std::bad_alloc const&)
            {
                failure.clear();
            }
            return ResultHandlerOutcomeT::Failed;
        }
    }
};

void releaseScriptObject(void* object)
{
    // The interpreter is never finalised, but an engine object built without
    // one (a unit test) may still hold no script object at all.
    if (object == nullptr || !Py_IsInitialized())
        return;
    PyGILState_STATE const state = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(object));
    PyGILState_Release(state);
}

class PyConfigGuardT
{
public:
    PyConfigGuardT() { PyConfig_InitPythonConfig(&m_Config); }
    ~PyConfigGuardT() { PyConfig_Clear(&m_Config); }
    PyConfigGuardT(PyConfigGuardT const&) = delete;
    PyConfigGuardT& operator=(PyConfigGuardT const&) = delete;

    PyConfig& get() { return m_Config; }

private:
    PyConfig m_Config;
};

void requireStarted(PyStatus status)
{
    if (PyStatus_Exception(status))
        throw std::runtime_error("Python initialization failed");
}

// The executable's path from /proc/self/exe.
std::string executablePath()
{
    std::string path(256, '\0');
    for (;;)
    {
        ssize_t const length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            throw std::runtime_error("Could not read the executable path");
        if (static_cast<std::size_t>(length) < path.size())
        {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        // Possibly cut off: try again with more room.
        path.resize(path.size() * 2);
    }
}

// The path without its last component ("/" for a file in the root).
std::string parentDirectory(std::string const& path)
{
    std::size_t const slash = path.find_last_of('/');
    if (slash == std::string::npos)
        throw std::runtime_error("Could not read the executable path");
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// multiprocessing's spawn and forkserver methods start their workers on
// sys.executable, which must be a Python interpreter that can import the
// engine package: the engine's own link that makes it one
// (engine/python_mode.hpp). Without that link (a lone copy of the
// executable), Debian's interpreter, or none at all.
void pointExecutableAtTheInterpreter(std::string const& executable, std::string const& directory)
{
    std::string path = directory + (directory == "/" ? "" : "/") + kPythonModeName;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr || executable != resolved ||
        ::access(path.c_str(), X_OK) != 0)
        path = ::access(TGRX_PYTHON_EXECUTABLE, X_OK) == 0 ? TGRX_PYTHON_EXECUTABLE : "";
    bp::object const value{bp::handle<>(PyUnicode_DecodeFSDefault(path.c_str()))};
    if (PySys_SetObject("executable", value.ptr()) != 0 ||
        PySys_SetObject("_base_executable", value.ptr()) != 0)
        bp::throw_error_already_set();
}

// In the interpreter mode, "import engine" means what it means in the engine
// process, the engine package, whose path the engine process passes on as
// sys.argv[0] (a multiprocessing worker gets its parent's sys.argv before it
// unpickles its work). Any other name, or no such file, is left to the
// other finders.
constexpr char const* kEnginePackageFinder =
    "import importlib.util\n"
    "import os\n"
    "import sys\n"
    "class EnginePackageFinder:\n"
    "    @staticmethod\n"
    "    def find_spec(name, path=None, target=None):\n"
    "        if name != 'engine' or not sys.argv or not os.path.isfile(sys.argv[0]):\n"
    "            return None\n"
    "        return importlib.util.spec_from_file_location('engine', sys.argv[0])\n"
    "sys.meta_path.insert(0, EnginePackageFinder)\n";

// The pending error on standard error, as the interpreter prints it; clears it.
void printPythonError()
{
    PythonErrorTextT const text;
    std::cerr << text.view() << std::flush;
}

[[noreturn]] void raiseTypeError(char const* message)
{
    PyErr_SetString(PyExc_TypeError, message);
    throw bp::error_already_set();
}

bp::list requireList(bp::object const& value, char const* message)
{
    if (!PyList_Check(value.ptr()))
        raiseTypeError(message);
    return bp::extract<bp::list>(value)();
}

} // namespace

ScriptObjectHandleT toScriptObject(bp::object const& object)
{
    if (object.is_none())
        return {};
    PyObject* const reference = bp::incref(object.ptr());
    return ScriptObjectHandleT(static_cast<void*>(reference), &releaseScriptObject);
}

bp::object fromScriptObject(ScriptObjectHandleT const& handle)
{
    if (!handle)
        return bp::object();
    return bp::object(bp::handle<>(bp::borrowed(static_cast<PyObject*>(handle.get()))));
}

void applyDeviceSettings(DeviceListT& devices, bp::list const& settings)
{
    // The length is read again on every pass.
    for (bp::ssize_t i = 0; i < bp::len(settings); ++i)
    {
        bp::object const item = settings[i];
        if (!PyDict_Check(item.ptr()))
            raiseTypeError("Device settings entries must be dictionaries");
        bp::object const id = item["id"];
        // None converts to no text at all: nothing to compare.
        if (id.is_none())
            continue;
        if (!PyUnicode_Check(id.ptr()))
            raiseTypeError("Device settings \"id\" must be a text");
        DeviceDescT* const description = findDeviceDesc(devices, bp::extract<std::string>(id)());
        if (description == nullptr)
            continue;
        description->setEnabled(bp::extract<bool>(item["enabled"])());
    }
}

TGRX_RETCODE PackerT::executeEngineOp()
{
    try
    {
        initPython();

        // The engine thread goes first in the list: it is stopped first.
        std::vector<ThreadableT*> watched{static_cast<ThreadableT*>(this)};
        if (m_pInput->m_PackingEnabled)
        {
            // Before the engine thread starts: the script's first pack task
            // finds the manager and its packer threads running.
            ThreadStateSaveT interpreterReleased;
            m_pPackManager = std::make_unique<PackManagerT>(*this);
            watched.push_back(m_pPackManager.get());
        }
        for (ThreadableT* thread : watched)
            thread->setFinishListener(&m_RunCondition);

        TGRX_RETCODE result = NOT_SET;
        bool stopped = false;
        {
            ThreadStateSaveT interpreterReleased;
            try
            {
                ThreadableT::start();
                runUntilFinishedOrCancelled(watched);
            }
            catch (std::exception const& e)
            {
                reportOperationFailure(e);
                result = FATAL_ERROR;
            }
            catch (...)
            {
                result = FATAL_ERROR;
            }
            stopped = stopEverything(watched);
        }

        bool const errorReported = std::any_of(watched.begin(), watched.end(),
                                               [](ThreadableT const* thread) { return thread->isErrorReported(); });
        {
            // Its packer threads were joined with it; work items it still
            // holds refer to tasks, which outlive it.
            ThreadStateSaveT interpreterReleased;
            m_pPackManager.reset();
        }
        if (!stopped || errorReported)
            throw OpFailedExceptionT(FATAL_ERROR);
        // After a failure of the engine's own, told already or to be told
        // (a limit that stopped it), the script may never have run: the
        // engine's reason stands, not the script's.
        if (m_RetCode == NOT_SET && (failureReported() || m_pStopFailure.load() != nullptr))
            throw OpFailedExceptionT(FATAL_ERROR);
        if (m_RetCode == NOT_SET)
            throw std::runtime_error("Ret code didn't set by the script");
        appendRetCode(result, m_RetCode);
        return result;
    }
    catch (bp::error_already_set const&)
    {
        // Only the start can raise here, while this thread holds the lock.
        PythonErrorTextT const text;
        reportFailure("The interpreter did not start:\n", text.view());
        throw OpFailedExceptionT(FATAL_ERROR);
    }
    catch (std::exception const& e)
    {
        reportOperationFailure(e);
        throw OpFailedExceptionT(FATAL_ERROR);
    }
    catch (...)
    {
        throw OpFailedExceptionT(FATAL_ERROR);
    }
}

void PackerT::runUntilFinishedOrCancelled(std::vector<ThreadableT*> const& watched)
{
    // cancel() and the end of a watched thread notify under this mutex, so no
    // wake-up is lost between the test and the wait.
    ObjectLockT held(m_RunCondition.getMutex());
    for (;;)
    {
        bool const cancelled = isCancelled();
        if (std::any_of(watched.begin(), watched.end(), [](ThreadableT const* t) { return t->isFinished(); }))
            return;
        if (cancelled)
            return;
        m_RunCondition.wait(held);
    }
}

bool PackerT::stopEverything(std::vector<ThreadableT*> const& watched) noexcept
{
    bool stopped = true;
    auto const attempt = [&stopped](auto&& step)
    {
        try
        {
            step();
        }
        catch (...)
        {
            stopped = false;
        }
    };
    // Everything still running sees the cancellation: tasks not yet run end
    // at once, running ones at their next check.
    attempt([this] { cancel(); });
    attempt([this] { stopAllTasks(); });
    for (ThreadableT* thread : watched)
        attempt([thread] { thread->stop(); });
    // The engine thread has ended, but threads the script started itself may
    // still call into the engine whenever the interpreter lock is free: no
    // new task from here on. Tasks started before (by the script before its
    // thread ended, by such a thread, or from a task's own thread) are
    // joined by this last sweep, which sees every task ever recorded.
    attempt([this] { refuseNewTasks(); });
    attempt([this] { stopAllTasks(); });
    return stopped;
}

void PackerT::initPython()
{
    std::string const executable = executablePath();
    std::wstring const wideExecutable = toWideString(executable.c_str());
    std::wstring const wideDirectory = toWideString(parentDirectory(executable).c_str());

    {
        PyConfigGuardT guard;
        PyConfig& config = guard.get();
        config.isolated = 1;
        // The interpreter is never finalised, so buffered text would never
        // be flushed; descriptor 1 leads to the standard error anyway.
        config.buffered_stdio = 0;
        // SIGINT belongs to the cancel thread, as SIGQUIT does; the
        // interpreter's own handler would take it from there and turn it
        // into nothing (no script runs on the interpreter's main thread).
        // What those handlers also did, ignore SIGPIPE and SIGXFSZ, the
        // process has done since its start.
        config.install_signal_handlers = 0;
        // The C streams stay as they are: the standard streams are the
        // engine's (the input channel, the frames), not the interpreter's.
        config.configure_c_stdio = 0;
        // A crash in C code the package reaches (ctypes, an extension) ends
        // the process: the host learns where from the Python tracebacks of
        // every thread on the standard error.
        config.faulthandler = 1;
        // Isolated from the environment, but not from the host's wishes about
        // bytecode: the package's folder may be read-only or someone else's,
        // and loading it must not write __pycache__ there when told not to.
        if (char const* const noBytecode = std::getenv("PYTHONDONTWRITEBYTECODE");
            noBytecode != nullptr && *noBytecode != '\0')
            config.write_bytecode = 0;
        if (char const* const cachePrefix = std::getenv("PYTHONPYCACHEPREFIX");
            cachePrefix != nullptr && *cachePrefix != '\0')
            requireStarted(PyConfig_SetBytesString(&config, &config.pycache_prefix, cachePrefix));
        requireStarted(PyConfig_SetString(&config, &config.executable, wideExecutable.c_str()));
        // The standard library lies below the executable's directory
        // (lib/python3.11), in the interpreter's usual prefix layout.
        for (wchar_t** field : {&config.home, &config.prefix, &config.exec_prefix, &config.base_prefix})
            requireStarted(PyConfig_SetString(&config, field, wideDirectory.c_str()));
        if (PyImport_AppendInittab("tgrx_core", &PyInit_tgrx_core) != 0)
            throw std::runtime_error("Python initialization failed");
        requireStarted(Py_InitializeFromConfig(&config));
    }
    pointExecutableAtTheInterpreter(executable, parentDirectory(executable));
    setInterpreterLockHooks(&releaseInterpreterLock, &restoreInterpreterLock);
    // Lives as long as the process, as the interpreter does.
    static ScriptResultHandlerHookT resultHandlerHook;
    setResultHandlerHook(&resultHandlerHook);

    m_pPython.reset(new PythonStateT);
    m_pPython->m_pSysPath = PySys_GetObject("path");
    if (m_pPython->m_pSysPath == nullptr)
        throw std::runtime_error("Could not get the path object");
    m_pPython->m_MainNamespace = bp::import("__main__").attr("__dict__");
    m_pPython->m_CoreModule = bp::import("tgrx_core");
    parseGlobalParams();
}

void PackerT::parseGlobalParams()
{
    PythonStateT& python = *m_pPython;
    bp::exec(kParameterParser, python.m_MainNamespace, python.m_MainNamespace);
    char const* const text = m_pInput->m_pParams != nullptr ? m_pInput->m_pParams : "";
    // Strict UTF-8: a text that is not fails here, as a Python error.
    bp::object const jsonText{bp::handle<>(PyUnicode_FromString(text))};
    bp::object const parsed = python.m_MainNamespace["parse_global_params"](jsonText);
    if (!PyDict_Check(parsed.ptr()))
        raiseTypeError("The parameters must be a dictionary");
    python.m_Params = bp::extract<bp::dict>(parsed)();
    bp::dict const& params = *python.m_Params;

    try
    {
        applyDeviceSettings(m_Devices,
                            requireList(params["__device_settings"], "\"__device_settings\" must be a list"));
    }
    catch (bp::error_already_set const&)
    {
        std::cerr << "Could not apply device settings:" << '\n' << std::flush;
        printPythonError();
    }

    try
    {
        bp::list const entries = requireList(params["__sys_path"], "\"__sys_path\" must be a list");
        for (bp::ssize_t i = 0; i < bp::len(entries); ++i)
        {
            bp::object const entry = entries[i];
            if (!PyUnicode_Check(entry.ptr()))
                raiseTypeError("\"__sys_path\" entries must be strings");
            if (PyList_Append(python.m_pSysPath, entry.ptr()) != 0)
                bp::throw_error_already_set();
        }
    }
    catch (bp::error_already_set const&)
    {
        std::cerr << "Could not process sys path:" << '\n' << std::flush;
        printPythonError();
    }
}

void PackerT::threadMain()
{
    if (!m_pPython || !m_pIslandSetBuilder)
        throw std::logic_error("The engine thread needs the interpreter and the input islands");
    PythonStateT& python = *m_pPython;
    IslandSetBuilderT const& builder = *m_pIslandSetBuilder;

    GilStateT interpreterLock;
    try
    {
        python.m_CoreModule.attr("packer") = bp::ptr(this);

        bp::object& ns = python.m_MainNamespace;
        bp::exec(kContextClass, ns, ns);
        bp::object cx = ns["cx"];
        ns["engine_params"] = *python.m_Params;
        cx.attr("params") = *python.m_Params;
        cx.attr("input_islands") = builder.mainSet();
        // A group named like an earlier attribute replaces it.
        for (IslandGroupT const& group : builder.groups())
        {
            std::string const& name = group.name();
            bp::setattr(cx, bp::str(name.data(), name.size()), bp::object(group.islands()));
        }

        bp::exec(kPackageLoader, ns, ns);
    }
    catch (bp::error_already_set const&)
    {
        // A typo in the path and a bug in the package must look different
        // to the host: the error and its traceback go to its log.
        PythonErrorTextT const text;
        reportFailure("The engine package failed:\n", text.view());
        throw std::runtime_error("Python error");
    }
}

int runPythonMode(int argc, char** argv)
{
    if (PyImport_AppendInittab("tgrx_core", &PyInit_tgrx_core) != 0)
    {
        std::cerr << "Python initialization failed" << std::endl;
        return 1;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);
    // In a namespace of its own: the command line's code runs in __main__.
    PyObject* const globals = PyDict_New();
    PyObject* const result =
        globals != nullptr ? PyRun_String(kEnginePackageFinder, Py_file_input, globals, globals) : nullptr;
    if (result == nullptr)
        PyErr_Print();
    Py_XDECREF(result);
    Py_XDECREF(globals);
    return Py_RunMain();
}

} // namespace tgrx_core
