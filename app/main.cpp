// nuvex_app: reads raw 8-bit YUV 4:2:0 pictures, codes 40 of them and writes
// an H.265 Annex B byte stream.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "app/input_buffers.h"
#include "app/interrupt.h"
#include "app/options.h"
#include "app/settle.h"
#include "app/sink.h"

namespace {

constexpr int CODED_PICTURES = 40;
// The status of a run ended by Ctrl-C, as shells report a process that
// SIGINT ended: 128 + 2.
constexpr int INTERRUPTED_STATUS = 130;

const char* const hint_line = "\r\ntype -h for extended help";

// Everything a run holds. Whatever path the run leaves by, the destructor
// stops the encoder, closes the input and any output still open (an HEIF
// file not complete is removed) and frees the buffers.
struct run_record {
    app_options opts;
    FILE* console = stdout;   // console messages: standard output, unless the stream goes there
    FILE* quiet_console = nullptr;
    picture_input in{};
    picture_buffers pictures;
    heif_tile_planes tile;    // with an HEIF grid: the tile being submitted
    coded_output sink;
    nvx_encoder* enc = nullptr;
    size_t picture_bytes = 0;
    bool counted = false;     // -frames given: the input's end ends the run
    int limit = 0;            // pictures to code; 0: the whole input
    bool input_ended = false;
    int submitted = 0;
    uint32_t start_tick = 0;

