// Helpers every contract suite shares. A contract suite tests a platform facility through its
// interface only; it is compiled for both backends and instantiated with the backend's traits
// (backend.h, from tests/contract/posix or tests/contract/win32):
//
//   template <typename B> class FooContract : public ::testing::Test {};
//   TYPED_TEST_SUITE(FooContract, contract::backends, contract::backend_names);
//   TYPED_TEST(FooContract, Case) { using B = TypeParam; ... B::something() ... }
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "backend.h"
#include "hex.h"
#include "platform/process.h"
#include "platform/text.h"

namespace contract {

using backends = ::testing::Types<backend>;

struct backend_names {
    template <typename T>
    static std::string GetName(int) {
        return T::kName;
    }
};

// A name no other test process uses at the same time (the pid is part of it), for kernel
// objects whose names the backend does not put in a per-process namespace.
inline std::u16string unique(const std::u16string &base) {
    return base + u"_" + nimbo::platform::utf8_to_utf16(std::to_string(nimbo::platform::current_process_id()));
}

// A scratch folder of this test process, removed by the destructor.
struct scratch_dir {
    std::filesystem::path path;
    explicit scratch_dir(const std::string &tag) {
        path = std::filesystem::temp_directory_path() /
               ("nimbo-" + tag + "-" + std::to_string(nimbo::platform::current_process_id()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string utf8(const std::string &rel = {}) const {
        const auto p = rel.empty() ? path : path / rel;
        return nimbo::platform::utf16_to_utf8(std::u16string(p.u16string()));
    }
};

}  // namespace contract
