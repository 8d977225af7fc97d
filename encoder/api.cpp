// The C interface of include/nuvex/nuvex.h over the encoder's own calls: the
// configuration by name, pictures with strides, coded pictures as NAL units
// and as an Annex B stream. Nothing here prints or exits.
#include "include/nuvex/nuvex.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "bitstream/level.h"
#include "bitstream/nal.h"
#include "encoder/config.h"
#include "encoder/encoder_ctx.h"
#include "encoder/nuvex.h"
#include "encoder/options.h"
#include "encoder/platform.h"
#include "encoder/presets.h"

// The C calls stay global with C linkage; what they call is the core's.
using namespace nuvex;

// A configuration as the caller builds it: the encoder's own cfg beside what cfg alone cannot tell
// nvx_encoder_open. The last refusal's text stays in message until a later call that checks or
// takes something succeeds and empties it.
struct nvx_config {
    NvxCfg cfg;
    bool qp_given;    // with a bitrate, the first picture's QP
    bool wpp_given;   // the wavefront workers were asked for: the automatic choice keeps them
    char message[256];
    char** values;    // per row of the option table: the value last taken (malloc'd), or null
    int64_t pictures; // to code, for the automatic thread choice; 0: not known
    int kernels;      // nvx_kernel_choice
    FILE* console;    // null: the process's
};

// One open encoder. It is made by calloc and released by free, so its members must stay plain data
// for which all-zero bytes are a valid start.
struct nvx_encoder {
    encoder_ctx* ctx;
    int32_t width, height;
    uint8_t* packed;          // a picture with strides, copied to packed rows (made when first needed)
    nvx_nal nals[OUTPUT_NALUS];
    // One buffer serves every coded picture, so the annex_b pointer handed out for a picture holds
    // its bytes only until the next picture is taken.
    uint8_t* annex_b;
    uint32_t annex_b_capacity;
    // The two counts are equal when no accepted picture is still owed to the caller; a picture the
    // encoder lost counts as taken too.
    int64_t submitted, taken;
    bool has_taken;
};

