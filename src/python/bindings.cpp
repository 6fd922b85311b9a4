// What Python sees of the simulator: one class `marlume` with two
// constructors, three methods and eight read-only array properties.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

// A zero-copy, read-only numpy view of a simulator member. Its base is the
// Python instance, which keeps the simulator alive as long as the view. A
// view of storage that the simulator may outgrow (the particles') carries
// that storage's view count, and the array counts itself in and out of it.
template <typename Matrix>
struct MemberView {
    const typename Matrix::Scalar* data;
    Eigen::Index rows;
    Eigen::Index cols;
    bool is_vector;
    PositionBuffer::ViewCount views = nullptr;
    SIMULATOR* owner = nullptr;
};

void count_view(PyObject* array, PositionBuffer::ViewCount views, SIMULATOR* owner);

// `self` of a method or property: a simulator whose constructor has run.
struct Constructed {
    SIMULATOR* simulator = nullptr;
};

template <typename Matrix>
MemberView<Matrix> view_of(const Matrix& member) {
    return {member.data(), member.rows(), member.cols(), Matrix::ColsAtCompileTime == 1};
}

}  // namespace

namespace pybind11::detail {

template <typename Matrix>
struct type_caster<MemberView<Matrix>> {
    using Scalar = typename Matrix::Scalar;
    // The same annotation as a returned Eigen matrix of this type.
    static constexpr auto name = make_caster<Matrix>::name;

    static handle cast(const MemberView<Matrix>& view, return_value_policy, handle parent) {
        // An empty member has no storage (Eigen gives it a null pointer), and
        // numpy would then allocate its own; point at a dummy element instead
        // so that the array still takes the instance as its base.
        static const Scalar no_elements{};
        const Scalar* data = view.data != nullptr ? view.data : &no_elements;
        const auto item = static_cast<py::ssize_t>(sizeof(Scalar));
        std::vector<py::ssize_t> shape, strides;
        if (view.is_vector) {
            shape = {view.rows};
            strides = {item};
        } else {
            shape = {view.rows, view.cols};
            strides = {item, item * view.rows};
        }
        py::array_t<Scalar> array(shape, strides, data, parent);
        py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        if (view.views)
            count_view(array.ptr(), view.views, view.owner);
        return array.release();
    }
};

// The simulator behind `self`. An instance made by __new__ alone has none
// (its constructor never ran): it is refused before its storage is touched.
template <>
struct type_caster<Constructed> {
    PYBIND11_TYPE_CASTER(Constructed, make_caster<SIMULATOR>::name);

