// Ctrl-C as users of other encoders know it: the first SIGINT stops taking
// input (the pictures already taken are finished and written, and the run
// ends with status 130); a second SIGINT ends the process at once. SIGTERM
// and SIGHUP end it at once, as before. Ending at once removes the file
// named by interrupt_remove_on_signal first, so that no half-written file
// is left under a name meant for a complete one.
#pragma once

// Installs the handlers, without SA_RESTART: a read of a pipe or terminal
// that is waiting for input returns EINTR, so that the run can stop there.
void interrupt_install();
// True once the first SIGINT came.
bool interrupt_requested();
// Threads started between these two calls receive none of the signals, so
// that they always reach the thread that reads the input.
void interrupt_hold();
void interrupt_release();
// The descriptor the input is read from: the first SIGINT puts /dev/null in
// its place, so that no read of the input waits after it.
void interrupt_end_input_on_stop(int fd);
// nullptr: nothing to remove.
void interrupt_remove_on_signal(const char* path);
