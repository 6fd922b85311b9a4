#include "simulator/drift_table.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Bit for bit: a drift made with -0.0 and one made with +0.0 may differ.
bool DriftTable::Key::operator==(const Key& other) const {
    const double mine[4] = {dt, kc, wind_x, wind_y};
    const double theirs[4] = {other.dt, other.kc, other.wind_x, other.wind_y};
    return std::memcmp(mine, theirs, sizeof mine) == 0 && v == other.v && u == other.u &&
           rows == other.rows && cols == other.cols && generation == other.generation;
}

const double* DriftTable::pairs_for(double dt, double kc, double wind_x, double wind_y,
                                    const Eigen::MatrixXd& v, const Eigen::MatrixXd& u) {
    const Key inputs{dt, kc, wind_x, wind_y, v.data(), u.data(), v.rows(), v.cols(), generation};
    if (inputs == key)
        check_unchanged(v, u);
    else
        build(inputs, v, u);
    return pairs.data();
}

// Per component the wind term plus kc times the current, times dt, as a
// particle's move sums them. Taken tile by tile so that both sides of the
// transpose stay cached.
void DriftTable::build(const Key& inputs, const Eigen::MatrixXd& v, const Eigen::MatrixXd& u) {
    const Eigen::Index h = v.rows();
    const Eigen::Index w = v.cols();
    constexpr Eigen::Index tile = 64;
    double* out = pairs.data();
    for (Eigen::Index y0 = 0; y0 < h; y0 += tile) {
        const Eigen::Index y1 = std::min(h, y0 + tile);
        for (Eigen::Index cx = 0; cx < w; ++cx) {
            const double* v_column = v.data() + cx * h;
            const double* u_column = u.data() + cx * h;
            for (Eigen::Index cy = y0; cy < y1; ++cy) {
                out[2 * (cy * w + cx)] = inputs.dt * (inputs.wind_x + inputs.kc * v_column[cy]);
                out[2 * (cy * w + cx) + 1] = inputs.dt * (inputs.wind_y + inputs.kc * u_column[cy]);
            }
        }
    }
    key = inputs;
#ifndef NDEBUG
    // Sized by reserve, as v and u are.
    std::copy(v.data(), v.data() + std::min<std::size_t>(v_seen.size(), v.size()), v_seen.begin());
    std::copy(u.data(), u.data() + std::min<std::size_t>(u_seen.size(), u.size()), u_seen.begin());
#endif
}

void DriftTable::check_unchanged(const Eigen::MatrixXd& v, const Eigen::MatrixXd& u) const {
#ifndef NDEBUG
    auto same = [](const std::vector<double>& seen, const Eigen::MatrixXd& now) {
        const std::size_t n = std::min<std::size_t>(seen.size(), static_cast<std::size_t>(now.size()));
        return n == 0 || std::memcmp(seen.data(), now.data(), n * sizeof(double)) == 0;
    };
    if (!same(v_seen, v) || !same(u_seen, u))
        throw std::logic_error(
            "the currents u and v were written directly; change them with "
            "marlume_tools.currents.set_currents");
#else
    (void)v;
    (void)u;
#endif
}
