// The manifest receiver's parent check follows its cancel flag.
#include "streaming/HttpCallback.h"

#include <gtest/gtest.h>

namespace {

// Sets and clears the flag on one callback to show that cancelling can be undone, then passes
// null, which counts as active because no callback has been cancelled.
TEST(HttpCallback, IsParentActiveFollowsCancel) {
  System_Streaming::HttpCallback callback;
  EXPECT_TRUE(System_Streaming::HttpCallback::IsParentActive(&callback));
  callback.SetCanceled(true);
  EXPECT_FALSE(System_Streaming::HttpCallback::IsParentActive(&callback));
  callback.SetCanceled(false);
  EXPECT_TRUE(System_Streaming::HttpCallback::IsParentActive(&callback));
  EXPECT_TRUE(System_Streaming::HttpCallback::IsParentActive(nullptr));
}

}  // namespace
