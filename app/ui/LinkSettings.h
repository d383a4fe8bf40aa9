#pragma once
// The footer's three link addresses, settings of the build.
namespace velmora {

#ifndef VELMORA_PRIVACY_URL
#define VELMORA_PRIVACY_URL "https://velmora.app/privacy"
#endif
#ifndef VELMORA_TERMS_URL
#define VELMORA_TERMS_URL "https://velmora.app/terms"
#endif
#ifndef VELMORA_SUPPORT_MAIL
#define VELMORA_SUPPORT_MAIL "mailto:support@velmora.app"
#endif

inline constexpr const char* privacyURL = VELMORA_PRIVACY_URL;
inline constexpr const char* termsURL = VELMORA_TERMS_URL;
inline constexpr const char* supportMail = VELMORA_SUPPORT_MAIL;

}  // namespace velmora
