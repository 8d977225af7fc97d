#include "app/output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/files.h"
#include "app/interrupt.h"

namespace {

// A file the opening created, removed again when a later one fails.
struct created_file {
    bool created = false;
    std::string path;
};

// The permissions open(2) gives a new file of mode 0666.
mode_t new_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// A file written whole: a temporary file beside where its name leads, with
// the permissions the file would get by name. Returns 1 when opened, 0 for a
// target that is not a regular file (a device or a pipe, written as it is),
// -1 on failure (errno says why).
int open_temporary(output_file* o, const std::string& path)
{
    const std::string target = follow_links(path);
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode))
        return 0;
    size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string temp = dir + "." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchmod(fd, exists ? st.st_mode & 07777 : new_file_mode()) != 0) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    o->fd = fd;
    o->target = target;
    o->temp = temp;
    return 1;
}

// Opens without truncating, creating the file when it is not there.
bool open_in_place(output_file* o, const std::string& path, created_file* made)
{
    o->fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (o->fd < 0 && errno == ENOENT) {
        // Through a dangling link the file created is the link's target.
        made->path = follow_links(path);
        o->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        made->created = o->fd >= 0;
    }
    return o->fd >= 0;
}

bool open_one(const output_request* r, created_file* made)
{
    output_file* o = r->file;
    const std::string& path = *r->path;
    o->name = path == "-" ? "standard output" : path;
    if (path == "-") {
        o->fd = STDOUT_FILENO;
        return true;
    }
    int temp = r->whole ? open_temporary(o, path) : 0;
    if (temp == 0 && !open_in_place(o, path, made))
        temp = -1;
    if (temp >= 0)
        return true;
    fprintf(stderr, "Error opening %s file: %s: %s\r\n", r->what, path.c_str(), strerror(errno));
    return false;
}

// An existing regular file opened in place now loses its old bytes.
bool truncate_in_place(const output_request* r)
{
    const output_file* o = r->file;
    struct stat st;
    if (!o->temp.empty() || fstat(o->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        ftruncate(o->fd, 0) == 0)
        return true;
    fprintf(stderr, "Error opening %s file: %s: %s\r\n", r->what, r->path->c_str(), strerror(errno));
    return false;
}

void undo_open(output_file* o, const created_file& made)
{
    if (o->fd > STDOUT_FILENO)
        close(o->fd);
    if (!o->temp.empty())
        unlink(o->temp.c_str());
    if (made.created)
        unlink(made.path.c_str());
    *o = output_file{};
}

} // namespace

bool open_outputs(const output_request* requests, int count)
{
    std::vector<created_file> made((size_t)count);
    int opened = 0;
    while (opened < count && open_one(&requests[opened], &made[opened]))
        opened++;
    bool ok = opened == count;
    for (int k = 0; ok && k < count; k++)
        ok = truncate_in_place(&requests[k]);
    if (!ok) {
        for (int k = 0; k < opened; k++)
            undo_open(requests[k].file, made[k]);
        return false;
    }
    for (int k = 0; k < count; k++)
        if (!requests[k].file->temp.empty())
            interrupt_remove_on_signal(requests[k].file->temp.c_str());
    return true;
}

bool write_all(output_file* o, const void* data, size_t n)
{
    const uint8_t* p = (const uint8_t*)data;
    while (n > 0) {
        ssize_t r = write(o->fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            fprintf(stderr, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(r < 0 ? errno : EIO));
            return false;
        }
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool close_output(output_file* o, bool keep)
{
    if (o->fd < 0)
        return true;
    bool ok = true;
    if (o->fd != STDOUT_FILENO && close(o->fd) != 0) {
        fprintf(stderr, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
        ok = false;
    }
    if (!o->temp.empty()) {
        if (keep && ok && rename(o->temp.c_str(), o->target.c_str()) != 0) {
            fprintf(stderr, "\r\nError writing %s: %s\r\n", o->name.c_str(), strerror(errno));
            ok = false;
        }
        if (!keep || !ok)
            unlink(o->temp.c_str());
        interrupt_remove_on_signal(nullptr);
    }
    *o = output_file{};
    return ok;
}
