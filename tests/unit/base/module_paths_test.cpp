// Module directory and the path helpers.
#include "base/module_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/text.h"

namespace p = nimbo::platform;
using namespace nimbo::paths;

namespace {

// Converts to UTF-8 so that a failing row prints its input path.
std::string u8(const std::u16string &s) { return p::utf16_to_utf8(s); }

TEST(ModulePaths, TrailingSeparatorsAreStrippedButARootIsKept) {
    struct row {
        std::u16string in, stored;
    } rows[] = {
        {u"C:\\Games\\Nimbo\\Module\\", u"C:\\Games\\Nimbo\\Module"},
        {u"C:\\Games\\Nimbo\\Module\\\\/", u"C:\\Games\\Nimbo\\Module"},
        {u"C:\\Games\\Nimbo\\Module", u"C:\\Games\\Nimbo\\Module"},
        {u"C:\\", u"C:\\"},
        {u"C:\\\\", u"C:\\"},
        {u"/", u"/"},
        {u"/opt/nimbo/", u"/opt/nimbo"},
        {u"", u""},
    };
    for (const auto &r : rows) {
        SetModuleDir(r.in);
        EXPECT_EQ(GetModuleDir(), r.stored) << u8(r.in);
    }
    SetModuleDir(u"");
}

// A trailing separator counts as an empty last element, so "M\\N\\O\\" yields "M\\N\\O". Repeated
// separators go together, a root is kept, and a bare name yields "".
TEST(ModulePaths, ParentPathDropsTheLastElementAndItsSeparators) {
    struct row {
        std::u16string in, parent;
    } rows[] = {
        {u"M\\N\\O", u"M\\N"},       {u"M\\N\\O\\", u"M\\N\\O"}, {u"M\\N\\\\O", u"M\\N"},
        {u"C:\\x", u"C:\\"},         {u"/x", u"/"},              {u"/a/b", u"/a"},
        {u"name", u""},
    };
    for (const auto &r : rows) EXPECT_EQ(ParentPath(r.in), r.parent) << u8(r.in);
}

// The two values differ in length (300 and 5). A torn read would match neither, and empty is the
// state before the writer's first store.
TEST(ModulePaths, ReadersNeverSeeAHalfWrittenDirectory) {
    const std::u16string a(300, u'a'), b(5, u'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) SetModuleDir(i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        const auto d = GetModuleDir();
        ASSERT_TRUE(d == a || d == b || d.empty());
    }
    stop = true;
    writer.join();
    SetModuleDir(u"");
}

}  // namespace
