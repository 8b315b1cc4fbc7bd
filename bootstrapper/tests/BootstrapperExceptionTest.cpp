/*
 * Pins down how an exception tells bootstrapper errors from agent errors, and that this survives
 * catching, viewing and copying as the base class. An agent error has code 1000 and its own number
 * in agentCode.
 */
#include "bootstrapper/BootstrapperException.h"

#include <gtest/gtest.h>

namespace Bootstrapper {
namespace {

TEST(BootstrapperExceptionTest, AgentCodeConstructorMarksTheAgentDomain) {
  const BootstrapperException e(static_cast<AgentErrors::ErrorCode>(2602), ErrorDetails{{"filename", "/tmp/a"}});
  EXPECT_EQ(e.code, 1000);
  EXPECT_EQ(e.GetAgentCode(), 2602);
  EXPECT_FALSE(e.native);
  EXPECT_EQ(e.details.at("filename"), "/tmp/a");
}

// Code 1000 does not decide the domain; a nonzero agent code does. Testing for 1000 alone would
// misread this exception.
TEST(BootstrapperExceptionTest, PlainCode1000IsNotAnAgentError) {
  const BootstrapperException e(1000, ErrorDetails());
  EXPECT_EQ(e.code, 1000);
  EXPECT_EQ(e.agentCode, 0);
  EXPECT_EQ(e.GetAgentCode(), 0);
}

// The native flag lives in the base class, so a handler for BootstrapperException can read it
// without a cast.
TEST(BootstrapperExceptionTest, NativeExceptionCaughtAsBaseKeepsItsFlag) {
  try {
    throw NativeException(16);
  } catch (const BootstrapperException& e) {
    EXPECT_TRUE(e.native);
    EXPECT_EQ(e.code, 16);
    EXPECT_TRUE(e.details.empty());
    EXPECT_EQ(e.GetAgentCode(), 0);
  }
}

TEST(BootstrapperExceptionTest, AgentExceptionMatchesTheBaseBuiltTheSameWay) {
  const ErrorDetails details{{"message", "m"}};
  const auto code = static_cast<AgentErrors::ErrorCode>(805);
  const AgentException a(code, details);
  const BootstrapperException b(code, details);
  // Read through the base, since that is how handlers see it.
  const BootstrapperException& viewed = a;
  EXPECT_EQ(viewed.code, b.code);
  EXPECT_EQ(viewed.agentCode, b.agentCode);
  EXPECT_EQ(viewed.details, b.details);
  EXPECT_EQ(viewed.native, b.native);
}

TEST(BootstrapperExceptionTest, DetailsDifferingInCaseAreTwoEntriesInByteOrder) {
  // Given in the reverse of the expected order: 'F' comes before 'f' in byte order, so the map has
  // sorted them.
  const BootstrapperException e(13, ErrorDetails{{"file", "b"}, {"File", "a"}});
  ASSERT_EQ(e.details.size(), 2u);
  EXPECT_EQ(e.details.begin()->first, "File");
  // Copies carry the whole map.
  const BootstrapperException copy = e;
  EXPECT_EQ(copy.details, e.details);
}

}  // namespace
}  // namespace Bootstrapper
