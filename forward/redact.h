// Server URLs as the forwarder shows them: without their user information.
//
// A NATS URL may carry a user and password or a token
// (nats://user:secret@host:4222, nats://token@host:4222). Nothing the
// forwarder logs or prints may contain it, so every text that may hold a
// URL (the URLs themselves, the library's error texts) goes through here.
//
// Thread-safety: plain function, no shared state.
#ifndef YULOTIFYD_FORWARD_REDACT_H_
#define YULOTIFYD_FORWARD_REDACT_H_

#include <string>

namespace YULO {
namespace YULOTIFYD {
namespace FORWARD {

// `text` with the user information of every "SCHEME://USERINFO@HOST" in it
// taken out: "nats://u:p@h:4222" -> "nats://h:4222".
std::string WithoutUserInfo(const std::string& text);

}  // namespace FORWARD
}  // namespace YULOTIFYD
}  // namespace YULO

#endif  // YULOTIFYD_FORWARD_REDACT_H_
