/*
 * Turns the text of an option into a field of NvxCfg or a value for the caller, driven by one
 * table of rows. A caller looks a row up with option_find and hands it, with the value, to
 * option_apply, which reads the value by the row's kind and words the refusal when it does not
 * read. option_set joins these steps for a single named setting: it works on a copy of the
 * configuration and runs config_check before it stores the result. The usage text is drawn from
 * the same table, framed by two fixed lists. The tables are constant, so the functions share no
 * changing state.
 */
#include "encoder/options.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitstream/level.h"
#include "encoder/config.h"
#include "encoder/numbers.h"
#include "encoder/presets.h"

namespace nuvex {

namespace {

// Values of a form of their own: return false when value does not read.
bool read_size(NvxCfg* cfg, const char* value)
{
    // The text is split at its first 'x': "1280x720" gives 1280 and 720, while "1280x720x2" fails
    // because "720x2" is not all digits.
    const char* x = strchr(value, 'x');
    int32_t w, h;
    // The null test has to come first, since the length x - value means nothing without an 'x'.
    // Both numbers go to locals, so a bad height does not leave a new width in cfg. A negative
    // number reads here too: this checks the form, not the range.
    if (!x || !parse_int32(value, (size_t)(x - value), true, &w) || !parse_int32(x + 1, strlen(x + 1), true, &h))
        return false;
    cfg->width = w;
    cfg->height = h;
    return true;
}

bool read_rate(NvxCfg* cfg, const char* value)
{
    // "30000/1001" gives num 30000 and den 1001; "25" has no slash and keeps den at 1. With a
    // slash the second number is required, so "25/" is refused for its empty denominator.
    const char* slash = strchr(value, '/');
    size_t num_len = slash ? (size_t)(slash - value) : strlen(value);
    int32_t num, den = 1;
    // The order matters: num and den are compared only after both have been read. A sign is
    // already refused by parse_int32, so the comparisons catch zero, which would otherwise reach
    // cfg as "rate not known" or as a division by zero.
    if (!parse_int32(value, num_len, false, &num) || (slash && !parse_int32(slash + 1, strlen(slash + 1), false, &den)) ||
        num <= 0 || den <= 0)
        return false;
    cfg->fps_num = num;
    cfg->fps_den = den;
    return true;
}

// Rates of rate control: 0 would mean none, so a rate given is above 0.
bool read_positive(const char* value, int32_t* field)
{
    int32_t v;
    // The sign is allowed in reading, so "-5" parses and is then turned down by the same test as
    // "0". The field is written only for an accepted value.
    if (!parse_int32(value, strlen(value), true, &v) || v <= 0)
        return false;
    *field = v;
    return true;
}
// These three wrappers give read_positive the signature that a row's parse pointer takes, each
// binding one field of the configuration.
bool read_bitrate(NvxCfg* cfg, const char* value) { return read_positive(value, &cfg->bitrate_kbps); }
bool read_vbv_maxrate(NvxCfg* cfg, const char* value) { return read_positive(value, &cfg->vbv_maxrate_kbps); }
bool read_vbv_bufsize(NvxCfg* cfg, const char* value) { return read_positive(value, &cfg->vbv_bufsize_kbits); }

// "N" or "N.M", a level number: general_level_idc is 30 x the number.
bool read_level(NvxCfg* cfg, const char* value)
{
    // "4.1" splits into whole 4 and tenths 1, giving 4 * 30 + 1 * 3 = 123; "4" keeps tenths at 0
    // and gives 120. "8.5" gives 255, the largest level the option names.
    const char* dot = strchr(value, '.');
    int32_t whole, tenths = 0;
    // Exactly one digit must follow the dot, so "4." and "4.10" are both refused. The bound on
    // whole is tested last, once whole has been read, and keeps the multiplication below far from
    // overflow.
    if (!parse_int32(value, dot ? (size_t)(dot - value) : strlen(value), false, &whole) ||
        (dot && (strlen(dot + 1) != 1 || !parse_int32(dot + 1, 1, false, &tenths))) || whole > 8)
        return false;
    cfg->level_idc = whole * 30 + tenths * 3;
    // The arithmetic also yields numbers that are no level, such as 4.7, so the result is looked
    // up. The field is already written by then: a caller that must keep its old level on a refusal
    // has to pass a copy, as option_set does.
    return level_is_known(cfg->level_idc);
}

// Names of the VUI's codes, as x265 spells them; the first field of a table
// names the option's own list for the refusal.
struct named_code {
    const char* name;
    int32_t code;
};

constexpr named_code range_names[] = {{"limited", NVX_RANGE_LIMITED}, {"full", NVX_RANGE_FULL}};
// The names are repeated as plain text in the form of the -colorprim row, and the next two tables
// likewise in those of -transfer and -colormatrix. A name added here needs adding there too, or
// the refusal will not offer it.
constexpr named_code primaries_names[] = {
    {"bt709", 1},     {"bt470m", 4},    {"bt470bg", 5},    {"smpte170m", 6}, {"smpte240m", 7},
    {"film", 8},      {"bt2020", 9},    {"smpte428", 10},  {"smpte431", 11}, {"smpte432", 12},
};
// The same name can stand for different codes in different tables: smpte428 is 10 among the
// primaries but 17 here. That is why each option reads from a table of its own.
constexpr named_code transfer_names[] = {
    {"bt709", 1},         {"bt470m", 4},     {"bt470bg", 5},        {"smpte170m", 6},
    {"smpte240m", 7},     {"linear", 8},     {"log100", 9},         {"log316", 10},
    {"iec61966-2-4", 11}, {"bt1361e", 12},   {"iec61966-2-1", 13},  {"bt2020-10", 14},
    {"bt2020-12", 15},    {"smpte2084", 16}, {"smpte428", 17},      {"arib-std-b67", 18},
};
// GBR (0) is left out: it needs 4:4:4.
constexpr named_code matrix_names[] = {
    {"bt709", 1},     {"fcc", 4},        {"bt470bg", 5},  {"smpte170m", 6},         {"smpte240m", 7},
    {"ycgco", 8},     {"bt2020nc", 9},   {"bt2020c", 10}, {"smpte2085", 11},        {"chroma-derived-nc", 12},
    {"chroma-derived-c", 13}, {"ictcp", 14},
};

// N is deduced from the table passed in, so a table can grow without a count to maintain. The
// match is exact and case-sensitive: "bt2020" is found among the primaries, but not among the
// matrices, which have only "bt2020nc" and "bt2020c". The field is left alone when no name
// matches.
template <size_t N>
bool read_named(const named_code (&names)[N], const char* value, int32_t* field)
{
    for (const named_code& n : names) {
        if (!strcmp(n.name, value)) {
            *field = n.code;
            return true;
        }
    }
    return false;
}

bool read_range(NvxCfg* cfg, const char* value) { return read_named(range_names, value, &cfg->video_range); }
bool read_primaries(NvxCfg* cfg, const char* value)
{
    return read_named(primaries_names, value, &cfg->colour_primaries);
}
bool read_transfer(NvxCfg* cfg, const char* value)
{
    return read_named(transfer_names, value, &cfg->transfer_characteristics);
}
bool read_matrix(NvxCfg* cfg, const char* value) { return read_named(matrix_names, value, &cfg->matrix_coeffs); }
// Applied where it stands: options after it override its settings.
bool read_preset(NvxCfg* cfg, const char* value) { return config_apply_preset(cfg, value); }

// An HEIF tile: "WxH" of even sides a coded picture may have, or "0" for
// the whole picture.
constexpr int32_t HEIF_TILE_MIN_SIDE = 16;
// Only judges the text and hands back no numbers, as a tile size has no field in NvxCfg; whoever
// uses the option reads the size from the value again.
bool check_heif_tile(const char* value)
{
    // Only the exact text "0" means the whole picture. "0x0" goes on to the size test and fails
    // there, being below the smallest side.
    if (!strcmp(value, "0"))
        return true;
    const char* x = strchr(value, 'x');
    int32_t w, h;
    if (!x || !parse_int32(value, (size_t)(x - value), false, &w) || !parse_int32(x + 1, strlen(x + 1), false, &h))
        return false;
    // Each side is held to the same limits: 512x270 passes, 512x271 fails as odd, and 8x512 fails
    // as too small.
    for (int32_t side : {w, h})
        if (side < HEIF_TILE_MIN_SIDE || side > NVX_MAX_PICTURE_SIDE || side % 2)
            return false;
    return true;
}

// First part of the usage text, handed out line by line by option_usage_line, which takes the
// count from the array, so lines can be added freely. The defaults quoted are only text: changing
// a default elsewhere does not change them here.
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
    "\r\nmore options:\r\n",
};

// Lines after the added options' own.
const char* const closing_usage_lines[] = {
    "-i - / -o -: \t\t read standard input / write the stream to standard output\r\n",
    "input files that begin with YUV4MPEG2 are read as Y4M (4:2:0 8-bit): size and rate from their header\r\n",
    "other video and image files (mp4, mov, mkv, png, jpeg, ..., frame_%05d.png) are read through FFmpeg's libraries\r\n",
    "-o *.mp4, *.mov, *.mkv: the stream in that container (every picture an IDR, unless -keyint)\r\n",
    "every option is also accepted as --name value and --name=value (--qp 30, --frames=0)\r\n",
};

// One row per option. A member left out takes option_row's default, and the designators have to
// follow the order in which option_row declares its members. A row with a cfg_int or a parse
// changes the configuration; the others concern only the caller, through front. A row needs form
// whenever its value can be refused by min, max, parse or check, because the refusal prints it.
// Rows without usage are described in the fixed lines above, except -vbv_bufsize, which shares the
// line of -vbv_maxrate. The order of the rows is the order of the usage text.
const option_row option_table[] = {
    {.name = "-h", .kind = OPTION_FLAG, .alias = "-help", .front = FRONT_HELP},
    {.name = "-i", .kind = OPTION_TEXT, .front = FRONT_INPUT},
    {.name = "-o", .kind = OPTION_TEXT, .front = FRONT_OUTPUT},
    {.name = "-widthxheight", .kind = OPTION_OWN, .parse = read_size, .front = FRONT_SIZE,
     .form = "use WxH, e.g. 1280x720"},
    {.name = "-cu_size", .kind = OPTION_INT, .cfg_int = &NvxCfg::cu_size},
    {.name = "-qp", .kind = OPTION_INT, .cfg_int = &NvxCfg::qp, .front = FRONT_QP},
    {.name = "-n_wpp_threads", .kind = OPTION_INT, .cfg_int = &NvxCfg::n_wpp_threads, .front = FRONT_WPP},
    {.name = "-max_intra_pred_depth", .kind = OPTION_INT, .cfg_int = &NvxCfg::max_intra_pred_depth},
    {.name = "-max_intra_tr_depth", .kind = OPTION_INT, .cfg_int = &NvxCfg::max_intra_tr_depth},
    {.name = "-max_inter_tr_depth", .kind = OPTION_INT, .cfg_int = &NvxCfg::max_inter_tr_depth},
    {.name = "-sign_hiding", .kind = OPTION_INT, .cfg_int = &NvxCfg::sign_hiding},
    {.name = "-performance_mode", .kind = OPTION_INT, .cfg_int = &NvxCfg::performance_mode},
    {.name = "-rd_mode", .kind = OPTION_INT, .alias = "-rd", .cfg_int = &NvxCfg::rd_mode},
    // Added options, in the order of the usage text.
    {.name = "-frames", .kind = OPTION_INT,
     .usage = "-frames: \t\t pictures to code, 0 = the whole input (the input's end then ends the run)\r\n",
     .front = FRONT_FRAMES, .form = "use 0 or more", .min = 0},
    {.name = "-seek", .kind = OPTION_INT,
     .usage = "-seek: \t\t\t N: start at input picture N (0 = the first); POC, -keyint and -csv count from there, default = 0\r\n",
     .front = FRONT_SEEK, .form = "use 0 or more", .min = 0},
    {.name = "-recon", .kind = OPTION_TEXT,
     .usage = "-recon: \t\t write the reconstructed pictures (raw yuv 4:2:0, coding order) to a file\r\n",
     .front = FRONT_RECON},
    {.name = "-kernels", .kind = OPTION_TEXT,
     .usage = "-kernels: \t\t auto, portable, sse42 or avx2 kernel set, default = auto (the best the processor has)\r\n",
     .front = FRONT_KERNELS},
    {.name = "-csv", .kind = OPTION_TEXT,
     .usage = "-csv: \t\t\t write one line of statistics per coded picture to a file\r\n", .front = FRONT_CSV},
    {.name = "-fps", .kind = OPTION_OWN,
     .usage = "-fps: \t\t\t frame rate of raw input, N or N/D (for the csv bitrate), default = none\r\n",
     .parse = read_rate, .front = FRONT_FPS, .form = "use N or N/D with N, D above 0"},
    {.name = "-frame_threads", .kind = OPTION_INT,
     .usage = "-frame_threads: \t pictures coded at once, 0 = automatic (every processor busy), default = 0\r\n",
     .cfg_int = &NvxCfg::frame_threads},
    {.name = "-bitrate", .kind = OPTION_OWN,
     .usage = "-bitrate: \t\t average bitrate in kbit/s (needs the frame rate); -qp is then the first picture's qp\r\n",
     .parse = read_bitrate, .form = "use a value above 0"},
    {.name = "-vbv_maxrate", .kind = OPTION_OWN,
     .usage = "-vbv_maxrate, -vbv_bufsize:  leaky-bucket rate in kbit/s and size in kbit, no picture breaks it\r\n",
     .parse = read_vbv_maxrate, .form = "use a value above 0"},
    {.name = "-vbv_bufsize", .kind = OPTION_OWN, .parse = read_vbv_bufsize, .form = "use a value above 0"},
    {.name = "-progress", .kind = OPTION_INT,
     .usage = "-progress: \t\t 0|1: a progress line on standard error, default = when it is a terminal (and not shared with per-picture lines)\r\n",
     .front = FRONT_PROGRESS, .form = "use 0 or 1", .min = -1, .max = 1},   // -1: the default
    {.name = "-quiet", .kind = OPTION_FLAG,
     .usage = "-quiet: \t\t leave out the per-picture lines (no value)\r\n", .front = FRONT_QUIET},
    {.name = "-keyint", .kind = OPTION_INT,
     .usage = "-keyint: \t\t N: every Nth picture an IDR picture with the VPS, SPS and PPS before it (1: every picture a seek point), default = 0: only the first\r\n",
     .cfg_int = &NvxCfg::idr_period},
    {.name = "-level", .kind = OPTION_OWN,
     .usage = "-level: \t\t level of the stream (Main tier), e.g. 4.1; refused if the stream does not fit it, default = the lowest it fits\r\n",
     .parse = read_level, .form = "use 1, 2, 2.1, 3, 3.1, 4, 4.1, 5, 5.1, 5.2, 6, 6.1, 6.2 or 8.5"},
    {.name = "-range", .kind = OPTION_OWN,
     .usage = "-range: \t\t limited or full: the sample range signalled in the VUI, default = a Y4M XCOLORRANGE tag, else none\r\n",
     .parse = read_range, .front = FRONT_RANGE, .form = "use limited or full"},
    {.name = "-colorprim", .kind = OPTION_OWN,
     .usage = "-colorprim: \t\t colour primaries signalled in the VUI (bt709, bt470bg, smpte170m, bt2020, ...), default = none\r\n",
     .parse = read_primaries,
     .form = "use bt709, bt470m, bt470bg, smpte170m, smpte240m, film, bt2020, smpte428, smpte431 or smpte432"},
    {.name = "-transfer", .kind = OPTION_OWN,
     .usage = "-transfer: \t\t transfer characteristics signalled in the VUI (bt709, smpte2084, arib-std-b67, ...), default = none\r\n",
     .parse = read_transfer,
     .form = "use bt709, bt470m, bt470bg, smpte170m, smpte240m, linear, log100, log316, iec61966-2-4, bt1361e, "
             "iec61966-2-1, bt2020-10, bt2020-12, smpte2084, smpte428 or arib-std-b67"},
    {.name = "-colormatrix", .kind = OPTION_OWN,
     .usage = "-colormatrix: \t\t matrix coefficients signalled in the VUI (bt709, bt470bg, smpte170m, bt2020nc, ...), default = none\r\n",
     .parse = read_matrix,
     .form = "use bt709, fcc, bt470bg, smpte170m, smpte240m, ycgco, bt2020nc, bt2020c, smpte2085, chroma-derived-nc, "
             "chroma-derived-c or ictcp"},
    {.name = "-heif", .kind = OPTION_FLAG,
     .usage = "-heif: \t\t\t write an HEIF image file, each picture an image item (also for -o *.heic or *.heif; no value)\r\n",
     .front = FRONT_HEIF},
    {.name = "-heif_tile", .kind = OPTION_OWN,
     .usage = "-heif_tile: \t\t WxH: with HEIF output each picture a grid of tiles of this size, coded side by side; 0 = the whole picture, default = tiles of about 1024x1024 above 4096x2160 samples (and above 8192 a side)\r\n",
     .front = FRONT_HEIF_TILE,
     .form = "use WxH of even sizes from 16 to 8192, e.g. 512x512, or 0 for the whole picture",
     .check = check_heif_tile},
    {.name = "-stream", .kind = OPTION_INT,
     .usage = "-stream: \t\t the stream of a video file to code, as ffprobe numbers them, default = the first video stream\r\n",
     .front = FRONT_STREAM},
    {.name = "-version", .kind = OPTION_FLAG,
     .usage = "-version: \t\t print the version, the build type and the kernel sets this processor runs\r\n",
     .front = FRONT_VERSION},
    {.name = "-deblocking", .kind = OPTION_INT,
     .usage = "-deblocking: \t\t 1=deblocking filter on (in the encoder too), 0=off (signalled in the PPS), default = 1\r\n",
     .cfg_int = &NvxCfg::deblocking},
    {.name = "-sao", .kind = OPTION_INT,
     .usage = "-sao: \t\t\t 1=sample adaptive offset on (chosen per CTU by rate-distortion cost), 0=off, default = 0\r\n",
     .cfg_int = &NvxCfg::sao},
    {.name = "-hash", .kind = OPTION_INT,
     .usage = "-hash: \t\t\t decoded picture hash SEI after each picture: 0=none, 1=MD5, 2=CRC, 3=checksum, default = 0\r\n",
     .cfg_int = &NvxCfg::hash},
    {.name = "-satd", .kind = OPTION_INT,
     .usage = "-satd: \t\t\t 0=rank intra mode candidates by SAD, 1=by SATD (Hadamard), default = 0\r\n",
     .cfg_int = &NvxCfg::satd},
    {.name = "-all_modes", .kind = OPTION_INT,
     .usage = "-all_modes: \t\t 0=13-mode luma search pattern, 1=all 35 luma modes, default = 0\r\n",
     .cfg_int = &NvxCfg::all_modes},
    {.name = "-rd_candidates", .kind = OPTION_INT,
     .usage = "-rd_candidates: \t K best luma modes (plus the MPMs) and all chroma modes coded and compared by D+lambda*R, 0=only the best, default = 0\r\n",
     .cfg_int = &NvxCfg::rd_candidates},
    {.name = "-rdoq", .kind = OPTION_INT,
     .usage = "-rdoq: \t\t\t 0=quantise by rounding, 1=rate-distortion optimised quantisation, 2=the same only for the chosen modes (rounding while -rd_candidates are compared), 3=only for the chosen mode and transform tree (rounding while the tree is decided), default = 0\r\n",
     .cfg_int = &NvxCfg::rdoq},
    {.name = "-rd_tree_check", .kind = OPTION_INT,
     .usage = "-rd_tree_check: \t 1=RD candidates coded through the whole transform tree, 0=as the largest transform blocks only, default = 1\r\n",
     .cfg_int = &NvxCfg::rd_tree_check},
    {.name = "-rd_chroma_candidates", .kind = OPTION_INT,
     .usage = "-rd_chroma_candidates: \t chroma modes in the RD check: 5=all, 1-4=that many of the best by SAD/SATD (at most 3) and the derived mode, default = 5\r\n",
     .cfg_int = &NvxCfg::rd_chroma_candidates},
    {.name = "-split_rate", .kind = OPTION_INT,
     .usage = "-split_rate: \t\t 1=a transform split priced as the sum of its blocks' bits, each block priced once, 0=the split's whole tree priced again, default = 0\r\n",
     .cfg_int = &NvxCfg::split_rate},
    {.name = "-cu_rate", .kind = OPTION_INT,
     .usage = "-cu_rate: \t\t 1=with -rd_mode 1 the CU decisions count split_cu_flag (part_mode for the smallest CUs) at lambda, 0=not, default = 0\r\n",
     .cfg_int = &NvxCfg::cu_rate},
    {.name = "-rd_refine", .kind = OPTION_INT,
     .usage = "-rd_refine: \t\t with -rdoq 2: the N best RD candidates on rounded levels coded again through the whole tree with RDOQ and compared, 0 or 1=only the best, default = 0\r\n",
     .cfg_int = &NvxCfg::rd_refine},
    {.name = "-rdoq_fast", .kind = OPTION_INT,
     .usage = "-rdoq_fast: \t\t 1=RDOQ keeps the levels of its search, 0=they are priced again against rounding and the cheaper kept, 2=as 1 and no search where rounding leaves the block empty, 3=as 2 and none where it leaves one level of 1, default = 0\r\n",
     .cfg_int = &NvxCfg::rdoq_fast},
    {.name = "-rdoq_rate", .kind = OPTION_INT,
     .usage = "-rdoq_rate: \t\t 1=a luma block quantised by RDOQ is priced with the rate RDOQ found for it, 0=the estimator prices its levels again, default = 0\r\n",
     .cfg_int = &NvxCfg::rdoq_rate},
    {.name = "-rank_no_sbh", .kind = OPTION_INT,
     .usage = "-rank_no_sbh: \t\t 1=with -rdoq 2 the RD candidates are quantised without sign hiding (the winner, coded again, hides signs), 0=with it, default = 0\r\n",
     .cfg_int = &NvxCfg::rank_no_sbh},
    {.name = "-split_exit", .kind = OPTION_INT,
     .usage = "-split_exit: \t\t 1=sub-CUs stop once the first ones cost more than their CU (-performance_mode 0 always does), default = 0\r\n",
     .cfg_int = &NvxCfg::split_exit},
    {.name = "-empty_cu_exit", .kind = OPTION_INT,
     .usage = "-empty_cu_exit: \t 1=a CU whose blocks quantise to no level is final: its sub-CUs and NxN blocks are not tried, 2=as 1, and a transform block without levels is not split, default = 0\r\n",
     .cfg_int = &NvxCfg::empty_cu_exit},
    {.name = "-skip_cu64", .kind = OPTION_INT,
     .usage = "-skip_cu64: \t\t 1=the 64x64 CU is not tried where the variance of its quarters asks for a split, default = 0\r\n",
     .cfg_int = &NvxCfg::skip_cu64},
    {.name = "-lambda_scale", .kind = OPTION_INT,
     .usage = "-lambda_scale: \t percent of lambda for the mode and partition decisions, 0-400 (0 = 100), default = 0\r\n",
     .cfg_int = &NvxCfg::lambda_scale},
    {.name = "-chroma_dm", .kind = OPTION_INT,
     .usage = "-chroma_dm: \t\t 1=chroma takes the luma mode (intra_chroma_pred_mode 4) without a search, default = 0\r\n",
     .cfg_int = &NvxCfg::chroma_dm},
    {.name = "-neighbour_depths", .kind = OPTION_INT,
     .usage = "-neighbour_depths: \t 1=a CU two depths above both CUs left and above it is not tried, one below both is not split, default = 0\r\n",
     .cfg_int = &NvxCfg::neighbour_depths},
    {.name = "-preset", .kind = OPTION_OWN,
     .usage = "-preset: \t\t ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow or placebo: sets -performance_mode, -rd_mode and the options above; options after it override it\r\n",
     .parse = read_preset,
     .form = "use ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow or placebo"},
    {.name = "-fast_rate", .kind = OPTION_INT,
     .usage = "-fast_rate: \t\t residual rates of the RD decisions: 0=every bin with adapting contexts, 1=every bin from the contexts' states as they stand, 2=estimated from the levels' counts and magnitudes, 3=as 1 for the RD candidates of -rdoq 2, else as 0, default = 0\r\n",
     .cfg_int = &NvxCfg::fast_rate},
    {.name = "-transform_skip", .kind = OPTION_INT,
     .usage = "-transform_skip: \t 1=4x4 blocks may skip the transform (chosen per block by D+lambda*R), 0=never, default = 0\r\n",
     .cfg_int = &NvxCfg::transform_skip},
    {.name = "-skip_nxn", .kind = OPTION_INT,
     .usage = "-skip_nxn: \t\t 1=the smallest CUs do not try four NxN prediction blocks (8x8 CUs are the smallest with -cu_size 64), default = 0\r\n",
     .cfg_int = &NvxCfg::skip_nxn},
    {.name = "-rough_sparse", .kind = OPTION_INT,
     .usage = "-rough_sparse: \t N: with -satd 1 the intra mode candidates of blocks of side N (16, 32 or 64) and larger are ranked by the SATD of half their 8x8 tiles, 0=never, default = 0\r\n",
     .cfg_int = &NvxCfg::rough_sparse},
};

} // namespace

