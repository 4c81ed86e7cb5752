// The bridge host module: Debian's embedded Python 3 (through pybind11) running the Resolve
// bridge script for the MCP service (Resolve's scripting language is Python), with the
// conversions between Python values and JSON values.
//
// Python.h has to come before the standard headers.
#include <pybind11/embed.h>

#include "lumivane/mcp_bridge_host.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include "support/errors.hpp"

namespace py = pybind11;

namespace lumivane::mcp {
namespace {

// ---------------------------------------------------------------------------------------
// Python values <-> JSON values

py::object to_python(const Json& v) {
    // Each JSON number kind maps to its Python counterpart, so 1 arrives as an int and 1.0 as a
    // float, and unsigned values above the signed 64-bit range keep their exact value. Arrays and
    // objects recurse.
    switch (v.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(v.get<bool>());
        case Json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(v.get<double>());
        case Json::value_t::string: return py::str(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list list;
            for (const auto& item : v) list.append(to_python(item));
            return list;
        }
        case Json::value_t::object: {
            py::dict dict;
            for (const auto& [key, item] : v.items()) dict[py::str(key)] = to_python(item);
            return dict;
        }
        // Kinds with no Python counterpart here, such as binary values, become None instead of
        // failing.
        default: return py::none();
    }
}

std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>(); }

// The default depth stands here, so the definition below must not repeat it.
Json from_python(py::handle h, int depth = 0);

// Dictionary keys become text the way Python's json module does it: None gives "null" and True
// gives "true". Key types other than the five tested raise ValueError.
std::string key_text(py::handle key) {
    if (py::isinstance<py::str>(key)) return key.cast<std::string>();
    if (key.is_none()) return "null";
    // Has to come before the int test: Python's bool is a subclass of int, and str(True) would
    // give "True".
    if (py::isinstance<py::bool_>(key)) return key.cast<bool>() ? "true" : "false";
    if (py::isinstance<py::int_>(key)) return py::str(key).cast<std::string>();
    if (py::isinstance<py::float_>(key)) return format_float(key.cast<double>());
    throw ValueError("Schlüssel vom Typ " + type_name(key) + " ist in JSON nicht darstellbar.");
}

// Recursive counterpart of to_python. The outermost value has depth 0, so depth 500 is still
// converted and 501 throws; a list that contains itself ends there instead of exhausting the
// stack.
Json from_python(py::handle h, int depth) {
    if (depth > 500) throw ValueError("Wert ist zu tief verschachtelt oder zirkulär.");
    if (h.is_none()) return nullptr;
    if (py::isinstance<py::bool_>(h)) return h.cast<bool>();
    if (py::isinstance<py::int_>(h)) {
        // Integers take the narrowest fitting form. 2**63 overflows the signed read but fits the
        // unsigned one and stays exact; 2**64 fits neither and becomes a double. Anything below
        // -2**63 goes straight to a double, and an integer too large even for that makes Python
        // raise.
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow == 0) return static_cast<std::int64_t>(value);
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(h.ptr());
            if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
            // The failed unsigned read leaves an OverflowError pending, which must be gone before
            // the next Python call.
            PyErr_Clear();
        }
        return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(h)));
    }
    if (py::isinstance<py::float_>(h)) return h.cast<double>();
    if (py::isinstance<py::str>(h)) return h.cast<std::string>();
    if (py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h)) {
        Json out = Json::array();
        for (py::handle item : h) out.push_back(from_python(item, depth + 1));
        return out;
    }
    if (py::isinstance<py::dict>(h)) {
        Json out = Json::object();
        // Different Python keys can yield the same text, such as 1 and "1"; the entry iterated
        // last then wins.
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(h)) out[key_text(key)] = from_python(item, depth + 1);
        return out;
    }
    throw ValueError("Wert vom Typ " + type_name(h) + " ist nicht als JSON darstellbar.");
}

