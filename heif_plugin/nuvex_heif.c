/* libheif's HEVC encoder plugin "nuvex": libheif hands it one image at a time
 * (YCbCr 4:2:0, or a monochrome alpha or depth plane) and takes back the
 * coded picture one NAL unit per call, parameter sets first.
 *
 * Quality to QP: QP = (51 * (100 - quality) + 50) / 100, rounded to nearest,
 * so 100 is QP 0, 50 is QP 26 and 0 is QP 51; a qp given by name
 * (-p nuvex:qp=N) overrides it. Parameters: quality, lossless (refused:
 * nuvex codes lossy only), preset (ultrafast .. placebo, default medium),
 * threads (0: every processor this process may run on) and any option of
 * nuvex_app that concerns the coding by its name, with or without the
 * "nuvex:" prefix (-p nuvex:sao=1). */
#define _GNU_SOURCE
#include <libheif/heif_plugin.h>
#include <nuvex/nuvex.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PLUGIN_PRIORITY 220 /* above libheif's x265 (200): nuvex is the default HEVC encoder */
/* Upper bound on the distinct option names one encoder handle keeps. Giving a name again reuses
   its slot, so only a new 65th name is refused. */
#define MAX_SETTINGS 64
/* Used both for the default advertised in init_plugin and for the starting value in new_encoder,
   so the two cannot drift apart. The same holds for DEFAULT_PRESET. */
#define DEFAULT_QUALITY 50
#define DEFAULT_PRESET "medium"

/* One option kept as text, its name already without the "nuvex:" prefix. With the terminating zero
   counted, a name has at most 47 characters and a value at most 79; set_option refuses longer ones
   rather than cutting them. */
struct setting {
    char name[48];
    char value[80];
};

/* One NAL unit in memory of its own, because the library's copy does not outlive the encoder that
   encode_image closes. drop_nals releases it. */
struct nal_copy {
    uint8_t* data;
    int size;
    enum heif_encoded_data_type type;
};

/* The state behind libheif's opaque encoder pointer. The quality, threads, preset and settings
   last from image to image and are turned into a fresh nvx_config by configure for each one, while
   the NAL units belong to a single image and are replaced by the next encode_image. */
struct nuvex_heif {
    int quality;
    /* 0 is kept as 0 and resolved by processors() when an image is coded, so a later change of the
       process's CPU affinity is followed. */
    int threads;
    int logging;
    char preset[16];
    struct setting settings[MAX_SETTINGS]; /* in the order given; a name given again replaces its value */
    int setting_count;
    struct nal_copy* nals; /* of the image coded last */
    /* next_nal is the index get_compressed_data hands out next. It runs from 0 to nal_count, and
       the two being equal means nothing is left, which also holds for a new handle. */
    int nal_count, next_nal;
    char message[256];     /* the text of the last error returned */
};

/* The NULL at the end marks the end of the list, as the array is passed on without a length. */
static const char* const preset_names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium",
                                           "slow",      "slower",    "veryslow", "placebo",  NULL};

/* Shared by all encoder handles and filled by init_plugin. They describe the parameters to libheif
   and hold no handle's current values. */
static struct heif_encoder_parameter quality_parameter, lossless_parameter, preset_parameter, threads_parameter;
static const struct heif_encoder_parameter* parameters[5];

static struct heif_error ok(void)
{
    struct heif_error e = {heif_error_Ok, heif_suberror_Unspecified, "Success"};
    return e;
}

/* Builds an error whose text lives in the handle, so it stays readable after the caller's own
   source is gone: set_option and encode_image pass a configuration's message and free that
   configuration right afterwards. The next failure on the same handle overwrites the text, and one
   too long for the 256 bytes is cut. */
static struct heif_error fail(struct nuvex_heif* h, enum heif_error_code code, enum heif_suberror_code sub,
                              const char* text)
{
    snprintf(h->message, sizeof(h->message), "nuvex: %s", text);
    struct heif_error e = {code, sub, h->message};
    return e;
}

