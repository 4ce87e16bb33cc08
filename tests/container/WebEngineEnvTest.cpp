#include "container/uWebEngineEnv.h"

#include <gtest/gtest.h>

#include <string>

// Flags from the environment may neither open a DevTools port nor switch the
// sandbox off for a seat that does not run as root.
TEST(WebEngineEnvTest, ChromiumFlagsCannotOpenADebuggingPortOrDropTheSandbox) {
    const struct {
        std::string In;
        bool Root;
        std::string Out;
    } cases[] = {
        {"--disable-gpu", false, "--disable-gpu"},
        {"--remote-debugging-port=9222 --disable-gpu", false, "--disable-gpu"},
        {" --disable-gpu  --remote-debugging-address=0.0.0.0 --remote-debugging-port=1 ", true,
         "--disable-gpu"},
        {"--no-sandbox --disable-gpu", false, "--disable-gpu"},
        {"--no-sandbox --disable-gpu", true, "--no-sandbox --disable-gpu"},
        {"", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Out, SafeChromiumFlags(c.In, c.Root)) << c.In;
}
