/*
 * Turns argv into settings in two stages. parse_options walks the arguments, brings each spelling
 * to a name and a value, and stores them in the configuration through nvx_option_parse;
 * read_program_options then copies the program's own options from there into app_options. An
 * unknown option or a help request returns before the second stage, so those fields keep their
 * earlier values.
 */
#include "app/options.h"

#include <cstdlib>
#include <cstring>

namespace {

// A value the table has read already: a whole number of int32 range.
int32_t number_of(const char* value)
{
    return (int32_t)strtol(value, nullptr, 10);
}

// The program's own options, read back from the configuration once the
// table has taken them all.
void read_program_options(app_options* o)
{
    const nvx_config* cfg = o->cfg.get();
    const struct {
        const char* name;
        std::string* text;
    } texts[] = {{"-i", &o->input}, {"-o", &o->output}, {"-recon", &o->recon}, {"-csv", &o->csv},
                 {"-kernels", &o->kernels}};
    // An option that was not given yields null, which leaves the field's default in place.
    for (const auto& t : texts) {
        if (const char* v = nvx_option_value(cfg, t.name))
            *t.text = v;
    }
    const struct {
        const char* name;
        int32_t* value;
    } numbers[] = {{"-frames", &o->frames}, {"-seek", &o->seek}, {"-progress", &o->progress}, {"-stream", &o->stream}};
    for (const auto& n : numbers) {
        if (const char* v = nvx_option_value(cfg, n.name))
            *n.value = number_of(v);
    }
    // These record that an option was given, which its value alone cannot tell from an equal
    // default.
    o->size_given = nvx_option_value(cfg, "-widthxheight") != nullptr;
    o->frames_given = nvx_option_value(cfg, "-frames") != nullptr;
    o->range_given = nvx_option_value(cfg, "-range") != nullptr;
    o->quiet = nvx_option_value(cfg, "-quiet") != nullptr;
    o->heif = nvx_option_value(cfg, "-heif") != nullptr;
    // "WxH", or "0" for the whole picture.
    if (const char* tile = nvx_option_value(cfg, "-heif_tile")) {
        o->heif_tile_given = true;
        const char* x = strchr(tile, 'x');
        // strtol stops at the "x", so "640x480" gives 640 here and 480 below; "0" has no "x" and
        // gives 0x0.
        o->heif_tile_width = x ? number_of(tile) : 0;
        o->heif_tile_height = x ? number_of(x + 1) : 0;
    }
    // Must come before the rate is copied, which is read from o->format.
    nvx_config_get_format(cfg, &o->format);
    // The rate is the front end's until the input's header is read.
    if (nvx_option_value(cfg, "-fps")) {
        o->fps_num = o->format.fps_num;
        o->fps_den = o->format.fps_den;
    }
}

} // namespace

parse_result parse_options(app_options* o, int argc, char** argv, char* msg, size_t msg_size)
{
    nvx_config* cfg = o->cfg.get();
    bool bad_value = false;
    int i = 1;
    while (i < argc) {
        // "--name" is "-name"; "--name=value" carries its value.
        const char* arg = argv[i];
        const char* name = arg;
        const char* value = nullptr;
        size_t len = strlen(arg);
        if (arg[0] == '-' && arg[1] == '-') {
            name = arg + 1;
            const char* eq = strchr(name, '=');
            // For "--fps=25", name points at "-fps=25", len is 4 and value is "25". With a single
            // dash nothing is split off at "=".
            len = eq ? (size_t)(eq - name) : strlen(name);
            if (eq)
                value = eq + 1;
        }
        const int form = nvx_option_form(name, len);
        if (form == NVX_OPTION_UNKNOWN) {
            snprintf(msg, msg_size, "%s is not an option", arg);
            return PARSE_UNKNOWN;
        }
        // The option as typed, both dashes kept but "=value" dropped, for messages and the parser.
        std::string shown(arg, (size_t)(name + len - arg));
        if (form == NVX_OPTION_FLAG) {
            if (value) {
                snprintf(msg, msg_size, "%s takes no value", shown.c_str());
                return PARSE_UNKNOWN;
            }
            i += 1;
        } else if (value) {
            i += 1;
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it starts with, so "-o -" works.
            value = argv[i + 1];
            i += 2;
        } else {
            snprintf(msg, msg_size, "%s needs a value", shown.c_str());
            return PARSE_UNKNOWN;
        }
        // Only the first bad value's message is kept. The walk goes on, so a later unknown option
        // or -h still decides the result.
        if (nvx_option_parse(cfg, shown.c_str(), value) != NVX_OK && !bad_value) {
            bad_value = true;
            snprintf(msg, msg_size, "%s", nvx_config_message(cfg));
        }
        // Tested after each option, so -h ends the walk before later arguments are looked at.
        if (nvx_option_value(cfg, "-h"))
            return PARSE_HELP;
    }
    read_program_options(o);
    if (bad_value)
        return PARSE_BAD_VALUE;
    return nvx_option_value(cfg, "-version") ? PARSE_VERSION : PARSE_OK;
}

void print_usage(FILE* out)
{
    // Ends at the first null line. Printing through "%s" keeps a percent sign in the text from
    // being read as a format.
    for (int i = 0; const char* line = nvx_usage_line(i); i++)
        fprintf(out, "%s", line);
}
