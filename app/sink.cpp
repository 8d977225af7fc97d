/*
 * Takes coded pictures from the encoder one at a time and passes each to the stream, container or
 * HEIF list, then to the reconstruction, the csv and the meter. The state they share is in
 * coded_output: open files, planes, tile position and byte counts. Allocation and opening come
 * before the first picture. For HEIF output the file is written after the last picture, and the
 * bitrate line after that, because it reads the byte count the HEIF writer sets. Closing comes
 * last and decides whether the output is kept.
 */
#include "app/sink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/memory.h"

// Without recon nothing is allocated and the result is true. After a failure the planes already
// allocated stay in recon_planes, where sink_free finds them.
bool sink_allocate(coded_output* o, size_t luma_bytes, bool recon)
{
    for (int c = 0; recon && c < 3; c++) {
        // Chroma has half the width and height of luma: 1280x720 takes 921600 bytes, then 230400
        // for each chroma plane.
        o->recon_planes[c] = (uint8_t*)allocate(c ? luma_bytes / 4 : luma_bytes, "the reconstructed picture");
        if (!o->recon_planes[c])
            return false;
    }
    return !recon || !heif_grid_used(&o->grid) || heif_tile_allocate(&o->recon_tile, &o->grid);
}

// Clearing each pointer makes a second call harmless.
void sink_free(coded_output* o)
{
    for (uint8_t*& p : o->recon_planes) {
        free(p);
        p = nullptr;
    }
}

// The container, written by libavformat into the file opened for it, timed
// by the frame rate: 25 a second, with a warning, when none is known.
static bool open_container(coded_output* o, const app_options* opts)
{
    int num = opts->fps_num, den = opts->fps_den;
    if (num <= 0) {
        fprintf(stderr, "\r\nWarning: the frame rate is not known: %s is timed at 25 pictures a second (-fps sets it)\r\n",
                opts->output.c_str());
        num = 25;
        den = 1;
    }
    char msg[512];
    // The bytes go to the temporary file when there is one, though the final name is passed along
    // with it.
    const std::string& file = o->stream.temp.empty() ? opts->output : o->stream.temp;
    o->container = media_output_open(opts->output, file, o->width, o->height, num, den, msg, sizeof(msg));
    if (!o->container)
        fprintf(stderr, "%s\r\n", msg);
    return o->container != nullptr;
}

bool sink_open(coded_output* o, const app_options* opts)
{
    output_request requests[3];
    int n = 0;
    const bool container = !o->heif && output_format_of(opts->output) == OUTPUT_CONTAINER;
    requests[n++] = {&o->stream, &opts->output, "output", o->heif || container};
    if (!opts->recon.empty())
        requests[n++] = {&o->recon, &opts->recon, "recon", false};
    if (!opts->csv.empty())
        requests[n++] = {&o->csv, &opts->csv, "csv", false};
    // The order matters: open_container reads the stream's temporary name, so the outputs must be
    // open first.
    if (!open_outputs(requests, n) || (container && !open_container(o, opts)))
        return false;
    const char* csv_header = "picture,nal_bytes,psnr_y,psnr_u,psnr_v,coding_ms,qp\n";
    return o->csv.fd < 0 || write_all(&o->csv, csv_header, strlen(csv_header));
}

// The items of an HEIF file of `pictures` coded pictures: with a grid, a
// grid item for each run of tiles too.
static size_t heif_item_count(const coded_output* o, size_t pictures)
{
    const size_t tiles = (size_t)heif_grid_tiles(&o->grid);
    // Rounds up, so a last grid that is still incomplete counts: with 4 tiles a grid, 5 pictures
    // make 5 + 2 = 7 items.
    return pictures + (heif_grid_used(&o->grid) ? (pictures + tiles - 1) / tiles : 0);
}

