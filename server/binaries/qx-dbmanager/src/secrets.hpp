#pragma once
// Random passwords, their Argon2id hashes and the owner-password files of a local instance.

#include <expected>
#include <filesystem>
#include <string>

namespace qx::dbmanager {

// A random password of letters and digits.
std::string generate_password(std::size_t length = 24);

// Argon2id in PHC string form: m=19456, t=2, p=1, a 16-byte salt and a 32-byte hash (97 characters).
std::expected<std::string, std::string> hash_password(const std::string& password);

// ".qx_embedded_owner_password." + role, in the parent folder of the data folder.
std::filesystem::path owner_password_file(const std::filesystem::path& data_dir, const std::string& role);
std::expected<std::string, std::string> read_secret_file(const std::filesystem::path& path);
// Writes the secret readable by its owner only (0600); the file is created before anything is written.
std::expected<void, std::string> write_secret_file(const std::filesystem::path& path, const std::string& secret);

} // namespace qx::dbmanager
