/*
 * Passes untyped pointers between threads in first-in, first-out order. The ring never blocks, so
 * its user checks ring_size before popping; the queue pairs two such circles, free and filled,
 * whose semaphores make a getter sleep until a putter has released a count.
 */
#include "encoder/queues.h"

void ring_reset(ptr_ring* ring)
{
    for (void*& s : ring->slots)
        s = nullptr;
    ring->read_index = 0;
    ring->write_index = 0;
    ring->count.store(0);
}

void ring_push(ptr_ring* ring, void* item)
{
    ring->slots[ring->write_index] = item;
    // The mask wraps the index because the capacity is a power of two: 7 + 1 = 8, and 8 & 7 = 0.
    ring->write_index = (ring->write_index + 1) & (RING_CAPACITY - 1);
    // Published after the slot is written: a consumer whose ring_size sees this count also sees
    // the pointer.
    ring->count.fetch_add(1, std::memory_order_release);
}

void* ring_pop(ptr_ring* ring)
{
    void* item = ring->slots[ring->read_index];
    ring->slots[ring->read_index] = nullptr;
    ring->read_index = (ring->read_index + 1) & (RING_CAPACITY - 1);
    ring->count.fetch_sub(1, std::memory_order_acq_rel);
    return item;
}

int32_t ring_size(const ptr_ring* ring)
{
    return ring->count.load(std::memory_order_acquire);
}

void queue_create(frame_queue* q)
{
    *q = frame_queue{};
    // Both counts start at 0, so queue_get_free blocks until items have been put in.
    q->filled_sem = semaphore_create(0, RING_CAPACITY);
    q->free_sem = semaphore_create(0, RING_CAPACITY);
}

void queue_destroy(frame_queue* q)
{
    semaphore_destroy(q->filled_sem);
    semaphore_destroy(q->free_sem);
    q->filled_sem = q->free_sem = nullptr;
}

void queue_reset(frame_queue* q)
{
    q->filled_read_index = q->filled_write_index = 0;
    q->free_read_index = q->free_write_index = 0;
    // Draining the counts makes the old pointers left in the slots unreachable. The indices are
    // plain integers, so no other thread may use the queue meanwhile.
    while (semaphore_try_wait(q->filled_sem)) {}
    while (semaphore_try_wait(q->free_sem)) {}
}

// Each side is single-producer single-consumer: the slot is written before the
// release and read after the wait, and each index has one owner.
void queue_put_free(frame_queue* q, void* item)
{
    q->free_slots[q->free_write_index] = item;
    q->free_write_index = (q->free_write_index + 1) & (RING_CAPACITY - 1);
    semaphore_release(q->free_sem);
}

void* queue_get_free(frame_queue* q)
{
    semaphore_wait(q->free_sem);
    void* item = q->free_slots[q->free_read_index];
    q->free_read_index = (q->free_read_index + 1) & (RING_CAPACITY - 1);
    return item;
}

void queue_put_filled(frame_queue* q, void* item)
{
    q->filled_slots[q->filled_write_index] = item;
    q->filled_write_index = (q->filled_write_index + 1) & (RING_CAPACITY - 1);
    semaphore_release(q->filled_sem);
}

void* queue_get_filled(frame_queue* q)
{
    semaphore_wait(q->filled_sem);
    void* item = q->filled_slots[q->filled_read_index];
    q->filled_read_index = (q->filled_read_index + 1) & (RING_CAPACITY - 1);
    return item;
}
