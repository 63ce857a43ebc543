/*
 * Exposes three build-defined macros as string views; the preprocessor checks make a build without
 * any of them fail to compile rather than run with missing values.
 */
#include "config/build_settings.hpp"

#ifndef QV_SITE_BASE_URL
#error "QV_SITE_BASE_URL must be defined by the build"
#endif
#ifndef QV_DOWNLOADS_BASE_URL
#error "QV_DOWNLOADS_BASE_URL must be defined by the build"
#endif
#ifndef QV_UPDATE_PUBKEY
#error "QV_UPDATE_PUBKEY must be defined by the build"
#endif

namespace quorvel::config {

std::string_view built_in_site_base_url() {
    return QV_SITE_BASE_URL;
}

std::string_view built_in_downloads_base_url() {
    return QV_DOWNLOADS_BASE_URL;
}

std::string_view update_public_key() {
    return QV_UPDATE_PUBKEY;
}

} // namespace quorvel::config
