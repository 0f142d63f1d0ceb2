// The demo with the assistant page in headless Chromium (nimbo-host --demo --browser).
// Threads: the caller's; the browser's DevTools thread is joined before it returns.
#pragma once

#include <string>

namespace nimbo::sim {

// Runs the scripted session and writes a PNG of the page at each stage into `out_dir` ("" =
// ./demo-screenshots). Returns 0 when every stage was reached, 1 otherwise, 2 without a browser.
int run_browser_demo(const std::string &out_dir, const std::string &module_path);

}  // namespace nimbo::sim
