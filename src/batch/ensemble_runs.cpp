#include "batch/ensemble_runs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <limits>
#include <new>

#include "batch/console_sink.hpp"
#include "simulator/simulator.hpp"

namespace {

constexpr std::int32_t not_yet = std::numeric_limits<std::int32_t>::max();

template <typename T>
void atomic_add(T* where, T value) {
    __atomic_fetch_add(where, value, __ATOMIC_RELAXED);
}

void atomic_max(std::int32_t* where, std::int32_t value) {
    std::int32_t seen = __atomic_load_n(where, __ATOMIC_RELAXED);
    while (value > seen &&
           !__atomic_compare_exchange_n(where, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The step at which each cell first holds `contact_count` particles (at
// least 1); steps come in order, so the earliest is the smallest. A plume
// covers a part of the map: a run of cells that all count 0 is passed over
// after one look at its counts.
void record_arrivals(const int* counts, std::int32_t* arrival, std::size_t cells, std::int32_t step,
                     int contact_count) {
    constexpr std::size_t run = 32;
    for (std::size_t start = 0; start < cells; start += run) {
        const std::size_t end = std::min(cells, start + run);
        int any = 0;
        for (std::size_t c = start; c < end; ++c)
            any |= counts[c];
        if (any == 0)
            continue;
        for (std::size_t c = start; c < end; ++c)
            arrival[c] = std::min(arrival[c], counts[c] >= contact_count ? step : not_yet);
    }
}

// What `apply_stretch` does from Python: the same reset with the run's own
// sources and live particles.
void apply_stretch(SIMULATOR& sim, const FieldStretch& stretch) {
    Eigen::MatrixXd particles = sim.contamination_position.matrix();
    sim.reset(-1, sim.source_points, stretch.v, stretch.u, stretch.wind, std::move(particles));
}

void add_run(const SIMULATOR& sim, const std::vector<std::int32_t>& arrival, std::size_t run,
             const EnsembleSums& sums) {
    const std::size_t cells = sums.cells;
    const int* counts = sim.density.data();
    for (std::size_t c = 0; c < cells; ++c) {
        const std::int32_t step = arrival[c];
        if (step != not_yet) {
            atomic_add<std::int32_t>(sums.contact + c, 1);
            if (sums.arrival_hist != nullptr)
                atomic_add<std::int32_t>(sums.arrival_hist + static_cast<std::size_t>(step) * cells + c, 1);
        }
        if (counts[c] != 0) {
            atomic_add<std::int64_t>(sums.count_sum + c, counts[c]);
            atomic_max(sums.count_max + c, counts[c]);
        }
    }
    if (sums.arrivals != nullptr) {
        std::int32_t* row = sums.arrivals + run * cells;
        for (std::size_t c = 0; c < cells; ++c)
            row[c] = arrival[c] == not_yet ? never_reached : arrival[c];
    }
}

// Stretch k of run `run` of the shared forcing, folded into `into` as the
// companion folds it: windage * (ex * wind_e + nx * wind_n) + factor * (ex *
// cur_e + nx * cur_n) along x (ey, ny along y), each component plus the run's
// offset; the fields in grid orientation (height x width).
void fold_shared(const SharedForcing& f, std::size_t k, std::size_t run, int width, int height,
                 FieldStretch& into) {
    const double* o = f.offsets + 4 * run;
    const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const double* we = f.wind_east + k * cells;
    const double* wn = f.wind_north + k * cells;
    const double* ce = f.current_east + k * cells;
    const double* cn = f.current_north + k * cells;
    into.start_step = f.starts[k];
    into.v.resize(height, width);
    into.u.resize(height, width);
    into.wind = Eigen::VectorXd::Zero(2);
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
            const std::size_t i = static_cast<std::size_t>(x) * static_cast<std::size_t>(height) +
                                  static_cast<std::size_t>(y);
            const double wind_e = we[i] + o[0], wind_n = wn[i] + o[1];
            const double cur_e = ce[i] + o[2], cur_n = cn[i] + o[3];
            const double along_x = f.windage * (f.east_x[i] * wind_e + f.north_x[i] * wind_n) +
                                   f.current_factor * (f.east_x[i] * cur_e + f.north_x[i] * cur_n);
            const double along_y = f.windage * (f.east_y[i] * wind_e + f.north_y[i] * wind_n) +
                                   f.current_factor * (f.east_y[i] * cur_e + f.north_y[i] * cur_n);
            if (!std::isfinite(along_x) || !std::isfinite(along_y))
                throw std::invalid_argument("a perturbed forcing field holds values that are not finite");
            into.v(y, x) = along_x;
            into.u(y, x) = along_y;
        }
    }
}

// A run's stretches: its own list, or the shared forcing folded with its offsets on demand.
struct RunStretches {
    const std::vector<FieldStretch>* list;
    const SharedForcing* shared;
    std::size_t run;
    int width, height;
    FieldStretch& buffer;

    std::size_t size() const { return shared != nullptr ? shared->starts.size() : list->size(); }
    int start(std::size_t k) const { return shared != nullptr ? shared->starts[k] : (*list)[k].start_step; }
    const FieldStretch& get(std::size_t k) const {
        if (shared == nullptr)
            return (*list)[k];
        fold_shared(*shared, k, run, width, height, buffer);
        return buffer;
    }
};

void one_run(const EnsemblePlan& plan, std::size_t run, Pool& pool, ConsoleSink& sink,
             std::vector<std::int32_t>& arrival, FieldStretch& buffer, const EnsembleSums& sums) {
    const RunSettings& s = plan.settings;
    SIMULATOR sim(plan.map, s.dt, s.kw, s.kc, s.gamma, s.flow, s.number_of_sources,
                  s.max_contamination_value, s.source_fuel, plan.seeds[run], s.triangular);
    sim.console = &sink.stream;
    static const std::vector<FieldStretch> no_stretches;
    const bool shared = !plan.shared.starts.empty();
    const RunStretches stretches{plan.stretches.empty() ? &no_stretches : &plan.stretches[run],
                                 shared ? &plan.shared : nullptr, run, static_cast<int>(plan.map.rows()),
                                 static_cast<int>(plan.map.cols()), buffer};
    std::size_t next = 0;
    if (stretches.size() > 0 && stretches.start(0) == 0) {
        const FieldStretch& first = stretches.get(next++);
        sim.reset(-1, plan.sources, first.v, first.u, first.wind, plan.particles);
    } else {
        sim.reset(-1, plan.sources, Eigen::MatrixXd(), Eigen::MatrixXd(), plan.wind, plan.particles);
    }
    sink.drain();
    std::fill(arrival.begin(), arrival.end(), not_yet);
    record_arrivals(sim.density.data(), arrival.data(), sums.cells, 0, plan.contact_count);
    std::size_t pending = 0;
    bool waiting = false;
    for (int step = 1; step <= plan.steps; ++step) {
        if (pool.stopping() || stop_requested().load(std::memory_order_relaxed))
            return;
        for (; next < stretches.size() && stretches.start(next) == step - 1; ++next) {
            pending = next;
            waiting = true;
        }
        // A reset given no particle puts one on each source, so a stretch that starts
        // while none is alive waits for one: a step without particles reads no field.
        if (waiting && sim.contamination_position.cols() > 0) {
            apply_stretch(sim, stretches.get(pending));
            waiting = false;
        }
        if (static_cast<std::int64_t>(run) == plan.fault_run && step == plan.fault_step)
            throw std::bad_alloc();
        sim.step();
        sink.drain();
        record_arrivals(sim.density.data(), arrival.data(), sums.cells, step, plan.contact_count);
    }
    add_run(sim, arrival, run, sums);
}

}  // namespace

std::atomic<bool>& stop_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Each thread keeps one sink and one arrival map for the runs it takes in
// turn; the sinks' counts are added up at the end.
void run_ensemble(const EnsemblePlan& plan, Pool& pool, const std::vector<std::string>& kinds,
                  bool echo, const EnsembleSums& sums) {
    const std::size_t threads = static_cast<std::size_t>(pool.threads());
    std::vector<ConsoleSink> sinks;
    sinks.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
        sinks.emplace_back(kinds, echo);
    std::vector<std::vector<std::int32_t>> arrivals(threads);
    std::vector<FieldStretch> buffers(threads);
    const std::function<void(std::size_t, std::size_t)> body = [&](std::size_t run, std::size_t thread) {
        auto& arrival = arrivals[thread];
        arrival.resize(sums.cells);
        one_run(plan, run, pool, sinks[thread], arrival, buffers[thread], sums);
    };
    pool.run(plan.seeds.size(), body);
    for (auto& sink : sinks) {
        sink.drain();
        for (std::size_t k = 0; k < sink.counts.size(); ++k)
            sums.lines[k] += sink.counts[k];
    }
}
