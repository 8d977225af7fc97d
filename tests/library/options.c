/* The command line's option table through the public calls, in C: the usage
 * text, and the refusals of options read as the command line reads them.
 *
 *   options usage              writes the usage text
 *   options -name value ...    reads the options (a flag without a value),
 *                              then checks the configuration; writes the
 *                              first refusal's text, or nothing
 *
 * Before that it checks the reading calls themselves. Exit status 0 when
 * every check held. */
#include <nuvex/nuvex.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        failures++;
    }
}

static int is(const char* got, const char* want)
{
    return got && strcmp(got, want) == 0;
}

/* The program's own options are kept by name as given; the encoder's
 * ranges wait for the check; a refusal names the option as spelled. */
static void check_reading(void)
{
    nvx_config* cfg = nvx_config_new();
    expect(nvx_option_form("-quiet", 6) == NVX_OPTION_FLAG, "-quiet is a flag");
    expect(nvx_option_form("-rd", 3) == NVX_OPTION_VALUE, "-rd (an alias) takes a value");
    expect(nvx_option_form("-qpx", 3) == NVX_OPTION_VALUE, "the length bounds the name");
    expect(nvx_option_form("-bogus", 6) == NVX_OPTION_UNKNOWN, "-bogus is no option");
    expect(nvx_option_value(cfg, "-o") == NULL, "-o not given yet");
    expect(nvx_option_parse(cfg, "-o", "a.265") == NVX_OK && nvx_option_parse(cfg, "--o", "b.265") == NVX_OK &&
               is(nvx_option_value(cfg, "o"), "b.265"),
           "-o kept, the last one given");
    expect(nvx_option_parse(cfg, "--quiet", NULL) == NVX_OK && is(nvx_option_value(cfg, "-quiet"), ""), "a flag kept");
    expect(nvx_option_parse(cfg, "-frames", "7") == NVX_OK && is(nvx_option_value(cfg, "--frames"), "7"), "-frames kept");
    expect(nvx_option_parse(cfg, "-qp", "60") == NVX_OK && nvx_config_check(cfg) == NVX_ERR_CONFIG &&
               is(nvx_config_message(cfg), "-qp 60 is not valid: use 0 to 51"),
           "-qp 60 read, refused by the check");
    expect(nvx_option_parse(cfg, "--seek", "x") == NVX_ERR_VALUE &&
               is(nvx_config_message(cfg), "--seek x is not valid: use a whole number from -2147483648 to 2147483647"),
           "--seek x refused as spelled");
    expect(nvx_option_parse(cfg, "-nope", "1") == NVX_ERR_OPTION && is(nvx_config_message(cfg), "-nope is not an option"),
           "-nope refused");
    expect(nvx_param_parse(cfg, "i", "x.yuv") == NVX_ERR_OPTION && nvx_option_value(cfg, "i") == NULL,
           "the settings by name still refuse the program's options");
    expect(nvx_param_parse(cfg, "sao", "1") == NVX_OK && is(nvx_option_value(cfg, "sao"), "1"),
           "a setting by name is kept too");
    nvx_config_free(cfg);
}

int main(int argc, char** argv)
{
    check_reading();
    if (argc == 2 && strcmp(argv[1], "usage") == 0) {
        for (int i = 0; nvx_usage_line(i); i++)
            fputs(nvx_usage_line(i), stdout);
        return failures ? 1 : 0;
    }
    nvx_config* cfg = nvx_config_new();
    int status = NVX_OK;
    for (int i = 1; i < argc && status == NVX_OK; i++) {
        const int flag = nvx_option_form(argv[i], strlen(argv[i])) == NVX_OPTION_FLAG;
        status = nvx_option_parse(cfg, argv[i], flag || i + 1 >= argc ? NULL : argv[i + 1]);
        i += !flag;
    }
    if (status == NVX_OK)
        status = nvx_config_check(cfg);
    if (status != NVX_OK)
        fputs(nvx_config_message(cfg), stdout);
    nvx_config_free(cfg);
    return failures ? 1 : 0;
}
