#pragma once

#include <vector>

#include <Eigen/Dense>

// Particle positions: a 2 x N column-major matrix (row 0 x, row 1 y) with
// spare columns behind it, so that emitting a particle costs amortised O(1).
// Storage can be lent to outside views (Python arrays). Storage outgrown
// while lent is retired instead of freed, so such a view never reads released
// memory; capacity grows geometrically, so the retired blocks together stay
// smaller than the live one.
class PositionBuffer {
public:
    Eigen::MatrixXd storage;  // 2 x capacity; the first `count` columns are live
    Eigen::Index rows = 0;    // 0 until the first assignment: a new simulator has a 0 x 0 cloud
    Eigen::Index count = 0;
    bool lent = false;
    std::vector<Eigen::MatrixXd> retired;

    Eigen::Index cols() const { return count; }
    Eigen::Index capacity() const { return storage.cols(); }

    Eigen::Map<Eigen::MatrixXd> matrix() { return {storage.data(), rows, count}; }
    Eigen::Map<const Eigen::MatrixXd> matrix() const { return {storage.data(), rows, count}; }
    double* data() { return storage.data(); }

    void assign(const Eigen::MatrixXd& positions);
    void append(double x, double y);
    void truncate(Eigen::Index n) { count = n; }

    // Room for `columns` without allocating again; the live values stay.
    void reserve(Eigen::Index columns);

    // Taking over a matrix: prepare_take() makes room to retire the live
    // storage if it is lent (it may throw); take() then installs the matrix
    // as the storage without allocating or copying.
    void prepare_take();
    void take(Eigen::MatrixXd&& positions) noexcept;

    // The points of an int point list as positions; reserve() first.
    void assign_points(const Eigen::MatrixXi& points) noexcept;

    // Marks the live storage as referenced from outside; returns it.
    const double* lend();
};
