/*
 * Worker threads claim files in list order, open and check each one and deflate it into pieces,
 * while one calling thread takes the pieces entry by entry. What they exchange sits in one Job per
 * file inside Shared, under a single mutex; writer_wake says that a job moved on, worker_wake that
 * room was made, the head moved or the pipeline stops. The caller must pass wait_opened(i) before
 * draining entry i with next_piece, since that call moves the head. The file list is held by
 * reference and has to outlive the pipeline.
 */
#include "platform/zip/compress_pipeline.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/fs/user_file.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"
#include "platform/zip/deflate.hpp"
#include "platform/zip/fd.hpp"

namespace orvia::zip {
namespace {

constexpr std::size_t MAX_THREADS = 16;
// The same input steps as the writer's own copy, and pieces small enough to keep memory even.
constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr std::size_t PIECE_SIZE = 256 * 1024;
constexpr std::string_view CHANGED_SINCE_LISTED = "the file was replaced after the folder was listed";

// The stage leaves `waiting` once and never returns to it. A file that is skipped or fails its
// opening checks gets no `done`, so next_piece would block on it and must be called only for an
// opened entry.
struct Job {
    enum class Stage { waiting, opened, skipped, failed_open };
    Stage stage = Stage::waiting;
    std::string open_error;
    std::uint64_t size_hint = 0;
    std::list<std::string> pieces;  // no allocation while empty: one job per file of the list
    bool done = false;
    std::string error;  // a reading or compressor failure, reported after the pieces before it
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

}  // namespace

struct CompressPipeline::Shared {
    const std::vector<SourceFile>& files;
    FileIdentity output;
    std::size_t max_waiting;

    std::mutex mutex;
    std::condition_variable writer_wake;
    std::condition_variable worker_wake;
    std::vector<Job> jobs;
    std::size_t next_job = 0;
    std::size_t head = 0;  // the entry being written
    std::size_t waiting = 0;
    std::size_t peak = 0;
    bool stop = false;
    std::vector<std::thread> workers;

    Shared(const std::vector<SourceFile>& f, FileIdentity out, std::size_t bound)
        : files(f), output(out), max_waiting(bound), jobs(f.size()) {}

    void run_worker() {
        while (true) {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (stop || next_job >= jobs.size()) return;
                index = next_job++;
            }
            // An exception leaving a thread function would end the process; a failed allocation,
            // say, becomes this job's error instead.
            try {
                compress_one(index);
            } catch (const std::exception& e) {
                finish_job(index, e.what());
            }
        }
    }

    void set_opened(std::size_t index, Job::Stage stage, std::string open_error, std::uint64_t size_hint) {
        std::lock_guard lock(mutex);
        Job& job = jobs[index];
        job.stage = stage;
        job.open_error = std::move(open_error);
        job.size_hint = size_hint;
        writer_wake.notify_all();
    }

    void finish_job(std::size_t index, std::string error, std::uint32_t crc = 0, std::uint64_t size = 0) {
        std::lock_guard lock(mutex);
        Job& job = jobs[index];
        // Still waiting means that an exception came before set_opened. Without a new stage the
        // writer would sleep in wait_opened for good. The text is built here because `error` is
        // moved away below.
        if (job.stage == Job::Stage::waiting) {
            job.stage = Job::Stage::failed_open;
            job.open_error = fmt::format("Failed to open file {}: {}", text::quote_path(files[index].path), error);
        }
        job.done = true;
        job.error = std::move(error);
        job.crc = crc;
        job.size = size;
        writer_wake.notify_all();
    }

    // Hands a piece to the writer; false when the pipeline is stopping. The entry being written
    // may always add a piece once the writer has taken its last one, so the bound never stalls it.
    bool push(std::size_t index, std::string piece) {
        std::unique_lock lock(mutex);
        Job& job = jobs[index];
        // With a bound of 64 MiB, 256 full pieces of 256 KiB fit and the next one waits. The
        // head's worker passes even then if its own queue is empty, so the total can exceed the
        // bound by a piece. Without that, workers further on could fill the room while the writer
        // waits for the head: a deadlock.
        worker_wake.wait(lock, [&] {
            return stop || (index == head && job.pieces.empty()) || waiting + piece.size() <= max_waiting;
        });
        if (stop) return false;
        waiting += piece.size();
        peak = std::max(peak, waiting);
        job.pieces.push_back(std::move(piece));
        writer_wake.notify_all();
        return true;
    }

    bool stopping() {
        std::lock_guard lock(mutex);
        return stop;
    }

