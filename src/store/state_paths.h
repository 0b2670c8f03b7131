#pragma once

#include <filesystem>
#include <string>

// Every name the launcher uses in the state directory (layout version 2).
inline constexpr const char kImagesDirName[] = "images";
inline constexpr const char kLayoutMarkerName[] = "layout";
inline constexpr const char kSettingsName[] = "settings";
inline constexpr const char kIndexCacheName[] = "index.json";
// The cached index's signature, and the prefix of an index download on its way to the cache.
inline constexpr const char kIndexSignatureName[] = "index.json.minisig";
inline constexpr const char kIndexDownloadPrefix[] = "index.json.download";
// A signed index's cache: its first line names the file of the index's bytes,
// "signed-index.<32 hexadecimal digits>.json", and the rest is their signature, so that one
// rename replaces the pair.
inline constexpr const char kSignedIndexName[] = "signed-index";
// In each image directory.
inline constexpr const char kBaseImageName[] = "base.qcow2";
inline constexpr const char kChecksumName[] = "base.qcow2.sha256";
inline constexpr const char kMetaName[] = "meta.json";
inline constexpr const char kPartialName[] = "base.qcow2.part";
inline constexpr const char kResumeRecordName[] = "base.qcow2.part.meta";
// When fetch or the window last named the image; apart from the install's files, so that
// recording a use never touches them.
inline constexpr const char kLastUsedName[] = "last-used";
// The saved state the emulator writes beside an image; "image-id" last, as the migration needs.
inline constexpr const char* const kSavedStateNames[] = {"disk.qcow2", "uboot-env.img", "image-id"};
// Ids the index may not publish: taken over from the old layout, given by URL, local state.
inline constexpr const char kLegacyId[] = "legacy";
inline constexpr const char kCustomId[] = "custom";
inline constexpr const char kLocalId[] = "local";

std::filesystem::path images_dir(const std::filesystem::path& state_dir);
std::filesystem::path image_dir(const std::filesystem::path& state_dir, const std::string& id);
std::filesystem::path meta_path(const std::filesystem::path& state_dir, const std::string& id);
std::filesystem::path base_image_path(const std::filesystem::path& state_dir,
                                      const std::string& id);
std::filesystem::path checksum_path(const std::filesystem::path& state_dir, const std::string& id);
std::filesystem::path partial_path(const std::filesystem::path& state_dir, const std::string& id);
std::filesystem::path resume_record_path(const std::filesystem::path& state_dir,
                                         const std::string& id);
std::filesystem::path settings_path(const std::filesystem::path& state_dir);
std::filesystem::path layout_marker_path(const std::filesystem::path& state_dir);
std::filesystem::path index_cache_path(const std::filesystem::path& state_dir);
std::filesystem::path index_signature_path(const std::filesystem::path& state_dir);
std::filesystem::path signed_index_path(const std::filesystem::path& state_dir);
// "signed-index.<hex>.json" for the 32 hexadecimal digits `hex`; and whether `name` is one.
std::string signed_index_body_name(const std::string& hex);
bool is_signed_index_body_name(const std::string& name);
// "index.json.download<pid>": one per process, since a process refreshes once at a time.
std::filesystem::path index_download_path(const std::filesystem::path& state_dir);

// The content of an installed checksum file: `digest`, two spaces, "base.qcow2", a newline.
std::string checksum_line(const std::string& digest);

// 1 to 64 bytes of A-Z a-z 0-9 . _ + -, not starting with ".".
bool is_valid_image_id(const std::string& id);

// "local", "custom" and "legacy".
bool is_reserved_image_id(const std::string& id);
