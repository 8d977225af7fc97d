#include "app/interrupt.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_requested = 0;
// The path to remove, copied in whole before it is armed, so that the
// handler never reads it half written.
char remove_path[PATH_MAX];
volatile sig_atomic_t remove_armed = 0;
// The input's descriptor, and /dev/null to put in its place when the run stops.
volatile sig_atomic_t input_fd = -1;
int null_fd = -1;

const int handled[] = {SIGINT, SIGTERM, SIGHUP};

// The input ends for every read that starts from now on. A read already
// waiting returns EINTR; one about to start, between the check of the flag
// and the system call, meets the end of /dev/null instead of waiting.
void end_input()
{
    if (input_fd >= 0 && null_fd >= 0)
        dup2(null_fd, input_fd);
}

// Only async-signal-safe calls: dup2, unlink, signal and raise; errno is the
// interrupted code's.
void on_signal(int sig)
{
    if (sig == SIGINT && !stop_requested) {
        const int saved = errno;
        stop_requested = 1;
        end_input();
        errno = saved;
        return;
    }
    if (remove_armed)
        unlink(remove_path);
    // The signal is blocked while its handler runs: raised again with its
    // default action, it ends the process as it would have without us.
    signal(sig, SIG_DFL);
    raise(sig);
}

sigset_t handled_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : handled)
        sigaddset(&set, sig);
    return set;
}

} // namespace

void interrupt_install()
{
    null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART
    for (int sig : handled) {
        // A signal ignored from the start (a background job of a shell
        // without job control) stays ignored.
        struct sigaction before;
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

bool interrupt_requested()
{
    return stop_requested != 0;
}

void interrupt_hold()
{
    sigset_t set = handled_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void interrupt_release()
{
    sigset_t set = handled_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void interrupt_end_input_on_stop(int fd)
{
    input_fd = fd;
    if (stop_requested)
        end_input();
}

void interrupt_remove_on_signal(const char* path)
{
    remove_armed = 0;
    if (!path || strlen(path) >= sizeof(remove_path))
        return;
    strcpy(remove_path, path);
    // The path's bytes are in place before the handler may see it armed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    remove_armed = 1;
}
