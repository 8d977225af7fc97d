/*
 * Finds the media module at run time and hands out its table of calls. The first media_module_load
 * runs load, which leaves either the table in loaded or a reason in load_failure; later calls
 * answer from these two without trying again.
 */
#include "app/media_module.h"

#include <cstdio>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

const media_module* loaded = nullptr;
std::string load_failure;

#ifdef NUVEX_MEDIA_MODULE
std::string program_folder()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return ".";
    // readlink adds no terminating zero, so its returned length bounds the string.
    std::string exe(path, (size_t)n);
    size_t slash = exe.find_last_of('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}
#endif

void load()
{
#ifdef NUVEX_MEDIA_MODULE
    const std::string folder = program_folder();
    const std::string places[] = {folder + "/" NUVEX_MEDIA_MODULE, folder + "/../lib/nuvex/" NUVEX_MEDIA_MODULE};
    for (const std::string& place : places) {
        // RTLD_NOW makes an unresolved symbol fail here rather than at a later call into the
        // module.
        void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            if (access(place.c_str(), F_OK) == 0)
                load_failure = std::string("built with a media module that does not load: ") + dlerror();
            continue;
        }
        auto entry = (const media_module* (*)())dlsym(handle, NUVEX_MEDIA_MODULE_ENTRY);
        loaded = entry ? entry() : nullptr;
        if (loaded)
            return;
    }
    if (load_failure.empty())
        load_failure = "built with a media module, but " NUVEX_MEDIA_MODULE " is neither beside it nor in ../lib/nuvex/";
#else
    load_failure = "built without FFmpeg's libraries (libavformat, libavcodec, libswscale, libavutil; bash "
                   "scripts/deps.sh installs them)";
#endif
}

} // namespace

const media_module* media_module_load(char* msg, size_t msg_size)
{
    static bool tried = false;
    if (!tried) {
        // Set before load so that a failed load is not repeated.
        tried = true;
        load();
    }
    if (!loaded)
        snprintf(msg, msg_size, "%s", load_failure.c_str());
    return loaded;
}
