#include "MemPool.h"

#include <new>

#include "OS_Log.h"

struct MemPool::Block {
    Block* next; // while free: the next free block, null for the last
    uint32_t set;
};

static_assert(sizeof(void*) + sizeof(uint32_t) <= MemPool::kHeaderSize, "block header too small");

MemPool g_memPool;

namespace {
uint8_t* Payload(void* block)
{
    return static_cast<uint8_t*>(block) + MemPool::kHeaderSize;
}

void DeleteBlock(void* block)
{
    delete[] static_cast<uint8_t*>(block);
}
} // namespace

MemPool::~MemPool()
{
    for (int32_t i = 0; i < m_count; i++)
        DeleteBlock(m_blocks[i]);
    delete[] m_blocks;
}

int MemPool::Init(uint32_t blockSize, int32_t count)
{
    if (m_lock.Create() != 0) {
        LogError(&g_log, "MemPool: cannot create the lock\n");
        return -1;
    }

    uint32_t set = 0;
    {
        OS_MutexLock guard(m_lock);
        if (m_blocks && m_blockSize == blockSize && m_count == count)
            return 0;
        set = m_set + 1;
    }

    // Build the new set before touching the current one.
    int32_t n = count > 0 ? count : 0;
    Block** blocks = nullptr;
    bool ok = true;
    if (n > 0) {
        blocks = new (std::nothrow) Block*[n];
        ok = blocks != nullptr;
        int32_t made = 0;
        for (; ok && made < n; made++) {
            uint8_t* bytes = new (std::nothrow) uint8_t[size_t(kHeaderSize) + blockSize];
            if (!bytes) {
                ok = false;
                break;
            }
            blocks[made] = new (bytes) Block{nullptr, set};
        }
        if (ok) {
            for (int32_t i = 0; i + 1 < n; i++)
                blocks[i]->next = blocks[i + 1];
        } else {
            LogError(&g_log, "MemPool: cannot allocate %d blocks of %u bytes\n", count, blockSize);
            for (int32_t i = 0; blocks && i < made; i++)
                DeleteBlock(blocks[i]);
            delete[] blocks;
            blocks = nullptr;
            n = 0;
        }
    }

    Block** oldBlocks = nullptr;
    Block* oldFree = nullptr;
    {
        OS_MutexLock guard(m_lock);
        oldBlocks = m_blocks;
        oldFree = m_freeHead;
        m_blocks = blocks;
        m_count = n;
        m_freeHead = n > 0 ? blocks[0] : nullptr;
        m_blockSize = n > 0 ? blockSize : 0;
        m_set = set;
    }

    // The old set's free blocks go now; its lent blocks go when they are freed.
    while (oldFree) {
        Block* next = oldFree->next;
        DeleteBlock(oldFree);
        oldFree = next;
    }
    delete[] oldBlocks;
    return ok ? 0 : -1;
}

uint8_t* MemPool::Malloc(uint32_t)
{
    OS_MutexLock guard(m_lock);
    if (!guard.Locked())
        return nullptr;
    Block* b = m_freeHead;
    if (b)
        m_freeHead = b->next;
    return b ? Payload(b) : nullptr;
}

void MemPool::Free(uint8_t* data)
{
    if (!data)
        return;
    Block* b = reinterpret_cast<Block*>(data - kHeaderSize);
    bool current = false;
    {
        OS_MutexLock guard(m_lock);
        if (!guard.Locked())
            return;
        current = b->set == m_set;
        if (current) {
            b->next = m_freeHead;
            m_freeHead = b;
        }
    }
    if (!current)
        DeleteBlock(b);
}
