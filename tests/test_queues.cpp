/*
 * Checks the counting semaphore, the pointer ring and the frame queue, from plain ordering to
 * blocking across threads. The blocking tests start a thread, confirm that it has not got through,
 * then supply what it waits for and join it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "encoder/platform.h"
#include "encoder/queues.h"

TEST(Semaphore, CountsAndMaximum)
{
    nvx_semaphore* sem = semaphore_create(1, 2);
    EXPECT_TRUE(semaphore_try_wait(sem));
    EXPECT_FALSE(semaphore_try_wait(sem));
    EXPECT_TRUE(semaphore_release(sem));
    EXPECT_TRUE(semaphore_release(sem));
    // The refused release leaves the count at 2: the two waits below return and the try after them
    // fails.
    EXPECT_FALSE(semaphore_release(sem));   // beyond the maximum
    semaphore_wait(sem);
    semaphore_wait(sem);
    EXPECT_FALSE(semaphore_try_wait(sem));
    semaphore_destroy(sem);
}

TEST(Semaphore, WaitBlocksUntilRelease)
{
    nvx_semaphore* sem = semaphore_create(0, 8);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        semaphore_wait(sem);
        woke = true;
    });
    // The pause gives the waiter time to reach the wait. A late start cannot fail the check, since
    // woke is still false then.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    semaphore_release(sem);
    waiter.join();
    EXPECT_TRUE(woke.load());
    semaphore_destroy(sem);
}

TEST(PtrRing, OrderSizeAndWrap)
{
    ptr_ring ring;
    ring_reset(&ring);
    int items[10];
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 3; i++)
            ring_push(&ring, &items[i]);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(ring_size(&ring), 3 - i);
            EXPECT_EQ(ring_pop(&ring), &items[i]);
        }
        EXPECT_EQ(ring_size(&ring), 0);
    }
    for (int i = 0; i < 2; i++) {   // six pushes so far: two more reach the end
        ring_push(&ring, &items[i]);
        ring_pop(&ring);
    }
    EXPECT_EQ(ring.write_index, 0);
    // The ninth push must replace the first one's &items[0] in slot 0, so it uses an address not
    // pushed before.
    ring_push(&ring, &items[9]);
    EXPECT_EQ(ring.slots[0], &items[9]);
}

TEST(FrameQueue, FreeSideOrderAndBlocking)
{
    frame_queue q;
    queue_create(&q);
    queue_reset(&q);
    int a, b;
    queue_put_free(&q, &a);
    queue_put_free(&q, &b);
    EXPECT_EQ(queue_get_free(&q), &a);
    EXPECT_EQ(queue_get_free(&q), &b);

    std::atomic<void*> got{nullptr};
    std::thread consumer([&] { got = queue_get_free(&q); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), nullptr);   // a third get blocks
    // This has to come before the join, which would otherwise wait forever on the blocked
    // consumer.
    queue_put_free(&q, &a);
    consumer.join();
    EXPECT_EQ(got.load(), &a);
    queue_destroy(&q);
}

TEST(FrameQueue, ResetDrainsBothSides)
{
    frame_queue q;
    queue_create(&q);
    int a;
    queue_put_free(&q, &a);
    queue_put_filled(&q, &a);
    queue_reset(&q);
    EXPECT_FALSE(semaphore_try_wait(q.free_sem));
    EXPECT_FALSE(semaphore_try_wait(q.filled_sem));
    // A null pointer counts as an item: the get returns it instead of blocking, and nothing from
    // before the reset comes first.
    queue_put_filled(&q, nullptr);
    EXPECT_EQ(queue_get_filled(&q), nullptr);
    queue_destroy(&q);
}