// Numbers the usage text as one list from 0: the fixed lines, then the rows that have a usage,
// then the closing lines. A caller prints it all by counting i up until it gets nullptr.
const char* option_usage_line(int i)
{
    const int fixed = (int)(sizeof(usage_lines) / sizeof(usage_lines[0]));
    if (i < 0)
        return nullptr;
    if (i < fixed)
        return usage_lines[i];
    // From here i counts within the table's lines. With 19 fixed lines, index 19 becomes 0 and
    // gives the line of -frames, and index 20 becomes 1 and gives that of -seek.
    i -= fixed;
    for (const option_row& row : option_table) {
        // The test of row.usage comes first so that i goes down only for rows that have a line.
        // When the loop ends without a return, i has been reduced by the number of those lines and
        // is the index into the closing ones, still not negative.
        if (row.usage && i-- == 0)
            return row.usage;
    }
    const int closing = (int)(sizeof(closing_usage_lines) / sizeof(closing_usage_lines[0]));
    return i < closing ? closing_usage_lines[i] : nullptr;
}

const option_row* option_rows(size_t* count)
{
    *count = sizeof(option_table) / sizeof(option_table[0]);
    // The table has static storage, so the rows, and pointers to them kept by a caller, stay valid
    // for the whole run.
    return option_table;
}

