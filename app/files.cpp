/*
 * Decides whether two names reach one file by comparing device and inode, not spelling.
 * files_are_distinct gives each name to identify and compares the results pairwise through
 * same_file; a name that stat cannot find goes through follow_links and is identified by its
 * directory and last component. Nothing is opened or created, so the answer holds for the moment
 * of the call.
 */
#include "app/files.h"

#include <climits>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

// The kernel's own limit on links followed in one lookup.
constexpr int MAX_LINK_HOPS = 40;

std::string follow_links(const std::string& path)
{
    std::string p = path;
    // The bound ends a cycle of links; the path reached by then is returned.
    for (int hop = 0; hop < MAX_LINK_HOPS; hop++) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        char target[PATH_MAX];
        ssize_t n = readlink(p.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            return p;
        // readlink adds no terminator, so the length comes from n, which is above 0 here and makes
        // t[0] valid.
        std::string t(target, (size_t)n);
        size_t slash = p.find_last_of('/');
        // A relative target is relative to the link's directory.
        p = t[0] == '/' || slash == std::string::npos ? t : p.substr(0, slash + 1) + t;
    }
    return p;
}

static void take_inode(file_identity* id, const struct stat& st)
{
    id->known = true;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
}

file_identity identify(const std::string& path, int std_fd)
{
    file_identity id;
    struct stat st;
    if (path.empty())
        return id;
    if (path == "-") {
        if (fstat(std_fd, &st) == 0 && S_ISREG(st.st_mode))
            take_inode(&id, st);
        return id;
    }
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode))
            take_inode(&id, st);
        return id;
    }
    // Not there yet: the file it will be, through a dangling link too.
    const std::string target = follow_links(path);
    // The slash stays in dir, so "/new.heic" gives the directory "/" and not an empty name.
    size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    if (stat(dir.c_str(), &st) == 0) {
        take_inode(&id, st);
        id.leaf = target.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    return id;
}

bool same_file(const file_identity& a, const file_identity& b)
{
    // The leaf keeps two new files in one directory apart, since they share dev and ino.
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.leaf == b.leaf;
}

bool files_are_distinct(const named_file* files, int count)
{
    constexpr int MAX_FILES = 8;
    file_identity ids[MAX_FILES];
    for (int k = 0; k < count && k < MAX_FILES; k++)
        ids[k] = identify(*files[k].path, files[k].std_fd);
    for (int k = 1; k < count && k < MAX_FILES; k++) {
        for (int j = 0; j < k; j++) {
            if (!same_file(ids[j], ids[k]))
                continue;
            fprintf(stderr, "\r\nError: %s %s is the same file as %s %s: refusing to write over it\r\n",
                    files[k].option, files[k].path->c_str(), files[j].option, files[j].path->c_str());
            return false;
        }
    }
    return true;
}
