#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Formats a reset failure printf-style, echoes it on standard output and
// throws it.
[[noreturn]] void refuse(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::cout << text << std::endl;
    throw std::runtime_error(text);
}

int as_int(Eigen::Index n) { return static_cast<int>(n); }

}  // namespace

// Every argument is checked before any member changes, in the order in which
// the steps of a reset use them, so a refused reset leaves the simulator
// exactly as it was (generator and `initiated` included).
void SIMULATOR::validate_reset(const Eigen::MatrixXi& sources, const Eigen::MatrixXd& v_given,
                               const Eigen::MatrixXd& u_given, const Eigen::VectorXd& wind,
                               const Eigen::MatrixXd& particles) const {
    const int w = map->width;
    const int h = map->height;
    if (sources.size() != 0) {
        if (sources.cols() != number_of_sources || sources.rows() != 2)
            refuse("bad source points shape %dx%d when it should be %dx2", as_int(sources.cols()),
                   as_int(sources.rows()), number_of_sources);
        for (Eigen::Index i = 0; i < sources.cols(); ++i) {
            const int sx = sources(0, i);
            const int sy = sources(1, i);
            if (sx > w - 1 || sy > h - 1)
                refuse("bad source point position %d,%d is out of bounds", sx, sy);
            // Same answer as a scan of `visitable`: it holds exactly the cells of value 1.
            if (sx < 0 || sy < 0 || map->value(sx, sy) != 1)
                refuse("bad source point position %d,%d is not visitable", sx, sy);
        }
    } else if (number_of_sources > 0 && map->visitable.empty()) {
        refuse("cannot draw %d source points: the map has no visitable cell", number_of_sources);
    }

    if (wind.size() != 0 && wind.size() != 2)
        refuse("bad wind speed shape %dx%d when it should be 2x1", 1, as_int(wind.size()));

    if (particles.size() != 0) {
        if (particles.rows() != 2)
            refuse("bad contamination position shape %dx%d when it should be 2xN",
                   as_int(particles.cols()), as_int(particles.rows()));
        int cx, cy;
        for (Eigen::Index k = 0; k < particles.cols(); ++k)
            if (!is_inside(particles(0, k), particles(1, k), cx, cy))
                refuse("bad contamination position %g,%g in column %d is outside the map",
                       particles(0, k), particles(1, k), as_int(k));
    }

    if (u_given.size() != 0 || v_given.size() != 0) {
        if (u_given.rows() != h || u_given.cols() != w || v_given.rows() != h ||
            v_given.cols() != w)
            refuse("bad u or v shape %dx%d  %dx%d when it should be %dx%d",
                   as_int(u_given.cols()), as_int(u_given.rows()), as_int(v_given.cols()),
                   as_int(v_given.rows()), w, h);
    }
}