// The stream gets the picture now, a container its sample; an HEIF file
// keeps it for the end.
static bool write_stream(coded_output* o, const nvx_coded_picture* picture)
{
    char msg[512];
    if (o->container && !media_output_write(o->container, picture->nals, picture->nal_count, msg, sizeof(msg))) {
        fprintf(stderr, "\r\n%s\r\n", msg);
        return false;
    }
    if (o->container)
        return true;
    if (!o->heif)
        return write_all(&o->stream, picture->annex_b, picture->annex_b_size);
    heif_add_picture(&o->heif_file, picture->nals, picture->nal_count);
    const size_t pictures = o->heif_file.pictures.size();
    // True only for the picture that crosses the limit, so the warning prints once. One picture
    // can add two items (with 4 tiles, the fifth takes the count from 5 to 7), so a test for
    // equality could miss the crossing.
    if (heif_item_count(o, pictures) > HEIF_LIBHEIF_MAX_ITEMS && heif_item_count(o, pictures - 1) <= HEIF_LIBHEIF_MAX_ITEMS)
        fprintf(stderr, "\r\nWarning: %s holds more than %zu images: libheif (heif-info, heif-convert) "
                        "reads files of at most %zu\r\n",
                o->stream.name.c_str(), HEIF_LIBHEIF_MAX_ITEMS, HEIF_LIBHEIF_MAX_ITEMS);
    return true;
}

// With a grid, each tile into its place; the picture once whole.
static bool write_recon(coded_output* o, int tile, bool whole)
{
    if (o->recon.fd < 0)
        return true;
    if (heif_grid_used(&o->grid)) {
        nvx_encoder_copy_recon(o->enc, o->recon_tile.planes);
        heif_grid_place(&o->grid, o->recon_tile.planes, tile, o->recon_planes);
    } else {
        nvx_encoder_copy_recon(o->enc, o->recon_planes);
    }
    // Until the last tile is placed, recon_planes holds a partly filled picture that must survive
    // between calls.
    if (!whole)
        return true;
    size_t luma = (size_t)o->width * o->height;
    return write_all(&o->recon, o->recon_planes[0], luma) && write_all(&o->recon, o->recon_planes[1], luma / 4) &&
           write_all(&o->recon, o->recon_planes[2], luma / 4);
}

// The bytes of a picture's NAL units, without start codes.
static uint64_t nal_bytes(const nvx_coded_picture* picture)
{
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < picture->nal_count; i++)
        bytes += picture->nals[i].size;
    return bytes;
}

// One line for each coded picture, so with a grid one for each tile, unlike the meter.
static bool write_csv_line(coded_output* o, const nvx_coded_picture* st)
{
    if (o->csv.fd < 0)
        return true;
    char line[160];
    int n = snprintf(line, sizeof(line), "%d,%d,%.4f,%.4f,%.4f,%u,%d\n", st->picture_number, (int)nal_bytes(st),
                     st->psnr[0], st->psnr[1], st->psnr[2], st->coding_ms, st->qp);
    return write_all(&o->csv, line, (size_t)n);
}

int sink_write_picture(coded_output* o, bool wait)
{
    nvx_coded_picture picture;
    const int status = nvx_encoder_get(o->enc, &picture, wait ? 1 : 0);
    if (status == NVX_ERR_MEMORY) {
        fprintf(stderr, "\r\nError: out of memory while coding picture %d\r\n", o->written);
        return -1;
    }
    if (status != NVX_OK)
        return 0;
    if (!write_stream(o, &picture))
        return -1;
    // Counts the coded stream alone, without a container's own overhead. For HEIF output
    // sink_write_heif replaces the sum with the file's size.
    o->stream_bytes += picture.annex_b_size;
    const int tiles = heif_grid_tiles(&o->grid);
    // The count runs on over the whole run and its remainder is the place in the grid: with 4
    // tiles, the sixth coded picture has tiles_taken 5 and is tile 1 of the second picture.
    const int tile = o->tiles_taken++ % tiles;
    const bool whole = tile == tiles - 1;
    if (!write_recon(o, tile, whole))
        return -1;
    if (!write_csv_line(o, &picture))
        return -1;
    uint64_t bytes = picture.annex_b_size;
    double psnr[3] = {picture.psnr[0], picture.psnr[1], picture.psnr[2]};
    // PSNR and bytes gather over the tiles, and the meter gets one entry for the whole picture. An
    // earlier tile still returns 1, as a coded picture was taken, but leaves written as it was.
    if (heif_grid_used(&o->grid)) {
        heif_grid_psnr_add(&o->grid_psnr, psnr);
        o->grid_bytes += bytes;
        if (!whole)
            return 1;
        heif_grid_psnr_take(&o->grid_psnr, psnr);
        bytes = o->grid_bytes;
        o->grid_bytes = 0;
    }
    meter_add(&o->meter, psnr, bytes);
    o->written++;
    return 1;
}

