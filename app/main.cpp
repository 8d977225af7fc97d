// nuvex_app: reads raw 8-bit YUV 4:2:0 pictures, codes 40 of them and writes
// an H.265 Annex B byte stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoder/config.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"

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
};

const char* const hint_line = "\r\ntype -h for extended help";

struct app_options {
    std::string input = "C:\\Patrones\\720p5994_parkrun_ter.yuv";
    std::string output = "output.265";
    std::string recon;
    bool frames_given = false;
    int32_t frames = 0;     // with frames_given: 0 = the whole input
    NvxCfg cfg{};
};

void set_defaults(NvxCfg* cfg)
{
    *cfg = NvxCfg{};
    cfg->chroma_format = 1;
    cfg->width = 1280;
    cfg->height = 720;
    cfg->intra_period = 1;
    cfg->gop_size = 1;
    cfg->qp = 32;
    cfg->cu_size = 64;
    cfg->max_intra_pred_depth = 4;
    cfg->max_intra_tr_depth = 4;
    cfg->max_inter_tr_depth = 3;
    cfg->wpp_enabled = 1;
    cfg->n_wpp_threads = 1;
    cfg->sign_hiding = 1;
    cfg->performance_mode = 1;
    cfg->rd_mode = 1;
}

// A value that does not convert leaves the field as it was.
void read_int(const char* text, int32_t* field)
{
    int v;
    if (sscanf(text, "%d", &v) == 1)
        *field = v;
}

void apply_option(app_options* o, const char* name, const char* value)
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
    } else if (!strcmp(name, "-widthxheight")) {
        int w, h;
        int got = sscanf(value, "%dx%d", &w, &h);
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
        };
        for (auto& opt : numeric)
            if (!strcmp(name, opt.name))
                read_int(value, opt.field);
    }
}

bool is_value_option(const char* arg)
{
    static const char* const names[] = {"-i", "-o", "-widthxheight", "-cu_size", "-qp", "-n_wpp_threads",
                                        "-max_intra_pred_depth", "-max_intra_tr_depth", "-max_inter_tr_depth",
                                        "-sign_hiding", "-performance_mode", "-rd_mode", "-recon", "-frames"};
    for (const char* n : names)
        if (!strcmp(arg, n))
            return true;
    return false;
}

enum parse_result { PARSE_OK, PARSE_HELP, PARSE_ERROR };

parse_result parse_options(app_options* o, int argc, char** argv)
{
    int i = 1;
    while (i < argc) {
        if (!strcmp(argv[i], "-h"))
            return PARSE_HELP;
        if (!is_value_option(argv[i]) || i + 1 >= argc)
            return PARSE_ERROR;
        apply_option(o, argv[i], argv[i + 1]);
        i += 2;
    }
    return PARSE_OK;
}

// Reads one picture row by row. A read at the end of the input transfers
// nothing and leaves the buffers as they were. Returns the bytes read.
size_t read_picture(FILE* in, uint8_t* const planes[3], int width, int height)
{
    size_t got = 0;
    for (int y = 0; y < height; y++)
        got += fread(planes[0] + (size_t)y * width, 1, (size_t)width, in);
    for (int c = 1; c < 3; c++)
        for (int y = 0; y < height / 2; y++)
            got += fread(planes[c] + (size_t)y * (width / 2), 1, (size_t)(width / 2), in);
    return got;
}

struct coded_output {
    FILE* stream_file;
    FILE* recon_file;
    uint8_t* const* recon_planes;
    size_t luma_bytes;
    byte_stream stream;
    int written;
    encoder_ctx* enc = nullptr;
};

