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
