// Whether the tests run under a sanitizer.
#pragma once

// Defined when the build runs under AddressSanitizer, whose quarantine of
// freed blocks makes resident memory grow without a leak.
#if defined(__SANITIZE_ADDRESS__)
#define BISPHERE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BISPHERE_ASAN 1
#endif
#endif

#ifdef BISPHERE_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
