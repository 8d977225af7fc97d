#include "encoder/platform.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace nuvex {

nvx_semaphore* semaphore_create(int32_t initial, int32_t maximum)
{
    nvx_semaphore* sem = new (std::nothrow) nvx_semaphore;
    if (!sem)
        return nullptr;
    sem->count = initial;
    sem->max_count = maximum;
    return sem;
}

void semaphore_destroy(nvx_semaphore* sem)
{
    delete sem;
}

void semaphore_wait(nvx_semaphore* sem)
{
    std::unique_lock<std::mutex> guard(sem->lock);
    sem->wake.wait(guard, [sem] { return sem->count > 0; });
    sem->count--;
}

bool semaphore_try_wait(nvx_semaphore* sem)
{
    std::lock_guard<std::mutex> guard(sem->lock);
    if (sem->count == 0)
        return false;
    sem->count--;
    return true;
}

bool semaphore_release(nvx_semaphore* sem)
{
    {
        std::lock_guard<std::mutex> guard(sem->lock);
        if (sem->count >= sem->max_count)
            return false;
        sem->count++;
    }
    sem->wake.notify_one();
    return true;
}

bool thread_start(nvx_thread* thread, thread_entry entry, void* arg)
{
    // std::thread reports a refused thread by throwing; the encoder reports it
    // as a start that failed.
    try {
        thread->handle = std::thread(entry, arg);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void thread_join(nvx_thread* thread)
{
    if (thread->handle.joinable())
        thread->handle.join();
}

int available_processors()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t tick_ms()
{
    using namespace std::chrono;
    return (uint32_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void cpu_features(uint32_t regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        regs[0] = a;
        regs[1] = b;
        regs[2] = c;
        regs[3] = d;
    }
#endif
}

bool cpu_has_sse42()
{
    uint32_t regs[4];
    cpu_features(regs);
    return (regs[2] >> 20) & 1;
}

// AVX2 code needs the instructions (leaf 7, EBX bit 5) and an operating
// system that saves the upper halves of the YMM registers on a context
// switch: OSXSAVE (leaf 1, ECX bit 27) says XGETBV may be run, and XCR0
// bits 1 and 2 say SSE and AVX state are saved.
bool cpu_has_avx2()
{
#if defined(__x86_64__) || defined(__i386__)
    uint32_t regs[4];
    cpu_features(regs);
    if (!((regs[2] >> 27) & 1))
        return false;
    uint32_t xcr0_lo, xcr0_hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    (void)xcr0_hi;
    if ((xcr0_lo & 6) != 6)
        return false;
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b >> 5) & 1;
#else
    return false;
#endif
}

}  // namespace nuvex
