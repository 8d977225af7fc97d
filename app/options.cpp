#include "app/options.h"

#include <cstring>

#include "encoder/numbers.h"
#include "encoder/options.h"

using namespace nuvex;

namespace {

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

// Lines after the added options' own.
const char* const closing_usage_lines[] = {
    "-i - / -o -: \t\t read standard input / write the stream to standard output\r\n",
    "input files that begin with YUV4MPEG2 are read as Y4M (4:2:0 8-bit): size and rate from their header\r\n",
    "other video and image files (mp4, mov, mkv, png, jpeg, ..., frame_%05d.png) are read through FFmpeg's libraries\r\n",
    "-o *.mp4, *.mov, *.mkv: the stream in that container (every picture an IDR, unless -keyint)\r\n",
    "every option is also accepted as --name value and --name=value (--qp 30, --frames=0)\r\n",
};

// "WxH" of even sizes a picture may have, or "0": no grid.
bool read_heif_tile(app_options* o, const char* value)
{
    if (!strcmp(value, "0")) {
        o->heif_tile_width = o->heif_tile_height = 0;
        return true;
    }
    const char* x = strchr(value, 'x');
    int32_t w, h;
    if (!x || !parse_int32(value, (size_t)(x - value), false, &w) || !parse_int32(x + 1, strlen(x + 1), false, &h))
        return false;
    for (int32_t side : {w, h})
        if (side < HEIF_MIN_TILE || side > NVX_MAX_PICTURE_SIDE || side % 2)
            return false;
    o->heif_tile_width = w;
    o->heif_tile_height = h;
    return true;
}

// Where the front end keeps what a row of the library's table gives it.
struct front_field {
    front_slot slot;
    bool app_options::*given;          // set whenever the option appears
    std::string app_options::*text;    // OPTION_TEXT
    int32_t app_options::*value;       // OPTION_INT of the front end
    bool (*parse)(app_options*, const char* value) = nullptr;   // OPTION_OWN of the front end
};

const front_field front_fields[] = {
    {FRONT_HELP, &app_options::help, nullptr, nullptr},
    {FRONT_INPUT, nullptr, &app_options::input, nullptr},
    {FRONT_OUTPUT, nullptr, &app_options::output, nullptr},
    {FRONT_SIZE, &app_options::size_given, nullptr, nullptr},
    {FRONT_QP, &app_options::qp_given, nullptr, nullptr},
    {FRONT_WPP, &app_options::wpp_given, nullptr, nullptr},
    {FRONT_FRAMES, &app_options::frames_given, nullptr, &app_options::frames},
    {FRONT_SEEK, nullptr, nullptr, &app_options::seek},
    {FRONT_RECON, nullptr, &app_options::recon, nullptr},
    {FRONT_KERNELS, nullptr, &app_options::kernels, nullptr},
    {FRONT_CSV, nullptr, &app_options::csv, nullptr},
    {FRONT_FPS, &app_options::fps_given, nullptr, nullptr},
    {FRONT_PROGRESS, nullptr, nullptr, &app_options::progress},
    {FRONT_QUIET, &app_options::quiet, nullptr, nullptr},
    {FRONT_RANGE, &app_options::range_given, nullptr, nullptr},
    {FRONT_HEIF, &app_options::heif, nullptr, nullptr},
    {FRONT_STREAM, nullptr, nullptr, &app_options::stream},
    {FRONT_HEIF_TILE, &app_options::heif_tile_given, nullptr, nullptr, read_heif_tile},
    {FRONT_VERSION, &app_options::version, nullptr, nullptr},
};

const front_field* front_field_of(front_slot slot)
{
    for (const front_field& f : front_fields) {
        if (f.slot == slot)
            return &f;
    }
    return nullptr;
}

// False after writing the refusal into msg.
bool apply_value(app_options* o, const option_row* row, const char* shown, const char* value, char* msg,
                 size_t msg_size)
{
    const front_field* f = front_field_of(row->front);
    if (f && f->given)
        o->*f->given = true;
    int32_t front_value = 0;
    if (!option_apply(&o->cfg, row, shown, value, &front_value, msg, msg_size))
        return false;
    if (f && f->text)
        o->*f->text = value;
    if (f && f->value && row->kind == OPTION_INT)
        o->*f->value = front_value;
    if (f && f->parse && !f->parse(o, value)) {
        option_refusal(row, shown, value, msg, msg_size);
        return false;
    }
    // The rate is the front end's until the input's header is read.
    if (row->front == FRONT_FPS) {
        o->fps_num = o->cfg.fps_num;
        o->fps_den = o->cfg.fps_den;
    }
    return true;
}

} // namespace

parse_result parse_options(app_options* o, int argc, char** argv, char* msg, size_t msg_size)
{
    bool bad_value = false;
    int i = 1;
    while (i < argc) {
        // "--name" is "-name"; "--name=value" carries its value.
        const char* arg = argv[i];
        const char* name = arg;
        const char* value = nullptr;
        size_t len = strlen(arg);
        if (arg[0] == '-' && arg[1] == '-') {
            name = arg + 1;
            const char* eq = strchr(name, '=');
            len = eq ? (size_t)(eq - name) : strlen(name);
            if (eq)
                value = eq + 1;
        }
        const option_row* row = option_find(name, len);
        if (!row) {
            snprintf(msg, msg_size, "%s is not an option", arg);
            return PARSE_UNKNOWN;
        }
        std::string shown(arg, (size_t)(name + len - arg));
        if (row->kind == OPTION_FLAG) {
            if (value) {
                snprintf(msg, msg_size, "%s takes no value", shown.c_str());
                return PARSE_UNKNOWN;
            }
            i += 1;
        } else if (value) {
            i += 1;
        } else if (i + 1 < argc) {
            value = argv[i + 1];
            i += 2;
        } else {
            snprintf(msg, msg_size, "%s needs a value", shown.c_str());
            return PARSE_UNKNOWN;
        }
        char row_msg[256];
        if (!apply_value(o, row, shown.c_str(), value ? value : "", row_msg, sizeof(row_msg)) && !bad_value) {
            bad_value = true;
            snprintf(msg, msg_size, "%s", row_msg);
        }
        if (o->help)
            return PARSE_HELP;
    }
    o->cfg.wpp_enabled = o->cfg.n_wpp_threads != 0;
    if (bad_value)
        return PARSE_BAD_VALUE;
    return o->version ? PARSE_VERSION : PARSE_OK;
}

void print_usage(FILE* out)
{
    for (const char* line : usage_lines)
        fprintf(out, "%s", line);
    fprintf(out, "\r\nmore options:\r\n");
    size_t count;
    const option_row* rows = option_rows(&count);
    for (size_t i = 0; i < count; i++) {
        if (rows[i].usage)
            fprintf(out, "%s", rows[i].usage);
    }
    for (const char* line : closing_usage_lines)
        fprintf(out, "%s", line);
}