bool sink_write_heif(coded_output* o, const nvx_format* format)
{
    heif_image_file* f = &o->heif_file;
    f->width = o->width;
    f->height = o->height;
    const uint16_t unspecified = 2;
    // A zero field means not set. One set field is enough to write the description, and the others
    // become unspecified: primaries 9 alone give 9, 2, 2. Full range alone does not make it
    // present.
    f->colour.present = format->colour_primaries || format->transfer_characteristics || format->matrix_coeffs;
    f->colour.colour_primaries = format->colour_primaries ? (uint16_t)format->colour_primaries : unspecified;
    f->colour.transfer_characteristics = format->transfer_characteristics ? (uint16_t)format->transfer_characteristics
                                                                       : unspecified;
    f->colour.matrix_coeffs = format->matrix_coeffs ? (uint16_t)format->matrix_coeffs : unspecified;
    f->colour.full_range = format->range == NVX_RANGE_FULL;
    if (heif_grid_used(&o->grid))
        heif_set_grid(f, &o->grid);
    // The head is built from the item sizes, so these are needed before the first byte is written.
    const std::vector<uint64_t> sizes = heif_item_sizes(f);
    const std::vector<uint8_t> head = heif_head_bytes(f, sizes);
    o->stream_bytes = head.size();
    if (!write_all(&o->stream, head.data(), head.size()))
        return false;
    for (const std::vector<uint8_t>* item : heif_items(f)) {
        if (!write_all(&o->stream, item->data(), item->size()))
            return false;
        o->stream_bytes += item->size();
    }
    return true;
}

bool sink_write_bitrate(coded_output* o, int fps_num, int fps_den)
{
    // Also keeps the divisions below from a zero rate or a zero duration.
    if (o->csv.fd < 0 || fps_num <= 0 || o->written == 0)
        return true;
    // For example, 50 pictures at 25/1 last 2 seconds, and 1000000 bytes then give 4000 kbit/s.
    double seconds = (double)o->written * fps_den / fps_num;
    char line[64];
    int n = snprintf(line, sizeof(line), "bitrate_kbps,%.2f\n", (double)o->stream_bytes * 8 / seconds / 1000);
    return write_all(&o->csv, line, (size_t)n);
}

// The container's index after its last sample; false after one line.
static bool finish_container(coded_output* o)
{
    char msg[512];
    if (media_output_finish(o->container, msg, sizeof(msg)))
        return true;
    fprintf(stderr, "\r\n%s\r\n", msg);
    return false;
}

bool sink_close(coded_output* o, bool complete)
{
    bool finished = true;
    // Remembered because the pointer is cleared before the stream's close needs to know.
    const bool container = o->container != nullptr;
    if (container) {
        // The index is written only for a complete run with at least one picture. Otherwise
        // finished stays true, and the conditions of the stream's close decide whether the file is
        // kept.
        finished = !complete || o->written == 0 || finish_container(o);
        media_output_close(o->container);
        o->container = nullptr;
    }
    // An HEIF or container file of no picture is no file either.
    bool closed = close_output(&o->stream, complete && finished && ((!o->heif && !container) || o->written > 0)) &&
                  finished;
    // The call stands before the && so that an earlier failure cannot skip it. Recon and csv are
    // closed as complete even when the run was not.
    closed = close_output(&o->recon, true) && closed;
    closed = close_output(&o->csv, true) && closed;
    return closed;
}
