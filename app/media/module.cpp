/*
 * Gathers the input and output calls into one constant table, returned through an exported
 * function with C linkage.
 */
#include "app/media/module_parts.h"

extern "C" __attribute__((visibility("default"))) const media_module* nuvex_media_module()
{
    // Filled by position, so the order must follow media_module's members.
    static const media_module table = {av_open_input,  av_read_picture,  av_skip_pictures, av_close_input,
                                       av_open_output, av_write_picture, av_finish_output, av_close_output};
    return &table;
}