namespace {

// Copies msg through "%s", so a percent sign in an option's text is not read as a format, and cuts
// it to 255 characters. The status comes back so that a caller can refuse in one return statement.
int refuse(nvx_config* c, int status, const char* msg)
{
    snprintf(c->message, sizeof(c->message), "%s", msg);
    return status;
}

// Whether the picture's planes are there with strides of at least their
// widths, and whether any has rows to pack.
bool picture_is_valid(const nvx_encoder* e, const nvx_picture* p, bool* strided)
{
    *strided = false;
    for (int c = 0; c < 3; c++) {
        const int32_t w = c ? e->width / 2 : e->width;
        // A stride of 0 stands for packed rows. For a width of 1920 that gives 1920 for plane 0
        // and 960 for planes 1 and 2; a negative stride fails the test below.
        const int32_t stride = p->stride[c] ? p->stride[c] : w;
        if (!p->planes[c] || stride < w)
            return false;
        *strided = *strided || stride != w;
    }
    return true;
}

// The picture's planes as the encoder reads them: packed rows. Planes that
// are packed already are passed as they are.
void pack_picture(nvx_encoder* e, const nvx_picture* p, video_frame* frame)
{
    // The offset moves on for packed planes too, so each plane has a fixed place: at 1920x1080
    // they start at 0, 2073600 and 2592000 and end at 3110400, the luma + luma / 2 that
    // nvx_encoder_encode allocates.
    size_t offset = 0;
    for (int c = 0; c < 3; c++) {
        const int32_t w = c ? e->width / 2 : e->width, h = c ? e->height / 2 : e->height;
        const int32_t stride = p->stride[c] ? p->stride[c] : w;
        if (stride == w) {
            // No copy is made here: the frame points straight at the caller's plane.
            frame->planes[c] = p->planes[c];
        } else {
            // Reached only for a plane with a wider stride, for which nvx_encoder_encode has
            // already made e->packed.
            uint8_t* dst = e->packed + offset;
            for (int32_t y = 0; y < h; y++)
                memcpy(dst + (size_t)y * w, p->planes[c] + (size_t)y * stride, (size_t)w);
            frame->planes[c] = dst;
        }
        offset += (size_t)w * h;
    }
}

// Fills out from the units of the picture taken; false when the Annex B
// copy finds no memory.
bool describe_picture(nvx_encoder* e, nalu** nalus, uint32_t count, nvx_coded_picture* out)
{
    const uint32_t need = annex_b_size(nalus, count);
    if (need > e->annex_b_capacity) {
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; e->annex_b keeps it, and nvx_encoder_close frees it.
        uint8_t* grown = (uint8_t*)realloc(e->annex_b, need);
        if (!grown)
            return false;
        e->annex_b = grown;
        e->annex_b_capacity = need;
    }
    byte_stream stream{e->annex_b, 0};
    out->annex_b_size = NUVEX_enc_write_annex_b_output(nalus, count, &stream);
    out->annex_b = e->annex_b;
    // The entries point into the units' own payload buffers without copying them, and count must
    // not exceed OUTPUT_NALUS, the size of e->nals.
    for (uint32_t i = 0; i < count; i++)
        e->nals[i] = nvx_nal{nalus[i]->payload.buffer, (uint32_t)nalus[i]->payload.byte_pos, nalus[i]->nal_unit_type};
    out->nals = e->nals;
    out->nal_count = count;
    nvx_frame_stats st{};
    NUVEX_enc_get_frame_stats(e->ctx, &st);
    out->picture_number = st.picture_number;
    out->qp = st.qp;
    for (int c = 0; c < 3; c++)
        out->psnr[c] = st.psnr[c];
    out->coding_ms = st.coding_ms;
    return true;
}

// The row a name spells: "qp", "-qp" or "--qp".
const option_row* row_named(const char* name)
{
    // Strips any number of leading dashes and stops at the terminating zero; the single dash put
    // back below is the spelling option_find is given.
    while (*name == '-')
        name++;
    const std::string dashed = std::string("-") + name;
    return option_find(dashed.c_str(), dashed.size());
}

// Keeps the value taken for row; false when memory runs out.
bool keep_value(nvx_config* c, const option_row* row, const char* value)
{
    size_t count;
    const option_row* rows = option_rows(&count);
    // A null value is kept as an empty string, so an option that was taken differs from one never
    // set, whose slot is null. The copy is made before the old string is freed: value may be the
    // very pointer nvx_option_value returned, and a failed copy leaves the old value in place.
    char* kept = strdup(value ? value : "");
    if (!kept)
        return false;
    // The slot's index is the row's position in the table, so row must point into the array
    // option_rows returns.
    char*& slot = c->values[row - rows];
    free(slot);
    slot = kept;
    return true;
}

// What a row taken tells the start call beyond its field.
int took_row(nvx_config* c, const option_row* row, const char* value)
{
    // The field in cfg has already been changed by the time this can fail; only the kept text is
    // missing then.
    if (!keep_value(c, row, value))
        return refuse(c, NVX_ERR_MEMORY, "out of memory for the configuration");
    // Both marks stick: once the option has been taken, no later option clears them.
    c->qp_given = c->qp_given || row->front == FRONT_QP;
    c->wpp_given = c->wpp_given || row->front == FRONT_WPP;
    c->message[0] = 0;
    return NVX_OK;
}

// "4.1" for general_level_idc 123.
std::string level_name(int level_idc)
{
    // For 123, 123 / 30 is 4 and the remainder 3 gives 3 / 3 = 1, so "4.1"; 120 leaves no
    // remainder and reads "4".
    std::string name = std::to_string(level_idc / 30);
    if (level_idc % 30) {
        name += '.';
        name += std::to_string(level_idc % 30 / 3);
    }
    return name;
}

} // namespace

const char* nvx_version(void)
{
    return NVX_VERSION_STRING;
}

const char* nvx_error_text(int status)
{
    switch (status) {
    case NVX_OK: return "no error";
    case NVX_ERR_OPTION: return "unknown option";
    case NVX_ERR_VALUE: return "invalid value";
    case NVX_ERR_CONFIG: return "configuration not codable";
    case NVX_ERR_MEMORY: return "out of memory";
    case NVX_ERR_AGAIN: return "not now: take a coded picture first, or wait";
    case NVX_ERR_ARGUMENT: return "invalid argument";
    case NVX_END: return "no picture in flight";
    }
    return "unknown status";
}

