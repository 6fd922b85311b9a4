#include "batch/ensemble_runs.hpp"

#include <algorithm>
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

void start_run(SIMULATOR& sim, const EnsemblePlan& plan, const std::vector<FieldStretch>& stretches,
               std::size_t& next) {
    if (next < stretches.size() && stretches[next].start_step == 0) {
        const FieldStretch& first = stretches[next++];
        sim.reset(-1, plan.sources, first.v, first.u, first.wind, plan.particles);
    } else {
        sim.reset(-1, plan.sources, Eigen::MatrixXd(), Eigen::MatrixXd(), plan.wind, plan.particles);
    }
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

void one_run(const EnsemblePlan& plan, std::size_t run, Pool& pool, ConsoleSink& sink,
             std::vector<std::int32_t>& arrival, const EnsembleSums& sums) {
    const RunSettings& s = plan.settings;
    SIMULATOR sim(plan.map, s.dt, s.kw, s.kc, s.gamma, s.flow, s.number_of_sources,
                  s.max_contamination_value, s.source_fuel, plan.seeds[run], s.triangular);
    sim.console = &sink.stream;
    static const std::vector<FieldStretch> no_stretches;
    const auto& stretches = plan.stretches.empty() ? no_stretches : plan.stretches[run];
    std::size_t next = 0;
    start_run(sim, plan, stretches, next);
    sink.drain();
    std::fill(arrival.begin(), arrival.end(), not_yet);
    record_arrivals(sim.density.data(), arrival.data(), sums.cells, 0, plan.contact_count);
    const FieldStretch* pending = nullptr;
    for (int step = 1; step <= plan.steps; ++step) {
        if (pool.stopping())
            return;
        for (; next < stretches.size() && stretches[next].start_step == step - 1; ++next)
            pending = &stretches[next];
        // A reset given no particle puts one on each source, so a stretch that starts
        // while none is alive waits for one: a step without particles reads no field.
        if (pending != nullptr && sim.contamination_position.cols() > 0) {
            apply_stretch(sim, *pending);
            pending = nullptr;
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
    const std::function<void(std::size_t, std::size_t)> body = [&](std::size_t run, std::size_t thread) {
        auto& arrival = arrivals[thread];
        arrival.resize(sums.cells);
        one_run(plan, run, pool, sinks[thread], arrival, sums);
    };
    pool.run(plan.seeds.size(), body);
    for (auto& sink : sinks) {
        sink.drain();
        for (std::size_t k = 0; k < sink.counts.size(); ++k)
            sums.lines[k] += sink.counts[k];
    }
}
