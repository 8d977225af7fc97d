/* A client of the installed library, in C: codes a raw 4:2:0 file through
 * nuvex.h and writes the stream twice (the Annex B copy and the NAL units
 * with start codes, which must be the same bytes) and the reconstruction.
 *
 *   encode IN.yuv WxH OUT.265 RECON.yuv [name=value ...]
 *
 * The pictures are handed over with a stride wider than the picture. Before
 * coding it checks the calls' refusals: status codes and the command line's
 * texts. Exit status 0 when every check held. */
#include <nuvex/nuvex.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks, which main turns into the exit status, so one run can report several. */
static int failures = 0;

/* Does not stop the program: code after a failed check still runs. */
static void expect(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        failures++;
    }
}

/* The message is read after the parse call that sets it. Truncation of what to 512 bytes affects
   the printed line alone, since the comparison uses the full strings. */
static void expect_refusal(nvx_config* cfg, const char* name, const char* value, int status, const char* text)
{
    char what[512];
    int got = nvx_param_parse(cfg, name, value);
    snprintf(what, sizeof(what), "%s=%s: status %d (want %d), message \"%s\" (want \"%s\")", name, value, got, status,
             nvx_config_message(cfg), text);
    expect(got == status && strcmp(nvx_config_message(cfg), text) == 0, what);
}

/* Refusals leave the configuration as it was: a stream coded after them is
 * the stream of the settings that were accepted. */
static void check_refusals(nvx_config* cfg)
{
    expect(strcmp(nvx_version(), NVX_VERSION_STRING) == 0, "nvx_version() is NVX_VERSION_STRING");
    expect_refusal(cfg, "no_such_option", "1", NVX_ERR_OPTION, "-no_such_option is not an option");
    /* A name may come with no dash, one or two: the expected messages show one dash in all three
       forms. */
    expect_refusal(cfg, "-o", "x.265", NVX_ERR_OPTION, "-o is not an option");
    expect_refusal(cfg, "qp", "60", NVX_ERR_VALUE, "-qp 60 is not valid: use 0 to 51");
    expect_refusal(cfg, "--qp", "abc", NVX_ERR_VALUE,
                   "-qp abc is not valid: use a whole number from -2147483648 to 2147483647");
    expect_refusal(cfg, "cu_size", "48", NVX_ERR_VALUE, "-cu_size 48 is not valid: use 16, 32 or 64");
    expect_refusal(cfg, "widthxheight", "333x201", NVX_ERR_VALUE,
                   "-widthxheight 333x201 is not valid: use even sizes from 2 to 8192");
    expect_refusal(cfg, "colorprim", "bt601", NVX_ERR_VALUE,
                   "-colorprim bt601 is not valid: use bt709, bt470m, bt470bg, smpte170m, smpte240m, film, bt2020, "
                   "smpte428, smpte431 or smpte432");
    expect(nvx_param_preset(cfg, "fastest") == NVX_ERR_VALUE, "preset fastest is refused");
    /* Index 0 is the first preset and index 10 lies past the end of the list. */
    expect(strcmp(nvx_preset_name(0), "ultrafast") == 0 && nvx_preset_name(10) == NULL, "preset names");
    /* A pair given one at a time is the start call's to refuse. */
    nvx_config* pair = nvx_config_new();
    /* Uses a configuration of its own, so that the accepted vbv_maxrate does not end up in the one
       that main codes with. */
    expect(nvx_param_parse(pair, "vbv_maxrate", "1000") == NVX_OK, "vbv_maxrate alone is taken");
    expect(nvx_config_check(pair) == NVX_ERR_CONFIG &&
               strcmp(nvx_config_message(pair), "-vbv_maxrate and -vbv_bufsize go together: give both, above 0") == 0,
           "the start call refuses vbv_maxrate without vbv_bufsize");
    nvx_encoder* enc = NULL;
    /* The handle must still be NULL after the refusal, so there is nothing to close here. */
    expect(nvx_encoder_open(pair, &enc) == NVX_ERR_CONFIG && enc == NULL, "open refuses the configuration");
    expect_refusal(pair, "vbv_bufsize", "0", NVX_ERR_VALUE, "-vbv_bufsize 0 is not valid: use a value above 0");
    nvx_config_free(pair);
}

/* A short write gives 0; a write of no bytes counts as success, as fwrite then returns 0. */
static int write_all(FILE* f, const void* data, size_t size)
{
    return fwrite(data, 1, size, f) == size;
}

/* Exit status 2 means bad arguments or a file that cannot be opened; 1 means a failed check, a
   refused setting or a refused open. */