nvx_config* nvx_config_new(void)
{
    // The nothrow form returns null when memory runs out, so no exception crosses the C interface
    // from here. The braces zero the fields, which leaves both marks false and the picture count
    // unknown.
    nvx_config* c = new (std::nothrow) nvx_config{};
    size_t rows;
    option_rows(&rows);
    if (c)
        c->values = (char**)calloc(rows, sizeof(char*));
    if (c && !c->values) {
        delete c;
        return nullptr;
    }
    // Defaults go into cfg only. The value slots stay null, so nvx_option_value returns null for
    // an option left at its default.
    if (c)
        config_set_defaults(&c->cfg);
    return c;
}

void nvx_config_free(nvx_config* cfg)
{
    if (!cfg)
        return;
    size_t rows;
    option_rows(&rows);
    for (size_t i = 0; i < rows; i++)
        free(cfg->values[i]);
    free(cfg->values);
    delete cfg;
}

int nvx_param_parse(nvx_config* cfg, const char* name, const char* value)
{
    if (!cfg || !name)
        return NVX_ERR_ARGUMENT;
    const option_row* row = nullptr;
    char msg[256];
    // The status is chosen by the wording of the message, so the phrase searched for here must
    // stay the same as the one option_set writes for an unknown name.
    if (!option_set(&cfg->cfg, name, value, &row, msg, sizeof(msg)))
        return refuse(cfg, strstr(msg, " is not an option") ? NVX_ERR_OPTION : NVX_ERR_VALUE, msg);
    return took_row(cfg, row, value);
}

int nvx_option_form(const char* name, size_t len)
{
    // A null name is reported as unknown, and a row of any kind but OPTION_FLAG is reported as
    // taking a value.
    const option_row* row = name ? option_find(name, len) : nullptr;
    return !row ? NVX_OPTION_UNKNOWN : row->kind == OPTION_FLAG ? NVX_OPTION_FLAG : NVX_OPTION_VALUE;
}

int nvx_option_parse(nvx_config* cfg, const char* name, const char* value)
{
    if (!cfg || !name)
        return NVX_ERR_ARGUMENT;
    // "--qp" is "-qp"; a refusal shows the option as it was spelled.
    const char* table_name = name[0] == '-' && name[1] == '-' ? name + 1 : name;
    const option_row* row = option_find(table_name, strlen(table_name));
    char msg[256];
    if (!row) {
        snprintf(msg, sizeof(msg), "%s is not an option", name);
        return refuse(cfg, NVX_ERR_OPTION, msg);
    }
    int32_t program_value = 0;
    if (!option_apply(&cfg->cfg, row, name, value ? value : "", &program_value, msg, sizeof(msg)))
        return refuse(cfg, NVX_ERR_VALUE, msg);
    // Derived again after each option taken here, so the flag follows the thread count: 0 switches
    // wavefront coding off and any other count switches it on.
    cfg->cfg.wpp_enabled = cfg->cfg.n_wpp_threads != 0;
    return took_row(cfg, row, value);
}

const char* nvx_option_value(const nvx_config* cfg, const char* name)
{
    const option_row* row = cfg && name ? row_named(name) : nullptr;
    if (!row)
        return nullptr;
    size_t count;
    const option_row* rows = option_rows(&count);
    // The string belongs to the configuration: it is freed when the same option is taken again or
    // the configuration is freed.
    return cfg->values[row - rows];
}

const char* nvx_usage_line(int i)
{
    return option_usage_line(i);
}

void nvx_config_get_format(const nvx_config* cfg, nvx_format* format)
{
    if (!cfg || !format)
        return;
    // The initialiser below goes by position, so its order must match the field order of
    // nvx_format.
    const NvxCfg* c = &cfg->cfg;
    *format = nvx_format{c->width, c->height, c->fps_num, c->fps_den, c->video_range, c->colour_primaries,
                         c->transfer_characteristics, c->matrix_coeffs, c->idr_period};
}

