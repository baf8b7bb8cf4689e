/*
 * Checks that Attacher owns its attachables by counting destructor runs: each object dies exactly
 * once, through detach or with the attacher, even when it was attached twice.
 */
#include "tavrix/audio/attacher.h"

#include <gtest/gtest.h>

namespace {

struct Counted : Attacher::Attachable {
    explicit Counted(int *deaths) : deaths(deaths) {}
    // The counter belongs to the test, so it stays readable after the object is gone.
    ~Counted() override { ++*deaths; }
    int *deaths;
};

TEST(AttacherTest, OwnsWhatItHoldsOnceAndDeletesOnDetachOrDestruction) {
    int deaths = 0;
    auto *first = new Counted(&deaths);
    auto *second = new Counted(&deaths);
    {
        Attacher attacher;
        attacher.attach(first);
        attacher.attach(first);  // already held: not added twice
        attacher.attach(second);
        EXPECT_EQ(attacher.getAttached().size(), 2u);

        attacher.detach(first);
        EXPECT_EQ(deaths, 1);
        EXPECT_EQ(attacher.getAttached().size(), 1u);
    }
    EXPECT_EQ(deaths, 2);
}

}  // namespace
