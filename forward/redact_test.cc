#include "forward/redact.h"

#include <gtest/gtest.h>

namespace YULO {
namespace YULOTIFYD {
namespace FORWARD {
namespace {

TEST(RedactTest, UserAndPasswordOrTokenAreTakenOut) {
  EXPECT_EQ(WithoutUserInfo("nats://alice:s3cret@nats1:4222"),
            "nats://nats1:4222");
  EXPECT_EQ(WithoutUserInfo("nats://tok3n@nats1:4222"), "nats://nats1:4222");
  EXPECT_EQ(WithoutUserInfo("tls://u:p@ss/w?rd@h:4222"), "tls://h:4222");
}

TEST(RedactTest, EveryUrlOfAListOrASentenceIsCleaned) {
  EXPECT_EQ(WithoutUserInfo("nats://a:b@h1:1,nats://h2:2,nats://c@h3:3"),
            "nats://h1:1,nats://h2:2,nats://h3:3");
  EXPECT_EQ(WithoutUserInfo("cannot reach 'nats://a:b@h1:1': refused"),
            "cannot reach 'nats://h1:1': refused");
}

TEST(RedactTest, TextWithoutUserInformationIsUnchanged) {
  for (const char* t : {"", "nats://h:4222", "no url here", "x://", "a@b",
                        "nats://h:1 mail@example.org"}) {
    EXPECT_EQ(WithoutUserInfo(t), t);
  }
}

}  // namespace
}  // namespace FORWARD
}  // namespace YULOTIFYD
}  // namespace YULO