    run_record()
    {
        opts.cfg.reset(nvx_config_new());
        if (!opts.cfg)
            throw std::bad_alloc();
    }
    run_record(const run_record&) = delete;
    run_record& operator=(const run_record&) = delete;
    ~run_record()
    {
        end_reading_ahead(&pictures);
        nvx_encoder_close(enc);
        input_close(&in);
        sink_close(&sink, false);
        free_pictures(&pictures);
        sink_free(&sink);
        if (quiet_console)
            fclose(quiet_console);
    }
};

// The version, how it was built, and the kernel sets this processor can run.
void print_version()
{
    printf("nuvex_app %s (%s build)\n", NUVEX_VERSION, NUVEX_BUILD_TYPE);
    printf("kernel sets this processor runs: %s\n", nvx_cpu_kernel_sets());
}

// Reads the command line. Returns false with *status set when the run ends
// here: the usage text, the version, or a refusal.
bool read_command_line(run_record* r, int argc, char** argv, int* status)
{
    *status = 0;
    if (argc == 1) {
        printf("%s", hint_line);
        return false;
    }
    char msg[256];
    switch (parse_options(&r->opts, argc, argv, msg, sizeof(msg))) {
    case PARSE_HELP:
        print_usage(stdout);
        return false;
    case PARSE_VERSION:
        print_version();
        return false;
    case PARSE_UNKNOWN:
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        printf("%s", hint_line);
        *status = 1;
        return false;
    case PARSE_BAD_VALUE:
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        *status = 1;
        return false;
    case PARSE_OK:
        break;
    }
    return true;
}

// The progress line by default only on a terminal that no per-picture line
// is written to: there, redrawing a line in place keeps it readable.
bool progress_wanted(const run_record* r)
{
    if (r->opts.progress >= 0)
        return r->opts.progress == 1;
    return isatty(2) && (r->opts.quiet || !isatty(fileno(r->console)));
}

// For the progress line's percentage: the pictures the run will code, or 0.
int expected_pictures(const run_record* r)
{
    if (!r->opts.frames_given)
        return CODED_PICTURES;
    int64_t in_file = pictures_in_input(&r->in, r->picture_bytes);
    if (r->opts.frames == 0)
        return (int)std::clamp<int64_t>(in_file, 0, INT32_MAX);
    return in_file < 0 ? r->opts.frames : (int)std::min<int64_t>(r->opts.frames, in_file);
}

void print_rate(FILE* console, int written, uint32_t elapsed)
{
    // No picture, or none in a measurable time, is no rate: 0 rather than nan.
    double fps = written > 0 && elapsed > 0 ? 1000.0 * written / elapsed : 0.0;
    fprintf(console, "\r\n%d frames en %d milisegundos: %f fps", written, (int)elapsed, fps);
    fflush(console);
}

// A buffer too small for the pictures even at QP 51 cannot be kept: say so
// once, with the size this stream needed, instead of a silent broken promise.
void report_vbv_underflows(nvx_encoder* enc, const nvx_config* cfg, int pictures)
{
    double needed_bits;
    const int64_t underflows = nvx_encoder_vbv_underflows(enc, &needed_bits);
    if (underflows == 0)
        return;
    const char* maxrate = nvx_option_value(cfg, "-vbv_maxrate");
    fprintf(stderr,
            "\r\nWarning: %lld of %d pictures took more than the VBV buffer held, even at QP 51: "
            "this stream needs -vbv_bufsize %lld or more at -vbv_maxrate %d\r\n",
            (long long)underflows, pictures, (long long)std::ceil(needed_bits / 1000), maxrate ? (int)strtol(maxrate, nullptr, 10) : 0);
}

// The encoder with the settled options; its threads start here and must not
// take the signals, which belong to the thread that reads the input.
bool start_encoder(run_record* r)
{
    settle_encoder_format(&r->opts);
    nvx_config_console(r->opts.cfg.get(), r->quiet_console ? r->quiet_console : r->console);
    interrupt_hold();
    const int status = nvx_encoder_open(r->opts.cfg.get(), &r->enc);
    interrupt_release();
    if (status == NVX_ERR_MEMORY)
        fprintf(stderr, "\r\nError: out of memory for the encoder of %dx%d pictures\r\n", r->opts.format.width,
                r->opts.format.height);
    else if (status != NVX_OK)
        fprintf(stderr, "\r\nError: %s\r\n", nvx_config_message(r->opts.cfg.get()));
    r->sink.enc = r->enc;
    // A grid's tiles are cut from the picture the front end keeps.
    r->pictures.in_place = r->counted && !heif_grid_used(&r->opts.grid) ? r->enc : nullptr;
    r->pictures.lender = heif_grid_used(&r->opts.grid) ? nullptr : r->enc;
    r->pictures.read_limit = r->limit == 0 ? -1 : r->limit;
    return r->enc != nullptr;
}

// The options settled against the input: its header read, the picture size,
// rate and level known. Returns false after one line saying why not.
bool settle_with_input(run_record* r)
{
    app_options* opts = &r->opts;
    if (opts->output == "-") {
        // The stream owns standard output: the console lines go to standard error.
        r->console = stderr;
    }
    if (!settle_options(opts))
        return false;
    // Ctrl-C while the input is opened or its header read ends them too.
    if (opts->input == "-")
        interrupt_end_input_on_stop(STDIN_FILENO);
    const media_request request = {opts->stream, opts->format.matrix_coeffs,
                                   opts->range_given ? opts->format.range : NVX_RANGE_UNSIGNALLED};
    if (!open_input(&r->in, opts->input, settle_input_side_limit(opts), request))
        return false;
    if (r->in.file)   // media input is read by FFmpeg's libraries, which Ctrl-C stops between pictures
        interrupt_end_input_on_stop(fileno(r->in.file));
    if (!settle_input_header(opts, &r->in) || !settle_signalling(opts))
        return false;
    const int width = opts->format.width, height = opts->format.height;
    r->picture_bytes = (size_t)width * height + 2 * (size_t)(width / 2) * (height / 2);
    warn_of_partial_size(&r->in, r->picture_bytes, width, height);
    char msg[256];
    if (opts->seek > 0 && input_skip_pictures(&r->in, opts->seek, width, height, msg, sizeof(msg))) {
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    r->counted = opts->frames_given;
    r->limit = r->counted ? opts->frames : CODED_PICTURES;
    settle_coding(opts, r->limit);
    return true;
}

// The buffers, and the encoder with its console: with -quiet its lines go
// nowhere.
bool prepare_coding(run_record* r)
{
    const size_t luma_bytes = (size_t)r->opts.format.width * r->opts.format.height;
    r->sink.heif = r->opts.heif;
    r->sink.width = r->opts.format.width;
    r->sink.height = r->opts.format.height;
    r->sink.grid = r->opts.grid;
    if (heif_grid_used(&r->opts.grid) && !heif_tile_allocate(&r->tile, &r->opts.grid))
        return false;
    if (!allocate_pictures(&r->pictures, luma_bytes) ||
        !sink_allocate(&r->sink, luma_bytes, !r->opts.recon.empty()))
        return false;
    r->quiet_console = r->opts.quiet ? fopen("/dev/null", "w") : nullptr;
    return start_encoder(r);
}

// Everything that can fail before coding happens before an output file is
// created or truncated; the first picture is read before the outputs are
// opened. Returns false after one line saying why the run cannot start, or
// when Ctrl-C came before the first picture was read.
bool set_up(run_record* r)
{
    if (!settle_with_input(r) || !prepare_coding(r) ||
        !read_next_picture(&r->in, &r->pictures, r->opts.format.width, r->opts.format.height, &r->input_ended) ||
        interrupt_requested())
        return false;
    if (r->input_ended) {
        fprintf(stderr, "\r\nError: %s holds no complete picture of %dx%d\r\n", r->opts.input.c_str(),
                r->opts.format.width, r->opts.format.height);
        return false;
    }
    if (!sink_open(&r->sink, &r->opts))
        return false;
    r->start_tick = meter_tick_ms();
    meter_start(&r->sink.meter, stderr, progress_wanted(r), expected_pictures(r), r->opts.fps_num, r->opts.fps_den);
    return true;
}

// Hands one picture to the encoder (with an HEIF grid, tile by tile),
// writing the coded pictures that wait for room, then those coded meanwhile.
bool submit_picture(run_record* r)
{
    const heif_grid* grid = &r->opts.grid;
    for (int tile = 0; tile < heif_grid_tiles(grid); tile++) {
        nvx_picture picture{};
        if (heif_grid_used(grid))
            heif_grid_cut(grid, r->pictures.last, tile, r->tile.planes);
        for (int c = 0; c < 3; c++)
            picture.planes[c] = heif_grid_used(grid) ? r->tile.planes[c] : r->pictures.read[c];
        // Every frame holding a picture not yet taken: take the oldest first.
        int status;
        while ((status = nvx_encoder_encode(r->enc, &picture)) == NVX_ERR_AGAIN) {
            if (sink_write_picture(&r->sink, true) < 0)
                return false;
        }
        if (status != NVX_OK) {
            fprintf(stderr, "\r\nError: %s\r\n", nvx_error_text(status));
            return false;
        }
    }
    if (!r->opts.quiet) {
        fprintf(r->console, "\r\ninput_frame %d introducida en NUVEX_enc_encode", r->submitted);
        fflush(r->console);
    }
    r->submitted++;
    int written;
    while ((written = sink_write_picture(&r->sink, false)) > 0) {}
    return written == 0;
}

// Without -frames: 40 coded pictures, the last whole picture repeated when
// the input is shorter. With -frames the input's end ends the run. A picture
// the input ends inside is dropped either way; Ctrl-C ends the input. Every
// picture submitted is written before the encoder closes.
bool code_pictures(run_record* r)
{
    const int width = r->opts.format.width, height = r->opts.format.height;
    while (r->limit == 0 || r->submitted < r->limit) {
        if (r->submitted > 0 && !r->input_ended &&
            !read_next_picture(&r->in, &r->pictures, width, height, &r->input_ended))
            return false;
        if (interrupt_requested() || (r->counted && r->input_ended))
            break;
        if (!submit_picture(r))
            return false;
    }
    while (r->sink.written < r->submitted) {
        if (sink_write_picture(&r->sink, true) <= 0)
            return false;
    }
    return true;
}

// The HEIF file, the console's last lines, the csv's rate line, and the
// files closed. Returns the run's status.
int finish(run_record* r, bool ok)
{
    const bool interrupted = interrupt_requested();
    // The input's position counts the pictures not coded.
    end_reading_ahead(&r->pictures);
    if (ok && r->sink.heif && r->sink.written > 0) {
        r->sink.heif_file.icc.assign(r->in.source.icc, r->in.source.icc + r->in.source.icc_size);
        ok = sink_write_heif(&r->sink, &r->opts.format);
    }
    meter_end_progress(&r->sink.meter);
    if (ok) {
        print_rate(r->console, r->sink.written, meter_tick_ms() - r->start_tick);
        if (!r->counted && !interrupted)
            report_uncoded_pictures(&r->in, r->picture_bytes, r->sink.written);
        meter_finish(&r->sink.meter, interrupted);
        report_vbv_underflows(r->enc, r->opts.cfg.get(), r->sink.written);
    }
    nvx_encoder_close(r->enc);
    r->enc = nullptr;
    ok = ok && sink_write_bitrate(&r->sink, r->opts.fps_num, r->opts.fps_den);
    input_close(&r->in);
    // Close every file, also after a failure, and report each that failed.
    const bool closed = sink_close(&r->sink, ok);
    return !ok || !closed ? 1 : interrupted ? INTERRUPTED_STATUS : 0;
}

int run(int argc, char** argv)
{
    // A reader that closes the pipe early is a write error like any other:
    // reported with its reason and status 1, not a silent death by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Likewise a file grown past the size limit (ulimit -f): EFBIG, status 1.
    signal(SIGXFSZ, SIG_IGN);
    interrupt_install();
    run_record r;
    int status;
    if (!read_command_line(&r, argc, argv, &status))
        return status;
    if (!set_up(&r))
        return interrupt_requested() ? INTERRUPTED_STATUS : 1;
    const bool ok = code_pictures(&r);
    return finish(&r, ok);
}

// A descriptor 0 to 2 that is closed at start would be taken by the first file
// opened, and console text meant for it would land in that file.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);   // takes the lowest free descriptor: fd
    }
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    // The front end's own containers (names, header lines) are the only
    // allocations that can throw.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "\r\nError: out of memory\r\n");
        return 1;
    }
}
