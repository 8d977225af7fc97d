/* nuvex: an H.265/HEVC intra encoder (Main profile, 8-bit 4:2:0).
 *
 * The library's whole interface, in C (C99 and later, and C++). A caller
 * makes a configuration, sets it by option name as the command line does,
 * opens an encoder with it, hands it pictures and takes back each coded
 * picture as NAL units. Any number of encoders may run at once in one
 * process, each on its own threads; one encoder's calls come from one thread
 * at a time.
 *
 * Errors are return codes (NVX_OK, NVX_ERR_*); nvx_error_text() names a code
 * and the configuration keeps the last refusal's text. The library prints
 * nothing unless the caller sets a console (nvx_set_console).
 */
#ifndef NUVEX_NUVEX_H
#define NUVEX_NUVEX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NVX_API __attribute__((visibility("default")))
#else
#define NVX_API
#endif

#define NVX_VERSION_MAJOR 0
#define NVX_VERSION_MINOR 2
#define NVX_VERSION_PATCH 0
#define NVX_VERSION_STRING "0.2.0"
/* One number that grows with every release: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define NVX_VERSION_NUMBER (NVX_VERSION_MAJOR * 10000 + NVX_VERSION_MINOR * 100 + NVX_VERSION_PATCH)

/* The version of the library the program runs with, e.g. "0.1.0". */
NVX_API const char* nvx_version(void);

enum nvx_status {
    NVX_OK = 0,
    NVX_ERR_OPTION = -1,  /* no such option, or an option the library does not take */
    NVX_ERR_VALUE = -2,   /* a value the option refuses; the configuration names why */
    NVX_ERR_CONFIG = -3,  /* a configuration the encoder cannot code; the configuration names why */
    NVX_ERR_MEMORY = -4,  /* memory ran out (for a picture: that picture is lost) */
    NVX_ERR_AGAIN = -5,   /* encode: every coded picture waits to be taken; get: none is coded yet */
    NVX_ERR_ARGUMENT = -6, /* a null record, a plane missing, a stride below the width */
    NVX_END = 1           /* get: no picture is in flight */
};
/* A fixed text for a status code, e.g. "invalid value". */
NVX_API const char* nvx_error_text(int status);

/* The largest picture side one coded picture may have, and the most
 * pictures an encoder codes at once (frame_threads). */
#define NVX_MAX_PICTURE_SIDE 8192
#define NVX_MAX_FRAMES 64

/* video_full_range_flag as the VUI signals it. */
enum nvx_video_range { NVX_RANGE_UNSIGNALLED = 0, NVX_RANGE_LIMITED = 1, NVX_RANGE_FULL = 2 };

/* The kernel sets an encoder may use: the portable forms, and each set up to
 * the chosen one that the processor has. AUTO goes up to the best it has. */
enum nvx_kernel_choice { NVX_KERNELS_AUTO = 0, NVX_KERNELS_PORTABLE = 1, NVX_KERNELS_SSE42 = 2, NVX_KERNELS_AVX2 = 3 };
/* 1 when this processor runs the set (AUTO and PORTABLE: always), else 0. */
NVX_API int nvx_cpu_can_run(int kernels);
/* The sets this processor runs, lowest first, separated by single spaces:
 * "portable", "portable sse42" or "portable sse42 avx2". */
NVX_API const char* nvx_cpu_kernel_sets(void);

/* nal_unit_type of the NAL units an encoder writes. */
enum nvx_nal_type {
    NVX_NAL_IDR_W_RADL = 19,
    NVX_NAL_VPS = 32,
    NVX_NAL_SPS = 33,
    NVX_NAL_PPS = 34,
    NVX_NAL_PREFIX_SEI = 39,
    NVX_NAL_SUFFIX_SEI = 40
};

/* --- Configuration ---------------------------------------------------------
 * Made with the command line's defaults (1280x720, QP 32, ...). Every option
 * of nuvex_app that concerns the coding is a setting by name: "qp", "-qp" and
 * "--qp" are one name, values are the command line's texts ("1280x720",
 * "30000/1001", "medium"). A refusal leaves the configuration as it was and
 * its text, byte for byte the command line's, in nvx_config_message. */
typedef struct nvx_config nvx_config;

