// The table of options: every name the command line and the settings by name
// (nvx_param_parse) take, with its usage line, how its value reads and its
// refusal text. The rows that only the program acts on (files, console,
// the number of pictures) set no field: the configuration keeps their values
// for the program to read back (nvx_option_value).
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/nuvex.h"

namespace nuvex {

enum option_kind {
    OPTION_FLAG,   // no value
    OPTION_INT,    // a whole number of int range into cfg_int, or the front end's slot
    OPTION_TEXT,   // the front end's, unchanged
    OPTION_OWN,    // read by parse, or for a row of the program checked by check
};

// What the front end keeps of a row: its own value, or whether the option
// appeared at all.
enum front_slot {
    FRONT_NONE,
    FRONT_HELP,
    FRONT_INPUT,
    FRONT_OUTPUT,
    FRONT_SIZE,
    FRONT_QP,
    FRONT_WPP,
    FRONT_FRAMES,
    FRONT_SEEK,
    FRONT_RECON,
    FRONT_KERNELS,
    FRONT_CSV,
    FRONT_FPS,
    FRONT_PROGRESS,
    FRONT_QUIET,
    FRONT_RANGE,
    FRONT_HEIF,
    FRONT_HEIF_TILE,
    FRONT_STREAM,
    FRONT_VERSION,
};

// One row per option. The first options have no usage line of their own
// (theirs are the fixed usage text); every added option lists one.
struct option_row {
    const char* name;
    option_kind kind;
    const char* usage = nullptr;
    const char* alias = nullptr;          // a second name, e.g. the usage text's "-rd"
    int32_t NvxCfg::*cfg_int = nullptr;
    bool (*parse)(NvxCfg*, const char* value) = nullptr;
    front_slot front = FRONT_NONE;
    const char* form = nullptr;           // what a valid value looks like, for the refusal
    int32_t min = INT32_MIN, max = INT32_MAX;   // OPTION_INT into the front end: the values it takes
    bool (*check)(const char* value) = nullptr;  // OPTION_OWN of the program: whether its value reads
};

// Line i of the usage text: the fixed lines, then the rows' own, then the
// closing lines; nullptr past the last.
const char* option_usage_line(int i);

// The rows in the order of the usage text.
const option_row* option_rows(size_t* count);
// The row of [name, name + len) (a name with its one dash, or an alias), or
// null.
const option_row* option_find(const char* name, size_t len);
// True when the row sets something of the configuration (the rest only the
// front end acts on).
bool option_sets_config(const option_row* row);

// Reads value for row into cfg, or an OPTION_INT of the front end into
// *front_value; flags and texts are the front end's and always read. shown
// is the option as the caller spelled it. False after writing the refusal
// into msg.
bool option_apply(NvxCfg* cfg, const option_row* row, const char* shown, const char* value, int32_t* front_value,
                  char* msg, size_t msg_size);

// The refusal of an OPTION_OWN value: "<shown> <value> is not valid: <form>".
void option_refusal(const option_row* row, const char* shown, const char* value, char* msg, size_t msg_size);

// A setting by name: "qp", "-qp" or "--qp", with the command line's
// refusals, including the range the start call would refuse; cfg is left
// as it was after a refusal. False after writing the refusal into msg;
// true with the row applied in *applied.
bool option_set(NvxCfg* cfg, const char* name, const char* value, const option_row** applied, char* msg,
                size_t msg_size);

}  // namespace nuvex