    bool load(handle src, bool) {
        const type_info* type = get_type_info(typeid(SIMULATOR));
        if (type == nullptr || !PyObject_TypeCheck(src.ptr(), type->type))
            return false;
        value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(type);
        if (!v_h.holder_constructed())
            throw type_error("marlume.marlume instance is not initialised: its __init__ never ran");
        value.simulator = v_h.value_ptr<SIMULATOR>();
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

const auto byref = py::return_value_policy::reference_internal;

[[noreturn]] void refuse_busy() {
    throw std::runtime_error(
        "simulator is busy in another thread: one instance serves one thread at a time");
}

// One caller at a time per simulator. Taken while the interpreter lock is
// still held and given back after it is taken again, so that a second caller
// is refused at once, never left to race or to wait.
//
// With the interpreter lock, every access to the flag happens while it is
// held, and the lock orders them: plain loads and stores suffice, which
// cost one thread calling one method after another nothing. Without it
// (free-threaded builds) the flag is taken by an atomic exchange.
class InUse {
public:
    explicit InUse(SIMULATOR& simulator) : InUse(simulator, std::nothrow) {
        if (!free_)
            refuse_busy();
    }
    // Takes the simulator only if no one holds it; free() says whether.
    InUse(SIMULATOR& simulator, std::nothrow_t) : flag_(simulator.in_use) {
#if defined(MARLUME_WITHOUT_IN_USE_GUARD)
        // A build that only measures what the guard costs.
        free_ = true;
#elif defined(Py_GIL_DISABLED)
        free_ = !flag_.exchange(true, std::memory_order_acquire);
        taken_ = free_;
#else
        free_ = !flag_.load(std::memory_order_relaxed);
        if (free_)
            flag_.store(true, std::memory_order_relaxed);
        taken_ = free_;
#endif
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() {
        if (taken_)
            flag_.store(false, std::memory_order_release);
    }
    bool free() const { return free_; }

private:
    std::atomic<bool>& flag_;
    bool free_ = false;
    bool taken_ = false;
};

// ---- arrays over the particle storage, counted while they exist -----------
//
// Each array gets a watch: a callable object, given to a weak reference of
// the array, that counts the array out when it is gone and then frees the
// storage that the simulator has outgrown and no array shows any more. The
// simulator is alive then, as the array holds it as its base until its weak
// references have been called. The watch owns its weak reference, which
// holds the watch in turn, so both live exactly as long as the array.
struct ViewWatch {
    PyObject_HEAD
    PositionBuffer::View view;
    SIMULATOR* owner;
    PyObject* ref;
};

PyTypeObject* view_watch_type = nullptr;

// Unless a call holds the simulator: that call frees them when it changes
// storage next, as does the next array that goes.
void release_unviewed(SIMULATOR& s) {
    const InUse releasing(s, std::nothrow);
    if (releasing.free())
        s.contamination_position.release_unviewed();
}

// Whether `ref` is the watch's own weak reference and its array is gone: a
// watch reached from Python (as the reference's callback) counts nothing out.
bool array_gone(const ViewWatch& watch, PyObject* ref) {
    if (ref != watch.ref || watch.owner == nullptr)
        return false;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* array = nullptr;
    if (PyWeakref_GetRef(ref, &array) != 0) {
        Py_XDECREF(array);
        return false;
    }
    return true;
#else
    return PyWeakref_GetObject(ref) == Py_None;
#endif
}

PyObject* view_gone(PyObject* self, PyObject* args, PyObject*) {
    auto* watch = reinterpret_cast<ViewWatch*>(self);
    if (PyTuple_GET_SIZE(args) != 1 || !array_gone(*watch, PyTuple_GET_ITEM(args, 0)))
        Py_RETURN_NONE;
    watch->view.drop();
    release_unviewed(*watch->owner);
    Py_CLEAR(watch->ref);  // and with it this watch, once the call returns
    Py_RETURN_NONE;
}

void free_view_watch(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<ViewWatch*>(self)->view.~View();  // counts the array out if it was not
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot view_watch_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&view_gone)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&free_view_watch)},
                                  {0, nullptr}};
#if defined(Py_TPFLAGS_DISALLOW_INSTANTIATION)
constexpr unsigned long view_watch_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long view_watch_flags = Py_TPFLAGS_DEFAULT;
#endif
PyType_Spec view_watch_spec = {"marlume.view_watch", static_cast<int>(sizeof(ViewWatch)), 0,
                               view_watch_flags, view_watch_slots};

void count_view(PyObject* array, PositionBuffer::ViewCount views, SIMULATOR* owner) {
    PyObject* self = view_watch_type->tp_alloc(view_watch_type, 0);
    if (self == nullptr)
        throw py::error_already_set();
    auto* watch = reinterpret_cast<ViewWatch*>(self);
    new (&watch->view) PositionBuffer::View(std::move(views));
    PyObject* ref = PyWeakref_NewRef(array, self);
    if (ref == nullptr) {
        Py_DECREF(self);
        throw py::error_already_set();
    }
    watch->owner = owner;
    watch->ref = ref;
    Py_DECREF(self);  // held by the weak reference from now on
}

// Getter of a member whose storage stays put once the first reset has sized it.
template <auto Member>
auto member() {
    return [](Constructed self) {
        SIMULATOR& s = *self.simulator;
        const InUse reading(s);
        return view_of(s.*Member);
    };
}

// The particle cloud changes size on every step; storage it outgrows while
// arrays show it is kept until the last of them is gone.
MemberView<Eigen::MatrixXd> particle_positions(Constructed self) {
    SIMULATOR& s = *self.simulator;
    const InUse reading(s);
    auto& cloud = s.contamination_position;
    auto [data, views] = cloud.lend();
    return {data, cloud.rows, cloud.cols(), false, std::move(views), &s};
}

// The methods hold the simulator for their whole run and let other Python
// threads go on meanwhile; the guard is declared first, so it is given back
// only after the interpreter lock has been taken again, also on an exception.
void step(Constructed self) {
    SIMULATOR& s = *self.simulator;
    const InUse running(s);
    const py::gil_scoped_release unlocked;
    s.step();
}

void reset(Constructed self, int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
           Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed, Eigen::MatrixXd _contamination_position) {
    SIMULATOR& s = *self.simulator;
    const InUse running(s);
    const py::gil_scoped_release unlocked;
    s.reset(_seed, std::move(_source_points_pos), std::move(_v), std::move(_u),
            std::move(_wind_speed), std::move(_contamination_position));
}

Eigen::MatrixXd get_normalized_density(Constructed self, bool gaussian) {
    SIMULATOR& s = *self.simulator;
    const InUse running(s);
    const py::gil_scoped_release unlocked;
    return s.get_normalized_density(gaussian);
}

// An instance that a constructor is building: claimed while the interpreter
// lock is still held, so that a second __init__ of the same instance in
// another thread is refused as busy, never left to build a second simulator
// into it (the binding library's own "built already?" test passes for both
// while neither has finished). The claims are kept aside, as the binding
// library frees whatever it finds in an instance's value slot before a
// constructor runs; the slot gets the simulator only when it is built.
class Building {
public:
    explicit Building(py::detail::value_and_holder& self) : instance_(self.inst) {
        const std::lock_guard<std::mutex> lock(claims_mutex());
        std::vector<const void*>& claims = claimed();
        if (std::find(claims.begin(), claims.end(), instance_) != claims.end())
            refuse_busy();
        claims.push_back(instance_);
    }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    ~Building() {
        const std::lock_guard<std::mutex> lock(claims_mutex());
        std::vector<const void*>& claims = claimed();
        claims.erase(std::find(claims.begin(), claims.end(), instance_));
    }

private:
    static std::mutex& claims_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<const void*>& claimed() {
        static std::vector<const void*> instances;
        return instances;
    }

