// The image path of a process: this process's own, and none for a process that is gone.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/process_image.h"
#include "platform/text.h"

extern char **environ;

namespace {

TEST(ProcessImage, OwnImageIsTheExecutablePathAndAGoneProcessHasNone) {
    const std::string own = nimbo::platform::process_image_path(nimbo::platform::current_process_id());
    EXPECT_EQ(own, nimbo::platform::utf16_to_utf8(nimbo::platform::current_exe_path()));
    EXPECT_FALSE(own.empty());

    // A child that has exited and been reaped: its id names no process any more.
    pid_t pid = 0;
    char arg0[] = "true";
    char *argv[] = {arg0, nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(nimbo::platform::process_image_path(static_cast<uint32_t>(pid)), "");
    EXPECT_EQ(nimbo::platform::process_image_path(0), "");
}

}  // namespace
