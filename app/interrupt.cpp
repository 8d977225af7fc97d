#include "app/interrupt.h"

#include <climits>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_requested = 0;
// The path to remove is copied in whole before it is armed, so the handler
// never reads it half written.
char remove_path[PATH_MAX];
volatile sig_atomic_t remove_armed = 0;

const int handled[] = {SIGINT, SIGTERM, SIGHUP};

// Only async-signal-safe calls: unlink, signal and raise.
void on_signal(int sig)
{
    if (sig == SIGINT && !stop_requested) {
        stop_requested = 1;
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

void interrupt_remove_on_signal(const char* path)
{
    remove_armed = 0;
    if (!path || strlen(path) >= sizeof(remove_path))
        return;
    strcpy(remove_path, path);
    remove_armed = 1;
}
