#include "simulator/position_buffer.hpp"

#include <algorithm>

void PositionBuffer::reserve(Eigen::Index columns) {
    if (columns <= capacity() && storage.rows() == 2)
        return;
    const Eigen::Index grown = std::max<Eigen::Index>(columns, 2 * capacity());
    Eigen::MatrixXd bigger(2, std::max<Eigen::Index>(grown, 16));
    if (count > 0)
        bigger.leftCols(count) = storage.leftCols(count);
    if (lent)
        retired.push_back(std::move(storage));
    storage = std::move(bigger);
    lent = false;
}

void PositionBuffer::assign(const Eigen::MatrixXd& positions) {
    reserve(positions.cols());
    storage.leftCols(positions.cols()) = positions;
    rows = 2;
    count = positions.cols();
}

void PositionBuffer::append(double x, double y) {
    reserve(count + 1);
    storage(0, count) = x;
    storage(1, count) = y;
    ++count;
}

const double* PositionBuffer::lend() {
    lent = true;
    return storage.data();
}

void PositionBuffer::prepare_take() {
    if (lent)
        retired.reserve(retired.size() + 1);
}

void PositionBuffer::take(Eigen::MatrixXd&& positions) noexcept {
    if (lent)
        retired.push_back(std::move(storage));  // room made by prepare_take()
    storage = std::move(positions);
    rows = 2;
    count = storage.cols();
    lent = false;
}

void PositionBuffer::assign_points(const Eigen::MatrixXi& points) noexcept {
    for (Eigen::Index k = 0; k < points.cols(); ++k) {
        storage(0, k) = static_cast<double>(points(0, k));
        storage(1, k) = static_cast<double>(points(1, k));
    }
    rows = 2;
    count = points.cols();
}
