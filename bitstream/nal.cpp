#include "bitstream/nal.h"

#include <cstring>

namespace nuvex {

void nal_write_header(bitstream* dst, uint32_t nal_unit_type, uint32_t temporal_id, uint32_t layer_id)
{
    bitstream_write_bits(dst, 0, 1);                 // forbidden_zero_bit
    bitstream_write_bits(dst, nal_unit_type, 6);
    bitstream_write_bits(dst, layer_id, 6);          // nuh_layer_id
    bitstream_write_bits(dst, temporal_id + 1, 3);   // nuh_temporal_id_plus1
}

// A zero pair followed by a byte <= 3 would read as a start code prefix (or as
// an escape); the pair is closed with 0x03 and the scan restarts after it.
void nal_write_payload(const bitstream* src, bitstream* dst)
{
    const uint8_t* in = src->buffer;
    const int32_t n = src->byte_pos;
    if (!bitstream_reserve(dst, (int64_t)n + n / 2 + 1))   // at most one 0x03 per two bytes
        return;
    uint8_t* out = dst->buffer;
    int32_t o = dst->byte_pos;
    int32_t i = 0;
    while (i < n) {
        if (i + 1 < n && in[i] == 0 && in[i + 1] == 0) {
            out[o++] = 0;
            out[o++] = 0;
            if (i + 2 < n && in[i + 2] <= 3)
                out[o++] = 3;
            i += 2;
        } else {
            out[o++] = in[i++];
        }
    }
    dst->byte_pos = o;
}

int32_t nal_count_emulation_bytes(const bitstream* bs)
{
    const uint8_t* in = bs->buffer;
    const int32_t n = bs->byte_pos;
    int32_t count = 0;
    int32_t i = 0;
    while (i < n) {
        if (i + 1 < n && in[i] == 0 && in[i + 1] == 0) {
            if (i + 2 < n && in[i + 2] <= 3)
                count++;
            i += 2;
        } else {
            i++;
        }
    }
    return count;
}

uint32_t annex_b_size(nalu* const* nalus, uint32_t count)
{
    uint32_t size = 0;
    for (uint32_t i = 0; i < count; i++)
        size += 4 + (uint32_t)nalus[i]->payload.byte_pos;
    return size;
}

uint32_t NUVEX_enc_write_annex_b_output(nalu** nalus, uint32_t count, byte_stream* out)
{
    static const uint8_t start_code[4] = {0, 0, 0, 1};
    uint8_t* p = out->data;
    for (uint32_t i = 0; i < count; i++) {
        const nalu* nal = nalus[i];
        // zero_byte: the first unit of an access unit and every parameter set.
        bool long_code = i == 0 || nal->nal_unit_type == NAL_SPS || nal->nal_unit_type == NAL_PPS;
        int len = long_code ? 4 : 3;
        memcpy(p, start_code + 4 - len, (size_t)len);
        p += len;
        memcpy(p, nal->payload.buffer, (size_t)nal->payload.byte_pos);
        p += nal->payload.byte_pos;
    }
    out->size = (int32_t)(p - out->data);
    return (uint32_t)out->size;
}

}  // namespace nuvex
