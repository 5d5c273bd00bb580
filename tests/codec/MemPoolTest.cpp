#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogLines.h"
#include "MMPacket.h"
#include "MemPool.h"
#include "OS_Log.h"

// Array allocations of this program go through malloc so that a test can make
// the n-th one fail.
static int g_failArrayNewIn = 0; // 0: never; n: the n-th next one fails

static void* ArrayNew(std::size_t size)
{
    if (g_failArrayNewIn > 0 && --g_failArrayNewIn == 0)
        return nullptr;
    return malloc(size ? size : 1);
}
void* operator new[](std::size_t size)
{
    void* p = ArrayNew(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return ArrayNew(size);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    free(p);
}

namespace {
class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override { g_failArrayNewIn = 0; }
    void TearDown() override { g_failArrayNewIn = 0; }

    // Takes every free block; the pointers in lending order.
    static std::vector<uint8_t*> Drain(MemPool& pool)
    {
        std::vector<uint8_t*> out;
        while (uint8_t* p = pool.Malloc(1))
            out.push_back(p);
        return out;
    }
    static void GiveBack(MemPool& pool, const std::vector<uint8_t*>& blocks)
    {
        for (uint8_t* p : blocks)
            pool.Free(p);
    }

    LogLines m_log;
};
} // namespace

TEST_F(MemPoolTest, LendsEachBlockOnceThenNull)
{
    MemPool pool;
    EXPECT_EQ(pool.Malloc(100), nullptr); // not initialised yet
    pool.Free(nullptr);
    ASSERT_EQ(pool.Init(100, 4), 0);

    std::vector<uint8_t*> blocks = Drain(pool);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(std::set<uint8_t*>(blocks.begin(), blocks.end()).size(), 4u);
    for (uint8_t* p : blocks) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        memset(p, 0xab, 100); // the whole block is the caller's
    }
    // Free(null) changes nothing; an oversized request still gets a block.
    pool.Free(nullptr);
    EXPECT_EQ(pool.Malloc(1), nullptr);
    pool.Free(blocks[1]);
    EXPECT_EQ(pool.Malloc(1000000), blocks[1]);
    GiveBack(pool, blocks);
}

TEST_F(MemPoolTest, LastFreedIsLentFirst)
{
    MemPool pool;
    pool.Init(64, 4);
    std::vector<uint8_t*> blocks = Drain(pool);
    pool.Free(blocks[2]);
    pool.Free(blocks[0]);
    pool.Free(blocks[3]);
    EXPECT_EQ(pool.Malloc(1), blocks[3]);
    EXPECT_EQ(pool.Malloc(1), blocks[0]);
    EXPECT_EQ(pool.Malloc(1), blocks[2]);
    EXPECT_EQ(pool.Malloc(1), nullptr);
    GiveBack(pool, blocks);
}

TEST_F(MemPoolTest, SecondInitKeepsLentBlocksSafe)
{
    struct Case {
        uint32_t size2;
        int32_t count2;
    };
    // Same geometry (the set is kept), a larger block, fewer and more blocks.
    for (Case c : {Case{256, 4}, Case{4096, 4}, Case{256, 2}, Case{256, 6}}) {
        SCOPED_TRACE(std::to_string(c.size2) + " x " + std::to_string(c.count2));
        MemPool pool;
        pool.Init(256, 4);
        uint8_t* a = pool.Malloc(1);
        uint8_t* b = pool.Malloc(1);
        ASSERT_EQ(pool.Init(c.size2, c.count2), 0);
        EXPECT_EQ(pool.BlockSize(), c.size2);
        // Blocks lent before are still usable and can be freed.
        memset(a, 1, 256);
        memset(b, 2, 256);
        pool.Free(a);
        pool.Free(b);
        // The pool lends exactly its own count of blocks, each of the new size.
        std::vector<uint8_t*> blocks = Drain(pool);
        EXPECT_EQ(blocks.size(), size_t(c.count2));
        for (uint8_t* p : blocks)
            memset(p, 3, c.size2);
        GiveBack(pool, blocks);
    }
}

TEST_F(MemPoolTest, FailedInitLeavesAnEmptyPool)
{
    MemPool pool;
    pool.Init(128, 4);
    uint8_t* lent = pool.Malloc(1);

    g_failArrayNewIn = 3; // the pointer array and the first block succeed
    EXPECT_EQ(pool.Init(256, 4), -1);
    EXPECT_TRUE(m_log.Has(LOG_ERROR, "MemPool")) << m_log.Text(LOG_ERROR);
    EXPECT_EQ(pool.Malloc(1), nullptr);
    pool.Free(lent); // a block of the old set is still given back safely
    EXPECT_EQ(pool.Malloc(1), nullptr);

    g_failArrayNewIn = 1; // the pointer array itself
    EXPECT_EQ(pool.Init(256, 4), -1);
    EXPECT_EQ(pool.Malloc(1), nullptr);

    ASSERT_EQ(pool.Init(256, 3), 0); // a later Init recovers
    std::vector<uint8_t*> blocks = Drain(pool);
    EXPECT_EQ(blocks.size(), 3u);
    GiveBack(pool, blocks);
}

TEST_F(MemPoolTest, PacketReturnsBufferToItsAllocator)
{
    MemPool pool;
    pool.Init(64, 1);
    const uint8_t src[5] = {1, 2, 3, 4, 5};

    MMPacket fresh;
    EXPECT_TRUE(fresh.IsEmpty());
    EXPECT_EQ(fresh.type, -1);
    EXPECT_EQ(fresh.pts, 0);
    EXPECT_FALSE(fresh.owned);
    EXPECT_EQ(fresh.allocator, nullptr);

    MMPacket pooled;
    pooled.allocator = &pool;
    ASSERT_EQ(pooled.CopyFrom(src, 5, 77), 0);
    EXPECT_TRUE(pooled.owned);
    EXPECT_EQ(pooled.size, 5);
    EXPECT_EQ(pooled.pts, 77);
    EXPECT_EQ(memcmp(pooled.data, src, 5), 0);

    // The pool's one block is out: a second copy fails cleanly.
    MMPacket second;
    second.allocator = &pool;
    EXPECT_EQ(second.CopyFrom(src, 5, 1), -1);
    EXPECT_TRUE(second.IsEmpty());
    second.Release();

    uint8_t* block = pooled.data;
    MMPacket moved = pooled; // a copy takes over the responsibility
    moved.Release();
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_EQ(pool.Malloc(1), block);
    pool.Free(block);

    // Heap buffers; a record that does not own its buffer leaves it alone.
    MMPacket heap;
    ASSERT_EQ(heap.CopyFrom(src, 5, 3), 0);
    ASSERT_EQ(heap.CopyFrom(src + 1, 4, 4), 0); // the first buffer is released, not leaked
    EXPECT_EQ(heap.data[0], 2);
    heap.Release();
    uint8_t own[3] = {9, 9, 9};
    MMPacket borrowed;
    borrowed.Assign(own, 3, 5, false);
    borrowed.Release();
    EXPECT_TRUE(borrowed.IsEmpty());
    EXPECT_EQ(own[0], 9);
    EXPECT_EQ(heap.CopyFrom(nullptr, 4, 0), -1);
    EXPECT_EQ(heap.CopyFrom(src, -1, 0), -1);
}
