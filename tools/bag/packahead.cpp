#include "bag/packahead.h"

#include <algorithm>
#include <system_error>

#include "host/dos/seams.h"

namespace packahead {

namespace {
// Measured on mail bags: a thread pays for itself from some six files
// (each sets up tables of its own), and past eight threads the writer
// and the disk set the pace.
constexpr std::size_t files_per_thread = 6;
constexpr unsigned most_threads = 8;
}  // namespace

unsigned threads_for(std::size_t files) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // 20 files on 4 cores give 20 / 6 = 3 threads; 5 files give 0, raised to 1.
    return static_cast<unsigned>(std::max<std::size_t>(
        1, std::min<std::size_t>({files / files_per_thread, cores, most_threads})));
}

pool::pool(std::vector<bagwrite::file_to_pack> files, std::string spill_dir, unsigned threads,
           std::size_t memory_limit)
    : files_(std::move(files)),
      spill_dir_(std::move(spill_dir)),
      memory_limit_(memory_limit),
      window_(2 * std::max(1u, threads)),
      done_(files_.size()) {
    // A thread that cannot be started (the process limit, no memory) ends
    // the starting: the pool packs on those it has.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        try {
            if (host::seam::threads_refused())
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

pool::~pool() {
    {
        // Set under the lock, so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void pool::work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        room_.wait(lock, [this] {
            return stopping_ || claimed_ >= files_.size() || claimed_ < handed_ + window_;
        });
        if (stopping_ || claimed_ >= files_.size()) return;
        // Claimed before unlocking, so no two workers pack the same file.
        const std::size_t i = claimed_++;
        lock.unlock();
        auto packed = bagwrite::pack_ahead(files_[i], spill_dir_, memory_limit_);
        lock.lock();
        done_[i] = std::move(packed);
        if (writer_waiting_ && i == handed_) {
            writer_waiting_ = false;
            file_done_.notify_one();
        }
    }
}

std::unique_ptr<bagwrite::packed_ahead> pool::next() {
    std::unique_lock<std::mutex> lock(m_);
    if (handed_ >= files_.size()) return nullptr;
    while (done_[handed_] == nullptr) {
        writer_waiting_ = true;
        file_done_.wait(lock);
    }
    writer_waiting_ = false;
    auto p = std::move(done_[handed_++]);
    const bool more = claimed_ < files_.size();
    lock.unlock();
    // One file handed out admits one more claim, so one worker is enough.
    if (more) room_.notify_one();
    return p;
}

}  // namespace packahead
