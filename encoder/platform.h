// Thin layer over the C++ standard library for the few operating-system
// services the encoder needs: threads, counting semaphores with a maximum
// count, a millisecond tick and the processor's feature flags.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nuvex {

// Counting semaphore with an initial and a maximum count. A release that would
// exceed the maximum is refused (returns false) and leaves the count unchanged.
struct nvx_semaphore {
    std::mutex lock;
    std::condition_variable wake;
    int32_t count = 0;
    int32_t max_count = 0;
};

nvx_semaphore* semaphore_create(int32_t initial, int32_t maximum);
void semaphore_destroy(nvx_semaphore* sem);
void semaphore_wait(nvx_semaphore* sem);        // blocks until a count is taken
bool semaphore_try_wait(nvx_semaphore* sem);    // zero timeout: true if a count was taken
bool semaphore_release(nvx_semaphore* sem);     // adds 1

typedef void (*thread_entry)(void* arg);

struct nvx_thread {
    std::thread handle;
};

// Starts entry(arg) on a new thread; false when the system has no thread to give.
bool thread_start(nvx_thread* thread, thread_entry entry, void* arg);
void thread_join(nvx_thread* thread);

void sleep_ms(uint32_t ms);

// A hint to the processor inside a short wait loop (PAUSE on x86).
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Processors this process may run on (its affinity mask), at least 1.
int available_processors();

// Milliseconds on a monotonic clock, wrapping at 2^32.
uint32_t tick_ms();

// CPUID leaf 1: eax, ebx, ecx, edx. All zero where the instruction is absent.
void cpu_features(uint32_t regs[4]);
bool cpu_has_sse42();
// AVX2 instructions present and YMM state saved by the operating system.
bool cpu_has_avx2();

}  // namespace nuvex
