#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

// Each cell's drift in one step, dt (kw wind + kc current), as the movement
// pass reads it: the two components side by side (x from v, y from u),
// cells in the order of `density` (x fastest), so that a particle's drift
// is one load. A transpose of the currents, costly on a large map, so it is
// kept from step to step and made again only when its key changes.
//
// The key is every input of the table: dt, kc, kw times the wind, the
// storage and shape of u and v, and the generation of their values. The
// values change only through SIMULATOR::reset and SIMULATOR::set_currents,
// each of which starts a new generation; debug builds check at every step
// that the currents still hold the values the table was made from, so that
// a write into u or v past those two fails loudly instead of being ignored.
struct DriftTable {
    std::vector<double> pairs;  // 2 per cell

    struct Key {
        double dt = 0.0, kc = 0.0, wind_x = 0.0, wind_y = 0.0;
        const double* v = nullptr;
        const double* u = nullptr;
        Eigen::Index rows = -1, cols = -1;
        unsigned long long generation = 0;
        bool operator==(const Key& other) const;
    };
    Key key;                                 // of the pairs as they stand
    unsigned long long generation = 1;       // of the currents' values now
#ifndef NDEBUG
    std::vector<double> v_seen, u_seen;      // the values the pairs were made from
#endif

    // Room for a map of `cells` cells; allocates, so reset calls it first
    // (a step allocates nothing).
    void reserve(std::size_t cells) {
        pairs.resize(2 * cells);
#ifndef NDEBUG
        v_seen.resize(cells);
        u_seen.resize(cells);
#endif
    }
    // The currents' values changed: the next step makes the pairs again.
    void currents_changed() { ++generation; }
    // The pairs for these inputs, made again if any differs from the key.
    const double* pairs_for(double dt, double kc, double wind_x, double wind_y,
                            const Eigen::MatrixXd& v, const Eigen::MatrixXd& u);

private:
    void build(const Key& inputs, const Eigen::MatrixXd& v, const Eigen::MatrixXd& u);
    void check_unchanged(const Eigen::MatrixXd& v, const Eigen::MatrixXd& u) const;
};
