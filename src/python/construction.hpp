#pragma once

// Building a simulator into a `marlume.marlume` instance: the constructors
// and the gate in front of them, which lets one __init__ build an instance
// once.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/instance.hpp"
#include "simulator/simulator.hpp"

namespace marlume_python {

// Building a simulator touches no Python object once the arguments are
// converted, so it lets other Python threads go on meanwhile: many threads
// that each start fresh simulators would otherwise queue for the lock.
template <typename MapSource>
void construct(py::detail::value_and_holder& self, MapSource map, double _dt, double _kw,
               double _kc, double _gamma, double _flow, int _number_of_sources,
               int _max_contamination_value, int _source_fuel, int _random_seed,
               bool _triangular) {
    SIMULATOR* simulator;
    {
        const py::gil_scoped_release unlocked;
        simulator = new SIMULATOR(std::move(map), _dt, _kw, _kc, _gamma, _flow, _number_of_sources,
                                  _max_contamination_value, _source_fuel, _random_seed,
                                  _triangular);
    }
    self.value_ptr() = simulator;  // the binding library then makes the holder own it
}

// The two constructors differ only in how the map comes: a path or a matrix.
template <typename MapSource>
void def_constructor(py::class_<SIMULATOR>& simulator, const char* map_argument) {
    simulator.def("__init__", &construct<MapSource>, py::detail::is_new_style_constructor(),
                  py::arg(map_argument), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5,
                  py::arg("_kc") = 1.0, py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0,
                  py::arg("_number_of_sources") = 3, py::arg("_max_contamination_value") = 5,
                  py::arg("_source_fuel") = 1000, py::arg("_random_seed") = -1,
                  py::arg("_triangular") = false);
}

// ---- the gate in front of the binding library's __init__ -------------------
//
// That __init__ ignores a call on an instance it has built already, and
// between its own "built already?" test and the constructor it may let the
// interpreter run other threads (a collection can run finalizers), so two
// threads could both pass the test. The gate answers both before the
// library sees the call: it claims the instance, refusing one that is built
// (__init__ runs once) or being built in another thread (busy), and gives
// the claim back when the library's call returns, also on an error.
class Claims {
public:
    enum class Outcome { claimed, built, busy };

    static Outcome claim(PyObject* instance, const py::detail::value_and_holder& v_h) {
        const std::lock_guard<std::mutex> lock(mutex());
        std::vector<const void*>& claimed = instances();
        if (std::find(claimed.begin(), claimed.end(), instance) != claimed.end())
            return Outcome::busy;
        if (v_h.holder_constructed())
            return Outcome::built;
        claimed.push_back(instance);
        return Outcome::claimed;
    }
    static void give_back(PyObject* instance) {
        const std::lock_guard<std::mutex> lock(mutex());
        std::vector<const void*>& claimed = instances();
        claimed.erase(std::find(claimed.begin(), claimed.end(), instance));
    }

private:
    static std::mutex& mutex() {
        static std::mutex held;
        return held;
    }
    static std::vector<const void*>& instances() {
        static std::vector<const void*> claimed;
        return claimed;
    }
};

struct InitGate {
    PyObject_HEAD
    PyObject* init;  // the binding library's __init__
};

inline PyObject* call_through_gate(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* init = reinterpret_cast<InitGate*>(self)->init;
    const auto* type = py::detail::get_type_info(typeid(SIMULATOR));
    PyObject* instance = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (type == nullptr || instance == nullptr || !PyObject_TypeCheck(instance, type->type))
        return PyObject_Call(init, args, kwargs);  // refused there, with its message
    const auto v_h = reinterpret_cast<py::detail::instance*>(instance)->get_value_and_holder(type);
    switch (Claims::claim(instance, v_h)) {
        case Claims::Outcome::built:
            PyErr_SetString(PyExc_RuntimeError,
                            "marlume.marlume instance is already initialised: __init__ runs once; "
                            "make a new instance for another map or settings");
            return nullptr;
        case Claims::Outcome::busy:
            PyErr_SetString(PyExc_RuntimeError, busy_message);
            return nullptr;
        case Claims::Outcome::claimed:
            break;
    }
    PyObject* result = PyObject_Call(init, args, kwargs);
    Claims::give_back(instance);
    return result;
}

// As a function in the class's dictionary: bound to the instance it is read from.
inline PyObject* bind_gate(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

// Its name, text and signatures are those of the library's __init__.
inline PyObject* gate_attribute(PyObject* self, void* name) {
    return PyObject_GetAttrString(reinterpret_cast<InitGate*>(self)->init,
                                  static_cast<const char*>(name));
}

inline void free_gate(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<InitGate*>(self)->init);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyGetSetDef gate_attributes[] = {
    {"__doc__", &gate_attribute, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__name__", &gate_attribute, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", &gate_attribute, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

inline PyType_Slot gate_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&call_through_gate)},
                                   {Py_tp_descr_get, reinterpret_cast<void*>(&bind_gate)},
                                   {Py_tp_getset, reinterpret_cast<void*>(gate_attributes)},
                                   {Py_tp_dealloc, reinterpret_cast<void*>(&free_gate)},
                                   {0, nullptr}};

inline PyType_Spec gate_spec = {"marlume.init_gate", static_cast<int>(sizeof(InitGate)), 0,
                                Py_TPFLAGS_DEFAULT, gate_slots};

// Puts the gate in front of the class's __init__, once both constructors are defined.
inline void gate_constructors(py::class_<SIMULATOR>& simulator) {
    auto* gate_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&gate_spec));
    if (gate_type == nullptr)
        throw py::error_already_set();
    PyObject* gate = gate_type->tp_alloc(gate_type, 0);
    Py_DECREF(gate_type);  // each gate holds its type
    if (gate == nullptr)
        throw py::error_already_set();
    py::object init = simulator.attr("__dict__")["__init__"];
    reinterpret_cast<InitGate*>(gate)->init = init.release().ptr();
    if (PyObject_SetAttrString(simulator.ptr(), "__init__", gate) != 0) {
        Py_DECREF(gate);
        throw py::error_already_set();
    }
    Py_DECREF(gate);
}

}  // namespace marlume_python
