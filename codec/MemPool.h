#pragma once

#include <cstdint>

#include "MMUserMalloc.h"
#include "OS_Mutex.h"

// A few equal blocks allocated once, lent out last-freed-first in constant time.
// Every block starts with a small header (the free-list link and the number of
// the block set it belongs to); callers get the address just behind it, aligned
// to 16 bytes. The header is not touched while the block is lent out.
class MemPool : public MMUserMalloc {
public:
    static constexpr uint32_t kHeaderSize = 16;

    MemPool() = default;
    ~MemPool();
    MemPool(const MemPool&) = delete;
    MemPool& operator=(const MemPool&) = delete;

    // Allocates `count` blocks of `blockSize` bytes. A second call with the same
    // size and count keeps the current set. Otherwise the free blocks of the
    // current set are released at once, and its blocks still lent out are
    // released when they come back through Free. When the blocks cannot be
    // allocated the pool is left empty (Malloc returns null) and -1 is returned.
    int Init(uint32_t blockSize, int32_t count);

    // `size` is not checked against the block size: the caller writes at most
    // BlockSize() bytes. Null when every block is lent out.
    uint8_t* Malloc(uint32_t size) override;
    // Gives a block back; null is ignored.
    void Free(uint8_t* data) override;

    uint32_t BlockSize() const { return m_blockSize; }
    int32_t Count() const { return m_count; }

private:
    struct Block;

    OS_Mutex m_lock;
    int32_t m_count = 0;
    Block** m_blocks = nullptr;
    Block* m_freeHead = nullptr;
    uint32_t m_blockSize = 0;
    uint32_t m_set = 0; // number of the current block set
};

// The frame pool of the process.
extern MemPool g_memPool;