// Writes a coded picture if one is waiting; returns whether one was.
bool poll_coded_picture(coded_output* o)
{
    nalu* nalus[8];
    uint32_t count = 8;
    NUVEX_enc_get_coded_frame(o->enc, nalus, &count);
    if (count == 0)
        return false;
    NUVEX_enc_write_annex_b_output(nalus, count, &o->stream);
    fwrite(o->stream.data, 1, (size_t)o->stream.size, o->stream_file);
    fflush(o->stream_file);
    if (o->recon_file) {
        NUVEX_enc_copy_recon(o->enc, o->recon_planes);
        fwrite(o->recon_planes[0], 1, o->luma_bytes, o->recon_file);
        fwrite(o->recon_planes[1], 1, o->luma_bytes / 4, o->recon_file);
        fwrite(o->recon_planes[2], 1, o->luma_bytes / 4, o->recon_file);
    }
    o->written++;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    app_options opts;
    set_defaults(&opts.cfg);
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
    char msg[256];
    if (opts.frames_given && opts.frames < 0) {
        printf("\r\nError: -frames %d is not valid: use 0 or more\r\n", opts.frames);
        return 1;
    }
    if (config_check(&opts.cfg, msg, sizeof(msg))) {
        printf("\r\nError: %s\r\n", msg);
        return 1;
    }

    FILE* in = fopen(opts.input.c_str(), "rb");
    if (!in) {
        printf("Error opening input file: %s\r\n", opts.input.c_str());
        return 1;
    }
    FILE* out = fopen(opts.output.c_str(), "wb");
    if (!out) {
        printf("Error opening output file: %s\r\n", opts.output.c_str());
        fclose(in);
        return 1;
    }

    FILE* recon = nullptr;
    if (!opts.recon.empty() && !(recon = fopen(opts.recon.c_str(), "wb"))) {
        printf("Error opening recon file: %s\r\n", opts.recon.c_str());
        fclose(in);
        fclose(out);
        return 1;
    }

    const int width = opts.cfg.width, height = opts.cfg.height;
    const size_t luma_bytes = (size_t)width * height;
    uint8_t* planes[3];
    planes[0] = (uint8_t*)calloc(luma_bytes, 1);
    planes[1] = (uint8_t*)calloc(luma_bytes / 2, 1);
    planes[2] = (uint8_t*)calloc(luma_bytes / 2, 1);
    uint8_t* recon_planes[3] = {nullptr, nullptr, nullptr};
    if (recon) {
        recon_planes[0] = (uint8_t*)malloc(luma_bytes);
        recon_planes[1] = (uint8_t*)malloc(luma_bytes / 4);
        recon_planes[2] = (uint8_t*)malloc(luma_bytes / 4);
    }
    coded_output sink{out, recon, recon_planes, luma_bytes, {(uint8_t*)calloc(OUTPUT_BUFFER_BYTES, 1), 0}, 0};
    video_frame frame{};

    encoder_ctx* enc = NUVEX_enc_init();
    NUVEX_enc_control(enc, 0, &opts.cfg);
    sink.enc = enc;
    uint32_t start_tick = tick_ms();

    // Without -frames: 40 coded pictures, the last picture read repeated when
    // the input is shorter. With -frames the input's end ends the run.
    const bool counted = opts.frames_given;
    int submitted = 0;
    while (true) {
        if (counted && opts.frames > 0 && submitted == opts.frames)
            break;
        size_t got = read_picture(in, planes, width, height);
        if (counted && got < luma_bytes * 3 / 2) {
            if (got > 0)
                printf("\r\nWarning: the input ends inside picture %d; that picture is dropped\r\n", submitted);
            break;
        }
        for (int c = 0; c < 3; c++)
            frame.planes[c] = planes[c];

        NUVEX_enc_encode(enc, &frame);
        printf("\r\ninput_frame %d introducida en NUVEX_enc_encode", submitted);
        fflush(stdout);
        submitted++;

        poll_coded_picture(&sink);
        if (!counted && sink.written == CODED_PICTURES)
            break;
    }
    // A counted run writes every picture it submitted.
    while (counted && sink.written < submitted)
        if (!poll_coded_picture(&sink))
            sleep_ms(1);

    uint32_t elapsed = tick_ms() - start_tick;
    printf("\r\n%d frames en %d milisegundos: %f fps", sink.written, (int)elapsed,
           1000.0 * sink.written / elapsed);
    NUVEX_enc_close(enc);

    fclose(in);
    fclose(out);
    if (recon)
        fclose(recon);
    free(planes[0]);
    free(planes[1]);
    free(planes[2]);
    for (uint8_t* p : recon_planes)
        free(p);
    free(sink.stream.data);
    return 0;
}
