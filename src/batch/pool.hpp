#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads that run the jobs of one call at a time. Jobs are
// claimed from a shared counter (a job is called with its index and the
// index of the thread that runs it, the caller being 0), so a long job does not hold up the others'
// share; the calling thread takes jobs too. The first job that throws stops
// the call: no further job starts, `stopping()` tells long jobs to end, and
// run() rethrows that exception once every thread is done.
class Pool {
public:
    explicit Pool(int threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int threads() const { return static_cast<int>(workers.size()) + 1; }
    void run(std::size_t jobs, const std::function<void(std::size_t, std::size_t)>& body);
    bool stopping() const { return failed.load(std::memory_order_relaxed); }

    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    std::size_t round = 0;      // counts calls; a worker serves each round once
    std::size_t busy = 0;       // workers still in the current round
    bool closing = false;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::size_t job_count = 0;
    const std::function<void(std::size_t, std::size_t)>* job = nullptr;
    std::exception_ptr error;

private:
    void serve(std::size_t thread);
    void take_jobs(std::size_t thread);
};
