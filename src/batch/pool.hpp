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
// index of the thread that runs it, the caller being 0), so a long job does
// not hold up the others' share; the calling thread takes jobs too. A call
// may ask for fewer threads than the pool has: waking a thread costs tens
// of microseconds on a busy machine, more than a light job. The first job
// that throws stops the call: no further job starts, `stopping()` tells
// long jobs to end, and run() rethrows that exception once every thread
// that joined the call is done.
//
// The threads exist only in the process that made the pool: a child forked
// from it runs a call's jobs on the calling thread alone, and leaves the
// pool's threads and locks as they were copied when it drops the pool
// (see PoolDrop), since joining threads it does not have would crash it.
class Pool {
public:
    using Job = std::function<void(std::size_t, std::size_t)>;

    explicit Pool(int threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int threads() const { return static_cast<int>(workers.size()) + 1; }
    bool in_owner_process() const;
    // Runs body(0 .. jobs - 1) on at most `most` threads (the caller's included; 0: all).
    void run(std::size_t jobs, const Job& body, int most = 0);
    bool stopping() const { return failed.load(std::memory_order_relaxed); }

    // What a job of the last calls took, for callers that size their calls by it.
    double job_seconds() const { return job_seconds_; }
    void set_job_seconds(double seconds) { job_seconds_ = seconds; }

private:
    double job_seconds_ = 0.0;
    long owner;  // the id of the process that started the threads
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    std::size_t round = 0;   // counts calls; a worker joins each at most once
    std::size_t wanted = 0;  // workers the current call asks for
    std::size_t joined = 0;  // workers that joined it
    std::size_t active = 0;  // workers inside it
    bool closing = false;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::size_t job_count = 0;
    const Job* job = nullptr;  // none once the call is over
    std::exception_ptr error;

    void run_here(std::size_t jobs, const Job& body);
    void serve(std::size_t thread);
    void take_jobs(std::size_t thread, const Job& body, std::size_t count);
};

// Deletes a pool in the process that made it; in a forked child, whose copy
// of the pool's threads and locks belongs to threads it does not have, it
// leaves the pool be (a few hundred bytes, once per fork).
struct PoolDrop {
    void operator()(Pool* pool) const {
        if (pool->in_owner_process())
            delete pool;
    }
};