// The name is given with its length and need not end in a null, so the part of "--qp=30" before
// the '=' can be looked up in place once its dashes are reduced to one. It must carry the single
// leading '-' of the table's spelling.
const option_row* option_find(const char* name, size_t len)
{
    // The loop variable has to be a reference: the address returned is that of the row in the
    // table, and a copy would be gone on return.
    for (const option_row& row : option_table) {
        // The lengths are compared as well because strncmp alone would accept a prefix: "-rd"
        // would match "-rdoq". With them "-rd" finds only the row of -rd_mode, through its alias.
        if ((strlen(row.name) == len && !strncmp(row.name, name, len)) ||
            (row.alias && strlen(row.alias) == len && !strncmp(row.alias, name, len)))
            return &row;
    }
    return nullptr;
}

// Tells the settings of the encoder from those of the program around it. -heif_tile has a form of
// its own but only a check, so it is not a configuration option, while -widthxheight is one
// although it also has a front.
bool option_sets_config(const option_row* row)
{
    return row->cfg_int || row->parse;
}

namespace {

// A value as a refusal shows it: an empty one as "".
std::string quoted(const char* value)
{
    return *value ? std::string(value) : std::string("\"\"");
}

} // namespace

// Reads one value as the row's kind asks. A number goes to the row's field in cfg, or to
// *front_value when the row has none, so front_value must be a valid pointer for such rows. msg is
// written only when the result is false. The limits tested are those of the row; limits that
// involve the configuration belong to config_check.
bool option_apply(NvxCfg* cfg, const option_row* row, const char* shown, const char* value, int32_t* front_value,
                  char* msg, size_t msg_size)
{
    switch (row->kind) {
    // Nothing is stored for these kinds: the caller acts on the row and, for a text, keeps the
    // value itself.
    case OPTION_FLAG:
    case OPTION_TEXT:
        return true;
    case OPTION_INT: {
        int32_t v;
        // Text that is no number and numbers outside int32_t fail alike, so the message names the
        // whole range of the type.
        if (!parse_int32(value, strlen(value), true, &v)) {
            // The string made by quoted lives until the end of this statement, so the pointer from
            // c_str() is valid throughout the snprintf call.
            snprintf(msg, msg_size, "%s %s is not valid: use a whole number from %d to %d", shown, quoted(value).c_str(),
                     INT32_MIN, INT32_MAX);
            return false;
        }
        // For -frames, whose min is 0, the value -1 is refused with "-frames -1 is not valid: use
        // 0 or more". -progress sets its min to -1 and so lets the same value through.
        if (v < row->min || v > row->max) {
            snprintf(msg, msg_size, "%s %d is not valid: %s", row->name, v, row->form);
            return false;
        }
        // This reads as cfg->*(row->cfg_int): the row holds a pointer to a member, which picks the
        // field out of whichever NvxCfg is passed in.
        if (row->cfg_int)
            cfg->*row->cfg_int = v;
        else
            *front_value = v;
        return true;
    }
    case OPTION_OWN:
        // A row's parse takes precedence, and check is asked only when there is none. The &&
        // belongs to the second branch of the conditional, so a row with neither function accepts
        // any value.
        if (row->parse ? !row->parse(cfg, value) : row->check && !row->check(value)) {
            option_refusal(row, shown, value, msg, msg_size);
            return false;
        }
        return true;
    }
    // Reached only if kind holds none of the values above; msg is then left unwritten.
    return false;
}

