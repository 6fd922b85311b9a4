#include "simulator/position_buffer.hpp"

#include <algorithm>

void PositionBuffer::reserve(Eigen::Index columns) {
    if (columns <= capacity() && storage.rows() == 2)
        return;
    const Eigen::Index grown = std::max<Eigen::Index>(columns, 2 * capacity());
    Eigen::MatrixXd bigger(2, std::max<Eigen::Index>(grown, 16));
    if (count > 0)
        bigger.leftCols(count) = storage.leftCols(count);
    prepare_retire();
    retire_if_lent();
    storage = std::move(bigger);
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

std::pair<const double*, PositionBuffer::ViewCount> PositionBuffer::lend() {
    if (storage.data() == nullptr)
        return {nullptr, nullptr};
    if (!views)
        views = std::make_shared<std::atomic<long>>(0);
    return {storage.data(), views};
}

void PositionBuffer::release_unviewed() noexcept {
    // Moving a retired matrix moves its pointer, not the block a view shows.
    retired.erase(std::remove_if(retired.begin(), retired.end(),
                                 [](const Retired& block) {
                                     return block.views->load(std::memory_order_acquire) == 0;
                                 }),
                  retired.end());
}

// Frees what no view shows any more, then makes room to retire the live
// storage if a view shows it (it may throw).
void PositionBuffer::prepare_retire() {
    release_unviewed();
    if (lent())
        retired.reserve(retired.size() + 1);
}

// Views only count themselves out meanwhile, so storage found lent here was
// lent when prepare_retire() made room for it.
void PositionBuffer::retire_if_lent() noexcept {
    if (lent())
        retired.push_back(Retired{std::move(storage), std::move(views)});
    views.reset();
}

void PositionBuffer::prepare_take() { prepare_retire(); }

void PositionBuffer::take(Eigen::MatrixXd&& positions) noexcept {
    retire_if_lent();
    storage = std::move(positions);
    rows = 2;
    count = storage.cols();
}

void PositionBuffer::assign_points(const Eigen::MatrixXi& points) noexcept {
    for (Eigen::Index k = 0; k < points.cols(); ++k) {
        storage(0, k) = static_cast<double>(points(0, k));
        storage(1, k) = static_cast<double>(points(1, k));
    }
    rows = 2;
    count = points.cols();
}
