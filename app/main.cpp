// nuvex_app: reads raw 8-bit YUV 4:2:0 pictures, codes 40 of them and writes
// an H.265 Annex B byte stream.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include "app/heif.h"
#include "app/input.h"
#include "app/meter.h"
#include "app/options.h"
#include "bitstream/level.h"
#include "encoder/config.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"

namespace {

constexpr int CODED_PICTURES = 40;
// Room for one coded picture before the buffer first has to grow: the raw
// picture's size and the headers, which an intra picture exceeds only at the
// lowest QPs of noise.
constexpr size_t OUTPUT_BUFFER_SLACK = 4096;

// Console messages: standard output, unless the stream goes there.
FILE* console = stdout;

const char* const hint_line = "\r\ntype -h for extended help";

// A file the run writes, with its name for messages; a failed write ends the
// run with status 1.
struct output_file {
    FILE* file = nullptr;
    std::string name;
};

bool open_output(output_file* o, const std::string& path, const char* what)
{
    o->name = path == "-" ? "standard output" : path;
    o->file = path == "-" ? stdout : fopen(path.c_str(), "wb");
    if (!o->file)
        fprintf(stderr, "Error opening %s file: %s: %s\r\n", what, path.c_str(), strerror(errno));
    return o->file != nullptr;
}

// One line and a null pointer when the memory is not there.
void* allocate(size_t bytes, const char* what)
{
    void* p = calloc(bytes, 1);
    if (!p)
        fprintf(stderr, "\r\nError: out of memory for %s (%zu bytes)\r\n", what, bytes);
    return p;
}

bool write_all(output_file* o, const void* data, size_t n)
{
    if (fwrite(data, 1, n, o->file) == n)
        return true;
    fprintf(stderr, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
    return false;
}

bool flush_output(output_file* o)
{
    if (fflush(o->file) == 0)
        return true;
    fprintf(stderr, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
    return false;
}

bool close_output(output_file* o)
{
    if (!o->file)
        return true;
    bool ok = flush_output(o);
    if (o->file != stdout && fclose(o->file) != 0 && ok) {
        fprintf(stderr, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
        ok = false;
    }
    o->file = nullptr;
    return ok;
}

struct coded_output {
    encoder_ctx* enc;
    output_file stream, recon, csv;
    uint8_t* recon_planes[3];
    int width, height;
    byte_stream bytes;
    size_t bytes_capacity;
    int written = 0;
    uint64_t stream_bytes = 0;
    bool heif;              // the pictures are kept for an HEIF file written at the end
    heif_image_file heif_file;
    run_meter meter;
};

// Writes the next coded picture: the one waiting, or with wait the one being
// coded. Returns 1 if one was written, 0 if none was there, -1 if it was lost
// or a write failed.
int write_coded_picture(coded_output* o, bool wait)
{
    nalu* nalus[8];
    uint32_t count = 8;
    int lost = wait ? NUVEX_enc_wait_coded_frame(o->enc, nalus, &count) : NUVEX_enc_get_coded_frame(o->enc, nalus, &count);
    if (lost < 0) {
        fprintf(stderr, "\r\nError: out of memory while coding picture %d\r\n", o->written);
        return -1;
    }
    if (count == 0)
        return 0;
    size_t need = annex_b_size(nalus, count);
    if (need > o->bytes_capacity) {
        free(o->bytes.data);
        o->bytes.data = (uint8_t*)allocate(need, "a coded picture");
        o->bytes_capacity = o->bytes.data ? need : 0;
        if (!o->bytes.data)
            return -1;
    }
    NUVEX_enc_write_annex_b_output(nalus, count, &o->bytes);
    if (o->heif)
        heif_add_picture(&o->heif_file, nalus, count);
    else if (!write_all(&o->stream, o->bytes.data, (size_t)o->bytes.size) || !flush_output(&o->stream))
        return -1;
    o->stream_bytes += (uint64_t)o->bytes.size;
    if (o->recon.file) {
        NUVEX_enc_copy_recon(o->enc, o->recon_planes);
        size_t luma = (size_t)o->width * o->height;
        if (!write_all(&o->recon, o->recon_planes[0], luma) || !write_all(&o->recon, o->recon_planes[1], luma / 4) ||
            !write_all(&o->recon, o->recon_planes[2], luma / 4))
            return -1;
    }
    nvx_frame_stats st;
    NUVEX_enc_get_frame_stats(o->enc, &st);
    if (o->csv.file) {
        char line[160];
        int n = snprintf(line, sizeof(line), "%d,%d,%.4f,%.4f,%.4f,%u,%d\n", st.picture_number, st.nal_bytes,
                         st.psnr[0], st.psnr[1], st.psnr[2], st.coding_ms, st.qp);
        if (!write_all(&o->csv, line, (size_t)n))
            return -1;
    }
    meter_add(&o->meter, &st, (uint64_t)o->bytes.size);
    o->written++;
    return 1;
}

// The version, how it was built, and the kernel sets this processor can run.
void print_version()
{
    printf("nuvex_app %s (%s build)\n", NUVEX_VERSION, NUVEX_BUILD_TYPE);
    printf("kernel sets this processor runs: %s\n", NUVEX_cpu_kernel_sets());
}

int kernel_choice_of(const std::string& name)
{
    if (name == "auto")
        return NVX_KERNELS_AUTO;
    if (name == "portable")
        return NVX_KERNELS_PORTABLE;
    if (name == "sse42")
        return NVX_KERNELS_SSE42;
    if (name == "avx2")
        return NVX_KERNELS_AVX2;
    return -1;
}

bool wants_heif(const std::string& output)
{
    for (const char* ending : {".heic", ".heif", ".HEIC", ".HEIF"}) {
        size_t n = strlen(ending);
        if (output.size() > n && output.compare(output.size() - n, n, ending) == 0)
            return true;
    }
    return false;
}

// The HEIF file of the pictures kept, with the colour description when one
// was set; it replaces the stream.
bool write_heif(coded_output* o, const NvxCfg* cfg)
{
    heif_image_file* f = &o->heif_file;
    f->width = o->width;
    f->height = o->height;
    const uint16_t unspecified = 2;
    f->colour.present = cfg->colour_primaries || cfg->transfer_characteristics || cfg->matrix_coeffs;
    f->colour.colour_primaries = cfg->colour_primaries ? (uint16_t)cfg->colour_primaries : unspecified;
    f->colour.transfer_characteristics = cfg->transfer_characteristics ? (uint16_t)cfg->transfer_characteristics
                                                                       : unspecified;
    f->colour.matrix_coeffs = cfg->matrix_coeffs ? (uint16_t)cfg->matrix_coeffs : unspecified;
    f->colour.full_range = cfg->video_range == NVX_RANGE_FULL;
    std::vector<uint8_t> bytes = heif_file_bytes(f);
    o->stream_bytes = bytes.size();
    return write_all(&o->stream, bytes.data(), bytes.size()) && flush_output(&o->stream);
}

// "4.1" for general_level_idc 123.
std::string level_name(int level_idc)
{
    std::string name = std::to_string(level_idc / 30);
    if (level_idc % 30)
        name += "." + std::to_string(level_idc % 30 / 3);
    return name;
}

// Every check but the frame-rate rule of rate control: the rate may still
// come from a Y4M header.
const char* config_check_before_rate(const NvxCfg* cfg, char* msg, size_t msg_size)
{
    NvxCfg early = *cfg;
    early.fps_num = early.fps_den = 1;
    return config_check(&early, msg, msg_size);
}

// Once the picture size and rate are known: the signalled rate, and a level
// that the stream must fit. Returns false after one line saying why not.
bool settle_signalling(app_options* opts)
{
    NvxCfg* cfg = &opts->cfg;
    cfg->fps_num = opts->fps_num > 0 ? opts->fps_num : 0;
    cfg->fps_den = opts->fps_num > 0 ? opts->fps_den : 0;
    char msg[256];
    if (config_check(cfg, msg, sizeof(msg))) {   // the rate options, now that the rate is known
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    int width, height;
    config_coded_size(cfg, &width, &height);
    if (cfg->level_idc && !level_fits(cfg->level_idc, width, height, cfg->fps_num, cfg->fps_den)) {
        std::string rate;
        if (cfg->fps_num)
            rate = " at " + std::to_string(cfg->fps_num) + (cfg->fps_den > 1 ? "/" + std::to_string(cfg->fps_den) : "") +
                   " pictures a second";
        fprintf(stderr, "\r\nError: -level %s is too low for %dx%d%s: the lowest level it fits is %s\r\n",
                level_name(cfg->level_idc).c_str(), width, height, rate.c_str(),
                level_name(level_lowest(width, height, cfg->fps_num, cfg->fps_den)).c_str());
        return false;
    }
    return true;
}

// Opens the input and, for Y4M input, takes the picture size from its header.
// Returns false after printing why the run cannot start.
bool open_input(picture_input* in, app_options* opts)
{
    if (!input_open(in, opts->input.c_str())) {
        fprintf(stderr, "Error opening input file: %s: %s\r\n", opts->input.c_str(), strerror(errno));
        return false;
    }
    if (!in->is_y4m)
        return true;
    char msg[256];
    if (input_read_header(in, msg, sizeof(msg))) {
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    if (opts->size_given && (opts->cfg.width != in->width || opts->cfg.height != in->height))
        fprintf(stderr, "\r\nWarning: the YUV4MPEG2 header gives %dx%d; -widthxheight %dx%d is ignored\r\n",
                in->width, in->height, opts->cfg.width, opts->cfg.height);
    opts->cfg.width = in->width;
    opts->cfg.height = in->height;
    if (in->fps_num > 0) {
        opts->fps_num = in->fps_num;
        opts->fps_den = in->fps_den;
    }
    if (!opts->range_given)
        opts->cfg.video_range = in->range;
    if (config_check_before_rate(&opts->cfg, msg, sizeof(msg))) {
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    return true;
}

// The file a path names, to tell whether two names reach the same file: an
// existing regular file by device and inode, a file still to be created by
// its directory's device and inode and its own name. Devices and pipes are
// left out: writing one twice destroys nothing.
struct file_identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string leaf;   // empty for an existing file
};

file_identity identify(const std::string& path)
{
    file_identity id;
    struct stat st;
    if (path == "-" || path.empty())
        return id;   // standard input and output are not files here
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            id.known = true;
            id.dev = st.st_dev;
            id.ino = st.st_ino;
        }
        return id;
    }
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (stat(dir.c_str(), &st) == 0) {
        id.known = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    return id;
}

bool same_file(const file_identity& a, const file_identity& b)
{
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.leaf == b.leaf;
}

// Refuses, before anything is opened, an output that would write over the
// input or over another output. Returns false after one line saying which.
bool outputs_are_distinct(const app_options* o)
{
    struct named { const char* option; const std::string* path; };
    const named files[] = {{"-i", &o->input}, {"-o", &o->output}, {"-recon", &o->recon}, {"-csv", &o->csv}};
    file_identity ids[4];
    for (int k = 0; k < 4; k++)
        ids[k] = identify(*files[k].path);
    for (int k = 1; k < 4; k++) {
        for (int j = 0; j < k; j++) {
            if (!same_file(ids[j], ids[k]))
                continue;
            fprintf(stderr, "\r\nError: %s %s is the same file as %s %s: refusing to write over it\r\n",
                    files[k].option, files[k].path->c_str(), files[j].option, files[j].path->c_str());
            return false;
        }
    }
    return true;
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

// The pictures the front end reads into: the last whole picture (coded again
// when the input has ended) and the one being read, which becomes the last
// only when it is whole.
struct picture_buffers {
    uint8_t* last[3] = {};
    uint8_t* next[3] = {};
    // With -frames no picture is kept for repeating: each is read straight
    // into the encoder's frame that codes it, where the encoder allows.
    encoder_ctx* in_place = nullptr;
    const uint8_t* read[3] = {};   // the picture read last
};

bool allocate_pictures(picture_buffers* p, size_t luma_bytes)
{
    // Each chroma buffer is half the luma size; a quarter is used.
    const size_t sizes[3] = {luma_bytes, luma_bytes / 2, luma_bytes / 2};
    for (int c = 0; c < 3; c++) {
        p->last[c] = (uint8_t*)allocate(sizes[c], "the input pictures");
        p->next[c] = p->last[c] ? (uint8_t*)allocate(sizes[c], "the input pictures") : nullptr;
        if (!p->next[c])
            return false;
    }
    return true;
}

// The coded-picture buffer, first as large as a raw picture (it grows when a
// picture needs more), and the reconstruction's planes when it is written.
bool allocate_output(coded_output* o, size_t luma_bytes, bool recon)
{
    for (int c = 0; recon && c < 3; c++) {
        o->recon_planes[c] = (uint8_t*)allocate(c ? luma_bytes / 4 : luma_bytes, "the reconstructed picture");
        if (!o->recon_planes[c])
            return false;
    }
    o->bytes_capacity = luma_bytes * 3 / 2 + OUTPUT_BUFFER_SLACK;
    o->bytes.data = (uint8_t*)allocate(o->bytes_capacity, "the coded pictures");
    return o->bytes.data != nullptr;
}

void free_pictures(picture_buffers* p)
{
    for (int c = 0; c < 3; c++) {
        free(p->last[c]);
        free(p->next[c]);
    }
}

// Reads the next picture; only a whole one replaces the last picture. Sets
// *ended at the input's end. Returns false after a read error or broken
// framing, which it reports.
bool read_next_picture(picture_input* in, picture_buffers* p, int width, int height, bool* ended)
{
    char msg[256];
    uint8_t* into[3] = {p->next[0], p->next[1], p->next[2]};
    const bool in_place = p->in_place && NUVEX_enc_input_planes(p->in_place, into) == 0;
    read_result r = input_read_picture(in, into, width, height, msg, sizeof(msg));
    switch (r) {
    case READ_PICTURE:
        for (int c = 0; c < 3 && !in_place; c++)
            std::swap(p->last[c], p->next[c]);
        for (int c = 0; c < 3; c++)
            p->read[c] = in_place ? into[c] : p->last[c];
        return true;
    case READ_PARTIAL:
        // Without a whole picture before it the run is refused, in one line.
        if (in->pictures > 0)
            fprintf(stderr, "\r\nWarning: the input ends inside picture %d; that picture is dropped\r\n",
                    in->pictures);
        *ended = true;
        return true;
    case READ_END:
        *ended = true;
        return true;
    case READ_BAD_FRAMING:
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    case READ_FAILED:
        break;
    }
    fprintf(stderr, "\r\nError reading input file %s: %s\r\n", in->name, strerror(errno));
    return false;
}

// Whole pictures in the input: those read and those its unread bytes hold
// (Y4M pictures counted with the last FRAME line's length); -1 for a pipe.
int64_t pictures_in_input(const picture_input* in, size_t picture_bytes)
{
    int64_t left = input_bytes_left(in);
    return left < 0 ? -1 : in->pictures + left / (int64_t)(picture_bytes + in->frame_line_bytes);
}

// Without -frames a longer input is cut at 40 pictures: say so, once.
void report_uncoded_pictures(const picture_input* in, const std::string& name, size_t picture_bytes, int coded)
{
    int64_t total = pictures_in_input(in, picture_bytes);
    if (total > coded)
        fprintf(stderr, "\r\nNote: %d of the %lld pictures of %s were coded; -frames 0 codes them all\r\n", coded,
                (long long)total, name.c_str());
}

// The progress line by default only on a terminal that no per-picture line
// is written to: there, redrawing a line in place keeps it readable.
bool progress_wanted(const app_options* o)
{
    if (o->progress >= 0)
        return o->progress == 1;
    return isatty(2) && (o->quiet || !isatty(fileno(console)));
}

// For the progress line's percentage: the pictures the run will code, or 0.
int expected_pictures(const app_options* o, const picture_input* in, size_t picture_bytes)
{
    if (!o->frames_given)
        return CODED_PICTURES;
    int64_t in_file = pictures_in_input(in, picture_bytes);
    if (o->frames == 0)
        return (int)std::clamp<int64_t>(in_file, 0, INT32_MAX);
    return in_file < 0 ? o->frames : (int)std::min<int64_t>(o->frames, in_file);
}

void print_rate(int written, uint32_t elapsed)
{
    // No picture, or none in a measurable time, is no rate: 0 rather than nan.
    double fps = written > 0 && elapsed > 0 ? 1000.0 * written / elapsed : 0.0;
    fprintf(console, "\r\n%d frames en %d milisegundos: %f fps", written, (int)elapsed, fps);
    fflush(console);
}

// What follows from the options, and the checks that need no file: the
// console, HEIF output, the values' ranges, the kernel set, and outputs that
// would write over the input or each other. Returns false after one line.
bool settle_options(app_options* opts, int* kernel_choice)
{
    if (opts->output == "-") {
        // The stream owns standard output: the console lines go to standard error.
        console = stderr;
        NUVEX_set_console(stderr);
    }
    if (wants_heif(opts->output))
        opts->heif = true;
    // Each image item of an HEIF file must decode alone: every picture an IDR.
    // A still image file holds the input's pictures, none repeated: without
    // -frames, all of them.
    if (opts->heif) {
        opts->cfg.idr_period = 1;
        if (!opts->frames_given) {
            opts->frames_given = true;
            opts->frames = 0;
        }
    }
    if (opts->progress != -1 && opts->progress != 0 && opts->progress != 1) {
        fprintf(stderr, "\r\nError: -progress %d is not valid: use 0 or 1\r\n", opts->progress);
        return false;
    }
    if (opts->frames_given && opts->frames < 0) {
        fprintf(stderr, "\r\nError: -frames %d is not valid: use 0 or more\r\n", opts->frames);
        return false;
    }
    char msg[256];
    if (config_check_before_rate(&opts->cfg, msg, sizeof(msg))) {
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    *kernel_choice = kernel_choice_of(opts->kernels);
    if (*kernel_choice < 0) {
        fprintf(stderr, "\r\nError: -kernels %s is not valid: use auto, portable, sse42 or avx2\r\n", opts->kernels.c_str());
        return false;
    }
    if (*kernel_choice == NVX_KERNELS_SSE42 && !NUVEX_cpu_can_run(*kernel_choice)) {
        fprintf(stderr, "\r\nError: -kernels sse42: this processor has no SSE4.2\r\n");
        return false;
    }
    if (*kernel_choice == NVX_KERNELS_AVX2 && !NUVEX_cpu_can_run(*kernel_choice)) {
        fprintf(stderr, "\r\nError: -kernels avx2: this processor has no AVX2\r\n");
        return false;
    }
    return outputs_are_distinct(opts);
}

// A buffer too small for the pictures even at QP 51 cannot be kept: say so
// once, with the size this stream needed, instead of a silent broken promise.
void report_vbv_underflows(encoder_ctx* enc, const NvxCfg* cfg, int pictures)
{
    double needed_bits;
    const int64_t underflows = NUVEX_enc_vbv_underflows(enc, &needed_bits);
    if (underflows == 0)
        return;
    fprintf(stderr,
            "\r\nWarning: %lld of %d pictures took more than the VBV buffer held, even at QP 51: "
            "this stream needs -vbv_bufsize %lld or more at -vbv_maxrate %d\r\n",
            (long long)underflows, pictures, (long long)std::ceil(needed_bits / 1000), cfg->vbv_maxrate_kbps);
}

int run(int argc, char** argv)
{
    // A reader that closes the pipe early is a write error like any other:
    // reported with its reason and status 1, not a silent death by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    app_options opts;
    config_set_defaults(&opts.cfg);
    if (argc == 1) {
        printf("%s", hint_line);
        return 0;
    }
    char msg[256];
    switch (parse_options(&opts, argc, argv, msg, sizeof(msg))) {
    case PARSE_HELP:
        print_usage(stdout);
        return 0;
    case PARSE_VERSION:
        print_version();
        return 0;
    case PARSE_UNKNOWN:
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        printf("%s", hint_line);
        return 1;
    case PARSE_BAD_VALUE:
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return 1;
    case PARSE_OK:
        break;
    }
    int kernel_choice;
    if (!settle_options(&opts, &kernel_choice))
        return 1;

    // Everything that can fail before coding happens before an output file is
    // created or truncated.
    picture_input in;
    if (!open_input(&in, &opts) || !settle_signalling(&opts)) {
        input_close(&in);
        return 1;
    }
    const int width = opts.cfg.width, height = opts.cfg.height;
    const size_t luma_bytes = (size_t)width * height;
    const size_t picture_bytes = luma_bytes + 2 * (size_t)(width / 2) * (height / 2);
    const int64_t input_bytes = input_bytes_left(&in);
    if (!in.is_y4m && input_bytes > (int64_t)picture_bytes && input_bytes % (int64_t)picture_bytes)
        fprintf(stderr, "\r\nWarning: %s holds %lld bytes, not a whole number of %dx%d pictures (%zu bytes each)\r\n",
                opts.input.c_str(), (long long)input_bytes, width, height, picture_bytes);
    coded_output sink{};
    sink.heif = opts.heif;
    sink.width = width;
    sink.height = height;
    picture_buffers pictures;
    bool ready = allocate_pictures(&pictures, luma_bytes) && allocate_output(&sink, luma_bytes, !opts.recon.empty());
    // -quiet: the encoder's console lines go nowhere. Set before the encoder
    // starts, since its threads read it.
    FILE* quiet_console = ready && opts.quiet ? fopen("/dev/null", "w") : nullptr;
    if (quiet_console)
        NUVEX_set_console(quiet_console);
    if (opts.cfg.frame_threads > NVX_MAX_FRAMES) {
        fprintf(stderr, "\r\nWarning: -frame_threads %d is more than %d: %d pictures are coded at once\r\n",
                opts.cfg.frame_threads, NVX_MAX_FRAMES, NVX_MAX_FRAMES);
        opts.cfg.frame_threads = NVX_MAX_FRAMES;
    }
    if (opts.qp_given)
        opts.cfg.rc_first_qp = opts.cfg.qp;
    const bool counted = opts.frames_given;
    const int limit = counted ? opts.frames : CODED_PICTURES;   // 0: the whole input
    config_choose_threads(&opts.cfg, available_processors(), limit, opts.wpp_given);
    encoder_ctx* enc = ready ? NUVEX_enc_init() : nullptr;
    if (enc) {
        NUVEX_enc_set_kernels(enc, kernel_choice);
        if (!NUVEX_enc_control(enc, 0, &opts.cfg)) {
            NUVEX_enc_close(enc);
            enc = nullptr;
        }
    }
    if (ready && !enc) {
        fprintf(stderr, "\r\nError: out of memory for the encoder of %dx%d pictures\r\n", width, height);
        ready = false;
    }
    sink.enc = enc;
    pictures.in_place = counted ? enc : nullptr;
    bool input_ended = false;
    if (ready && !read_next_picture(&in, &pictures, width, height, &input_ended))
        ready = false;
    if (ready && input_ended) {
        fprintf(stderr, "\r\nError: %s holds no complete picture of %dx%d\r\n", opts.input.c_str(), width, height);
        ready = false;
    }
    ready = ready && open_output(&sink.stream, opts.output, "output") &&
            (opts.recon.empty() || open_output(&sink.recon, opts.recon, "recon")) &&
            (opts.csv.empty() || open_output(&sink.csv, opts.csv, "csv"));

    const char* csv_header = "picture,nal_bytes,psnr_y,psnr_u,psnr_v,coding_ms,qp\n";
    bool ok = ready && (!sink.csv.file || write_all(&sink.csv, csv_header, strlen(csv_header)));
    video_frame frame{};
    uint32_t start_tick = tick_ms();
    meter_start(&sink.meter, stderr, progress_wanted(&opts), expected_pictures(&opts, &in, picture_bytes),
                opts.fps_num, opts.fps_den);

    // Without -frames: 40 coded pictures, the last whole picture repeated when
    // the input is shorter. With -frames the input's end ends the run. A
    // picture the input ends inside is dropped either way. The first picture
    // was read before the outputs were opened.
    int submitted = 0;
    while (ok) {
        if (limit > 0 && submitted == limit)
            break;
        if (submitted > 0 && !input_ended && !read_next_picture(&in, &pictures, width, height, &input_ended)) {
            ok = false;
            break;
        }
        if (counted && input_ended)
            break;
        for (int c = 0; c < 3; c++)
            frame.planes[c] = pictures.read[c];

        // Every frame holding a picture not yet taken: take the oldest first.
        while (ok && NUVEX_enc_encode(enc, &frame) < 0)
            ok = write_coded_picture(&sink, true) >= 0;
        if (!ok)
            break;
        if (!opts.quiet) {
            fprintf(console, "\r\ninput_frame %d introducida en NUVEX_enc_encode", submitted);
            fflush(console);
        }
        submitted++;

        int r;
        while ((r = write_coded_picture(&sink, false)) > 0) {}
        ok = r == 0;
    }
    // Every picture submitted is written before the encoder closes.
    while (ok && sink.written < submitted)
        ok = write_coded_picture(&sink, true) > 0;

    if (ok && sink.heif && sink.written > 0)
        ok = write_heif(&sink, &opts.cfg);
    meter_end_progress(&sink.meter);
    if (ok)
        print_rate(sink.written, tick_ms() - start_tick);
    if (ok && !counted)
        report_uncoded_pictures(&in, opts.input, picture_bytes, sink.written);
    if (ok)
        meter_finish(&sink.meter);
    if (ok)
        report_vbv_underflows(enc, &opts.cfg, sink.written);
    if (enc)
        NUVEX_enc_close(enc);
    if (ok && sink.csv.file && opts.fps_num > 0 && sink.written > 0) {
        double seconds = (double)sink.written * opts.fps_den / opts.fps_num;
        char line[64];
        int n = snprintf(line, sizeof(line), "bitrate_kbps,%.2f\n", (double)sink.stream_bytes * 8 / seconds / 1000);
        ok = write_all(&sink.csv, line, (size_t)n);
    }
    input_close(&in);
    // Close every file, also after a failure, and report each that failed.
    bool closed = close_output(&sink.stream);
    closed = close_output(&sink.recon) && closed;
    closed = close_output(&sink.csv) && closed;
    free_pictures(&pictures);
    for (uint8_t* p : sink.recon_planes)
        free(p);
    free(sink.bytes.data);
    if (quiet_console) {
        NUVEX_set_console(console);
        fclose(quiet_console);
    }
    return ok && closed ? 0 : 1;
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
