// Every module run of the integration tests has a web backend: the stand-in serves the two
// configuration documents and the settings services on the build's backend port for the whole
// program, with the test backend selected in a scratch debug settings file (its certificate is
// made at run time and accepted there). The documents name the games the tests use. Beside it the
// model backend serves the model channel's WebSocket on the build's model port with the same
// certificate; a reference engine reaches it once its control table names that port. Tests that
// fork stop both first and start them again after (fresh servers with the same documents): a
// process with server threads must not fork a child that starts threads of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backend_port.h"
#include "build_config.h"
#include "model_backend.h"
#include "module_fixture.h"
#include "web_backend.h"

namespace nimbo::test {

nimbo::sim::web_backend *g_web_backend = nullptr;
nimbo::sim::model_backend *g_model_backend = nullptr;

namespace {

std::string g_cert, g_key;
std::unique_ptr<nimbo::sim::web_backend> g_backend;
std::unique_ptr<nimbo::sim::model_backend> g_model;

class web_backend_environment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = ::testing::TempDir() + "/nimbo_it_backend_" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/drives/C");
        std::ofstream(root_ + "/drives/C/vtdebug.txt") << "[VoiceHelper]\r\nServerMode=2\r\n";
        setenv("NIMBO_DRIVE_ROOT", (root_ + "/drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/appdata").c_str(), 1);
        ASSERT_TRUE(nimbo::sim::make_self_signed_cert(root_ + "/tls", g_cert, g_key));
        ASSERT_TRUE(start_web_backend());
    }
    void TearDown() override {
        stop_web_backend();
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
};

const auto *const g_registered = ::testing::AddGlobalTestEnvironment(new web_backend_environment);

}  // namespace

bool start_web_backend() {
    if (g_backend) return true;
    auto backend = std::make_unique<nimbo::sim::web_backend>(true, g_cert, g_key);
    backend->set_document(nimbo::sim::kVoiceHelperDocPath, R"({"voice_helper":{}})");
    backend->set_document(nimbo::sim::kWebUrlDocPath,
                          R"({"1001":{"url":"https://page.test/assistant","hidden":false},"2002":{"url":"page.test/2002"}})");
    if (backend->start(backend_port()) != backend_port()) {
        ADD_FAILURE() << "cannot listen on " << NIMBO_CONFIG_DOC_HOST;
        return false;
    }
    auto model = std::make_unique<nimbo::sim::model_backend>(g_cert, g_key);
    if (model->start(NIMBO_MODEL_BACKEND_PORT) != NIMBO_MODEL_BACKEND_PORT) {
        ADD_FAILURE() << "model backend: " << model->error();
        return false;
    }
    g_backend = std::move(backend);
    g_web_backend = g_backend.get();
    g_model = std::move(model);
    g_model_backend = g_model.get();
    return true;
}

void stop_web_backend() {
    g_web_backend = nullptr;
    g_model_backend = nullptr;
    g_backend.reset();
    g_model.reset();
}

const std::string &backend_cert_path() { return g_cert; }

}  // namespace nimbo::test
