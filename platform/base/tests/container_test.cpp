// SPDX-License-Identifier: Apache-2.0
#include "platform/container.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int*> Items(const Container& r) {
    std::vector<int*> a;
    for (uint32_t i = 0; i < r.Count(); ++i) a.push_back(static_cast<int*>(r.GetObject(i)));
    return a;
}

TEST(ContainerTest, AppendsAndInsertsInOrder) {
    int a = 1, b = 2, c = 3, d = 4, e = 5;
    Container aList(1024, 16, 16);
    EXPECT_EQ(aList.Count(), 0u);
    aList.Insert(&a, CONTAINER_APPEND);
    aList.Insert(&b, 0xFFFFFFFF);
    aList.Insert(&c, 0);
    aList.Insert(&d, 1);
    aList.Insert(&e, 4);  // at the end
    EXPECT_EQ(Items(aList), (std::vector<int*>{&c, &d, &a, &b, &e}));
    aList.Insert(&a, 1000);  // past the end appends
    EXPECT_EQ(aList.Count(), 6u);
    EXPECT_EQ(aList.GetObject(5), &a);
    EXPECT_EQ(aList.GetObject(6), nullptr);
    EXPECT_EQ(aList.GetObject(CONTAINER_ENTRY_NOTFOUND), nullptr);
    aList.Insert(nullptr);
    EXPECT_EQ(aList.Count(), 7u);
}

TEST(ContainerTest, RemoveAndClearLeaveTheItemsToTheCaller) {
    // Items on the stack: a container that deleted them would crash here.
    int a = 1, b = 2, c = 3;
    Container aList;
    for (int* p : {&a, &b, &c}) aList.Insert(p);
    EXPECT_EQ(aList.Remove(1), &b);
    EXPECT_EQ(Items(aList), (std::vector<int*>{&a, &c}));
    EXPECT_EQ(aList.Remove(2), nullptr);
    aList.Clear();
    EXPECT_EQ(aList.Count(), 0u);
    EXPECT_EQ(aList.GetObject(0), nullptr);
    aList.Insert(&c);
    EXPECT_EQ(Items(aList), std::vector<int*>{&c});
}

TEST(ContainerTest, OwnerDeletesTheItemsBeforeClearing) {
    // The way the tasks hold their lists of owned records.
    Container aList(1024, 16, 16);
    for (int i = 0; i < 10000; ++i) aList.Insert(new int(i), CONTAINER_APPEND);
    ASSERT_EQ(aList.Count(), 10000u);
    for (uint32_t i = 0; i < aList.Count(); ++i)
        EXPECT_EQ(*static_cast<int*>(aList.GetObject(i)), static_cast<int>(i));
    for (uint32_t i = 0; i < aList.Count(); ++i) delete static_cast<int*>(aList.GetObject(i));
    aList.Clear();
    EXPECT_EQ(aList.Count(), 0u);
}

}  // namespace
