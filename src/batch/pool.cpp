/*
 * Spreads the jobs of one call over the calling thread and a set of waiting workers. run()
 * publishes the call under the lock, wakes the helpers and then claims jobs itself, while serve()
 * joins the round and claims from the same counter through take_jobs(). In the owner process run()
 * ends only once no worker is active, so the caller's body outlives every use of it.
 */
#include "batch/pool.hpp"

#include <unistd.h>

#include <algorithm>

Pool::Pool(int threads) : owner(static_cast<long>(getpid())) {
    // Index 0 is the calling thread, so Pool(4) starts workers 1, 2 and 3.
    for (int i = 1; i < threads; ++i)
        workers.emplace_back([this, i] { serve(static_cast<std::size_t>(i)); });
}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> held(lock);
        closing = true;
    }
    wake.notify_all();
    for (auto& worker : workers)
        worker.join();
}

bool Pool::in_owner_process() const { return static_cast<long>(getpid()) == owner; }

void Pool::run(std::size_t jobs, const Job& body, int most) {
    if (!in_owner_process()) {
        run_here(jobs, body);
        return;
    }
    std::size_t helpers = workers.size();
    if (most > 0)
        helpers = std::min(helpers, static_cast<std::size_t>(most - 1));
    // The caller takes jobs too, so 3 jobs use at most 2 helpers.
    helpers = std::min(helpers, jobs > 0 ? jobs - 1 : 0);
    {
        std::lock_guard<std::mutex> held(lock);
        job = &body;
        job_count = jobs;
        next.store(0, std::memory_order_relaxed);
        failed.store(false, std::memory_order_relaxed);
        error = nullptr;
        wanted = helpers;
        joined = 0;
        ++round;
    }
    if (helpers == workers.size())
        wake.notify_all();
    else
        for (std::size_t i = 0; i < helpers; ++i)
            wake.notify_one();
    take_jobs(0, body, jobs);
    // Every job is claimed now; wait for those that workers still run. A
    // worker that joins later finds the call over (no job) and leaves.
    std::unique_lock<std::mutex> held(lock);
    finished.wait(held, [this] { return active == 0; });
    // Cleared under the same hold of the lock as the check above, so a worker joining late cannot
    // pick up a pointer to a body that is gone.
    job = nullptr;
    if (error)
        std::rethrow_exception(error);
}

// A call in a forked child: no worker, no lock (a worker may have held it
// when the process forked), the same jobs in the same claim order.
void Pool::run_here(std::size_t jobs, const Job& body) {
    for (std::size_t index = 0; index < jobs; ++index)
        body(index, 0);
}

void Pool::serve(std::size_t thread) {
    std::size_t served = 0;
    for (;;) {
        const Job* body;
        std::size_t count;
        {
            std::unique_lock<std::mutex> held(lock);
            // The round check keeps a worker from joining one call twice; joined < wanted caps the
            // helpers even when more threads wake.
            wake.wait(held, [&] { return closing || (round != served && joined < wanted); });
            if (closing)
                return;
            served = round;
            ++joined;
            ++active;
            body = job;
            count = job_count;
        }
        if (body != nullptr)
            take_jobs(thread, *body, count);
        std::lock_guard<std::mutex> held(lock);
        if (--active == 0)
            finished.notify_one();
    }
}

void Pool::take_jobs(std::size_t thread, const Job& body, std::size_t count) {
    for (;;) {
        if (failed.load(std::memory_order_relaxed))
            return;
        // Threads that find no job left still advance the counter, so it may end past count; run()
        // resets it.
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count)
            return;
        try {
            body(index, thread);
        } catch (...) {
            std::lock_guard<std::mutex> held(lock);
            if (!error)
                error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
}
