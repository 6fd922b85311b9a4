#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Dense>

// Particle positions: a 2 x N column-major matrix (row 0 x, row 1 y) with
// spare columns behind it, so that emitting a particle costs amortised O(1).
// Storage can be lent to outside views (Python arrays), each counted while it
// exists. Storage outgrown while a view shows it is retired instead of
// freed, so such a view never reads released memory, and freed once its last
// view is gone: retired blocks hold only what live views show.
class PositionBuffer {
public:
    // How many outside views a block of storage has. Views count themselves
    // out when they go, from any thread; only the buffer's owner counts in.
    using ViewCount = std::shared_ptr<std::atomic<long>>;

    // One outside view of a block, counted from its making until drop().
    class View {
    public:
        explicit View(ViewCount views) : views_(std::move(views)) {
            views_->fetch_add(1, std::memory_order_relaxed);
        }
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        ~View() { drop(); }
        void drop() noexcept {
            if (views_) {
                views_->fetch_sub(1, std::memory_order_release);
                views_.reset();
            }
        }

    private:
        ViewCount views_;
    };

    struct Retired {
        Eigen::MatrixXd storage;
        ViewCount views;
    };

    Eigen::MatrixXd storage;  // 2 x capacity; the first `count` columns are live
    Eigen::Index rows = 0;    // 0 until the first assignment: a new simulator has a 0 x 0 cloud
    Eigen::Index count = 0;
    ViewCount views;  // the live storage's; none until it is first lent
    std::vector<Retired> retired;

    Eigen::Index cols() const { return count; }
    Eigen::Index capacity() const { return storage.cols(); }
    // Whether an outside view shows the live storage.
    bool lent() const { return views && views->load(std::memory_order_acquire) > 0; }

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

    // The live storage and its view count, for an outside view to count
    // itself in with a View; storage without elements has no count.
    std::pair<const double*, ViewCount> lend();

    // Frees the retired blocks that no view shows any more.
    void release_unviewed() noexcept;

private:
    // Before the live storage is replaced: room first, then the retiring.
    void prepare_retire();
    void retire_if_lent() noexcept;
};
