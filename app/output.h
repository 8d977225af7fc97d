// The files a run writes. All are opened before any is truncated, so that a
// refused run leaves every existing file as it was and creates none. Each is
// written through write(2), resumed after a signal, so no byte is lost to
// one. A file that must appear whole or not at all (an HEIF file) is
// written under a temporary name in its folder and renamed when complete.
#pragma once

#include <cstddef>
#include <string>

struct output_file {
    int fd = -1;
    std::string name;     // for messages
    std::string target;   // written whole: the name it gets when complete
    std::string temp;     // written whole: its name until then
};

struct output_request {
    output_file* file;
    const std::string* path;   // "-": standard output
    const char* what;          // "output", "recon", "csv"
    bool whole;                // only a complete file appears under path
};

// Opens every request, or none: after a failure (one line says which) the
// files it opened are closed and those it created removed.
bool open_outputs(const output_request* requests, int count);
// False after one line naming the file and the reason.
bool write_all(output_file* o, const void* data, size_t n);
// Closes the file; one written whole gets its name when keep, and is removed
// otherwise. False after one line when closing or renaming failed.
bool close_output(output_file* o, bool keep);