/* NULL when memory runs out. */
NVX_API nvx_config* nvx_config_new(void);
NVX_API void nvx_config_free(nvx_config* cfg);
/* NVX_OK, NVX_ERR_OPTION or NVX_ERR_VALUE. */
NVX_API int nvx_param_parse(nvx_config* cfg, const char* name, const char* value);
/* ultrafast .. placebo, as "preset"; options set after it override it. */
NVX_API int nvx_param_preset(nvx_config* cfg, const char* preset);
/* Name of preset i from the fastest, or NULL past the last. */
NVX_API const char* nvx_preset_name(int i);
/* The VUI's colour signalling by ISO/IEC 23091-2 code points, as image
 * libraries hold them (the options range, colorprim, transfer and
 * colormatrix take their names): full_range 0 or 1; primaries, transfer and
 * matrix 1 to 255 (2: unspecified), matrix not 0 (RGB needs 4:4:4).
 * NVX_OK or NVX_ERR_VALUE. */
NVX_API int nvx_param_colour(nvx_config* cfg, int32_t full_range, int32_t primaries, int32_t transfer, int32_t matrix);
/* The whole configuration as the encoder would take it: NVX_OK or NVX_ERR_CONFIG. */
NVX_API int nvx_config_check(nvx_config* cfg);
/* The last refusal of a parse, preset, check or open with this
 * configuration, "" when none. */
NVX_API const char* nvx_config_message(const nvx_config* cfg);

/* What a program that reads picture files settles of a configuration: the
 * pictures' size and rate, what the VUI signals of them, the IDR period. */
typedef struct nvx_format {
    int32_t width, height;
    int32_t fps_num, fps_den;  /* 0 and 0: not known */
    int32_t range;             /* enum nvx_video_range */
    int32_t colour_primaries;  /* the VUI's colour description codes; 0 in all three: none */
    int32_t transfer_characteristics;
    int32_t matrix_coeffs;
    int32_t idr_period;        /* every Nth picture an IDR; 0: only the first ("keyint") */
} nvx_format;
NVX_API void nvx_config_get_format(const nvx_config* cfg, nvx_format* format);
/* Sets every field; nvx_config_check says whether the encoder codes it. */
NVX_API void nvx_config_set_format(nvx_config* cfg, const nvx_format* format);
/* The level a configured stream must fit (option "level"), against its size
 * and rate: NVX_OK, or NVX_ERR_CONFIG with the lowest level it fits named. */
NVX_API int nvx_config_check_level(nvx_config* cfg);
/* The pictures the encoders of cfg will code, 0 (the default) when not
 * known: the automatic thread choice (frame_threads 0) keeps no more
 * pictures in flight than there are. */
NVX_API void nvx_config_expect_pictures(nvx_config* cfg, int64_t pictures);
/* The kernel set of the encoders opened with cfg (NVX_KERNELS_AUTO unless
 * set): NVX_OK, or NVX_ERR_VALUE for a set this processor cannot run. */
NVX_API int nvx_config_kernels(nvx_config* cfg, int kernels);
/* Where the console messages of the encoders opened with cfg go; NULL (the
 * default) is the process's console, nvx_set_console's. */
NVX_API void nvx_config_console(nvx_config* cfg, FILE* stream);

/* --- The option table, for a program's command line -------------------------
 * Besides the settings, the table holds the options a program acts on
 * itself (input and output files, the number of pictures, console lines,
 * ...): nvx_option_parse reads those too, with the same refusals, and keeps
 * each option's value for nvx_option_value. */
enum nvx_option_form { NVX_OPTION_UNKNOWN = 0, NVX_OPTION_FLAG = 1, NVX_OPTION_VALUE = 2 };
/* Whether the len bytes at name ("-qp", an alias such as "-rd") name an
 * option, and whether it takes a value. */
NVX_API int nvx_option_form(const char* name, size_t len);
/* Reads an option of the table as the command line spells it ("-qp"),
 * value NULL for a flag. Unlike nvx_param_parse it takes the program's
 * options and leaves the ranges the encoder checks to nvx_config_check; the
 * refusal names the option as spelled. NVX_OK, NVX_ERR_OPTION or
 * NVX_ERR_VALUE (text in nvx_config_message). */
NVX_API int nvx_option_parse(nvx_config* cfg, const char* name, const char* value);
/* The value last taken for the option name ("-frames"; "" for a flag), or
 * NULL when it was not given, by nvx_option_parse or nvx_param_parse. */
NVX_API const char* nvx_option_value(const nvx_config* cfg, const char* name);
/* Line i of the command line's usage text, "\r\n"-ended, or NULL past the last. */
NVX_API const char* nvx_usage_line(int i);

/* --- Pictures -------------------------------------------------------------- */
/* An 8-bit 4:2:0 picture of the configured size: luma width x height, each
 * chroma plane width/2 x height/2, rows stride bytes apart. */
typedef struct nvx_picture {
    const uint8_t* planes[3]; /* Y, Cb, Cr */
    int32_t stride[3];        /* bytes from one row to the next; 0: the plane's width */
} nvx_picture;

