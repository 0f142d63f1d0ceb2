// The settings file writer: saves return at once, the newest content is the one on disk, and a
// flush leaves nothing behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings_writer.h"

namespace {

// A file replacement the test holds open: the first write waits until the test releases it.
struct gated_disk {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    bool first_started = false;
    std::vector<std::string> written;  // texts in the order they reached the "disk"

    settings_writer::write_fn fn() {
        return [this](const std::string &, std::string_view text) {
            std::unique_lock lk(mu);
            first_started = true;
            cv.notify_all();
            cv.wait(lk, [this] { return released; });
            written.emplace_back(text);
            return text != "fail";
        };
    }
    void wait_first_started() {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return first_started; });
    }
    void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
};

TEST(SettingsWriter, SavesDoNotWaitForTheDiskAndOnlyTheNewestWaitingTextIsWritten) {
    gated_disk disk;
    settings_writer w(disk.fn());
    EXPECT_TRUE(w.Save("p", "v1"));
    disk.wait_first_started();  // the worker is now inside the first write, held by the test
    // These return although the disk is held: the caller's thread never waits for a write.
    EXPECT_TRUE(w.Save("p", "v2"));
    EXPECT_TRUE(w.Save("p", "v3"));
    EXPECT_TRUE(w.Save("p", "v4"));
    disk.release();
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(disk.written, (std::vector<std::string>{"v1", "v4"}));
    EXPECT_EQ(w.writes(), 2u);
}

TEST(SettingsWriter, FlushJoinsAndALaterSaveStartsAgain) {
    gated_disk disk;
    disk.release();
    settings_writer w(disk.fn());
    EXPECT_TRUE(w.Flush());  // nothing to do
    EXPECT_TRUE(w.Save("p", "a"));
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(disk.written, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(w.Save("p", "fail"));
    EXPECT_FALSE(w.Flush());  // the last write failed
    EXPECT_TRUE(w.Save("p", "b"));
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(disk.written, (std::vector<std::string>{"a", "fail", "b"}));
}

// The writer's destructor writes what is waiting: a change made just before the module goes away
// is not lost.
TEST(SettingsWriter, DestructionWritesWhatIsWaiting) {
    gated_disk disk;
    {
        settings_writer w(disk.fn());
        w.Save("p", "first");
        disk.wait_first_started();
        w.Save("p", "last");
        disk.release();
    }
    EXPECT_EQ(disk.written, (std::vector<std::string>{"first", "last"}));
}

}  // namespace
