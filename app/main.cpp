// nuvex_app: reads raw 8-bit YUV 4:2:0 pictures, codes 40 of them and writes
// an H.265 Annex B byte stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cerrno>

#include "app/input.h"
#include "encoder/config.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"
#include "encoder/presets.h"

namespace {

constexpr int CODED_PICTURES = 40;
constexpr size_t OUTPUT_BUFFER_BYTES = 134217728;

const char* const usage_lines[] = {
    "\r\nnuvex_app [-option] [value]...\r\n",
    "options:\r\n",
    "-h: \t\t\t help\r\n",
    "-i: \t\t\t input yuv file\r\n",
    "-o: \t\t\t output 265 file\r\n",
    "-widthxheight: \t\t default = 1280x720\r\n",
    "-cu_size: \t\t cu size[16,32 or 64], default = 64\r\n",
    "-qp: \t\t\t fixed qp[0-51], default = 32\r\n",
    "-n_wpp_threads: \t 0:no wpp, >0-number of wpp threads, default = 1\r\n",
    "-max_intra_pred_depth: \t [0-4], default = 4\r\n",
    "-max_intra_tr_depth: \t [0-4], default = 4\r\n",
    "-sign_hiding: \t\t 0=off, 1=on, default = 1\r\n",
    "-performance_mode: \t 0=full computation, 1=fast , 2= ultra fast\r\n",
    "-rd: \t\t\t 0=off, 1=full rd , 2= fast rd\r\n",
    "\r\nexamples:\r\n\r\n",
    "nuvex_app -i /home/vardo/Patrones/720p5994_parkrun_ter.yuv -o output0.265 -widthxheight 1280x720 -n_wpp_threads 10 -performance_mode 2 -rd_mode 2\r\n",
    "nuvex_app -i /home/vardo/Patrones/720p5994_parkrun_ter.yuv -o output0.265 -widthxheight 1280x720 -n_wpp_threads 10 -performance_mode 1 -rd_mode 2\r\n",
    "nuvex_app -i /home/vardo/Patrones/720p5994_parkrun_ter.yuv -o output0.265 -widthxheight 1280x720 -n_wpp_threads 10 -performance_mode 1 -rd_mode 1\r\n",
};

// Options beyond the original set, listed after its usage text.
const char* const extra_usage_lines[] = {
    "\r\nmore options:\r\n",
    "-frames: \t\t pictures to code, 0 = the whole input (the input's end then ends the run)\r\n",
    "-recon: \t\t write the reconstructed pictures (raw yuv 4:2:0, coding order) to a file\r\n",
    "-kernels: \t\t auto, portable or sse42 kernel set, default = auto (sse42 where the processor has it)\r\n",
    "-csv: \t\t\t write one line of statistics per coded picture to a file\r\n",
    "-fps: \t\t\t frame rate of raw input, N or N/D (for the csv bitrate), default = none\r\n",
    "-i - / -o -: \t\t read standard input / write the stream to standard output\r\n",
    "input files that begin with YUV4MPEG2 are read as Y4M (4:2:0 8-bit): size and rate from their header\r\n",
    "-satd: \t\t\t 0=rank intra mode candidates by SAD, 1=by SATD (Hadamard), default = 0\r\n",
    "-all_modes: \t\t 0=13-mode luma search pattern, 1=all 35 luma modes, default = 0\r\n",
    "-rd_candidates: \t K best luma modes (plus the MPMs) and all chroma modes coded and compared by D+lambda*R, 0=only the best, default = 0\r\n",
    "-rdoq: \t\t\t 0=quantise by rounding, 1=rate-distortion optimised quantisation, 2=the same only for the chosen modes (rounding while -rd_candidates are compared), default = 0\r\n",
    "-rd_tree_check: \t 1=RD candidates coded through the whole transform tree, 0=as the largest transform blocks only, default = 1\r\n",
    "-rd_chroma_candidates: \t chroma modes in the RD check: 5=all, 1-4=that many of the best by SAD/SATD (at most 3) and the derived mode, default = 5\r\n",
    "-preset: \t\t ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow or placebo: sets -performance_mode, -rd_mode and the options above; options after it override it\r\n",
};

// Console messages: standard output, unless the stream goes there.
FILE* console = stdout;

const char* const hint_line = "\r\ntype -h for extended help";

struct app_options {
    std::string input = "C:\\Patrones\\720p5994_parkrun_ter.yuv";
    std::string output = "output.265";
    std::string recon;
    std::string csv;
    bool size_given = false;
    std::string kernels = "auto";
    bool fps_given = false;
    int32_t fps_num = 0, fps_den = 1;   // 0: frame rate unknown
    bool frames_given = false;
    int32_t frames = 0;     // with frames_given: 0 = the whole input
    NvxCfg cfg{};
};

// A value that does not convert leaves the field as it was.
void read_int(const char* text, int32_t* field)
{
    int v;
    if (sscanf(text, "%d", &v) == 1)
        *field = v;
}

// Returns false for a name that is no option.
bool apply_option(app_options* o, const char* name, const char* value)
{
    NvxCfg* cfg = &o->cfg;
    if (!strcmp(name, "-i")) {
        o->input = value;
    } else if (!strcmp(name, "-o")) {
        o->output = value;
    } else if (!strcmp(name, "-frames")) {
        o->frames_given = true;
        read_int(value, &o->frames);
    } else if (!strcmp(name, "-recon")) {
        o->recon = value;
    } else if (!strcmp(name, "-kernels")) {
        o->kernels = value;
    } else if (!strcmp(name, "-csv")) {
        o->csv = value;
    } else if (!strcmp(name, "-fps")) {
        int num = 0, den = 1;
        o->fps_given = true;
        if (sscanf(value, "%d/%d", &num, &den) >= 1) {
            o->fps_num = num;
            o->fps_den = den;
        }
    } else if (!strcmp(name, "-preset")) {
        // Applied where it stands: options after it override its settings.
        return config_apply_preset(cfg, value);
    } else if (!strcmp(name, "-widthxheight")) {
        int w, h;
        int got = sscanf(value, "%dx%d", &w, &h);
        o->size_given = true;
        if (got >= 1)
            cfg->width = w;
        if (got == 2)
            cfg->height = h;
    } else if (!strcmp(name, "-n_wpp_threads")) {
        read_int(value, &cfg->n_wpp_threads);
        cfg->wpp_enabled = cfg->n_wpp_threads != 0;
    } else {
        struct { const char* name; int32_t* field; } numeric[] = {
            {"-cu_size", &cfg->cu_size},
            {"-qp", &cfg->qp},
            {"-max_intra_pred_depth", &cfg->max_intra_pred_depth},
            {"-max_intra_tr_depth", &cfg->max_intra_tr_depth},
            {"-max_inter_tr_depth", &cfg->max_inter_tr_depth},
            {"-sign_hiding", &cfg->sign_hiding},
            {"-performance_mode", &cfg->performance_mode},
            {"-rd_mode", &cfg->rd_mode},
            {"-satd", &cfg->satd},
            {"-all_modes", &cfg->all_modes},
            {"-rd_candidates", &cfg->rd_candidates},
            {"-rdoq", &cfg->rdoq},
            {"-rd_tree_check", &cfg->rd_tree_check},
            {"-rd_chroma_candidates", &cfg->rd_chroma_candidates},
        };
        for (auto& opt : numeric) {
            if (!strcmp(name, opt.name)) {
                read_int(value, opt.field);
                return true;
            }
        }
        return false;
    }
    return true;
}

enum parse_result { PARSE_OK, PARSE_HELP, PARSE_ERROR };

parse_result parse_options(app_options* o, int argc, char** argv)
{
    int i = 1;
    while (i < argc) {
        if (!strcmp(argv[i], "-h"))
            return PARSE_HELP;
        // Every other option takes the argument after it as its value.
        if (i + 1 >= argc || !apply_option(o, argv[i], argv[i + 1]))
            return PARSE_ERROR;
        i += 2;
    }
    return PARSE_OK;
}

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
        fprintf(console, "Error opening %s file: %s\r\n", what, path.c_str());
    return o->file != nullptr;
}