void nvx_config_set_format(nvx_config* cfg, const nvx_format* format)
{
    if (!cfg || !format)
        return;
    // The fields are stored unchecked; nvx_encoder_open runs nvx_config_check before it uses them.
    // The kept option texts do not change, so nvx_option_value still shows what was last parsed.
    NvxCfg* c = &cfg->cfg;
    c->width = format->width;
    c->height = format->height;
    c->fps_num = format->fps_num;
    c->fps_den = format->fps_den;
    c->video_range = format->range;
    c->colour_primaries = format->colour_primaries;
    c->transfer_characteristics = format->transfer_characteristics;
    c->matrix_coeffs = format->matrix_coeffs;
    c->idr_period = format->idr_period;
}

int nvx_config_check_level(nvx_config* cfg)
{
    if (!cfg)
        return NVX_ERR_ARGUMENT;
    const NvxCfg* c = &cfg->cfg;
    int width, height;
    config_coded_size(c, &width, &height);
    // A level of 0 leaves the choice to the encoder and passes. Otherwise the test uses the coded
    // size from config_coded_size, which is also the size the message shows.
    if (!c->level_idc || level_fits(c->level_idc, width, height, c->fps_num, c->fps_den)) {
        cfg->message[0] = 0;
        return NVX_OK;
    }
    // 30000/1001 gives " at 30000/1001 pictures a second", 25/1 gives " at 25 pictures a second",
    // and without a rate the text stays empty.
    char rate[64] = "";
    if (c->fps_num && c->fps_den > 1)
        snprintf(rate, sizeof(rate), " at %d/%d pictures a second", c->fps_num, c->fps_den);
    else if (c->fps_num)
        snprintf(rate, sizeof(rate), " at %d pictures a second", c->fps_num);
    // The strings from level_name are temporaries that live to the end of this whole statement, so
    // their c_str pointers are valid throughout the call.
    snprintf(cfg->message, sizeof(cfg->message), "-level %s is too low for %dx%d%s: the lowest level it fits is %s",
             level_name(c->level_idc).c_str(), width, height, rate,
             level_name(level_lowest(width, height, c->fps_num, c->fps_den)).c_str());
    return NVX_ERR_CONFIG;
}

void nvx_config_expect_pictures(nvx_config* cfg, int64_t pictures)
{
    if (cfg)
        cfg->pictures = std::max<int64_t>(pictures, 0);
}

int nvx_config_kernels(nvx_config* cfg, int kernels)
{
    if (!cfg)
        return NVX_ERR_ARGUMENT;
    // The range test comes first, so the processor is asked only about values between the two
    // named limits. A refusal leaves the earlier choice in place.
    if (kernels < NVX_KERNELS_AUTO || kernels > NVX_KERNELS_AVX2 || !NUVEX_cpu_can_run(kernels)) {
        snprintf(cfg->message, sizeof(cfg->message), "kernel set %d is not valid: this processor runs %s", kernels,
                 NUVEX_cpu_kernel_sets());
        return NVX_ERR_VALUE;
    }
    cfg->kernels = kernels;
    cfg->message[0] = 0;
    return NVX_OK;
}

void nvx_config_console(nvx_config* cfg, FILE* stream)
{
    if (cfg)
        cfg->console = stream;
}

int nvx_cpu_can_run(int kernels)
{
    return NUVEX_cpu_can_run(kernels) ? 1 : 0;
}

const char* nvx_cpu_kernel_sets(void)
{
    return NUVEX_cpu_kernel_sets();
}

int nvx_param_preset(nvx_config* cfg, const char* preset)
{
    return nvx_param_parse(cfg, "preset", preset);
}

const char* nvx_preset_name(int i)
{
    return preset_name(i);
}

