#pragma once

// The one way from Python to a simulator, for both extension modules: the
// simulator behind a `marlume.marlume` instance, and the guard that lets
// one caller at a time use it.
#include <pybind11/pybind11.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "simulator/simulator.hpp"

namespace marlume_python {

namespace py = pybind11;

constexpr const char* busy_message =
    "simulator is busy in another thread: one instance serves one thread at a time";

[[noreturn]] inline void refuse_busy() { throw std::runtime_error(busy_message); }

// The simulator of `object`, nullptr when it is no `marlume.marlume`. The
// class is registered in the binding library's shared registry, so every
// module that imported `marlume` finds it. An instance made by __new__ alone
// has none (its constructor never ran): it is refused before its storage is
// touched.
inline SIMULATOR* simulator_in(py::handle object) {
    const auto* type = py::detail::get_type_info(typeid(SIMULATOR));
    if (type == nullptr || !PyObject_TypeCheck(object.ptr(), type->type))
        return nullptr;
    auto v_h = reinterpret_cast<py::detail::instance*>(object.ptr())->get_value_and_holder(type);
    if (!v_h.holder_constructed())
        throw py::type_error("marlume.marlume instance is not initialised: its __init__ never ran");
    return v_h.value_ptr<SIMULATOR>();
}

inline SIMULATOR& simulator_of(py::handle object) {
    SIMULATOR* simulator = simulator_in(object);
    if (simulator == nullptr)
        throw py::type_error("expected a marlume.marlume instance");
    return *simulator;
}

// One caller at a time per simulator: its flag, taken while the interpreter
// lock is still held and given back after it is taken again, so that a
// second caller is refused at once, never left to race or to wait.
//
// With the interpreter lock, every access to a flag happens while it is
// held, and the lock orders them: plain loads and stores suffice, which
// cost one thread calling one method after another nothing. Without it
// (free-threaded builds) a flag is taken by an atomic exchange.
struct InUseFlag {
    static bool take(SIMULATOR& simulator) {
#if defined(MARLUME_WITHOUT_IN_USE_GUARD)
        // A build that only measures what the guard costs.
        (void)simulator;
        return true;
#elif defined(Py_GIL_DISABLED)
        return !simulator.in_use.exchange(true, std::memory_order_acquire);
#else
        if (simulator.in_use.load(std::memory_order_relaxed))
            return false;
        simulator.in_use.store(true, std::memory_order_relaxed);
        return true;
#endif
    }
    static void give(SIMULATOR& simulator) {
#if defined(MARLUME_WITHOUT_IN_USE_GUARD)
        (void)simulator;
#else
        simulator.in_use.store(false, std::memory_order_release);
#endif
    }
};

// One simulator held for a call.
class InUse {
public:
    explicit InUse(SIMULATOR& simulator) : InUse(simulator, std::nothrow) {
        if (!free_)
            refuse_busy();
    }
    // Takes the simulator only if no one holds it; free() says whether.
    InUse(SIMULATOR& simulator, std::nothrow_t)
        : simulator_(simulator), free_(InUseFlag::take(simulator)) {}
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() {
        if (free_)
            InUseFlag::give(simulator_);
    }
    bool free() const { return free_; }

private:
    SIMULATOR& simulator_;
    const bool free_;
};

// The simulators of a sequence of instances held for a call: every one of
// them, or none (then refused as busy); one listed twice is busy.
class Held {
public:
    explicit Held(const py::sequence& objects) {
        for (const auto& object : objects) {
            SIMULATOR& simulator = simulator_of(object);
            if (!InUseFlag::take(simulator)) {
                give_back();
                refuse_busy();
            }
            sims.push_back(&simulator);
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { give_back(); }

    std::vector<SIMULATOR*> sims;

private:
    void give_back() {
        for (SIMULATOR* simulator : sims)
            InUseFlag::give(*simulator);
        sims.clear();
    }
};

}  // namespace marlume_python

namespace pybind11::detail {

// `self` of a method or property: a simulator whose constructor has run.
struct Constructed {
    SIMULATOR* simulator = nullptr;
};

template <>
struct type_caster<Constructed> {
    PYBIND11_TYPE_CASTER(Constructed, make_caster<SIMULATOR>::name);

    bool load(handle src, bool) {
        value.simulator = marlume_python::simulator_in(src);
        return value.simulator != nullptr;
    }
};

}  // namespace pybind11::detail
