#pragma once
// The start the system tests share: the file helpers and matchers their cases use, and
// a fixture for a component that runs commands and logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/daemon/TestFiles.h"
#include "tests/daemon/system/FakeCommands.h"
#include "tests/support/TempDir.h"

namespace velmora {

using testing::ElementsAre;
using testsupport::exists;
using testsupport::FakeCommands;
using testsupport::LogLines;
using testsupport::slurp;

namespace testsupport {

// A fresh folder for the component's files, the commands it ran and the lines it logged.
class CommandFixture : public testing::Test {
 protected:
  TempDir dir;
  FakeCommands commands;
  LogLines log;
};

}  // namespace testsupport
}  // namespace velmora
