/* Input pictures lent by the encoder and filled by other threads, several at
 * once, encoded in another order than they were lent: the stream must be the
 * one of the same pictures handed over by copy. Lending refuses rather than
 * waits when every free picture is lent and none is coding, a picture given
 * back is lent again, and an encoder of one picture at a time lends none.
 *
 *   lend IN.yuv WxH PICTURES */
#define _POSIX_C_SOURCE 200809L
#include <nuvex/nuvex.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FRAMES 4

static int failures = 0;
static uint8_t* clip;
static int width, height, pictures;

static void expect(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        failures++;
    }
}

static size_t picture_bytes(void)
{
    return (size_t)width * height * 3 / 2;
}

static nvx_encoder* open_encoder(const char* frame_threads)
{
    nvx_config* cfg = nvx_config_new();
    char size[32];
    snprintf(size, sizeof(size), "%dx%d", width, height);
    nvx_encoder* enc = NULL;
    if (!cfg || nvx_param_parse(cfg, "widthxheight", size) != NVX_OK ||
        nvx_param_parse(cfg, "frame_threads", frame_threads) != NVX_OK ||
        nvx_param_parse(cfg, "n_wpp_threads", "2") != NVX_OK || nvx_encoder_open(cfg, &enc) != NVX_OK)
        enc = NULL;
    nvx_config_free(cfg);
    return enc;
}

typedef struct stream {
    uint8_t* bytes;
    size_t size;
} stream;

static void take_all(nvx_encoder* enc, stream* s, int wait)
{
    nvx_coded_picture cp;
    while (nvx_encoder_get(enc, &cp, wait) == NVX_OK) {
        s->bytes = realloc(s->bytes, s->size + cp.annex_b_size);
        memcpy(s->bytes + s->size, cp.annex_b, cp.annex_b_size);
        s->size += cp.annex_b_size;
    }
}

static void encode(nvx_encoder* enc, const uint8_t* const planes[3], stream* s)
{
    nvx_picture in = {{planes[0], planes[1], planes[2]}, {0, 0, 0}};
    int status;
    while ((status = nvx_encoder_encode(enc, &in)) == NVX_ERR_AGAIN)
        take_all(enc, s, 1);
    expect(status == NVX_OK, "encode");
    take_all(enc, s, 0);
}

static void clip_planes(int k, const uint8_t* planes[3])
{
    const size_t luma = (size_t)width * height;
    planes[0] = clip + (size_t)k * picture_bytes();
    planes[1] = planes[0] + luma;
    planes[2] = planes[1] + luma / 4;
}

typedef struct fill_job {
    uint8_t* planes[3];
    int picture;
} fill_job;

static void* fill(void* arg)
{
    const fill_job* j = arg;
    const uint8_t* src[3];
    clip_planes(j->picture, src);
    const size_t luma = (size_t)width * height;
    memcpy(j->planes[0], src[0], luma);
    memcpy(j->planes[1], src[1], luma / 4);
    memcpy(j->planes[2], src[2], luma / 4);
    return NULL;
}

static stream copied(void)
{
    stream s = {NULL, 0};
    nvx_encoder* enc = open_encoder("4");
    for (int k = 0; enc && k < pictures; k++) {
        const uint8_t* planes[3];
        clip_planes(k, planes);
        encode(enc, planes, &s);
    }
    take_all(enc, &s, 1);
    nvx_encoder_close(enc);
    return s;
}

static stream lent(void)
{
    stream s = {NULL, 0};
    nvx_encoder* enc = open_encoder("4");
    expect(enc != NULL, "open an encoder of 4 pictures in flight");
    if (!enc)
        return s;
    /* Every picture lent at once, none coding: a fifth is refused, also
     * with wait. One given back is lent again; a second return is refused. */
    fill_job jobs[FRAMES];
    /* With wait: frames may still be setting up. */
    for (int i = 0; i < FRAMES; i++)
        expect(nvx_encoder_lend_input(enc, jobs[i].planes, 1) == NVX_OK, "lend each of 4 pictures");
    uint8_t* none[3];
    expect(nvx_encoder_lend_input(enc, none, 1) == NVX_ERR_AGAIN, "a fifth picture is refused");
    expect(nvx_encoder_return_input(enc, (uint8_t* const*)jobs[3].planes) == NVX_OK, "give one back");
    expect(nvx_encoder_return_input(enc, (uint8_t* const*)jobs[3].planes) == NVX_ERR_ARGUMENT,
           "a picture given back twice is refused");
    expect(nvx_encoder_lend_input(enc, jobs[3].planes, 0) == NVX_OK &&
               nvx_encoder_lend_input(enc, none, 0) == NVX_ERR_AGAIN,
           "the picture given back is lent again, and only it");
    /* Filled side by side, the last lent with the first picture, and
     * encoded in picture order. */
    pthread_t threads[FRAMES];
    for (int i = 0; i < FRAMES; i++) {
        jobs[i].picture = FRAMES - 1 - i;
        pthread_create(&threads[i], NULL, fill, &jobs[i]);
    }
    for (int i = 0; i < FRAMES; i++)
        pthread_join(threads[i], NULL);
    for (int i = FRAMES - 1; i >= 0; i--)
        encode(enc, (const uint8_t* const*)jobs[i].planes, &s);
    /* The rest one at a time, waiting for a picture to come free. */
    for (int k = FRAMES; k < pictures; k++) {
        fill_job j = {{NULL, NULL, NULL}, k};
        expect(nvx_encoder_lend_input(enc, j.planes, 1) == NVX_OK, "lend with wait while pictures code");
        fill(&j);
        encode(enc, (const uint8_t* const*)j.planes, &s);
    }
    take_all(enc, &s, 1);
    nvx_encoder_close(enc);
    return s;
}

int main(int argc, char** argv)
{
    FILE* f = argc == 4 ? fopen(argv[1], "rb") : NULL;
    if (!f || sscanf(argv[2], "%dx%d", &width, &height) != 2 || (pictures = atoi(argv[3])) <= FRAMES) {
        fprintf(stderr, "usage: lend IN.yuv WxH PICTURES (more than %d)\n", FRAMES);
        return 2;
    }
    clip = malloc(picture_bytes() * pictures);
    if (!clip || fread(clip, 1, picture_bytes() * pictures, f) != picture_bytes() * pictures)
        return 2;
    fclose(f);
    stream want = copied(), got = lent();
    expect(want.size > 0 && got.size == want.size && memcmp(got.bytes, want.bytes, want.size) == 0,
           "lent pictures code the stream of copied ones");
    nvx_encoder* one = open_encoder("1");
    uint8_t* planes[3];
    expect(one && nvx_encoder_lend_input(one, planes, 1) == NVX_ERR_AGAIN, "one picture at a time lends none");
    nvx_encoder_close(one);
    free(want.bytes);
    free(got.bytes);
    free(clip);
    printf("lent pictures: %s\n", failures ? "failed" : "as copied");
    return failures ? 1 : 0;
}
