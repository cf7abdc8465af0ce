/*
 * Tests SaveOrder, which hands out increasing tickets with take() and uses commit() to decide
 * whether a save's write still needs to run, so an older state never lands on disk after a newer
 * one. Also checks the file-name pattern that marks temporary save files. Each test takes its
 * tickets first, then commits them with a closure that performs, or fails, the write.
 */
#include "store/save_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/files.hpp"

namespace ekke {
namespace {

TEST(SaveOrder, AnOlderStateNeverLandsAfterANewerOne) {
    store::SaveOrder order;
    uint64_t older = order.take();
    uint64_t newer = order.take();
    std::vector<std::string> disk;
    // Each write is a closure that records its label, standing in for a file write.
    auto writes = [&](std::string state) {
        return [&disk, state] {
            disk.push_back(state);
            return Status{};
        };
    };
    ASSERT_TRUE(order.commit(newer, writes("newer")));
    // The older save arrives late: it is already covered by the newer state on disk.
    ASSERT_TRUE(order.commit(older, writes("older")));
    EXPECT_EQ(disk, std::vector<std::string>{"newer"});
}

TEST(SaveOrder, AFailedSaveIsReportedAndCoversNothing) {
    store::SaveOrder order;
    uint64_t first = order.take();
    uint64_t second = order.take();
    auto failed =
        order.commit(second, [] { return Status(fail("No space left on device (os error 28)")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
    bool written = false;
    // first is older than the failed second, yet its write still runs, because a failed write is
    // not counted as a newer state on disk.
    EXPECT_TRUE(order.commit(first, [&] {
        written = true;
        return Status{};
    }));
    EXPECT_TRUE(written)
        << "nothing newer reached the disk, so the older state is still worth writing";
}

// A save written from memory holds every change made before it; the changes it covers
// need no write of their own.
TEST(SaveOrder, AStateHoldingLaterChangesCoversThem) {
    store::SaveOrder order;
    uint64_t first = order.take();
    uint64_t second = order.take();
    int writes = 0;
    auto write = [&] {
        ++writes;
        return Status{};
    };
    // This form of commit also takes order.latest(), the newest ticket handed out when the state
    // was captured. Here that is second, so the first write covers both tickets.
    ASSERT_TRUE(order.commit(first, order.latest(), write));
    // second is already covered by the write made for first, so its closure is skipped.
    ASSERT_TRUE(order.commit(second, order.latest(), write));
    EXPECT_EQ(writes, 1) << "the first save already held the second change";
    uint64_t third = order.take();
    // third was taken after that write, so it is not covered and its closure runs.
    ASSERT_TRUE(order.commit(third, order.latest(), write));
    EXPECT_EQ(writes, 2);
}

TEST(TempFileNames, OnlyTheSaveNamePatternMatches) {
    struct Case {
        const char* name;
        bool temp;
    };
    // A match needs a leading dot, a base name, .tmp-, a decimal number, a dash and a second
    // number. Missing parts, non-digits or an empty number fail. So do a bare .tmp- with no base
    // name and the .corrupt- suffix.
    for (const Case& c : std::initializer_list<Case>{
             {".vectordb.bin.tmp-1234-0", true},
             {".queue.json.tmp-99-17", true},
             {".manifest.json.tmp-1-2", true},
             {"vectordb.bin.tmp-1234-0", false},
             {".vectordb.bin.tmp-1234", false},
             {".vectordb.bin.tmp-12a4-0", false},
             {".vectordb.bin.tmp--0", false},
             {".tmp-1-2", false},
             {".queue.json.corrupt-1700000000000", false},
             {"queue.json", false},
         })
        EXPECT_EQ(files::is_temp_file_name(c.name), c.temp) << c.name;
}

}  // namespace
}  // namespace ekke
