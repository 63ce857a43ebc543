#pragma once

// What an archive may place in the folder it is unpacked into: the enclosed path of each entry name, read
// with libzip from the archive's bytes, and the folders above them.

#include "apps/desktop/games/package_install.hpp"

#include <zip.h>

#include <set>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

struct Placeable {
    std::set<std::string> files;
    std::set<std::string> folders; // each ends with "/"

    // Whether a tree as `tree_of` lists it holds only what the archive may place, under `prefix`.
    bool allows(std::set<std::string> const& tree, std::string const& prefix) const {
        for (auto const& name : tree) {
            if (name == prefix)
                continue;
            if (!name.starts_with(prefix))
                return false;
            auto const inner = name.substr(prefix.size());
            if (!(inner.ends_with('/') ? folders.contains(inner)
                                       : files.contains(inner) || folders.contains(inner + "/")))
                return false;
        }
        return true;
    }
};

inline Placeable placeable_entries(std::string_view bytes) {
    Placeable placeable;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr)
        return placeable;
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        return placeable;
    }
    zip_int64_t const count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        char const* raw = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (raw == nullptr)
            continue;
        std::string_view const name(raw);
        auto const enclosed = games::enclosed_entry_path(name);
        if (!enclosed)
            continue;
        auto const path = enclosed->generic_string();
        if (name.ends_with('/') || name.ends_with('\\'))
            placeable.folders.insert(path + "/");
        else
            placeable.files.insert(path);
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            placeable.folders.insert(path.substr(0, slash + 1));
    }
    zip_discard(archive);
    return placeable;
}

} // namespace quorvel::fuzz
