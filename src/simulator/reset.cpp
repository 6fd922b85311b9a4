#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Formats a reset failure printf-style, echoes it on the simulator's console
// and throws it.
[[noreturn]] void refuse_on(std::ostream& console, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    console << text << std::endl;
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
    const auto refuse = [this](const char* format, auto... values) {
        refuse_on(*console, format, values...);
    };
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

using Engine = decltype(SIMULATOR::rng);

// Independent draws by index into `visitable`: two sources may share a cell.
void draw_source_points(Engine& rng, const MAP& map, Eigen::MatrixXi& sources) {
    const int last = static_cast<int>(map.visitable.size()) - 1;
    for (Eigen::Index j = 0; j < sources.cols(); ++j) {
        const auto& cell = map.visitable[uniform_int_draw(rng, 0, last)];
        sources(0, j) = cell.first;
        sources(1, j) = cell.second;
    }
}

void draw_wind(Engine& rng, Eigen::VectorXd& wind) {
    wind(0) = uniform_real_draw(rng, -1.0, 1.0);
    wind(1) = uniform_real_draw(rng, -1.0, 1.0);
}

// pi / r rounded first to a 64-bit significand, then to double.
double extended_pi_over(double r) {
    const long double pi = 3.141592653589793238513L;
    return static_cast<double>(pi / static_cast<long double>(r));
}

// Element (i, j) = column_factor[j] * row_factor[i]: the same two factors
// and one product per element as the element-wise formula.
void fill_outer_product(Eigen::MatrixXd& field, const std::vector<double>& column_factor,
                        const std::vector<double>& row_factor) {
    const Eigen::Index h = field.rows();
    for (Eigen::Index j = 0; j < field.cols(); ++j) {
        double* column = field.data() + j * h;
        const double c = column_factor[static_cast<std::size_t>(j)];
        for (Eigen::Index i = 0; i < h; ++i) column[i] = c * row_factor[static_cast<std::size_t>(i)];
    }
}

// Counts per cell, no cap applied, each through enter_cell so that the
// cells with room follow; positions are known to be inside the map.
template <typename EnterCell>
void count_particles(const double* positions, Eigen::Index count, EnterCell&& enter_cell) {
    for (Eigen::Index k = 0; k < count; ++k)
        enter_cell(static_cast<int>(positions[2 * k]), static_cast<int>(positions[2 * k + 1]));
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

// Sizes a member for the episode: one without the episode's shape takes the
// storage prepared for it. The shape decides, not the size, as a map with an
// extent of 0 prepares storage without elements.
template <typename Matrix>
void install_shape(Matrix& member, Matrix& prepared, Eigen::Index rows, Eigen::Index cols) noexcept {
    if (member.rows() != rows || member.cols() != cols)
        member.swap(prepared);
}

}  // namespace

// Points away from the first source along the dominant axis, weakening with
// distance; the border rows and columns stay 0. Without a source there is no
// centre to point away from, and the field stays all 0. Each power of a
// distance is taken once, each quotient once per row (u) and per column (v):
// the same calls on the same arguments as element by element. Column k is
// v's where |dx| > |dy|, a run of rows around the source's, and u's elsewhere.
void SIMULATOR::fill_triangular_currents() {
    const Eigen::Index h = u.rows();
    const Eigen::Index w = u.cols();
    if (source_points.cols() == 0 || h < 3 || w < 3) {
        u.setZero();
        v.setZero();
        return;
    }
    const double A = triangular_amplitude;
    const double E = triangular_exponent;
    const int sx = source_points(0, 0);
    const int sy = source_points(1, 0);
    std::vector<double>& power = reset_tables.powers;  // d^E by distance d >= 1
    for (std::size_t d = 1; d < power.size(); ++d) power[d] = std::pow(static_cast<double>(d), E);
    std::vector<double>& row_u = reset_tables.rows;  // u where the row decides; 0 on the border
    for (Eigen::Index j = 0; j < h; ++j) {
        const double dy = static_cast<double>(j) - sy;
        row_u[static_cast<std::size_t>(j)] =
            j == 0 || j == h - 1 || dy == 0
                ? 0.0
                : (A * dy) / power[static_cast<std::size_t>(std::abs(dy))];
    }
    for (Eigen::Index k = 0; k < w; ++k) {
        double* u_column = u.data() + k * h;
        double* v_column = v.data() + k * h;
        if (k == 0 || k == w - 1) {
            std::fill(u_column, u_column + h, 0.0);
            std::fill(v_column, v_column + h, 0.0);
            continue;
        }
        const double dx = static_cast<double>(k) - sx;
        const Eigen::Index reach = static_cast<Eigen::Index>(std::abs(dx));  // |dy| < |dx|: v
        const Eigen::Index low = std::max<Eigen::Index>(1, sy - reach + 1);
        const Eigen::Index high = std::min<Eigen::Index>(h - 2, sy + reach - 1);
        const double v_value = reach == 0 ? 0.0 : (A * dx) / power[static_cast<std::size_t>(reach)];
        // Rows low..high take v; the others u from the row (0 on the border).
        const Eigen::Index run_end = std::max(low, high + 1);
        std::copy(row_u.data(), row_u.data() + low, u_column);
        std::fill(u_column + low, u_column + run_end, 0.0);
        std::copy(row_u.data() + run_end, row_u.data() + h, u_column + run_end);
        std::fill(v_column, v_column + low, 0.0);
        std::fill(v_column + low, v_column + run_end, v_value);
        std::fill(v_column + run_end, v_column + h, 0.0);
    }
    if (sx >= 1 && sx <= w - 2 && sy >= 1 && sy <= h - 2) {
        u(sy, sx) = A * uniform_int_draw(rng, -1, 1);
        v(sy, sx) = A * uniform_int_draw(rng, -1, 1);
    }
}

// A cellular flow with a random centre and random wavelengths. The centre is
// drawn over the height for x and over the width for y. The sines and
// cosines are taken once per column and per row.
void SIMULATOR::fill_wave_currents() {
    const double pi = 3.141592653589793;
    const int h = static_cast<int>(u.rows());
    const int w = static_cast<int>(u.cols());
    const int a = uniform_int_draw(rng, 0, h - 1);
    const int b = uniform_int_draw(rng, 0, w - 1);
    const double k1 = extended_pi_over(uniform_real_draw(rng, 3.0, 100.0));
    const double k2 = pi / uniform_real_draw(rng, 3.0, 100.0);

    // The grid x varies only along columns and y only along rows.
    // A map with an extent of 0 has no element to fill (and its grids no
    // row or column to read); the draws are made all the same.
    const bool has_cells = h > 0 && w > 0;
    std::vector<double>& column_factor = reset_tables.columns;
    std::vector<double>& row_factor = reset_tables.rows;
    auto X = [&](int j) { return static_cast<double>(x(0, j) - a); };
    auto Y = [&](int i) { return static_cast<double>(y(i, 0) - b); };
    if (has_cells) {
        for (int j = 0; j < w; ++j) column_factor[static_cast<std::size_t>(j)] = std::sin(X(j) * k1);
        for (int i = 0; i < h; ++i) row_factor[static_cast<std::size_t>(i)] = std::cos(Y(i) * k2);
        fill_outer_product(u, column_factor, row_factor);
    }

    const double k3 = extended_pi_over(uniform_real_draw(rng, 3.0, 100.0));
    const double k4 = pi / uniform_real_draw(rng, 3.0, 100.0);
    if (has_cells) {
        for (int j = 0; j < w; ++j) column_factor[static_cast<std::size_t>(j)] = -std::cos(X(j) * k3);
        for (int i = 0; i < h; ++i) row_factor[static_cast<std::size_t>(i)] = std::sin(Y(i) * k4);
        fill_outer_product(v, column_factor, row_factor);
    }
}

// Everything that may allocate comes first, while nothing has changed, so a
// failure (exhausted memory included) leaves the simulator as it was. Then
// the episode is drawn and written straight into the members, which keep
// their storage once the first reset has sized them: nothing below the
// preparation allocates or throws.
void SIMULATOR::reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
                      Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
                      Eigen::MatrixXd _contamination_position) {
    validate_reset(_source_points_pos, _v, _u, _wind_speed, _contamination_position);
    const int h = map->height;
    const int w = map->width;
    const bool given_sources = _source_points_pos.size() != 0;
    const bool given_wind = _wind_speed.size() == 2;
    const bool given_particles = _contamination_position.size() != 0;
    const bool given_currents = _u.size() != 0 || _v.size() != 0;

    // Preparation: storage of the first reset, the patterns' tables, room
    // for the particles.
    Eigen::VectorXd fresh_wind;
    Eigen::MatrixXd fresh_u, fresh_v;
    Eigen::MatrixXi fresh_density;
    if (!given_wind && wind_speed.size() != 2)
        fresh_wind.resize(2);
    if (!given_currents && (u.rows() != h || u.cols() != w)) {
        fresh_u.resize(h, w);
        fresh_v.resize(h, w);
    }
    if (density.rows() != w || density.cols() != h)
        fresh_density.resize(w, h);
    drift.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    if (!given_currents) {
        reset_tables.rows.resize(static_cast<std::size_t>(h));
        reset_tables.columns.resize(static_cast<std::size_t>(w));
        reset_tables.powers.resize(static_cast<std::size_t>(std::max(w, h)));
    }
    // Given particles are taken over rather than copied unless an array
    // handed out earlier views storage that can hold them.
    const bool take_particles =
        given_particles && !(contamination_position.lent() &&
                             contamination_position.capacity() >= _contamination_position.cols());
    if (take_particles)
        contamination_position.prepare_take();
    else
        contamination_position.reserve(given_particles ? _contamination_position.cols()
                                                       : static_cast<Eigen::Index>(number_of_sources));

    // Nothing below allocates or throws.
    if (_seed != -1) {
        random_seed = _seed;
        rng.seed(static_cast<std::uint32_t>(_seed));
    }
    initiated = true;
    step_count = 0;
    if (given_sources)
        source_points = _source_points_pos;  // same shape: assigned in place
    else
        draw_source_points(rng, *map, source_points);
    if (given_wind) {
        adopt(wind_speed, _wind_speed);
    } else {
        install_shape(wind_speed, fresh_wind, 2, 1);
        draw_wind(rng, wind_speed);
    }
    if (take_particles)
        contamination_position.take(std::move(_contamination_position));
    else if (given_particles)
        contamination_position.assign(_contamination_position);
    else
        contamination_position.assign_points(source_points);
    if (given_currents) {
        adopt(u, _u);
        adopt(v, _v);
    } else {
        install_shape(u, fresh_u, h, w);
        install_shape(v, fresh_v, h, w);
        if (triangular)
            fill_triangular_currents();
        else
            fill_wave_currents();
    }
    drift.currents_changed();
    install_shape(density, fresh_density, w, h);
    density.setZero();
    room.restart(max_contamination_value > 0);
    count_particles(contamination_position.data(), contamination_position.cols(),
                    [this](int cx, int cy) { enter_cell(cx, cy); });
}

// Same-shaped assignments keep the members' storage, so arrays Python holds
// show the new values.
void SIMULATOR::set_currents(const Eigen::MatrixXd& new_v, const Eigen::MatrixXd& new_u) {
    const Eigen::Index h = map->height;
    const Eigen::Index w = map->width;
    if (new_v.rows() != h || new_v.cols() != w || new_u.rows() != h || new_u.cols() != w)
        throw std::invalid_argument("set_currents: v and u must each be " + std::to_string(h) +
                                    " x " + std::to_string(w) + " (height x width)");
    v = new_v;
    u = new_u;
    drift.currents_changed();
}