namespace {

// Everything a reset installs, built aside from the simulator (with a copy
// of its generator), so that a failure part way, exhausted memory included,
// leaves the simulator exactly as it was.
struct EpisodeStart {
    Mt19937 rng;
    Eigen::MatrixXi source_points;
    Eigen::VectorXd wind_speed;
    Eigen::MatrixXd contamination_position;
    Eigen::MatrixXd v;
    Eigen::MatrixXd u;
    Eigen::MatrixXi density;
};

// Independent draws by index into `visitable`: two sources may share a cell.
Eigen::MatrixXi draw_source_points(Mt19937& rng, const MAP& map, int count) {
    Eigen::MatrixXi sources(2, count);
    const int last = static_cast<int>(map.visitable.size()) - 1;
    for (int j = 0; j < count; ++j) {
        const auto& cell = map.visitable[uniform_int_draw(rng, 0, last)];
        sources(0, j) = cell.first;
        sources(1, j) = cell.second;
    }
    return sources;
}

Eigen::VectorXd draw_wind(Mt19937& rng) {
    Eigen::VectorXd wind(2);
    wind(0) = uniform_real_draw(rng, -1.0, 1.0);
    wind(1) = uniform_real_draw(rng, -1.0, 1.0);
    return wind;
}

// Points away from the first source along the dominant axis, weakening with
// distance; the border rows and columns stay 0. Without a source there is no
// centre to point away from, and the field stays all 0.
void triangular_currents(Mt19937& rng, const Eigen::MatrixXi& sources, double A, double E,
                         Eigen::MatrixXd& u, Eigen::MatrixXd& v) {
    const Eigen::Index h = u.rows();
    const Eigen::Index w = u.cols();
    if (sources.cols() == 0)
        return;
    const double sx = sources(0, 0);
    const double sy = sources(1, 0);
    for (Eigen::Index j = 1; j <= h - 2; ++j) {
        for (Eigen::Index k = 1; k <= w - 2; ++k) {
            const double dx = static_cast<double>(k) - sx;
            const double dy = static_cast<double>(j) - sy;
            if (dx == 0 && dy == 0) {
                u(j, k) = A * uniform_int_draw(rng, -1, 1);
                v(j, k) = A * uniform_int_draw(rng, -1, 1);
            } else if (std::abs(dx) > std::abs(dy)) {
                v(j, k) = (A * dx) / std::pow(std::abs(dx), E);
            } else {
                u(j, k) = (A * dy) / std::pow(std::abs(dy), E);
            }
        }
    }
}

// pi / r rounded first to a 64-bit significand, then to double.
double extended_pi_over(double r) {
    const long double pi = 3.141592653589793238513L;
    return static_cast<double>(pi / static_cast<long double>(r));
}

// Element (i, j) = column_factor(j) * row_factor(i): the same two factors and
// one product per element as the element-wise formula, so the result is the
// same bit for bit while the sines and cosines are computed once per column
// and per row.
void fill_outer_product(Eigen::MatrixXd& field, const Eigen::VectorXd& column_factor,
                        const Eigen::VectorXd& row_factor) {
    for (Eigen::Index j = 0; j < column_factor.size(); ++j)
        for (Eigen::Index i = 0; i < row_factor.size(); ++i)
            field(i, j) = column_factor(j) * row_factor(i);
}

// A cellular flow with a random centre and random wavelengths. The centre is
// drawn over the height for x and over the width for y.
void wave_currents(Mt19937& rng, const Eigen::MatrixXi& x, const Eigen::MatrixXi& y,
                   Eigen::MatrixXd& u, Eigen::MatrixXd& v) {
    const double pi = 3.141592653589793;
    const int h = static_cast<int>(u.rows());
    const int w = static_cast<int>(u.cols());
    const int a = uniform_int_draw(rng, 0, h - 1);
    const int b = uniform_int_draw(rng, 0, w - 1);
    const double k1 = extended_pi_over(uniform_real_draw(rng, 3.0, 100.0));
    const double k2 = pi / uniform_real_draw(rng, 3.0, 100.0);

    // The grid x varies only along columns and y only along rows. A map
    // without cells has no grid row to read; its fields have no elements.
    Eigen::VectorXd X = Eigen::VectorXd::Zero(w), Y = Eigen::VectorXd::Zero(h);
    if (h > 0 && w > 0) {
        for (int j = 0; j < w; ++j) X(j) = static_cast<double>(x(0, j) - a);
        for (int i = 0; i < h; ++i) Y(i) = static_cast<double>(y(i, 0) - b);
    }

    fill_outer_product(u, X.unaryExpr([&](double c) { return std::sin(c * k1); }),
                       Y.unaryExpr([&](double c) { return std::cos(c * k2); }));

    const double k3 = extended_pi_over(uniform_real_draw(rng, 3.0, 100.0));
    const double k4 = pi / uniform_real_draw(rng, 3.0, 100.0);
    fill_outer_product(v, X.unaryExpr([&](double c) { return -std::cos(c * k3); }),
                       Y.unaryExpr([&](double c) { return std::sin(c * k4); }));
}

// Counts per cell, no cap applied; positions are known to be inside the map.
Eigen::MatrixXi count_particles(const Eigen::MatrixXd& positions, int width, int height) {
    Eigen::MatrixXi density = Eigen::MatrixXi::Zero(width, height);
    for (Eigen::Index k = 0; k < positions.cols(); ++k)
        density(static_cast<int>(positions(0, k)), static_cast<int>(positions(1, k))) += 1;
    return density;
}

// Installs a new value without allocating. A member that already has the
// shape keeps its storage, so arrays Python holds show the new values; one
// that has another shape can only be empty (first reset) and takes the new
// storage over.
template <typename Matrix>
void adopt(Matrix& member, Matrix& fresh) noexcept {
    if (member.rows() == fresh.rows() && member.cols() == fresh.cols())
        member = fresh;
    else
        member.swap(fresh);
}

}  // namespace

void SIMULATOR::reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
                      Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
                      Eigen::MatrixXd _contamination_position) {
    validate_reset(_source_points_pos, _v, _u, _wind_speed, _contamination_position);
    const int h = map->height;
    const int w = map->width;

    EpisodeStart next{rng, {}, {}, {}, {}, {}, {}};
    if (_seed != -1)
        next.rng.seed(static_cast<std::uint32_t>(_seed));

    next.source_points = _source_points_pos.size() != 0
                             ? std::move(_source_points_pos)
                             : draw_source_points(next.rng, *map, number_of_sources);
    next.wind_speed = _wind_speed.size() == 2 ? std::move(_wind_speed) : draw_wind(next.rng);
    next.contamination_position = _contamination_position.size() != 0
                                      ? std::move(_contamination_position)
                                      : Eigen::MatrixXd(next.source_points.cast<double>());
    if (_u.size() != 0 || _v.size() != 0) {
        next.u = std::move(_u);
        next.v = std::move(_v);
    } else {
        next.u = Eigen::MatrixXd::Zero(h, w);
        next.v = Eigen::MatrixXd::Zero(h, w);
        if (triangular)
            triangular_currents(next.rng, next.source_points, triangular_amplitude,
                                triangular_exponent, next.u, next.v);
        else
            wave_currents(next.rng, x, y, next.u, next.v);
    }
    next.density = count_particles(next.contamination_position, w, h);
    contamination_position.reserve(next.contamination_position.cols());

    // Nothing below allocates or throws.
    if (_seed != -1)
        random_seed = _seed;
    rng = next.rng;
    initiated = true;
    step_count = 0;
    adopt(source_points, next.source_points);
    adopt(wind_speed, next.wind_speed);
    contamination_position.assign(next.contamination_position);
    adopt(u, next.u);
    adopt(v, next.v);
    adopt(density, next.density);
}
