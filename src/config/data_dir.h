// Where the product keeps its files: the per-user data directory and the paths in it.
// Worked out afresh on every call from the environment; data_dir() never creates it,
// the create_ functions do, private to the user (dictated text lives there). Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace koru {

// "USERPROFILE", else "HOME" (each when set and valid UTF-8, an empty value counting as
// set), else the current directory ".", joined with ".koru".
std::filesystem::path data_dir();

// data_dir() joined with "settings.json".
std::filesystem::path settings_path();

// Creates the data directory (and any missing ancestor) with mode 0700, or tightens an
// existing one to it. The error is the I/O error's text.
Status create_data_dir();

// The folder `name` in the data directory, both created (or tightened) like that.
Result<std::filesystem::path> create_data_subdir(std::string_view name);

// At start-up, for an install made before its files were kept private: takes group and
// other access away from the data directory, "history.db" with its "-wal" and "-shm",
// and the files in "exports" and "reports" (and those folders). Our own regular files
// and folders only; links are never followed. Failures are logged; nothing is created.
void restrict_data_dir_to_owner();

// At start-up, before any command can save a report or an export: removes the temporary
// files that such saves, killed half-way, left in "reports" and "exports" (they hold
// dictated text and diagnostics). Only those of processes that have ended, as the
// settings' are removed beside "settings.json". Logs what it did; nothing is created.
void remove_stale_data_temporaries();

// The log line of such a clean-up: "[config] 前回の保存の一時ファイルを削除しました: N件"
// when some went, "[config] 一時ファイルを削除できません: {}" when the folder could not be read.
void log_stale_temporaries_removed(const Result<std::size_t>& removed);

}  // namespace koru
