// SPDX-License-Identifier: Apache-2.0
#include "platform/container.h"

Container::Container(uint16_t, uint16_t nInitSize, uint16_t) {
    aItems.reserve(nInitSize);
}

void Container::Insert(void* p, uint32_t nPos) {
    if (nPos >= aItems.size())
        aItems.push_back(p);
    else
        aItems.insert(aItems.begin() + nPos, p);
}

void* Container::Remove(uint32_t nPos) {
    if (nPos >= aItems.size()) return nullptr;
    void* p = aItems[nPos];
    aItems.erase(aItems.begin() + nPos);
    return p;
}

void* Container::GetObject(uint32_t nPos) const {
    return nPos < aItems.size() ? aItems[nPos] : nullptr;
}