bool write_all(output_file* o, const void* data, size_t n)
{
    if (fwrite(data, 1, n, o->file) == n)
        return true;
    fprintf(console, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
    return false;
}

bool flush_output(output_file* o)
{
    if (fflush(o->file) == 0)
        return true;
    fprintf(console, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
    return false;
}

bool close_output(output_file* o)
{
    if (!o->file)
        return true;
    bool ok = flush_output(o);
    if (o->file != stdout && fclose(o->file) != 0 && ok) {
        fprintf(console, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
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
};

// Writes a coded picture if one is waiting. Returns 1 if one was written, 0
// if none was waiting, -1 if a write failed.
int poll_coded_picture(coded_output* o)
{
    nalu* nalus[8];
    uint32_t count = 8;
    NUVEX_enc_get_coded_frame(o->enc, nalus, &count);
    if (count == 0)
        return 0;
    size_t need = annex_b_size(nalus, count);
    if (need > o->bytes_capacity) {
        free(o->bytes.data);
        o->bytes.data = (uint8_t*)malloc(need);
        o->bytes_capacity = o->bytes.data ? need : 0;
        if (!o->bytes.data) {
            fprintf(console, "\r\nError: no memory for a coded picture of %zu bytes\r\n", need);
            return -1;
        }
    }
    NUVEX_enc_write_annex_b_output(nalus, count, &o->bytes);
    if (!write_all(&o->stream, o->bytes.data, (size_t)o->bytes.size) || !flush_output(&o->stream))
        return -1;
    o->stream_bytes += (uint64_t)o->bytes.size;
    if (o->recon.file) {
        NUVEX_enc_copy_recon(o->enc, o->recon_planes);
        size_t luma = (size_t)o->width * o->height;
        if (!write_all(&o->recon, o->recon_planes[0], luma) || !write_all(&o->recon, o->recon_planes[1], luma / 4) ||
            !write_all(&o->recon, o->recon_planes[2], luma / 4))
            return -1;
    }
    if (o->csv.file) {
        nvx_frame_stats st;
        NUVEX_enc_get_frame_stats(o->enc, &st);
        char line[160];
        int n = snprintf(line, sizeof(line), "%d,%d,%.4f,%.4f,%.4f,%u\n", st.picture_number, st.nal_bytes,
                         st.psnr[0], st.psnr[1], st.psnr[2], st.coding_ms);
        if (!write_all(&o->csv, line, (size_t)n))
            return -1;
    }
    o->written++;
    return 1;
}

int kernel_choice_of(const std::string& name)
{
    if (name == "auto")
        return NVX_KERNELS_AUTO;
    if (name == "portable")
        return NVX_KERNELS_PORTABLE;
    if (name == "sse42")
        return NVX_KERNELS_SSE42;
    return -1;
}

// Opens the input and, for Y4M input, takes the picture size from its header.
// Returns false after printing why the run cannot start.
bool open_input(picture_input* in, app_options* opts)
{
    if (!input_open(in, opts->input.c_str())) {
        fprintf(console, "Error opening input file: %s\r\n", opts->input.c_str());
        return false;
    }
    if (!in->is_y4m)
        return true;
    char msg[256];
    if (input_read_header(in, msg, sizeof(msg))) {
        fprintf(console, "\r\nError: %s\r\n", msg);
        return false;
    }
    if (opts->size_given && (opts->cfg.width != in->width || opts->cfg.height != in->height))
        fprintf(console, "\r\nWarning: the YUV4MPEG2 header gives %dx%d; -widthxheight %dx%d is ignored\r\n",
                in->width, in->height, opts->cfg.width, opts->cfg.height);
    opts->cfg.width = in->width;
    opts->cfg.height = in->height;
    if (in->fps_num > 0) {
        opts->fps_num = in->fps_num;
        opts->fps_den = in->fps_den;
    }
    if (config_check(&opts->cfg, msg, sizeof(msg))) {
        fprintf(console, "\r\nError: %s\r\n", msg);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    app_options opts;
    config_set_defaults(&opts.cfg);
    if (argc == 1) {
        printf("%s", hint_line);
        return 0;
    }
    switch (parse_options(&opts, argc, argv)) {
    case PARSE_HELP:
        for (const char* line : usage_lines)
            printf("%s", line);
        for (const char* line : extra_usage_lines)
            printf("%s", line);
        return 0;
    case PARSE_ERROR:
        printf("%s", hint_line);
        return 1;
    case PARSE_OK:
        break;
    }
    if (opts.output == "-") {
        // The stream owns standard output: every message goes to standard error.
        console = stderr;
        NUVEX_set_console(stderr);
    }
    char msg[256];
    if (opts.frames_given && opts.frames < 0) {
        fprintf(console, "\r\nError: -frames %d is not valid: use 0 or more\r\n", opts.frames);
        return 1;
    }
    if (opts.fps_given && (opts.fps_num <= 0 || opts.fps_den <= 0)) {
        fprintf(console, "\r\nError: -fps %d/%d is not valid: use N or N/D with N, D above 0\r\n", opts.fps_num,
                opts.fps_den);
        return 1;
    }
    if (config_check(&opts.cfg, msg, sizeof(msg))) {
        fprintf(console, "\r\nError: %s\r\n", msg);
        return 1;
    }
    int kernel_choice = kernel_choice_of(opts.kernels);
    if (kernel_choice < 0) {
        fprintf(console, "\r\nError: -kernels %s is not valid: use auto, portable or sse42\r\n", opts.kernels.c_str());
        return 1;
    }
    if (kernel_choice == NVX_KERNELS_SSE42 && !NUVEX_cpu_has_sse42()) {
        fprintf(console, "\r\nError: -kernels sse42: this processor has no SSE4.2\r\n");
        return 1;
    }

    picture_input in;
    if (!open_input(&in, &opts)) {
        input_close(&in);
        return 1;
    }
    coded_output sink{};
    if (!open_output(&sink.stream, opts.output, "output") ||
        (!opts.recon.empty() && !open_output(&sink.recon, opts.recon, "recon")) ||
        (!opts.csv.empty() && !open_output(&sink.csv, opts.csv, "csv"))) {
        input_close(&in);
        close_output(&sink.stream);
        close_output(&sink.recon);
        close_output(&sink.csv);
        return 1;
    }

    const int width = opts.cfg.width, height = opts.cfg.height;
    const size_t luma_bytes = (size_t)width * height;
    const size_t picture_bytes = luma_bytes * 3 / 2;
    uint8_t* planes[3];
    planes[0] = (uint8_t*)calloc(luma_bytes, 1);
    planes[1] = (uint8_t*)calloc(luma_bytes / 2, 1);
    planes[2] = (uint8_t*)calloc(luma_bytes / 2, 1);
    sink.width = width;
    sink.height = height;
    if (sink.recon.file) {
        sink.recon_planes[0] = (uint8_t*)malloc(luma_bytes);
        sink.recon_planes[1] = (uint8_t*)malloc(luma_bytes / 4);
        sink.recon_planes[2] = (uint8_t*)malloc(luma_bytes / 4);
    }
    sink.bytes.data = (uint8_t*)calloc(OUTPUT_BUFFER_BYTES, 1);
    sink.bytes_capacity = OUTPUT_BUFFER_BYTES;
    const char* csv_header = "picture,nal_bytes,psnr_y,psnr_u,psnr_v,coding_ms\n";
    bool ok = !sink.csv.file || write_all(&sink.csv, csv_header, strlen(csv_header));
    video_frame frame{};

    encoder_ctx* enc = NUVEX_enc_init();
    NUVEX_enc_set_kernels(enc, kernel_choice);
    NUVEX_enc_control(enc, 0, &opts.cfg);
    sink.enc = enc;
    uint32_t start_tick = tick_ms();

    // Without -frames: 40 coded pictures, the last picture read repeated when
    // the input is shorter. With -frames the input's end ends the run.
    const bool counted = opts.frames_given;
    int submitted = 0;
    while (ok) {
        if (counted && opts.frames > 0 && submitted == opts.frames)
            break;
        size_t got = input_read_picture(&in, planes, width, height);
        if (input_failed(&in)) {
            fprintf(console, "\r\nError reading input file %s: %s\r\n", opts.input.c_str(), strerror(errno));
            ok = false;
            break;
        }
        if (counted && got < picture_bytes) {
            if (got > 0)
                fprintf(console, "\r\nWarning: the input ends inside picture %d; that picture is dropped\r\n",
                        submitted);
            break;
        }
        for (int c = 0; c < 3; c++)
            frame.planes[c] = planes[c];

        NUVEX_enc_encode(enc, &frame);
        fprintf(console, "\r\ninput_frame %d introducida en NUVEX_enc_encode", submitted);
        fflush(console);
        submitted++;

        if (poll_coded_picture(&sink) < 0)
            ok = false;
        if (!counted && sink.written == CODED_PICTURES)
            break;
    }
    // A counted run writes every picture it submitted before it closes.
    while (ok && counted && sink.written < submitted) {
        int r = poll_coded_picture(&sink);
        if (r < 0)
            ok = false;
        else if (r == 0)
            sleep_ms(1);
    }

    if (ok) {
        uint32_t elapsed = tick_ms() - start_tick;
        fprintf(console, "\r\n%d frames en %d milisegundos: %f fps", sink.written, (int)elapsed,
                1000.0 * sink.written / elapsed);
        fflush(console);
    }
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
    for (uint8_t* p : planes)
        free(p);
    for (uint8_t* p : sink.recon_planes)
        free(p);
    free(sink.bytes.data);
    return ok && closed ? 0 : 1;
}