int nvx_param_colour(nvx_config* cfg, int32_t full_range, int32_t primaries, int32_t transfer, int32_t matrix)
{
    if (!cfg)
        return NVX_ERR_ARGUMENT;
    // The lambda is called on the spot with the three codes; 0 is refused along with negative
    // values and those above 255.
    const bool in_range = [](std::initializer_list<int32_t> codes) {
        for (int32_t code : codes) {
            if (code < 1 || code > 255)
                return false;
        }
        return true;
    }({primaries, transfer, matrix});
    if ((full_range != 0 && full_range != 1) || !in_range) {
        snprintf(cfg->message, sizeof(cfg->message),
                 "colour %d %d %d %d is not valid: use a full range flag of 0 or 1 and codes from 1 to 255",
                 full_range, primaries, transfer, matrix);
        return NVX_ERR_VALUE;
    }
    // Nothing is stored until all four arguments have passed, so a refusal leaves the earlier
    // colour whole. Either flag value makes the range signalled.
    cfg->cfg.video_range = full_range ? NVX_RANGE_FULL : NVX_RANGE_LIMITED;
    cfg->cfg.colour_primaries = primaries;
    cfg->cfg.transfer_characteristics = transfer;
    cfg->cfg.matrix_coeffs = matrix;
    cfg->message[0] = 0;
    return NVX_OK;
}

int nvx_config_check(nvx_config* cfg)
{
    if (!cfg)
        return NVX_ERR_ARGUMENT;
    char msg[256];
    if (config_check(&cfg->cfg, msg, sizeof(msg)))
        return refuse(cfg, NVX_ERR_CONFIG, msg);
    cfg->message[0] = 0;
    return NVX_OK;
}

const char* nvx_config_message(const nvx_config* cfg)
{
    return cfg ? cfg->message : "";
}

int nvx_encoder_open(nvx_config* cfg, nvx_encoder** enc)
{
    if (!cfg || !enc)
        return NVX_ERR_ARGUMENT;
    *enc = nullptr;
    int status = nvx_config_check(cfg);
    if (status != NVX_OK)
        return status;
    // The automatic thread choice the program makes for a stream of unknown
    // length.
    NvxCfg settled = cfg->cfg;
    // From here on only the copy changes, so the caller's configuration can open further encoders
    // with its settings as they were given.
    if (cfg->qp_given)
        settled.rc_first_qp = settled.qp;
    // The picture count is capped at INT32_MAX before the cast, since a larger 64-bit count would
    // not fit an int.
    config_choose_threads(&settled, available_processors(), (int)std::min<int64_t>(cfg->pictures, INT32_MAX),
                          cfg->wpp_given);
    nvx_encoder* e = (nvx_encoder*)calloc(1, sizeof(nvx_encoder));
    if (e) {
        e->width = settled.width;
        e->height = settled.height;
        e->ctx = NUVEX_enc_init();
    }
    if (e && e->ctx) {
        // The kernel set and the console are in place before NUVEX_enc_control receives the
        // configuration.
        NUVEX_enc_set_kernels(e->ctx, cfg->kernels);
        NUVEX_enc_set_console(e->ctx, cfg->console);
    }
    if (!e || !e->ctx || !NUVEX_enc_control(e->ctx, 0, &settled)) {
        // Close accepts a null encoder and one without a ctx, so each way of failing above can
        // share this path; *enc is still null.
        nvx_encoder_close(e);
        return refuse(cfg, NVX_ERR_MEMORY, "out of memory for the encoder");
    }
    *enc = e;
    return NVX_OK;
}

int nvx_encoder_encode(nvx_encoder* enc, const nvx_picture* picture)
{
    if (!enc || !picture)
        return NVX_ERR_ARGUMENT;
    bool strided;
    if (!picture_is_valid(enc, picture, &strided))
        return NVX_ERR_ARGUMENT;
    // Made once, at the first picture with a stride wider than its row, and reused until close; a
    // caller with packed planes never pays for it.
    if (strided && !enc->packed) {
        const size_t luma = (size_t)enc->width * enc->height;
        enc->packed = (uint8_t*)malloc(luma + luma / 2);
        if (!enc->packed)
            return NVX_ERR_MEMORY;
    }
    video_frame frame{};
    pack_picture(enc, picture, &frame);
    // A negative result means the picture was not accepted. The submitted count must then stay as
    // it is, or nvx_encoder_get would expect a picture that never comes.
    if (NUVEX_enc_encode(enc->ctx, &frame) < 0)
        return NVX_ERR_AGAIN;
    enc->submitted++;
    return NVX_OK;
}

