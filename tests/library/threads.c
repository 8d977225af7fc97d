/* Eight encoders in one process at once, each on its own thread with its
 * own size and settings: each stream must be the stream the same encoder
 * codes alone. Pictures are windows of two raw 4:2:0 clips, handed over
 * with the clip's stride. Each encoder has a console of its own, which must
 * hold its own PSNR lines and no other's; the process's stays empty.
 *
 *   threads A.yuv WxH B.yuv WxH PICTURES */
#define _POSIX_C_SOURCE 200809L
#include <nuvex/nuvex.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* take() refuses a seventeenth picture rather than write past psnr_y, so PICTURES has to stay at
   16 or below. */
#define MAX_PICTURES 16

/* Pictures lie back to back without padding, luma first, then two chroma planes of a quarter its
   size: 416x240 takes 99840 + 2 * 24960 = 149760 bytes. Nothing writes the data after load(),
   which lets all threads read it without a lock. */
typedef struct clip {
    uint8_t* data;
    int width, height, pictures;
} clip;

/* The table below fills these fields by position, so a field added or moved here must be matched
   there. While threads run, each job belongs to one of them; main() reads the results after
   joining. */
typedef struct job {
    int clip;
    int x, y, width, height; /* the window, x and y even */
    /* At most three settings fit, since the fourth entry must stay NULL to end the loop in
       set_up(). */
    const char* settings[4]; /* name=value, NULL-ended */
    /* filled by a run */
    uint8_t* stream;
    size_t size;
    int status;
    FILE* console;
    char psnr_y[MAX_PICTURES][16]; /* of each picture taken, as the console prints it */
    int taken;
} job;

static clip clips[2];

/* The windows need clip 0 to be at least 416x240 and clip 1 at least 200x136. Jobs 0 and 4 read
   the same window under different settings, as do jobs 2 and 6. */
