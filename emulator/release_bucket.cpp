/*
 * Publishes release binaries into a bucket folder and serves the listing and the objects back from
 * it. PublishRelease signs first, then writes each object with its signature, and rewrites
 * index.json last. ListingJson works from that index alone, while ReadObject goes straight to the
 * object files, so the two agree only as far as the folder still matches the index.
 */
#include "emulator/release_bucket.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "util/atomic_file.h"
#include "util/file_text.h"

namespace vyra::emulator {
namespace {

namespace fs = std::filesystem;

// Object names are paths of plain pieces: nothing that could leave the
// bucket's folder.
bool IsObjectName(const std::string& name) {
  // The closing slash is checked here because getline yields no empty last piece: "a/" splits into
  // just "a", while "a//b" does give an empty piece and fails in the loop.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::stringstream pieces(name);
  std::string piece;
  while (std::getline(pieces, piece, '/')) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

std::string Md5Base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  // An MD5 digest has 16 bytes, so this makes room for 4 * ((16 + 2) / 3) = 24 characters.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator and
  // is not counted in its result.
  std::string out(4 * ((size + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      digest, static_cast<int>(size))));
  return out;
}

// The Ed25519 signature of `bytes` with the PEM private key in `key_file`.
Result<std::string> Sign(const std::string& key_file, const std::string& bytes) {
  auto pem = ReadFileText(key_file);
  if (!pem) return Errorf("cannot read {}", key_file);
  // The BIO reads from pem's memory without copying it, so pem must stay alive until the key is
  // parsed.
  BIO* buffer = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key =
      buffer != nullptr ? PEM_read_bio_PrivateKey(buffer, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(buffer);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    return Errorf("{} is not a PEM Ed25519 private key", key_file);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 does its own hashing: the digest argument stays null and the data goes in by one
  // EVP_DigestSign call, not in updates.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    return Errorf("cannot sign the release with {}", key_file);
  }
  signature.resize(length);
  return signature;
}

// Gives an empty object when the index cannot be read or is not a JSON object, which is how a
// first release starts. Parsing runs without exceptions: bad text gives a discarded value, and
// that fails is_object.
nlohmann::json ReadIndex(const std::string& bucket_dir) {
  auto text = ReadFileText(bucket_dir + "/index.json");
  if (!text) return nlohmann::json::object();
  auto index = nlohmann::json::parse(*text, nullptr, false);
  return index.is_object() ? index : nlohmann::json::object();
}

}  // namespace

std::string ReleaseBucketDir(const std::string& data_dir) { return data_dir + "/bucket"; }

Error PublishRelease(const std::string& bucket_dir, const std::string& os, const std::string& arch,
                     const std::string& version, const std::string& file,
                     const std::string& signing_key_file) {
  auto bytes = ReadFileText(file);
  if (!bytes) return Errorf("cannot read {}", file);
  std::optional<std::string> signature;
  // Signing comes before the first write, so an unusable key leaves the bucket as it was.
  if (!signing_key_file.empty()) {
    auto signed_bytes = Sign(signing_key_file, *bytes);
    if (!signed_bytes) return signed_bytes.error();
    signature = std::move(*signed_bytes);
  }
  const std::string program = os == "windows" ? "vyra.exe" : "vyra";
  nlohmann::json index = ReadIndex(bucket_dir);
  for (const std::string& folder : {version, std::string("latest")}) {
    const std::string name = os + "/" + arch + "/" + folder + "/" + program;
    // Catches bad arguments too: an empty version gives "linux/amd64//vyra", whose empty piece is
    // refused.
    if (!IsObjectName(name)) return Errorf("invalid object name {}", name);
    const std::string path = bucket_dir + "/objects/" + name;
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    if (error) return Errorf("mkdir {}: {}", path, error.message());
    if (Error written = WriteFileAtomically(path, *bytes, 0644)) return written;
    // The size is stored as a decimal string because ListingJson reads it with a string default
    // and would throw on a number.
    index[name] = {{"size", std::to_string(bytes->size())}, {"md5Hash", Md5Base64(*bytes)}};
    const std::string signature_name = name + ".sig";
    if (signature) {
      if (Error written = WriteFileAtomically(path + ".sig", *signature, 0644)) return written;
      index[signature_name] = {{"size", std::to_string(signature->size())},
                               {"md5Hash", Md5Base64(*signature)}};
    } else {
      fs::remove(path + ".sig", error);
      index.erase(signature_name);
    }
  }
  // Written once, after both folders: a failure on the way returns earlier and leaves the index
  // unchanged, though objects already written stay.
  return WriteFileAtomically(bucket_dir + "/index.json", index.dump(2) + "\n", 0644);
}

std::string ListingJson(const std::string& bucket_dir) {
  nlohmann::json items = nlohmann::json::array();
  // Held in a variable because items() refers to the object it walks, which has to outlive the
  // loop.
  const nlohmann::json index = ReadIndex(bucket_dir);
  for (const auto& [name, entry] : index.items()) {
    items.push_back({{"kind", "storage#object"},
                     {"id", std::string(kReleaseBucket) + "/" + name},
                     {"name", name},
                     {"bucket", kReleaseBucket},
                     {"contentType", "application/octet-stream"},
                     {"size", entry.value("size", "")},
                     {"md5Hash", entry.value("md5Hash", "")}});
  }
  return nlohmann::json{{"kind", "storage#objects"}, {"items", items}}.dump();
}

std::optional<std::string> ReadObject(const std::string& bucket_dir, const std::string& name) {
  // Checked before the name joins the path, so "../index.json" gives nothing instead of a file
  // outside the objects folder.
  if (!IsObjectName(name)) return {};
  auto bytes = ReadFileText(bucket_dir + "/objects/" + name);
  if (!bytes) return {};
  return std::move(*bytes);
}

}  // namespace vyra::emulator