    void compress_one(std::size_t index) {
        const SourceFile& file = files[index];
        auto open_failure = [&](std::string_view error) {
            set_opened(index, Job::Stage::failed_open,
                       fmt::format("Failed to open file {}: {}", text::quote_path(file.path), error), 0);
        };
        if (file.path.find('\0') != std::string::npos) return open_failure(text::NUL_IN_FILE_NAME);
        // Never waits (a FIFO swapped in after the walk) and never follows a link.
        auto opened = files::open_user_file(file.path, O_RDONLY | (file.seen ? O_NOFOLLOW : 0));
        if (!opened) return open_failure(opened.error().text);
        UniqueFd in = std::move(opened).value();
        struct stat st {};
        // Asks the open descriptor, not the path, so the checks below are about the very file that
        // is read.
        if (::fstat(in.get(), &st) != 0) return open_failure(text::io_error_text(errno));
        if (file.seen && *file.seen != FileIdentity{st.st_dev, st.st_ino})
            return open_failure(CHANGED_SINCE_LISTED);
        // The archive being written can be in its own source tree; reading it would never end.
        if (st.st_dev == output.device && st.st_ino == output.inode)
            return set_opened(index, Job::Stage::skipped, {}, 0);
        // Published before compressing, so the writer can start the entry while its pieces are
        // still to come. The file may yet grow or shrink; the bytes really read are counted in
        // `size`.
        set_opened(index, Job::Stage::opened, {}, std::uint64_t(st.st_size));

        z_stream stream{};
        if (!start_raw_deflate(stream)) return finish_job(index, "cannot set up the compressor");
        struct End {
            z_stream& s;
            ~End() { deflateEnd(&s); }
        } end{stream};

        std::vector<char> input(READ_CHUNK);
        std::string piece(PIECE_SIZE, '\0');
        std::size_t fill = 0;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        bool at_end = false;
        // A read of 0 bytes, not the size hint, ends the file, and that pass runs deflate with
        // Z_FINISH. A file of 300 KiB typically takes three passes: 256 KiB, 44 KiB, then 0. An
        // empty file goes straight to the last one and still yields a valid, empty Deflate stream.
        while (!at_end) {
            if (stopping()) return;
            ssize_t n = ::read(in.get(), input.data(), input.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return finish_job(index, text::io_error_text(errno));
            }
            at_end = n == 0;
            crc = std::uint32_t(::crc32(crc, reinterpret_cast<const Bytef*>(input.data()), unsigned(n)));
            size += std::uint64_t(n);
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = unsigned(n);
            int mode = at_end ? Z_FINISH : Z_NO_FLUSH;
            while (true) {
                stream.next_out = reinterpret_cast<Bytef*>(piece.data() + fill);
                stream.avail_out = unsigned(piece.size() - fill);
                int rc = ::deflate(&stream, mode);
                // Z_BUF_ERROR is no failure: it means that no progress was possible, as when the
                // call before used up the input and filled the piece exactly.
                if (rc == Z_STREAM_ERROR) return finish_job(index, "compressor failure");
                fill = piece.size() - stream.avail_out;
                // A full piece may leave output inside the compressor even when the input is used
                // up, so deflate runs again with a fresh buffer before the end condition is looked
                // at.
                if (fill == piece.size()) {
                    if (!push(index, std::exchange(piece, std::string(PIECE_SIZE, '\0')))) return;
                    fill = 0;
                    continue;
                }
                if (mode == Z_FINISH ? rc == Z_STREAM_END : stream.avail_in == 0) break;
            }
        }
        if (fill > 0) {
            piece.resize(fill);
            if (!push(index, std::move(piece))) return;
        }
        // Must follow the last push: next_piece takes an empty queue with `done` set as the end.
        finish_job(index, {}, crc, size);
    }
};

std::size_t CompressPipeline::default_threads() {
    std::size_t count = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) count = std::size_t(CPU_COUNT(&set));
    // sched_getaffinity can fail where there are more processors than cpu_set_t holds, and
    // hardware_concurrency may return 0; the clamp then gives one thread.
    if (count == 0) count = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(count, 1, MAX_THREADS);
}

CompressPipeline::CompressPipeline(const std::vector<SourceFile>& files, FileIdentity output,
                                   PipelineSettings settings)
    : m_shared(std::make_unique<Shared>(files, output, settings.max_waiting)) {
    std::size_t wanted = settings.threads == 0 ? default_threads() : settings.threads;
    // An explicit thread count is not held to MAX_THREADS, but threads beyond the number of files
    // would have nothing to do.
    wanted = std::min(wanted, files.size());
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            m_shared->workers.emplace_back([shared = m_shared.get()] { shared->run_worker(); });
        } catch (const std::system_error&) {
            // Fewer threads only make it slower; none at all is handled in wait_opened.
            break;
        }
    }
}

CompressPipeline::~CompressPipeline() {
    {
        // Set under the mutex, so a worker between testing its condition and falling asleep cannot
        // miss the wake-up. The joins must end before Shared is destroyed, as the workers hold a
        // bare pointer to it.
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
    }
    m_shared->worker_wake.notify_all();
    for (auto& worker : m_shared->workers) worker.join();
}

std::size_t CompressPipeline::threads() const { return m_shared->workers.size(); }

std::size_t CompressPipeline::peak_waiting() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->peak;
}

Result<CompressPipeline::Opened> CompressPipeline::wait_opened(std::size_t index) {
    Shared& s = *m_shared;
    std::unique_lock lock(s.mutex);
    // This entry's worker may be asleep at the bound; moving the head can make its condition true,
    // but it has to be woken to see that.
    s.head = index;
    s.worker_wake.notify_all();
    Job& job = s.jobs[index];
    s.writer_wake.wait(lock, [&] { return job.stage != Job::Stage::waiting; });
    switch (job.stage) {
        case Job::Stage::failed_open: return fail(job.open_error);
        case Job::Stage::skipped: return Opened{.skip = true};
        default: return Opened{.skip = false, .size_hint = job.size_hint};
    }
}

Result<CompressPipeline::Piece> CompressPipeline::next_piece(std::size_t index) {
    Shared& s = *m_shared;
    std::unique_lock lock(s.mutex);
    Job& job = s.jobs[index];
    s.writer_wake.wait(lock, [&] { return !job.pieces.empty() || job.done; });
    if (!job.pieces.empty()) {
        Piece piece;
        piece.data = std::move(job.pieces.front());
        job.pieces.pop_front();
        s.waiting -= piece.data.size();
        s.worker_wake.notify_all();
        return piece;
    }
    if (!job.error.empty()) return fail(job.error);
    return Piece{.data = {}, .end = true, .crc = job.crc, .size = job.size};
}

}  // namespace orvia::zip