static job jobs[8] = {
    {0, 0, 0, 416, 240, {"preset=medium", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
    {0, 48, 24, 320, 192, {"qp=22", "cu_size=32", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
    {1, 0, 0, 200, 136, {"preset=ultrafast", "n_wpp_threads=3", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
    {0, 100, 60, 256, 128, {"preset=slow", "sao=1", "hash=2", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
    {0, 0, 0, 416, 240, {"n_wpp_threads=0", "rdoq=1", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
    {1, 64, 36, 64, 64, {"cu_size=16", "qp=40", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
    {1, 0, 0, 200, 136, {"frame_threads=2", "n_wpp_threads=2", "keyint=1", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
    {0, 32, 16, 352, 208, {"preset=veryfast", "hash=1", "deblocking=0", NULL}, NULL, 0, 0, NULL, {{0}}, 0},
};

static int append(job* j, const uint8_t* data, size_t size)
{
    /* With a NULL stream realloc acts as malloc, which the first call of a run relies on. If it
       fails, the old block stays valid and j->stream still owns it. */
    uint8_t* grown = realloc(j->stream, j->size + size);
    if (!grown)
        return 0;
    memcpy(grown + j->size, data, size);
    j->stream = grown;
    j->size += size;
    return 1;
}

/* A coded picture into the job's stream, and its luma PSNR as the console
 * line gives it. */
static int take(job* j, const nvx_coded_picture* cp)
{
    if (j->taken >= MAX_PICTURES)
        return 0;
    snprintf(j->psnr_y[j->taken++], sizeof(j->psnr_y[0]), "%.2f", cp->psnr[0]);
    return append(j, cp->annex_b, cp->annex_b_size);
}

/* The console holds one PSNR line per picture taken, in order, each with
 * the picture's own value. */
static int console_is_own(job* j)
{
    char line[512];
    int lines = 0, same = 1;
    /* Rewinding also makes the switch from writing to reading that C requires on one FILE. */
    rewind(j->console);
    while (fgets(line, sizeof(line), j->console)) {
        const char* at = strstr(line, "PSNRY: ");
        if (!at)
            continue;
        char value[16];
        /* The test of lines against taken comes before psnr_y[lines] is read. One mismatch keeps
           same at 0, and the count compared at the end catches missing lines. */
        same = same && lines < j->taken && sscanf(at, "PSNRY: %15[0-9.]", value) == 1 &&
               strcmp(value, j->psnr_y[lines]) == 0;
        lines++;
    }
    return same && lines == j->taken;
}

static int set_up(const job* j, nvx_encoder** enc)
{
    nvx_config* cfg = nvx_config_new();
    if (cfg)
        nvx_config_console(cfg, j->console);
    char size[32];
    snprintf(size, sizeof(size), "%dx%d", j->width, j->height);
    int status = cfg ? nvx_param_parse(cfg, "widthxheight", size) : NVX_ERR_MEMORY;
    for (int i = 0; status == NVX_OK && j->settings[i]; i++) {
        char name[64];
        const char* eq = strchr(j->settings[i], '=');
        /* The precision cuts the copy at the equals sign, so "qp=22" gives the name "qp" and the
           value "22". Every setting must therefore contain one. */
        snprintf(name, sizeof(name), "%.*s", (int)(eq - j->settings[i]), j->settings[i]);
        status = nvx_param_parse(cfg, name, eq + 1);
    }
    if (status == NVX_OK)
        status = nvx_encoder_open(cfg, enc);
    if (status != NVX_OK)
        fprintf(stderr, "job %dx%d: %s %s\n", j->width, j->height, nvx_error_text(status), nvx_config_message(cfg));
    /* The configuration is freed on success too; the encoder is used without it from here on. */
    nvx_config_free(cfg);
    return status;
}

static void* run(void* arg)
{
    job* j = arg;
    const clip* c = &clips[j->clip];
    /* The stream pointer is not reset here, so main() must have moved the previous buffer out
       before a job runs again. */
    j->size = 0;
    j->taken = 0;
    nvx_encoder* enc = NULL;
    j->status = set_up(j, &enc);
    const size_t luma = (size_t)c->width * c->height;
    for (int p = 0; j->status == NVX_OK && p < c->pictures; p++) {
        const uint8_t* pic = c->data + (size_t)p * (luma + luma / 2);
        /* For job 1, at x 48 and y 24 in a clip 416 wide, luma starts 24 * 416 + 48 = 10032
           samples into its plane and chroma 12 * 208 + 24 = 2520 into each of its own. */
        const uint8_t* y = pic + (size_t)j->y * c->width + j->x;
        const uint8_t* u = pic + luma + (size_t)(j->y / 2) * (c->width / 2) + j->x / 2;
        const uint8_t* v = u + luma / 4;
        nvx_picture in = {{y, u, v}, {c->width, c->width / 2, c->width / 2}};
        int status;
        nvx_coded_picture cp;
        /* NVX_ERR_AGAIN means the picture was not accepted: a waiting get takes one coded picture
           out, then the same input is offered again. */
        while ((status = nvx_encoder_encode(enc, &in)) == NVX_ERR_AGAIN) {
            if (nvx_encoder_get(enc, &cp, 1) != NVX_OK || !take(j, &cp))
                status = NVX_ERR_MEMORY;
        }
        j->status = status;
        while (j->status == NVX_OK && (status = nvx_encoder_get(enc, &cp, 0)) == NVX_OK)
            j->status = take(j, &cp) ? NVX_OK : NVX_ERR_MEMORY;
    }
    nvx_coded_picture cp;
    int status;
    /* No input is left, so the gets now wait until NVX_END; unlike in the loop above, another
       status than NVX_OK counts as an error. */
    while (j->status == NVX_OK && (status = nvx_encoder_get(enc, &cp, 1)) != NVX_END)
        j->status = status == NVX_OK && take(j, &cp) ? NVX_OK : NVX_ERR_MEMORY;
    nvx_encoder_close(enc);
    return NULL;
}

static int load(clip* c, const char* path, const char* size, int pictures)
{
    FILE* f = fopen(path, "rb");
    if (!f || sscanf(size, "%dx%d", &c->width, &c->height) != 2)
        return 0;
    const size_t bytes = (size_t)c->width * c->height * 3 / 2 * pictures;
    c->data = malloc(bytes);
    c->pictures = pictures;
    const int ok = c->data && fread(c->data, 1, bytes, f) == bytes;
    fclose(f);
    return ok;
}

int main(int argc, char** argv)
{
    const int n = (int)(sizeof(jobs) / sizeof(jobs[0]));
    if (argc != 6 || !load(&clips[0], argv[1], argv[2], atoi(argv[5])) || !load(&clips[1], argv[3], argv[4], atoi(argv[5]))) {
        fprintf(stderr, "usage: threads A.yuv WxH B.yuv WxH PICTURES\n");
        return 2;
    }
    FILE* process_console = tmpfile();
    /* Set before the first encoder opens, so that a line sent to the process-wide console lands in
       this file and is found at the end. */
    nvx_set_console(process_console);
    for (int i = 0; i < n; i++) {
        jobs[i].console = tmpfile();
        if (!process_console || !jobs[i].console)
            return 2;
    }
    uint8_t* alone[8];
    size_t alone_size[8];
    for (int i = 0; i < n; i++) {
        run(&jobs[i]);
        if (!console_is_own(&jobs[i])) {
            fprintf(stderr, "FAIL: job %d alone: its console does not hold its %d PSNR lines\n", i, jobs[i].taken);
            return 1;
        }
        /* The second pass needs an empty console, or the lines of the first would be counted
           again. */
        fclose(jobs[i].console);
        jobs[i].console = tmpfile();
        if (jobs[i].status != NVX_OK || jobs[i].size == 0 || !jobs[i].console)
            return 1;
        alone[i] = jobs[i].stream;
        alone_size[i] = jobs[i].size;
        /* alone[i] now owns the buffer. Left in the job, it would be grown and overwritten by the
           threaded run it is to be compared with. */
        jobs[i].stream = NULL;
    }
    pthread_t threads[8];
    for (int i = 0; i < n; i++)
        pthread_create(&threads[i], NULL, run, &jobs[i]);
    for (int i = 0; i < n; i++)
        pthread_join(threads[i], NULL);
    int failures = 0;
    for (int i = 0; i < n; i++) {
        if (!console_is_own(&jobs[i])) {
            fprintf(stderr, "FAIL: job %d (%dx%d %s): its console holds other lines than its own %d PSNR lines\n", i,
                    jobs[i].width, jobs[i].height, jobs[i].settings[0], jobs[i].taken);
            failures++;
        }
        fclose(jobs[i].console);
        /* The sizes are compared first, so memcmp never reads past the shorter stream. */
        if (jobs[i].status != NVX_OK || jobs[i].size != alone_size[i] || memcmp(jobs[i].stream, alone[i], alone_size[i])) {
            fprintf(stderr, "FAIL: job %d (%dx%d %s): %zu bytes at once, %zu alone\n", i, jobs[i].width,
                    jobs[i].height, jobs[i].settings[0], jobs[i].size, alone_size[i]);
            failures++;
        }
        free(jobs[i].stream);
        free(alone[i]);
    }
    fseek(process_console, 0, SEEK_END);
    if (ftell(process_console) != 0) {
        fprintf(stderr, "FAIL: the process's console got lines of encoders that have their own\n");
        failures++;
    }
    fclose(process_console);
    free(clips[0].data);
    free(clips[1].data);
    printf("%d encoders at once: %s\n", n, failures ? "streams differ" : "each stream as coded alone");
    return failures ? 1 : 0;
}
