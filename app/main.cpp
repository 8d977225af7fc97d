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

const char* const hint_line = "\r\ntype -h for extended help";

struct app_options {
    std::string input = "C:\\Patrones\\720p5994_parkrun_ter.yuv";
    std::string output = "output.265";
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
                                        "-sign_hiding", "-performance_mode", "-rd_mode"};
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
        return 0;
    case PARSE_ERROR:
        printf("%s", hint_line);
        return 1;
    case PARSE_OK:
        break;
    }
    char msg[256];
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

    const int width = opts.cfg.width, height = opts.cfg.height;
    const size_t luma_bytes = (size_t)width * height;
    uint8_t* planes[3];
    planes[0] = (uint8_t*)calloc(luma_bytes, 1);
    planes[1] = (uint8_t*)calloc(luma_bytes / 2, 1);
    planes[2] = (uint8_t*)calloc(luma_bytes / 2, 1);
    byte_stream stream{(uint8_t*)calloc(OUTPUT_BUFFER_BYTES, 1), 0};
    video_frame frame{};
    nalu* nalus[8];

    encoder_ctx* enc = NUVEX_enc_init();
    NUVEX_enc_control(enc, 0, &opts.cfg);
    uint32_t start_tick = tick_ms();

    int submitted = 0, written = 0;
    bool run = true;
    while (run) {
        // End of input is not detected: a read past the end leaves the
        // buffers as they were, so the last picture is coded again.
        for (int y = 0; y < height; y++)
            (void)!fread(planes[0] + (size_t)y * width, (size_t)width, 1, in);
        for (int c = 1; c < 3; c++)
            for (int y = 0; y < height / 2; y++)
                (void)!fread(planes[c] + (size_t)y * (width / 2), (size_t)(width / 2), 1, in);
        for (int c = 0; c < 3; c++)
            frame.planes[c] = planes[c];

        uint32_t count = 8;
        NUVEX_enc_encode(enc, &frame);
        printf("\r\ninput_frame %d introducida en NUVEX_enc_encode", submitted);
        fflush(stdout);
        submitted++;

        NUVEX_enc_get_coded_frame(enc, nalus, &count);
        if (count > 0) {
            NUVEX_enc_write_annex_b_output(nalus, count, &stream);
            fwrite(stream.data, 1, (size_t)stream.size, out);
            fflush(out);
            written++;
        }
        if (written == CODED_PICTURES) {
            uint32_t elapsed = tick_ms() - start_tick;
            printf("\r\n%d frames en %d milisegundos: %f fps", written, (int)elapsed, 1000.0 * written / elapsed);
            NUVEX_enc_close(enc);
            run = false;
        }
    }

    fclose(in);
    fclose(out);
    free(planes[0]);
    free(planes[1]);
    free(planes[2]);
    free(stream.data);
    return 0;
}
