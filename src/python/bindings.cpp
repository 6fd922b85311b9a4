// What Python sees of the simulator: one class `marlume` with two
// constructors, three methods and eight read-only array properties. The way
// in is python/instance.hpp, the arrays python/member_views.hpp and the
// constructors python/construction.hpp; here are the calls and the table.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "python/construction.hpp"
#include "python/instance.hpp"
#include "python/member_views.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;
using namespace marlume_python;
using py::detail::Constructed;

namespace {

const auto byref = py::return_value_policy::reference_internal;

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

}  // namespace

PYBIND11_MODULE(marlume, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "optional module docstring";
    register_view_watch();

    py::class_<SIMULATOR> simulator(m, "marlume");

    def_constructor<std::string>(simulator, "_filepath");
    def_constructor<Eigen::MatrixXi>(simulator, "base_matrix");
    gate_constructors(simulator);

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

    m.attr("__version__") = MARLUME_VERSION;
}
