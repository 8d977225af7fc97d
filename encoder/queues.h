// The containers between the caller's thread and the frame thread: a plain
// ring of eight pointers and a two-sided queue counted by semaphores.
#pragma once

#include <atomic>
#include <cstdint>

#include "encoder/platform.h"

constexpr int RING_CAPACITY = 8;

struct ptr_ring {
    void* slots[RING_CAPACITY];
    int32_t read_index;
    int32_t write_index;
    std::atomic<int32_t> count;   // changed by the producer and the consumer
};

void ring_reset(ptr_ring* ring);
void ring_push(ptr_ring* ring, void* item);
void* ring_pop(ptr_ring* ring);
int32_t ring_size(const ptr_ring* ring);

struct frame_queue {
    void* filled_slots[RING_CAPACITY];
    int32_t filled_read_index, filled_write_index;
    nvx_semaphore* filled_sem;
    void* free_slots[RING_CAPACITY];
    int32_t free_read_index, free_write_index;
    nvx_semaphore* free_sem;
};

void queue_create(frame_queue* q);
void queue_destroy(frame_queue* q);
void queue_reset(frame_queue* q);
void queue_put_free(frame_queue* q, void* item);
void* queue_get_free(frame_queue* q);
void queue_put_filled(frame_queue* q, void* item);
void* queue_get_filled(frame_queue* q);