int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: encode IN.yuv WxH OUT.265 RECON.yuv [name=value ...]\n");
        return 2;
    }
    int width = 0, height = 0;
    /* The size is read here for the program's own buffers; the library parses the same text itself
       further down. */
    if (sscanf(argv[2], "%dx%d", &width, &height) != 2)
        return 2;
    nvx_config* cfg = nvx_config_new();
    /* Runs on the very configuration used for coding, so a refusal that changed a setting would
       alter the stream. */
    check_refusals(cfg);
    expect(nvx_param_parse(cfg, "widthxheight", argv[2]) == NVX_OK, "widthxheight");
    for (int i = 5; i < argc; i++) {
        char name[64];
        const char* eq = strchr(argv[i], '=');
        /* The strict bound leaves room for the closing zero: a name may have up to 63 characters. */
        if (!eq || (size_t)(eq - argv[i]) >= sizeof(name))
            return 2;
        memcpy(name, argv[i], (size_t)(eq - argv[i]));
        name[eq - argv[i]] = 0;
        if (nvx_param_parse(cfg, name, eq + 1) != NVX_OK) {
            fprintf(stderr, "FAIL: %s: %s\n", argv[i], nvx_config_message(cfg));
            return 1;
        }
    }
    nvx_encoder* enc = NULL;
    int status = nvx_encoder_open(cfg, &enc);
    /* Freed as soon as open returns, whether it succeeded or not, so all the coding below runs
       without the configuration. */
    nvx_config_free(cfg);
    if (status != NVX_OK) {
        fprintf(stderr, "FAIL: open: %s\n", nvx_error_text(status));
        return 1;
    }

    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[3], "wb");
    FILE* recon = fopen(argv[4], "wb");
    if (!in || !out || !recon)
        return 2;
    /* Two quarter-size chroma planes add half the luma size: 416x240 gives 99840 + 49920 = 149760
       bytes. */
    const size_t luma = (size_t)width * height, picture_bytes = luma + luma / 2;
    /* The padding differs from the picture width, so a reader that ignored the stride would take
       samples from the wrong place. */
    const int stride[3] = {width + 24, width / 2 + 8, width / 2 + 8};
    uint8_t* packed = malloc(picture_bytes);
    uint8_t* strided[3];
    uint8_t* rec[3];
    for (int c = 0; c < 3; c++) {
        const int rows = c ? height / 2 : height;
        strided[c] = calloc((size_t)stride[c] * rows, 1);
        /* The reconstruction planes are packed, with no padding, so they can be written to the
           file as they are. */
        rec[c] = malloc(c ? luma / 4 : luma);
    }
    int submitted = 0, taken = 0;
    for (int more = 1; more;) {
        /* A short read ends the input and drops a partial last picture. The loop body still runs
           once more with more at 0, to collect what the encoder holds. */
        more = fread(packed, 1, picture_bytes, in) == picture_bytes;
        if (more) {
            const uint8_t* src = packed;
            for (int c = 0; c < 3; c++) {
                const int w = c ? width / 2 : width, h = c ? height / 2 : height;
                for (int y = 0; y < h; y++, src += w)
                    memcpy(strided[c] + (size_t)y * stride[c], src, (size_t)w);
            }
            nvx_picture pic = {{strided[0], strided[1], strided[2]}, {stride[0], stride[1], stride[2]}};
            /* The same picture is offered again until the encoder takes it. The strided buffers
               are refilled for the next picture only after that. */
            while ((status = nvx_encoder_encode(enc, &pic)) == NVX_ERR_AGAIN) {}
            expect(status == NVX_OK, "encode");
            submitted++;
        }
        /* Everything coded so far; at the end, everything. */
        nvx_coded_picture cp;
        /* The third argument is 1 once the input has ended, and the loop then runs until the
           encoder reports the end. */
        while ((status = nvx_encoder_get(enc, &cp, !more)) == NVX_OK) {
            size_t joined = 0;
            for (uint32_t i = 0; i < cp.nal_count; i++) {
                /* A start code of three bytes, or four with the zero_byte. */
                const uint8_t* at = cp.annex_b + joined;
                /* The bytes 0 0 0 1 give 4 and 0 0 1 gives 3. The size test comes first, so the
                   four bytes are read only when they lie in the buffer. */
                const size_t code = joined + 4 <= cp.annex_b_size && at[0] == 0 && at[1] == 0 && at[2] == 0 ? 4 : 3;
                /* The size test leads the chain, so the start code and memcmp reads after it stay
                   inside the stream. The type is the first header byte without its lowest bit:
                   0x40 gives 32. */
                expect(joined + code + cp.nals[i].size <= cp.annex_b_size && at[code - 3] == 0 &&
                           at[code - 2] == 0 && at[code - 1] == 1 &&
                           memcmp(at + code, cp.nals[i].data, cp.nals[i].size) == 0 &&
                           cp.nals[i].type == (uint32_t)(cp.nals[i].data[0] >> 1),
                       "the NAL units are the Annex B stream's");
                joined += code + cp.nals[i].size;
            }
            /* Together with the checks per unit, this leaves no room for bytes belonging to no NAL
               unit. */
            expect(joined == cp.annex_b_size, "the NAL units make the whole Annex B stream");
            /* Numbers start at 0, like taken, which is raised after the picture's checks. */
            expect(cp.picture_number == taken, "pictures come back in order");
            expect(write_all(out, cp.annex_b, cp.annex_b_size), "write the stream");
            /* Fetched before the next get, so that the planes written belong to the picture just
               taken. */
            expect(nvx_encoder_copy_recon(enc, rec) == NVX_OK, "copy the reconstruction");
            for (int c = 0; c < 3; c++)
                expect(write_all(recon, rec[c], c ? luma / 4 : luma), "write the reconstruction");
            taken++;
        }
        /* While input remains, both again and end are accepted; after the last picture, end is
           required. */
        expect(status == (more ? NVX_ERR_AGAIN : NVX_END) || (more && status == NVX_END),
               "get ends with again, or at the end with end");
    }
    /* The first half makes an empty or too short input fail, where the loop alone would have
       nothing to check. */
    expect(submitted > 0 && taken == submitted, "every picture submitted comes back");
    nvx_encoder_close(enc);
    fclose(in);
    fclose(out);
    fclose(recon);
    free(packed);
    for (int c = 0; c < 3; c++) {
        free(strided[c]);
        free(rec[c]);
    }
    printf("coded %d pictures\n", taken);
    return failures ? 1 : 0;
}