// The message of a Python exception alone, as str(exception) gives it.
std::string exception_message(py::error_already_set& e) {
    // str() runs the exception's own Python code, which can raise in turn; what() is the fallback.
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (...) {
        return e.what();
    }
}

// Runs `body` and turns whatever it throws into the failure half of a HostResult.
template <typename Body>
HostResult guarded(Body body) noexcept {
    // The handlers go from specific to general: error_already_set is itself a std::exception, so
    // placing it later would lose the bare Python message. On success the kind and message stay
    // empty.
    try {
        return HostResult{body(), {}, {}};
    } catch (py::error_already_set& e) {
        return HostResult{{}, "RuntimeError", exception_message(e)};
    } catch (const Error& e) {
        return HostResult{{}, e.kind(), e.what()};
    } catch (const std::exception& e) {
        return HostResult{{}, "RuntimeError", e.what()};
    } catch (...) {
        return HostResult{{}, "RuntimeError", "Unbekannter Fehler."};
    }
}

// Starts the interpreter on first use; it then lives as long as the process.
void start_python() {
    // Initialising leaves the GIL with the calling thread, and nothing here releases or acquires
    // it, so later calls belong on that same thread.
    if (Py_IsInitialized()) return;
    // No Python signal handlers: SIGINT and SIGTERM keep ending the service as usual.
    py::initialize_interpreter(false, 0, nullptr, false);
}

// ---------------------------------------------------------------------------------------
// A loaded script

class Script final : public BridgeScript {
public:
    explicit Script(py::module_ module) : module_(std::move(module)) {}

    // Must succeed before the methods that use bridge_; grade alone goes through the module
    // instead. bridge_ is assigned only after both Python calls return, so a failed reconnect
    // keeps the previous bridge.
    HostResult connect() noexcept override {
        return guarded([&] {
            py::object resolve = module_.attr("get_resolve")();
            bridge_ = module_.attr("ResolveBridge")(resolve);
            return Json();
        });
    }

    // Passing None makes context() look the item up itself, leaving the item remembered for
    // grab_still untouched.
    HostResult current_context() noexcept override {
        return guarded([&] { return context(py::none()); });
    }

    // Remembers the current item for grab_still, so it has to run first. The item is stored before
    // its record is read and stays stored even if that reading fails.
    HostResult frame_context() noexcept override {
        return guarded([&] {
            item_ = bridge_.attr("current_item")();
            return context(item_);
        });
    }

    HostResult grab_still(const std::string& folder) noexcept override {
        return guarded([&] {
            bridge_.attr("assert_current_item")(item_);
            py::object still = bridge_.attr("grab_still_png")(folder);
            // os.fspath accepts a plain string and a Path object alike.
            const std::string path = py::module_::import("os").attr("fspath")(still).cast<std::string>();
            bridge_.attr("assert_current_item")(item_);
            return Json(path);
        });
    }

    HostResult clip_names(std::int64_t track) noexcept override {
        return guarded([&] {
            py::object items = bridge_.attr("timeline").attr("GetItemListInTrack")("video", track);
            Json clips = Json::array();
            // None in place of a list gives an empty array; iterating over it would raise.
            if (!items.is_none())
                for (py::handle item : items) clips.push_back({{"name", from_python(item.attr("GetName")())}});
            return clips;
        });
    }

    HostResult context_token() noexcept override {
        return guarded([&] {
            py::object token = bridge_.attr("context_token")();
            // A token that is not a string is reported as a null value, not as a failure.
            return py::isinstance<py::str>(token) ? Json(token.cast<std::string>()) : Json();
        });
    }