// Words the refusal from the row's form, for example "-fps 0 is not valid: use N or N/D with N, D
// above 0". The option is shown as the caller spelled it, and form must not be null.
void option_refusal(const option_row* row, const char* shown, const char* value, char* msg, size_t msg_size)
{
    snprintf(msg, msg_size, "%s %s is not valid: %s", shown, quoted(value).c_str(), row->form);
}

// Sets one configuration option by name, with or without leading dashes. Both *cfg and *applied
// are written only on success; on failure msg holds the reason and the configuration is as it was.
// Options that do not touch the configuration, such as -frames, are reported as no option at all.
bool option_set(NvxCfg* cfg, const char* name, const char* value, const option_row** applied, char* msg,
                size_t msg_size)
{
    // "qp", "-qp" and "--qp" name the same row: the table spells it "-qp".
    while (*name == '-')
        name++;
    const std::string dashed = std::string("-") + name;
    const option_row* row = option_find(dashed.c_str(), dashed.size());
    if (!row || !option_sets_config(row)) {
        snprintf(msg, msg_size, "%s is not an option", dashed.c_str());
        return false;
    }
    // Everything up to the last check works on this copy, since a reader may store its value
    // before refusing it and config_check needs the new value in place among the others.
    NvxCfg tried = *cfg;
    // Only fills the parameter: an integer row that passed option_sets_config has a cfg_int, so
    // its value goes to the copy instead.
    int32_t unused = 0;
    // A null value is read as empty text, which an integer option refuses and shows as "".
    if (!option_apply(&tried, row, dashed.c_str(), value ? value : "", &unused, msg, msg_size))
        return false;
    // The start call's range check, for this option only: a refusal that
    // names another option (a pair given one at a time, a rate that needs
    // the frame rate) is the start call's to make.
    char check[256];
    const size_t len = dashed.size();
    // check is read only after config_check returns true, as the buffer holds nothing before that.
    // The space after the name keeps options with a common beginning apart: while -rdoq is being
    // set, a message that starts with "-rdoq_fast" also matches the first five characters, but has
    // '_' where the space should be. Reading check[len] stays within the text because the len
    // characters before it matched and none of them is the terminator.
    if (config_check(&tried, check, sizeof(check)) && !strncmp(check, dashed.c_str(), len) && check[len] == ' ' &&
        strstr(check, " is not valid")) {
        // Passed through "%s" so that a percent sign in the text is not taken as a format.
        snprintf(msg, msg_size, "%s", check);
        return false;
    }
    // wpp_enabled has no option of its own and follows the thread count: 0 threads turns it off,
    // 10 turn it on. option_apply stores only the count, so the flag is derived here, and only
    // when this option is the one being set. It comes after config_check, which therefore still
    // sees the earlier flag.
    if (row->cfg_int == &NvxCfg::n_wpp_threads)
        tried.wpp_enabled = tried.n_wpp_threads != 0;
    *cfg = tried;
    *applied = row;
    return true;
}

}  // namespace nuvex