/* One NAL unit: its two-byte header, then the payload with emulation
 * prevention, without a start code. */
typedef struct nvx_nal {
    const uint8_t* data;
    uint32_t size;
    uint32_t type; /* nal_unit_type: 32 VPS, 33 SPS, 34 PPS, 39 SEI, 19 IDR slice, ... */
} nvx_nal;

/* A coded picture, valid until the next encode, get or close call on its
 * encoder. */
typedef struct nvx_coded_picture {
    const nvx_nal* nals; /* in stream order: parameter sets (when due), slice, SEI */
    uint32_t nal_count;
    const uint8_t* annex_b; /* the same units as an Annex B byte stream (start codes) */
    uint32_t annex_b_size;
    int32_t picture_number; /* in coding order, from 0 */
    int32_t qp;             /* the slice QP */
    double psnr[3];         /* Y, Cb, Cr of the reconstruction, in dB */
    uint32_t coding_ms;
} nvx_coded_picture;

/* --- Encoder --------------------------------------------------------------- */
typedef struct nvx_encoder nvx_encoder;

/* Checks cfg and starts an encoder with it (the configuration may be freed
 * after). NVX_OK with *enc set, else NVX_ERR_CONFIG (text in cfg) or
 * NVX_ERR_MEMORY, *enc NULL. */
NVX_API int nvx_encoder_open(nvx_config* cfg, nvx_encoder** enc);
/* Copies the picture in and starts coding it; waits while every picture in
 * flight is coding. NVX_ERR_AGAIN (nothing copied) when the coded pictures
 * kept for the caller fill up: take one with nvx_encoder_get, then again. */
NVX_API int nvx_encoder_encode(nvx_encoder* enc, const nvx_picture* picture);
/* The next coded picture in submission order. wait 0: NVX_ERR_AGAIN when it
 * is not coded yet; wait 1: waits for it. NVX_END when no picture is in
 * flight, NVX_ERR_MEMORY for a picture lost while it was coded. */
NVX_API int nvx_encoder_get(nvx_encoder* enc, nvx_coded_picture* out, int wait);
/* The reconstruction of the picture taken last, luma width x height and
 * half-size chroma, packed rows. NVX_OK, or NVX_ERR_AGAIN before a get. */
NVX_API int nvx_encoder_copy_recon(nvx_encoder* enc, uint8_t* const planes[3]);
/* The planes of the encoder's next free input picture (packed rows, as
 * copy_recon's), for the caller to read a picture into: an encode of a
 * picture with these planes then takes it without a copy. Waits while every
 * picture in flight is coding. NVX_OK, or NVX_ERR_AGAIN when the encoder has
 * none to lend (one picture at a time, or rows it pads): encode copies. */
NVX_API int nvx_encoder_input_planes(nvx_encoder* enc, uint8_t* planes[3]);
/* Lends the planes of another free input picture on each call, for callers
 * that fill several at once (on threads of their own: the encoder does not
 * touch a lent picture). An encode of a picture with a lent picture's planes
 * takes it without a copy, in any order of lending; the pictures are coded
 * in the order of those encodes. wait 1: waits while every free picture is
 * lent or held and some picture is coding (or its frame still being set
 * up, after the open); wait 0: does not wait. NVX_OK, or
 * NVX_ERR_AGAIN when none is lent now: as for nvx_encoder_input_planes, or
 * every free picture is already lent (encode or return one first). */
NVX_API int nvx_encoder_lend_input(nvx_encoder* enc, uint8_t* planes[3], int wait);
/* Gives a lent picture back unused, e.g. when the caller's input ended or
 * failed before it was filled. NVX_OK, or NVX_ERR_ARGUMENT when planes[0] is
 * not a lent picture's. */
NVX_API int nvx_encoder_return_input(nvx_encoder* enc, uint8_t* const planes[3]);
/* With a VBV buffer: how many pictures so far took more bits than the buffer
 * held even at QP 51, and in *needed_bits the smallest buffer they all fit. */
NVX_API int64_t nvx_encoder_vbv_underflows(nvx_encoder* enc, double* needed_bits);
/* Pictures the encoder codes at once. */
NVX_API int nvx_encoder_pictures_in_flight(const nvx_encoder* enc);
/* Waits for the pictures in flight and frees everything. */
NVX_API void nvx_encoder_close(nvx_encoder* enc);

/* Where the console messages (per-picture PSNR lines, the kernel set) of
 * the encoders that have none of their own (nvx_config_console) go; NULL,
 * the default, is nowhere. Set it before opening those encoders. */
NVX_API void nvx_set_console(FILE* stream);

#ifdef __cplusplus
}
#endif

#endif