/* libheif declares heif_error_unsupported_parameter but does not export it. */
static struct heif_error unsupported_parameter(void)
{
    struct heif_error e = {heif_error_Usage_error, heif_suberror_Unsupported_parameter, "Unsupported encoder parameter"};
    return e;
}

/* The version is joined on at compile time, so it is that of the nuvex header the plugin was built
   with, not what nvx_version() reports for the library at run time. */
static const char* plugin_name(void)
{
    return "nuvex HEVC encoder " NVX_VERSION_STRING;
}

/* Fills the parameter descriptions that list_parameters returns; until this has run, that list is
   empty. Each structure is assigned whole first, which zeroes its unnamed members, and only then
   are the members for its type set. The limits given here must agree with the checks in
   set_quality and set_integer, which do the actual refusing. */
static void init_plugin(void)
{
    quality_parameter = (struct heif_encoder_parameter){.version = 2,
                                                        .name = heif_encoder_parameter_name_quality,
                                                        .type = heif_encoder_parameter_type_integer,
                                                        .has_default = 1};
    quality_parameter.integer.default_value = DEFAULT_QUALITY;
    quality_parameter.integer.have_minimum_maximum = 1;
    quality_parameter.integer.minimum = 0;
    quality_parameter.integer.maximum = 100;
    lossless_parameter = (struct heif_encoder_parameter){.version = 2,
                                                         .name = heif_encoder_parameter_name_lossless,
                                                         .type = heif_encoder_parameter_type_boolean,
                                                         .has_default = 1};
    lossless_parameter.boolean.default_value = 0;
    preset_parameter = (struct heif_encoder_parameter){
        .version = 2, .name = "preset", .type = heif_encoder_parameter_type_string, .has_default = 1};
    preset_parameter.string.default_value = DEFAULT_PRESET;
    preset_parameter.string.valid_values = preset_names;
    threads_parameter = (struct heif_encoder_parameter){
        .version = 2, .name = "threads", .type = heif_encoder_parameter_type_integer, .has_default = 1};
    threads_parameter.integer.default_value = 0;
    threads_parameter.integer.have_minimum_maximum = 1;
    threads_parameter.integer.minimum = 0;
    threads_parameter.integer.maximum = 256;
    parameters[0] = &quality_parameter;
    parameters[1] = &lossless_parameter;
    parameters[2] = &preset_parameter;
    parameters[3] = &threads_parameter;
    /* The list is passed without a count, so this NULL ends it. A new parameter needs a larger
       array and the NULL moved behind it. */
    parameters[4] = NULL;
}

/* Nothing to release: the parameter descriptions are static and each handle is freed by
   free_encoder. */
static void cleanup_plugin(void) {}

/* Frees the NAL units of the last image and returns the handle to the empty state. It may be
   called repeatedly, since the pointer and both counters are reset, and it also clears up after a
   keep_nals that stopped halfway. Pointers handed out by get_compressed_data end here. */
static void drop_nals(struct nuvex_heif* h)
{
    for (int i = 0; i < h->nal_count; i++)
        free(h->nals[i].data);
    free(h->nals);
    h->nals = NULL;
    h->nal_count = h->next_nal = 0;
}

static struct heif_error new_encoder(void** encoder)
{
    /* The zeroed memory is meaningful: no settings, no NAL units, and threads 0 for the automatic
       choice. Only quality and preset need a value of their own. */
    struct nuvex_heif* h = calloc(1, sizeof(struct nuvex_heif));
    if (!h) {
        /* fail() cannot be used here, as it writes its text into the handle that could not be
           allocated. */
        struct heif_error e = {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "nuvex: out of memory"};
        return e;
    }
    h->quality = DEFAULT_QUALITY;
    snprintf(h->preset, sizeof(h->preset), "%s", DEFAULT_PRESET);
    *encoder = h;
    return ok();
}

static void free_encoder(void* encoder)
{
    struct nuvex_heif* h = encoder;
    drop_nals(h);
    free(h);
}

/* A value out of range leaves the earlier quality in place. The QP is not worked out here but in
   configure, for each image. */
