// What Python sees of the simulator: one class `marlume` with two
// constructors, three methods and eight read-only array properties.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "simulator/simulator.hpp"

namespace py = pybind11;

namespace {

// A zero-copy, read-only numpy view of a simulator member. Its base is the
// Python instance, which keeps the simulator alive as long as the view.
template <typename Matrix>
struct MemberView {
    const typename Matrix::Scalar* data;
    Eigen::Index rows;
    Eigen::Index cols;
    bool is_vector;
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
        return array.release();
    }
};

}  // namespace pybind11::detail

namespace {

const auto byref = py::return_value_policy::reference_internal;

// Getter of a member whose storage stays put once the first reset has sized it.
template <auto Member>
auto member() {
    return [](const SIMULATOR& simulator) { return view_of(simulator.*Member); };
}

// The particle cloud changes size on every step; storage it outgrows while
// lent is kept alive, so the view stays valid.
MemberView<Eigen::MatrixXd> particle_positions(SIMULATOR& simulator) {
    auto& cloud = simulator.contamination_position;
    return {cloud.lend(), cloud.rows, cloud.cols(), false};
}

// The two constructors differ only in how the map comes: a path or a matrix.
template <typename MapSource>
void def_constructor(py::class_<SIMULATOR>& simulator, const char* map_argument) {
    simulator.def(py::init<MapSource, double, double, double, double, double, int, int, int,
                           int, bool>(),
                  py::arg(map_argument), py::arg("_dt") = 10.0, py::arg("_kw") = 0.5,
                  py::arg("_kc") = 1.0, py::arg("_gamma") = 1.0, py::arg("_flow") = 50.0,
                  py::arg("_number_of_sources") = 3, py::arg("_max_contamination_value") = 5,
                  py::arg("_source_fuel") = 1000, py::arg("_random_seed") = -1,
                  py::arg("_triangular") = false);
}

}  // namespace

PYBIND11_MODULE(marlume, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "optional module docstring";

    py::class_<SIMULATOR> simulator(m, "marlume");

    def_constructor<std::string>(simulator, "_filepath");
    def_constructor<Eigen::MatrixXi>(simulator, "base_matrix");

    simulator.def("step", &SIMULATOR::step, py::call_guard<py::gil_scoped_release>());
    simulator.def("reset", &SIMULATOR::reset, py::call_guard<py::gil_scoped_release>(),
                  py::arg("_seed") = -1, py::arg("_source_points_pos") = Eigen::MatrixXi(0, 0),
                  py::arg("_v") = Eigen::MatrixXd(0, 0), py::arg("_u") = Eigen::MatrixXd(0, 0),
                  py::arg("_wind_speed") = Eigen::VectorXd(0),
                  py::arg("_contamination_position") = Eigen::MatrixXd(0, 0));
    simulator.def("get_normalized_density", &SIMULATOR::get_normalized_density,
                  py::call_guard<py::gil_scoped_release>(), py::arg("gaussian") = true);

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
