// Which file a name on the command line reaches, so that no output is
// written over the input or over another output.
#pragma once

#include <string>

#include <sys/types.h>

// An existing regular file by device and inode, a file still to be created
// by its directory's device and inode and its own name. Devices and pipes are
// left out: writing one twice destroys nothing.
struct file_identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string leaf;   // empty for an existing file
};

// Where a name leads once the symbolic links of its last component are
// followed, also when the last target does not exist yet.
std::string follow_links(const std::string& path);
// "-" is the standard descriptor std_fd (0 for the input, 1 for an output):
// what the shell put there may be a file named elsewhere on the line.
file_identity identify(const std::string& path, int std_fd);
bool same_file(const file_identity& a, const file_identity& b);

struct named_file {
    const char* option;
    const std::string* path;   // empty: not given
    int std_fd;                // what "-" means for this option
};

// Refuses a file named twice, the first given as the input: one line names
// both. Returns false after that line.
bool files_are_distinct(const named_file* files, int count);