int nvx_encoder_get(nvx_encoder* enc, nvx_coded_picture* out, int wait)
{
    if (!enc || !out)
        return NVX_ERR_ARGUMENT;
    *out = nvx_coded_picture{};
    // With nothing owed the answer is given without asking the encoder, even when wait is set.
    if (enc->taken == enc->submitted)
        return NVX_END;
    nalu* nalus[OUTPUT_NALUS];
    uint32_t count = 0;
    const int lost = wait ? NUVEX_enc_wait_coded_frame(enc->ctx, nalus, &count)
                          : NUVEX_enc_get_coded_frame(enc->ctx, nalus, &count);
    if (lost < 0) {
        // A lost picture is counted as taken; without this the counts would never meet and the
        // caller would not reach NVX_END.
        enc->taken++;
        return NVX_ERR_MEMORY;
    }
    if (count == 0)
        return wait ? NVX_END : NVX_ERR_AGAIN;
    // Counted before the picture is described, so it is used up even if the Annex B buffer cannot
    // grow and the call returns NVX_ERR_MEMORY.
    enc->taken++;
    enc->has_taken = true;
    return describe_picture(enc, nalus, count, out) ? NVX_OK : NVX_ERR_MEMORY;
}

int nvx_encoder_copy_recon(nvx_encoder* enc, uint8_t* const planes[3])
{
    if (!enc || !planes || !planes[0] || !planes[1] || !planes[2])
        return NVX_ERR_ARGUMENT;
    // Until a first picture has been taken the encoder is not asked at all; a lost picture does
    // not count for this.
    return enc->has_taken && NUVEX_enc_copy_recon(enc->ctx, planes) == 0 ? NVX_OK : NVX_ERR_AGAIN;
}

int nvx_encoder_input_planes(nvx_encoder* enc, uint8_t* planes[3])
{
    if (!enc || !planes)
        return NVX_ERR_ARGUMENT;
    return NUVEX_enc_input_planes(enc->ctx, planes) == 0 ? NVX_OK : NVX_ERR_AGAIN;
}

int nvx_encoder_lend_input(nvx_encoder* enc, uint8_t* planes[3], int wait)
{
    if (!enc || !planes)
        return NVX_ERR_ARGUMENT;
    return NUVEX_enc_lend_input(enc->ctx, planes, wait) == 0 ? NVX_OK : NVX_ERR_AGAIN;
}

int nvx_encoder_return_input(nvx_encoder* enc, uint8_t* const planes[3])
{
    // Planes the encoder will not take back are reported as a wrong argument, unlike a refused
    // loan, which gives NVX_ERR_AGAIN.
    if (!enc || !planes || NUVEX_enc_return_input(enc->ctx, planes) != 0)
        return NVX_ERR_ARGUMENT;
    return NVX_OK;
}

int64_t nvx_encoder_vbv_underflows(nvx_encoder* enc, double* needed_bits)
{
    double needed = 0;
    const int64_t underflows = enc ? NUVEX_enc_vbv_underflows(enc->ctx, &needed) : 0;
    // Written for a null encoder too, as 0, so the caller's variable is set on every path.
    if (needed_bits)
        *needed_bits = needed;
    return underflows;
}

int nvx_encoder_pictures_in_flight(const nvx_encoder* enc)
{
    return enc ? NUVEX_enc_pictures_in_flight(enc->ctx) : 0;
}

void nvx_encoder_close(nvx_encoder* enc)
{
    if (!enc)
        return;
    // The test is needed for an encoder whose NUVEX_enc_init failed during nvx_encoder_open.
    if (enc->ctx)
        NUVEX_enc_close(enc->ctx);
    free(enc->packed);
    free(enc->annex_b);
    free(enc);
}

void nvx_set_console(FILE* stream)
{
    // Sets the stream for the whole process; nvx_config_console sets one for the encoders opened
    // from a single configuration.
    NUVEX_set_console(stream);
}
