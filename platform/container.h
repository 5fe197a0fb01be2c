// SPDX-License-Identifier: Apache-2.0
// Container: an ordered list of pointers. The items stay the caller's:
// Clear() and the destructor forget them without deleting anything.
#ifndef TAM_PLATFORM_CONTAINER_H
#define TAM_PLATFORM_CONTAINER_H

#include <cstdint>
#include <vector>

#include "platform/export.h"

inline constexpr uint32_t CONTAINER_APPEND = 0xFFFFFFFF;
inline constexpr uint32_t CONTAINER_ENTRY_NOTFOUND = 0xFFFFFFFF;

class TAM_PLATFORM_API Container {
public:
    // The sizing arguments are a block size, an initial size and a growth
    // step; only the initial size matters here, as a reservation.
    Container(uint16_t nBlockSize = 1024, uint16_t nInitSize = 16, uint16_t nReSize = 16);

    // Inserts before position nPos; CONTAINER_APPEND (or any position past
    // the end) appends.
    void Insert(void* p, uint32_t nPos = CONTAINER_APPEND);
    // Removes and returns the item at nPos; null past the end.
    void* Remove(uint32_t nPos);
    // The item at nPos; null past the end.
    void* GetObject(uint32_t nPos) const;
    uint32_t Count() const { return static_cast<uint32_t>(aItems.size()); }
    void Clear() { aItems.clear(); }

private:
    std::vector<void*> aItems;
};

#endif