    HostResult grade(const Json& settings, const std::string& reference, const Json& strength, const Json& use_ai,
                     const Json& use_vision, const std::string& expected_context) noexcept override {
        return guarded([&] {
            // Takes any number of positional arguments and ignores them.
            py::cpp_function discard([](py::args) {});
            py::object result = module_.attr("do_grade")(to_python(settings), reference, "", to_python(strength),
                                                         to_python(use_ai), to_python(use_vision), discard,
                                                         py::arg("expected_context") = expected_context);
            return from_python(result);
        });
    }

private:
    // The record of `item` (the current one when None), read between two checks that it is
    // still the current item.
    Json context(py::object item) {
        // `item` is a copy of the reference, so assigning to it does not change item_.
        if (item.is_none()) item = bridge_.attr("current_item")();
        bridge_.attr("assert_current_item")(item);
        py::object graph = item.attr("GetNodeGraph")();
        const long long count = py::int_(graph.attr("GetNumNodes")()).cast<long long>();
        Json record = Json::object();
        record["project"] = from_python(bridge_.attr("project").attr("GetName")());
        record["timeline"] = from_python(bridge_.attr("timeline").attr("GetName")());
        record["clip"] = from_python(item.attr("GetName")());
        record["timecode"] = from_python(bridge_.attr("timeline").attr("GetCurrentTimecode")());
        Json nodes = Json::array();
        // Node numbers start at 1: a count of 3 reads 1, 2 and 3, and a count of 0 leaves the
        // array empty.
        for (long long i = 1; i <= count; ++i)
            nodes.push_back({{"index", i}, {"lut", from_python(graph.attr("GetLUT")(i))}});
        record["nodes"] = std::move(nodes);
        record["context_id"] = from_python(bridge_.attr("context_token")(item));
        bridge_.attr("assert_current_item")(item);
        return record;
    }

    py::module_ module_;
    // Null until connect() succeeds.
    py::object bridge_;
    // Set by frame_context(), checked on both sides of the grab in grab_still().
    py::object item_;
};

class Host final : public BridgeHost {
public:
    HostResult load(const std::string& script, const std::string& module_name,
                    std::unique_ptr<BridgeScript>& loaded) noexcept override {
        return guarded([&] {
            start_python();
            py::module_ util = py::module_::import("importlib.util");
            py::object spec = util.attr("spec_from_file_location")(module_name, script);
            py::object module = util.attr("module_from_spec")(spec);
            py::dict modules = py::module_::import("sys").attr("modules");
            // Registered before it runs, as Python's own import does, so code that looks its
            // module up in sys.modules while executing finds it. An earlier module of the same
            // name is replaced.
            modules[module_name.c_str()] = module;
            try {
                spec.attr("loader").attr("exec_module")(module);
            } catch (...) {
                // A half-executed module must not stay importable. The script may have removed the
                // entry itself, and deleting a missing key would leave a KeyError pending.
                if (modules.contains(module_name)) PyDict_DelItemString(modules.ptr(), module_name.c_str());
                throw;
            }
            // Reached only after the script ran to its end; on failure the caller's pointer is
            // left as it was.
            loaded = std::make_unique<Script>(py::reinterpret_borrow<py::module_>(module));
            return Json();
        });
    }

    // Does nothing while no interpreter runs, rather than starting one. Each stream has its own
    // try, so a failing stdout does not keep stderr from being flushed.
    void flush_output() noexcept override {
        if (!Py_IsInitialized()) return;
        PyRun_SimpleString(
            "import sys\nfor s in (sys.stdout, sys.stderr):\n    try:\n        s.flush()\n    except Exception:\n"
            "        pass\n");
    }
};

}  // namespace
}  // namespace lumivane::mcp

// C linkage keeps the symbol name unmangled for lookup by name. The static string keeps the
// returned pointer valid after the call.
extern "C" __attribute__((visibility("default"))) const char* lumivane_bridge_host_build() {
    static const std::string build = lumivane::mcp::bridge_host_build();
    return build.c_str();
}

// Every call returns the same object, built on the first one; it belongs to this module, and the
// caller must not delete it.
extern "C" __attribute__((visibility("default"))) lumivane::mcp::BridgeHost* lumivane_bridge_host() {
    static lumivane::mcp::Host host;
    return &host;
}
