// Builds ZIP archives for the extraction tests with libzip: plain files, directory
// entries, Unix links, encrypted entries; and lets a test damage an entry's data.
#pragma once

#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/path_text.h"

namespace koru::testing {

struct ZipEntry {
    enum Kind { File, Directory, Symlink } kind = File;
    std::string name;
    std::string data;  // file content, or the link's target
    unsigned mode = 0;  // Unix permission bits to record (0: none)
    bool encrypted = false;
    bool stored = false;  // keep uncompressed (so a test can find and damage the bytes)

    static ZipEntry file(std::string name, std::string data, unsigned mode = 0) {
        ZipEntry e;
        e.name = std::move(name);
        e.data = std::move(data);
        e.mode = mode;
        return e;
    }
    static ZipEntry directory(std::string name, unsigned mode = 0) {
        ZipEntry e = file(std::move(name), "", mode);
        e.kind = Directory;
        return e;
    }
    static ZipEntry symlink(std::string name, std::string target) {
        ZipEntry e = file(std::move(name), std::move(target));
        e.kind = Symlink;
        return e;
    }
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(koru::path_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (e.kind == ZipEntry::Directory) {
            idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
        const auto i = static_cast<zip_uint64_t>(idx);
        if (e.stored || e.kind == ZipEntry::Symlink) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
        unsigned mode = e.mode;
        if (e.kind == ZipEntry::Symlink) mode = 0120777;
        else if (e.kind == ZipEntry::Directory && mode) mode |= 0040000;
        else if (mode) mode |= 0100000;
        if (mode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16);
        if (e.encrypted && zip_file_set_encryption(za, i, ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error(std::string("encryption unsupported: ") + zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace koru::testing
