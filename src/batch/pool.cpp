#include "batch/pool.hpp"

Pool::Pool(int threads) {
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

void Pool::run(std::size_t jobs, const std::function<void(std::size_t, std::size_t)>& body) {
    {
        std::lock_guard<std::mutex> held(lock);
        job = &body;
        job_count = jobs;
        next.store(0, std::memory_order_relaxed);
        failed.store(false, std::memory_order_relaxed);
        error = nullptr;
        busy = workers.size();
        ++round;
    }
    wake.notify_all();
    take_jobs(0);
    std::unique_lock<std::mutex> held(lock);
    finished.wait(held, [this] { return busy == 0; });
    job = nullptr;
    if (error)
        std::rethrow_exception(error);
}

void Pool::serve(std::size_t thread) {
    std::size_t served = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(lock);
            wake.wait(held, [&] { return closing || round != served; });
            if (closing)
                return;
            served = round;
        }
        take_jobs(thread);
        std::lock_guard<std::mutex> held(lock);
        if (--busy == 0)
            finished.notify_one();
    }
}

void Pool::take_jobs(std::size_t thread) {
    for (;;) {
        if (failed.load(std::memory_order_relaxed))
            return;
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= job_count)
            return;
        try {
            (*job)(index, thread);
        } catch (...) {
            std::lock_guard<std::mutex> held(lock);
            if (!error)
                error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
}
