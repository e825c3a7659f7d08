#include "ai/deployment.h"

// The build sets this from the KORU_KIE_KEY_URL cache variable; the fallback keeps a
// build without it working, with a referral code that credits nobody.
#ifndef KORU_KIE_KEY_URL
#define KORU_KIE_KEY_URL "https://kie.ai?ref=00000000000000000000000000000000"
#endif

namespace koru::ai_deployment {

std::string_view kie_key_url() { return KORU_KIE_KEY_URL; }

}  // namespace koru::ai_deployment