static struct heif_error set_quality(void* encoder, int quality)
{
    struct nuvex_heif* h = encoder;
    if (quality < 0 || quality > 100)
        return fail(h, heif_error_Usage_error, heif_suberror_Invalid_parameter_value, "quality is 0 to 100");
    h->quality = quality;
    return ok();
}

static struct heif_error get_quality(void* encoder, int* quality)
{
    *quality = ((struct nuvex_heif*)encoder)->quality;
    return ok();
}

/* Switching lossless off is accepted as it asks for nothing new, so a caller that sets the
   parameter either way only fails when it really wants lossless. */
static struct heif_error set_lossless(void* encoder, int lossless)
{
    if (!lossless)
        return ok();
    return fail(encoder, heif_error_Unsupported_feature, heif_suberror_Unsupported_parameter,
                "lossless coding is not supported (nuvex codes lossy only)");
}

/* The answer is constant because set_lossless accepts no other value. */
static struct heif_error get_lossless(void* encoder, int* lossless)
{
    (void)encoder;
    *lossless = 0;
    return ok();
}

static struct heif_error set_logging(void* encoder, int logging)
{
    ((struct nuvex_heif*)encoder)->logging = logging;
    return ok();
}

static struct heif_error get_logging(void* encoder, int* logging)
{
    *logging = ((struct nuvex_heif*)encoder)->logging;
    return ok();
}

/* The four parameters listed are not all that can be set: the setters pass names they do not know
   to set_option, which takes the library's own options. */
static const struct heif_encoder_parameter** list_parameters(void* encoder)
{
    (void)encoder;
    return parameters;
}

/* A nuvex option by name: refused here as the command line refuses it,
 * kept to be set on every image's configuration. */