    const void* instance_;
};

// Building a simulator touches no Python object once the arguments are
// converted, so it lets other Python threads go on meanwhile: many threads
// that each start fresh simulators would otherwise queue for the lock.
template <typename MapSource>
void construct(py::detail::value_and_holder& self, MapSource map, double _dt, double _kw,
               double _kc, double _gamma, double _flow, int _number_of_sources,
               int _max_contamination_value, int _source_fuel, int _random_seed,
               bool _triangular) {
    const Building building(self);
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

}  // namespace

PYBIND11_MODULE(marlume, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "optional module docstring";
    view_watch_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&view_watch_spec));
    if (view_watch_type == nullptr)
        throw py::error_already_set();

    py::class_<SIMULATOR> simulator(m, "marlume");

    def_constructor<std::string>(simulator, "_filepath");
    def_constructor<Eigen::MatrixXi>(simulator, "base_matrix");

    simulator.def("step", &step);
    simulator.def("reset", &reset, py::arg("_seed") = -1,
                  py::arg("_source_points_pos") = Eigen::MatrixXi(0, 0),
                  py::arg("_v") = Eigen::MatrixXd(0, 0), py::arg("_u") = Eigen::MatrixXd(0, 0),
                  py::arg("_wind_speed") = Eigen::VectorXd(0),
                  py::arg("_contamination_position") = Eigen::MatrixXd(0, 0));
    simulator.def("get_normalized_density", &get_normalized_density, py::arg("gaussian") = true);

    simulator.def_property_readonly("source_points", member<&SIMULATOR::source_points>(), byref);
    simulator.def_property_readonly("contamination_position", &particle_positions, byref);
    simulator.def_property_readonly("density", member<&SIMULATOR::density>(), byref);
    simulator.def_property_readonly("x", member<&SIMULATOR::x>(), byref);
    simulator.def_property_readonly("y", member<&SIMULATOR::y>(), byref);
    simulator.def_property_readonly("u", member<&SIMULATOR::u>(), byref);
    simulator.def_property_readonly("v", member<&SIMULATOR::v>(), byref);
    simulator.def_property_readonly("wind_speed", member<&SIMULATOR::wind_speed>(), byref);

    m.attr("__version__") = "0.0.3";
}
