// Every module run of the integration tests has a web backend: the stand-in serves the two
// configuration documents and the settings services on the build's backend port for the whole
// program, with the test backend selected in a scratch debug settings file (its certificate is
// made at run time and accepted there). The documents name the games the tests use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "build_config.h"
#include "web_backend.h"

namespace nimbo::test {

nimbo::sim::web_backend *g_web_backend = nullptr;

namespace {

class web_backend_environment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = ::testing::TempDir() + "/nimbo_it_backend_" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/drives/C");
        std::ofstream(root_ + "/drives/C/vtdebug.txt") << "[VoiceHelper]\r\nServerMode=2\r\n";
        setenv("NIMBO_DRIVE_ROOT", (root_ + "/drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/appdata").c_str(), 1);
        std::string cert, key;
        ASSERT_TRUE(nimbo::sim::make_self_signed_cert(root_ + "/tls", cert, key));
        backend_ = std::make_unique<nimbo::sim::web_backend>(true, cert, key);
        backend_->set_document(nimbo::sim::kVoiceHelperDocPath, R"({"voice_helper":{}})");
        backend_->set_document(nimbo::sim::kWebUrlDocPath,
                               R"({"1001":{"url":"https://page.test/assistant","hidden":false},"2002":{"url":"page.test/2002"}})");
        const std::string host = NIMBO_CONFIG_DOC_HOST;
        const int port = std::atoi(host.substr(host.rfind(':') + 1).c_str());
        ASSERT_EQ(backend_->start(port), port) << "cannot listen on " << host;
        g_web_backend = backend_.get();
    }
    void TearDown() override {
        g_web_backend = nullptr;
        backend_.reset();
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
    std::unique_ptr<nimbo::sim::web_backend> backend_;
};

const auto *const g_registered = ::testing::AddGlobalTestEnvironment(new web_backend_environment);

}  // namespace
}  // namespace nimbo::test