static struct heif_error set_option(struct nuvex_heif* h, const char* name, const char* value)
{
    if (strncmp(name, "nuvex:", 6) == 0)
        name += 6;
    /* The option is tried on a throwaway configuration, so a bad name or value is reported at the
       moment it is set and never reaches the kept settings. The trial holds the defaults, not this
       handle's other settings. */
    nvx_config* trial = nvx_config_new();
    if (!trial)
        return fail(h, heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory");
    const int status = nvx_param_parse(trial, name, value);
    if (status != NVX_OK) {
        /* The error must be built before the trial is freed, because its message belongs to the
           trial; fail() copies it into the handle. */
        struct heif_error e = fail(h, heif_error_Usage_error,
                                   status == NVX_ERR_OPTION ? heif_suberror_Unsupported_parameter
                                                            : heif_suberror_Invalid_parameter_value,
                                   nvx_config_message(trial));
        nvx_config_free(trial);
        return e;
    }
    nvx_config_free(trial);
    int i = 0;
    /* Stops at the entry of the same name, or at setting_count when the name is new, so replacing
       and appending share the code below. A replaced entry keeps its old place in the order. */
    while (i < h->setting_count && strcmp(h->settings[i].name, name) != 0)
        i++;
    /* i reaches MAX_SETTINGS only when the table is full and the name is new; a full table still
       lets existing names change. The lengths are compared with >= to leave room for the
       terminating zero. */
    if (i == MAX_SETTINGS || strlen(name) >= sizeof(h->settings[i].name) || strlen(value) >= sizeof(h->settings[i].value))
        return fail(h, heif_error_Usage_error, heif_suberror_Invalid_parameter_value, "too many or too long settings");
    snprintf(h->settings[i].name, sizeof(h->settings[i].name), "%s", name);
    snprintf(h->settings[i].value, sizeof(h->settings[i].value), "%s", value);
    if (i == h->setting_count)
        h->setting_count++;
    return ok();
}

/* The plugin's own two integers go to their fields with a range check; any other name is turned
   into text and handled as a library option. */
static struct heif_error set_integer(void* encoder, const char* name, int value)
{
    struct nuvex_heif* h = encoder;
    if (strcmp(name, heif_encoder_parameter_name_quality) == 0)
        return set_quality(encoder, value);
    if (strcmp(name, "threads") == 0) {
        if (value < 0 || value > 256)
            return fail(h, heif_error_Usage_error, heif_suberror_Invalid_parameter_value, "threads is 0 to 256");
        h->threads = value;
        return ok();
    }
    /* Enough for every 32-bit value: "-2147483648" takes 11 characters and the terminating zero. */
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return set_option(h, name, text);
}

/* Only quality and threads can be read back as integers. Options kept by set_option are reported
   as unsupported here, even after they were set. */
static struct heif_error get_integer(void* encoder, const char* name, int* value)
{
    struct nuvex_heif* h = encoder;
    if (strcmp(name, heif_encoder_parameter_name_quality) == 0)
        return get_quality(encoder, value);
    if (strcmp(name, "threads") == 0) {
        *value = h->threads;
        return ok();
    }
    return unsupported_parameter();
}

/* Apart from lossless, a boolean becomes the text "1" or "0"; any value other than 0 counts as
   "1". */
static struct heif_error set_boolean(void* encoder, const char* name, int value)
{
    if (strcmp(name, heif_encoder_parameter_name_lossless) == 0)
        return set_lossless(encoder, value);
    return set_option(encoder, name, value ? "1" : "0");
}

static struct heif_error get_boolean(void* encoder, const char* name, int* value)
{
    if (strcmp(name, heif_encoder_parameter_name_lossless) == 0)
        return get_lossless(encoder, value);
    return unsupported_parameter();
}

/* Preset is checked and stored here, quality and threads go through set_integer so that their
   range checks apply to text too, and every other name becomes a library option. */
static struct heif_error set_string(void* encoder, const char* name, const char* value)
{
    struct nuvex_heif* h = encoder;
    if (strcmp(name, "preset") == 0) {
        nvx_config* trial = nvx_config_new();
        /* The library judges the preset name on a trial configuration. Only an accepted name is
           copied to the handle, so a refusal keeps the earlier preset. */
        const int status = trial ? nvx_param_preset(trial, value) : NVX_ERR_MEMORY;
        struct heif_error e = status == NVX_OK ? ok()
                                               : fail(h, heif_error_Usage_error, heif_suberror_Invalid_parameter_value,
                                                      trial ? nvx_config_message(trial) : "out of memory");
        nvx_config_free(trial);
        if (status == NVX_OK)
            snprintf(h->preset, sizeof(h->preset), "%s", value);
        return e;
    }
    if (strcmp(name, heif_encoder_parameter_name_quality) == 0 || strcmp(name, "threads") == 0)
        return set_integer(encoder, name, atoi(value));
    return set_option(h, name, value);
}

static struct heif_error get_string(void* encoder, const char* name, char* value, int value_size)
{
    struct nuvex_heif* h = encoder;
    if (strcmp(name, "preset") != 0)
        return unsupported_parameter();
    /* The copy is cut to the caller's buffer and ends with a zero as long as value_size is above
       0. */
    snprintf(value, (size_t)value_size, "%s", h->preset);
    return ok();
}

/* This form is not told what the image is, so it always asks for 4:2:0. query_input_colorspace2
   sees the image's colour space and keeps monochrome apart. */
static void query_input_colorspace(enum heif_colorspace* colorspace, enum heif_chroma* chroma)
{
    *colorspace = heif_colorspace_YCbCr;
    *chroma = heif_chroma_420;
}

/* Alpha and depth planes come as monochrome images: they are coded as the
 * luma of a 4:2:0 picture with neutral chroma. */
static void query_input_colorspace2(void* encoder, enum heif_colorspace* colorspace, enum heif_chroma* chroma)
{
    (void)encoder;
    /* colorspace is input and output: it arrives holding the image's own colour space, and for
       monochrome it is left as it is. */
    if (*colorspace == heif_colorspace_monochrome) {
        *chroma = heif_chroma_monochrome;
        return;
    }
    query_input_colorspace(colorspace, chroma);
}

/* 4:2:0 needs even sizes: an odd column or row is repeated, and libheif
 * crops the image back to its size (a clean aperture box). */
static void query_encoded_size(void* encoder, uint32_t width, uint32_t height, uint32_t* encoded_width,
                               uint32_t* encoded_height)
{
    (void)encoder;
    *encoded_width = width + (width & 1);
    *encoded_height = height + (height & 1);
}

/* Counts the processors this process may run on rather than those of the machine, so a restricted
   affinity is respected. If the mask cannot be read the answer is 1, so the thread count is never
   0. */
static int processors(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return 1;
}

/* The image's configuration: the preset, the QP of the quality, the threads
 * and the range, then the options by name in the order given. */
static int configure(const struct nuvex_heif* h, const struct heif_image* image, int width, int height,
                     nvx_config* cfg)
{
    char text[32];
    /* The preset has to come first, as options set after it override what it chose. From here on,
       each step runs only while status is still NVX_OK, so the first refusal is the one returned
       and its text stays in cfg for encode_image. */
    int status = nvx_param_preset(cfg, h->preset);
    /* Adding 50 before the division by 100 rounds to nearest: quality 75 gives 51 * 25 + 50 =
       1325, hence QP 13 for the exact 12.75. */
    snprintf(text, sizeof(text), "%d", (51 * (100 - h->quality) + 50) / 100);
    status = status ? status : nvx_param_parse(cfg, "qp", text);
    snprintf(text, sizeof(text), "%dx%d", width, height);
    status = status ? status : nvx_param_parse(cfg, "widthxheight", text);
    /* One picture: every thread a wavefront worker. */
    snprintf(text, sizeof(text), "%d", h->threads ? h->threads : processors());
    status = status ? status : nvx_param_parse(cfg, "n_wpp_threads", text);
    status = status ? status : nvx_param_parse(cfg, "frame_threads", "1");
    /* The colour description libheif converted the image with, so that a
     * decoder converts it back alike. An image without one (a JPEG's
     * YCbCr, taken as it is) is full range with the matrix of BT.601
     * (code 6), as JPEG codes it and as heif-enc's default profile says. */
    struct heif_color_profile_nclx* nclx = NULL;
    /* Any failure to get the profile, not only its absence, leads to the defaults below: full
       range, primaries and transfer unspecified (2), matrix 6. */
    if (heif_image_get_nclx_color_profile(image, &nclx).code != heif_error_Ok)
        nclx = NULL;
    if (status == NVX_OK)
        status = nclx ? nvx_param_colour(cfg, nclx->full_range_flag, nclx->color_primaries,
                                         nclx->transfer_characteristics, nclx->matrix_coefficients)
                      : nvx_param_colour(cfg, 1, 2, 2, 6);
    heif_nclx_color_profile_free(nclx);
    /* Applied last, so an option given by name wins over everything set above, such as qp over the
       quality or n_wpp_threads over the thread count. */
    for (int i = 0; status == NVX_OK && i < h->setting_count; i++)
        status = nvx_param_parse(cfg, h->settings[i].name, h->settings[i].value);
    return status;
}

/* The image's planes at the coded size: odd sizes repeat their last column
 * and row, monochrome images get chroma planes of 128. */
static uint8_t* coded_planes(const struct heif_image* image, int mono, int width, int height, nvx_picture* pic)
{
    /* w and hgt are the image's real size, width and height the coded size rounded up to even.
       They differ by at most one. */
    const int w = heif_image_get_width(image, heif_channel_Y), hgt = heif_image_get_height(image, heif_channel_Y);
    const size_t luma = (size_t)width * height;
    /* One block holds all three planes back to back. As both sides are even, each chroma plane is
       exactly a quarter of luma: 6x4 needs 24 + 6 + 6 = 36 bytes. The caller frees the block, and
       the pointers in pic lead into it, so it must last until the picture has been encoded. */
    uint8_t* buffer = malloc(luma + luma / 2);
    if (!buffer)
        return NULL;
    const enum heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    uint8_t* dst = buffer;
    for (int c = 0; c < 3; c++) {
        const int pw = c ? width / 2 : width, ph = c ? height / 2 : height;
        pic->planes[c] = dst;
        pic->stride[c] = pw;
        /* 128 is the middle of the 8-bit range, which means no colour. A monochrome image has no
           chroma planes to read, so this branch must come before the plane is fetched. */
        if (c && mono) {
            memset(dst, 128, (size_t)pw * ph);
            dst += (size_t)pw * ph;
            continue;
        }
        int stride = 0;
        const uint8_t* src = heif_image_get_plane_readonly(image, channels[c], &stride);
        /* Chroma of an odd-sized image is rounded up. A 5x3 image is coded as 6x4: its chroma is
           3x2 in both and is copied whole, while luma gets a sixth column and a fourth row. */
        const int sw = c ? (w + 1) / 2 : w, sh = c ? (hgt + 1) / 2 : hgt;
        for (int y = 0; y < ph; y++, dst += pw) {
            /* Rows beyond the source take its last row, so in the 5x3 example coded row 3 reads
               source row 2. The stride is the source's own and may exceed the width, which is why
               the copy goes row by row. */
            const uint8_t* row = src + (size_t)stride * (y < sh ? y : sh - 1);
            memcpy(dst, row, (size_t)sw);
            if (sw < pw)
                memset(dst + sw, row[sw - 1], (size_t)(pw - sw));
        }
    }
    return buffer;
}

/* Copies the coded picture into the handle. It must run while the encoder is still open, as cp
   points into the encoder's memory, and after drop_nals, since it overwrites the list and counts
   on from nal_count. */
static struct heif_error keep_nals(struct nuvex_heif* h, const nvx_coded_picture* cp)
{
    h->nals = calloc(cp->nal_count, sizeof(struct nal_copy));
    if (!h->nals)
        return fail(h, heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory");
    for (uint32_t i = 0; i < cp->nal_count; i++) {
        struct nal_copy* n = &h->nals[h->nal_count];
        n->data = malloc(cp->nals[i].size);
        if (!n->data)
            return fail(h, heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory");
        memcpy(n->data, cp->nals[i].data, cp->nals[i].size);
        n->size = (int)cp->nals[i].size;
        const uint32_t type = cp->nals[i].type;
        /* 32 to 34 are the parameter sets VPS, SPS and PPS. Everything else, SEI included, is
           labelled image data. */
        n->type = type >= 32 && type <= 34 ? heif_encoded_data_type_HEVC_header : heif_encoded_data_type_HEVC_image;
        /* Counted only once the data is allocated and copied, so that after a failure drop_nals
           sees complete entries only. */
        h->nal_count++;
    }
    return ok();
}

/* Codes one image from start to end with an encoder of its own: check the format, configure, open,
   encode, wait for the result, copy its NAL units, close. Nothing of the encoder stays behind
   between images; get_compressed_data then reads only the copies in the handle. */
static struct heif_error encode_image(void* encoder, const struct heif_image* image, enum heif_image_input_class image_class)
{
    (void)image_class;
    struct nuvex_heif* h = encoder;
    /* Done before any check, so that an image refused below leaves no NAL units of the previous
       one to be handed out as its own. */
    drop_nals(h);
    const enum heif_colorspace cs = heif_image_get_colorspace(image);
    const enum heif_chroma chroma = heif_image_get_chroma_format(image);
    const int mono = cs == heif_colorspace_monochrome;
    if (!(mono || (cs == heif_colorspace_YCbCr && chroma == heif_chroma_420)))
        return fail(h, heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                    "only YCbCr 4:2:0 and monochrome images are coded");
    if (heif_image_get_bits_per_pixel_range(image, heif_channel_Y) != 8)
        return fail(h, heif_error_Unsupported_feature, heif_suberror_Unsupported_bit_depth, "only 8-bit images are coded");
    uint32_t width, height;
    /* The same function that libheif asks for the coded size, so the picture coded and the size
       libheif crops from always agree. */
    query_encoded_size(encoder, (uint32_t)heif_image_get_width(image, heif_channel_Y),
                       (uint32_t)heif_image_get_height(image, heif_channel_Y), &width, &height);
    nvx_config* cfg = nvx_config_new();
    if (!cfg)
        return fail(h, heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory");
    nvx_encoder* enc = NULL;
    int status = configure(h, image, (int)width, (int)height, cfg);
    if (status == NVX_OK)
        status = nvx_encoder_open(cfg, &enc);
    if (status != NVX_OK) {
        /* The text of a refusal by configure or by the open is in cfg, so it has to be copied by
           fail() before cfg is freed. */
        struct heif_error e = fail(h, heif_error_Encoder_plugin_error, heif_suberror_Invalid_parameter_value,
                                   nvx_config_message(cfg));
        nvx_config_free(cfg);
        return e;
    }
    /* An open encoder no longer needs its configuration. */
    nvx_config_free(cfg);
    nvx_picture pic;
    uint8_t* planes = coded_planes(image, mono, (int)width, (int)height, &pic);
    nvx_coded_picture cp;
    status = planes ? nvx_encoder_encode(enc, &pic) : NVX_ERR_MEMORY;
    /* The last argument, 1, makes the call wait until the picture is coded. With a single picture
       submitted, one get collects everything. */
    if (status == NVX_OK)
        status = nvx_encoder_get(enc, &cp, 1);
    /* The NAL units must be copied before nvx_encoder_close below, which ends the validity of cp. */
    struct heif_error e = status == NVX_OK ? keep_nals(h, &cp)
                                           : fail(h, heif_error_Encoder_plugin_error, heif_suberror_Unspecified,
                                                  nvx_error_text(status));
    nvx_encoder_close(enc);
    free(planes);
    return e;
}

/* One NAL unit a call, without start code; NULL once all are handed out. */
static struct heif_error get_compressed_data(void* encoder, uint8_t** data, int* size, enum heif_encoded_data_type* type)
{
    struct nuvex_heif* h = encoder;
    if (h->next_nal == h->nal_count) {
        *data = NULL;
        *size = 0;
        return ok();
    }
    /* The caller receives a pointer into the handle, not a copy. It stays valid until the next
       encode_image or free_encoder. */
    const struct nal_copy* n = &h->nals[h->next_nal++];
    *data = n->data;
    *size = n->size;
    if (type)   /* libheif 1.15 passes none: it reads the NAL unit types itself */
        *type = n->type;
    return ok();
}

/* The callbacks libheif reaches the plugin through; the functions themselves are static, and this
   table is exposed by plugin_info alone. Members not named here are zero or null. */
static const struct heif_encoder_plugin encoder_plugin = {
    .plugin_api_version = 3,
    .compression_format = heif_compression_HEVC,
    .id_name = "nuvex",
    .priority = PLUGIN_PRIORITY,
    .supports_lossy_compression = 1,
    .supports_lossless_compression = 0,
    .get_plugin_name = plugin_name,
    .init_plugin = init_plugin,
    .cleanup_plugin = cleanup_plugin,
    .new_encoder = new_encoder,
    .free_encoder = free_encoder,
    .set_parameter_quality = set_quality,
    .get_parameter_quality = get_quality,
    .set_parameter_lossless = set_lossless,
    .get_parameter_lossless = get_lossless,
    .set_parameter_logging_level = set_logging,
    .get_parameter_logging_level = get_logging,
    .list_parameters = list_parameters,
    .set_parameter_integer = set_integer,
    .get_parameter_integer = get_integer,
    .set_parameter_boolean = set_boolean,
    .get_parameter_boolean = get_boolean,
    .set_parameter_string = set_string,
    .get_parameter_string = get_string,
    .query_input_colorspace = query_input_colorspace,
    .encode_image = encode_image,
    .get_compressed_data = get_compressed_data,
    .query_input_colorspace2 = query_input_colorspace2,
    .query_encoded_size = query_encoded_size,
};

/* What libheif looks for in a plugin file. */
__attribute__((visibility("default"))) const struct heif_plugin_info plugin_info = {
    1, heif_plugin_type_encoder, &encoder_plugin, NULL};
