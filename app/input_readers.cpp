#include "app/input_readers.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/interrupt.h"

namespace {

constexpr char plain_frame_line[] = "FRAME\n";
constexpr size_t PLAIN_LINE = sizeof(plain_frame_line) - 1;
// A picture from the page cache is a copy at memory speed (a 2160p one about
// 0.6 ms): a few readers keep ahead of every processor's coding.
constexpr unsigned MOST_READERS = 4;

enum job_state { JOB_QUEUED, JOB_READING, JOB_WHOLE, JOB_SHORT, JOB_FRAMING, JOB_ERROR };

struct read_job {
    uint8_t* planes[3];
    int64_t offset;   // of its FRAME line, or of its samples in raw input
    int state;        // job_state
    int error;        // errno of JOB_ERROR
};

// pread until n bytes or the file's end: the bytes read, or -1 (errno set).
ssize_t read_at(int fd, uint8_t* dst, size_t n, int64_t offset)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, dst + got, n - got, (off_t)(offset + (int64_t)got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

} // namespace

struct input_readers {
    picture_input* in;
    nvx_encoder* enc;
    int fd;
    int64_t file_size;
    size_t line_bytes;            // PLAIN_LINE for Y4M, 0 for raw
    size_t plane_bytes[3];
    size_t picture_bytes;         // its FRAME line and samples
    int64_t next_offset;          // of the next picture to queue
    int64_t handed_out_end;       // where the picture after the last handed out begins
    int64_t last_picture = -1;    // the samples of the last handed out
    int64_t to_queue;             // pictures left to queue; -1: to the file's end
    std::vector<read_job> ring;   // a job per picture in flight
    size_t head = 0, tail = 0;    // counts of jobs handed out and queued
    size_t next_read = 0;         // count of jobs the readers took
    bool ending = false;
    std::mutex lock;
    std::condition_variable wake; // a job queued or read, or the end
    std::thread first_reader;     // which starts the others
};

namespace {

// What reading one picture came to: job_state, *error for JOB_ERROR.
int read_picture(const input_readers* r, const read_job* j, int* error)
{
    int64_t at = j->offset;
    if (r->line_bytes) {
        uint8_t line[PLAIN_LINE];
        const ssize_t got = read_at(r->fd, line, PLAIN_LINE, at);
        if (got < 0) {
            *error = errno;
            return JOB_ERROR;
        }
        if ((size_t)got < PLAIN_LINE)
            return JOB_SHORT;
        if (memcmp(line, plain_frame_line, PLAIN_LINE) != 0)
            return JOB_FRAMING;
        at += PLAIN_LINE;
    }
    for (int c = 0; c < 3; c++) {
        const ssize_t got = read_at(r->fd, j->planes[c], r->plane_bytes[c], at);
        if (got < 0) {
            *error = errno;
            return JOB_ERROR;
        }
        if ((size_t)got < r->plane_bytes[c])
            return JOB_SHORT;
        at += got;
    }
    return JOB_WHOLE;
}

// Reads a job taken under the lock, which is let go meanwhile.
void run_job(const input_readers* r, read_job* j, std::unique_lock<std::mutex>& hold)
{
    j->state = JOB_READING;
    hold.unlock();
    int error = 0;
    const int state = read_picture(r, j, &error);
    hold.lock();
    j->state = state;
    j->error = error;
}

void take_jobs(input_readers* r)
{
    std::unique_lock<std::mutex> hold(r->lock);
    for (;;) {
        r->wake.wait(hold, [r] { return r->ending || r->next_read < r->tail; });
        if (r->ending)
            return;
        run_job(r, &r->ring[r->next_read++ % r->ring.size()], hold);
        r->wake.notify_all();
    }
}

// The first reader starts the others (they inherit its blocked signals)
// while the submitting thread reads the first picture: that thread then
// pays for one thread's creation only (0.35 ms each, measured with perf
// trace on a loaded 15-processor virtual machine). Fewer readers when the
// system refuses threads.
void reader_main(input_readers* r, unsigned others)
{
    std::vector<std::thread> started;
    try {
        for (unsigned i = 0; i < others; i++)
            started.emplace_back(reader_main, r, 0u);
    } catch (const std::exception&) {
    }
    take_jobs(r);
    for (std::thread& t : started)
        t.join();
}

// Lends the encoder's free pictures to the pictures that follow, up to one
// job per picture in flight; waits for one only when no job is queued. The
// readers are woken by the caller.
void queue_pictures(input_readers* r)
{
    while (r->tail - r->head < r->ring.size() && r->to_queue != 0 &&
           r->next_offset + (int64_t)r->picture_bytes <= r->file_size) {
        uint8_t* planes[3];
        if (nvx_encoder_lend_input(r->enc, planes, r->tail == r->head) != NVX_OK)
            return;
        {
            std::lock_guard<std::mutex> hold(r->lock);
            read_job* j = &r->ring[r->tail % r->ring.size()];
            std::copy(planes, planes + 3, j->planes);
            j->offset = r->next_offset;
            j->state = JOB_QUEUED;
            r->tail++;
        }
        r->next_offset += (int64_t)r->picture_bytes;
        if (r->to_queue > 0)
            r->to_queue--;
    }
}

// The stream after the pictures handed out, as if it had read them: what it
// says of the pictures left counts from there, and the reading one after
// another goes on there.
void position_input(input_readers* r, int64_t end)
{
    r->handed_out_end = end;
    fseeko(r->in->file, (off_t)end, SEEK_SET);
    r->in->peeked_pos = r->in->peeked_len;
}

// Where the stream reads next, counting what it read ahead to tell the
// formats apart; -1 when the input is no regular file.
int64_t stream_position(const picture_input* in, int64_t* file_size)
{
    struct stat st;
    if (fstat(fileno(in->file), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    *file_size = (int64_t)st.st_size;
    const off_t pos = ftello(in->file);
    return pos < 0 ? -1 : (int64_t)pos - (int64_t)(in->peeked_len - in->peeked_pos);
}

} // namespace

input_readers* readers_start(picture_input* in, nvx_encoder* enc, int width, int height, int64_t pictures)
{
    if (in->is_media || !in->file || pictures == 0)
        return nullptr;
    int64_t file_size = 0;
    const int64_t start = stream_position(in, &file_size);
    const int in_flight = nvx_encoder_pictures_in_flight(enc);
    uint8_t* planes[3];
    // An encoder that lends no picture copies the caller's: then one read
    // after another costs no more.
    if (start < 0 || in_flight < 2 || nvx_encoder_lend_input(enc, planes, 1) != NVX_OK)
        return nullptr;
    nvx_encoder_return_input(enc, planes);
    input_readers* r = new (std::nothrow) input_readers{};
    if (!r)
        return nullptr;
    r->in = in;
    r->enc = enc;
    r->fd = fileno(in->file);
    r->file_size = file_size;
    r->line_bytes = in->is_y4m ? PLAIN_LINE : 0;
    r->plane_bytes[0] = (size_t)width * height;
    r->plane_bytes[1] = r->plane_bytes[2] = (size_t)(width / 2) * (height / 2);
    r->picture_bytes = r->line_bytes + r->plane_bytes[0] + 2 * r->plane_bytes[1];
    r->next_offset = r->handed_out_end = start;
    r->to_queue = pictures;
    // The submitting thread reads too, the picture it wants next when no
    // reader has taken it.
    const unsigned readers = std::min({(unsigned)in_flight - 1, MOST_READERS, std::max(1u, std::thread::hardware_concurrency())});
    try {
        r->ring.resize((size_t)in_flight);
        // The readers must not take the signals, which the submitting
        // thread handles.
        interrupt_hold();
        r->first_reader = std::thread(reader_main, r, readers - 1);
        interrupt_release();
    } catch (const std::exception&) {
        interrupt_release();
        delete r;
        return nullptr;
    }
    return r;
}

readers_result readers_next(input_readers* r, uint8_t* planes[3])
{
    queue_pictures(r);
    std::unique_lock<std::mutex> hold(r->lock);
    if (r->head == r->tail)
        return READERS_STOPPED;
    read_job* j = &r->ring[r->head % r->ring.size()];
    // The picture wanted now is read here unless a reader has taken it: the
    // hand-over to a reader and back costs two wake-ups, which on a busy
    // machine take longer than the read. The readers take those after it.
    const bool here = r->next_read == r->head;
    r->next_read += here;
    if (r->next_read < r->tail)
        r->wake.notify_all();
    if (here)
        run_job(r, j, hold);
    r->wake.wait(hold, [j] { return j->state > JOB_READING; });
    switch (j->state) {
    case JOB_WHOLE:
        std::copy(j->planes, j->planes + 3, planes);
        r->last_picture = j->offset + (int64_t)r->line_bytes;
        r->head++;
        hold.unlock();
        position_input(r, j->offset + (int64_t)r->picture_bytes);
        return READERS_PICTURE;
    case JOB_ERROR:
        errno = j->error;
        return READERS_FAILED;
    default:   // a FRAME line with parameters or none, or the file ended early
        return READERS_STOPPED;
    }
}

int64_t readers_last_picture(const input_readers* r)
{
    return r->last_picture;
}

void readers_stop(input_readers* r)
{
    if (!r)
        return;
    const int error = errno;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->ending = true;
    }
    r->wake.notify_all();
    r->first_reader.join();
    for (size_t k = r->head; k < r->tail; k++)
        nvx_encoder_return_input(r->enc, r->ring[k % r->ring.size()].planes);
    position_input(r, r->handed_out_end);
    delete r;
    errno = error;
}
