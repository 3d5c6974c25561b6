#include "support/NfcTesting.h"

#include <gtest/gtest.h>

namespace NfcTesting {

std::shared_ptr<Sim::ScriptedDriver> scriptedDriver()
{
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    driver->setFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
    return driver;
}

void expectScriptDone(const Sim::ScriptedDriver& driver)
{
    EXPECT_TRUE(driver.done()) << driver.pending() << " scripted step(s) never called";
}

} // namespace NfcTesting
