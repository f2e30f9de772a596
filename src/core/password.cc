#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <set>

#include "core/error.h"
#include "core/util.h"

namespace kx {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Argon2id at OWASP's floor (19 MiB, two passes): some tens of milliseconds
// a hash, so that a stolen store gives up weak passwords slowly, while the
// logins checked at once stay cheap in memory.
constexpr unsigned long long kHashPasses = 2;
constexpr size_t kHashMemory = size_t{19} << 20;
constexpr std::string_view kHashPrefix = "$argon2id$";

void StartSodium() {
  // Safe to call again and from several threads; it only does work once.
  if (sodium_init() < 0) throw NewError("password hashing library failed to start");
}

struct DecodedCharacter {
  char32_t code;
  size_t length;
};

bool IsContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// One UTF-8 character at the start of the text. A byte that does not begin
// a valid, shortest-form sequence is one U+FFFD on its own, as every other
// UTF-8 reader in the toolchain counts it.
DecodedCharacter DecodeCharacter(std::string_view text) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The second byte's range rules out overlong forms, surrogates and
  // anything past U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  bool valid = lead >= 0xC2 && lead <= 0xF4 && IsContinuation(byte(1), low, high);
  for (size_t i = 2; valid && i < length; ++i) valid = IsContinuation(byte(i));
  if (!valid) return {kReplacementCharacter, 1};
  char32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return {code, length};
}

size_t DistinctCharacters(std::string_view text) {
  std::set<char32_t> seen;
  while (!text.empty()) {
    DecodedCharacter character = DecodeCharacter(text);
    seen.insert(character.code);
    text.remove_prefix(character.length);
  }
  return seen.size();
}

std::string HexDigest(std::string_view bytes, const EVP_MD* algorithm, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr) != 1) {
    throw NewError("{} failed", name);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) { return HexDigest(bytes, EVP_sha256(), "SHA-256"); }

std::string Md5Hex(std::string_view bytes) { return HexDigest(bytes, EVP_md5(), "MD5"); }

std::string PasswordHash(std::string_view password) {
  StartSodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), kHashPasses, kHashMemory) != 0) {
    throw NewError("password hashing failed");
  }
  return hash;
}

PasswordMatch VerifyPassword(std::string_view password, const std::string& stored) {
  StartSodium();
  if (stored.starts_with(kHashPrefix)) {
    bool match = crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
    return {match, match && crypto_pwhash_str_needs_rehash(stored.c_str(), kHashPasses, kHashMemory) != 0};
  }
  // The earlier stored form: unsalted SHA-256 in hex.
  std::string digest = Sha256Hex(password);
  bool match = stored.size() == digest.size() && CRYPTO_memcmp(stored.data(), digest.data(), digest.size()) == 0;
  return {match, match};
}

int64_t CheckStrength(std::string_view text) {
  size_t distinct = DistinctCharacters(text);
  // ceil(log2(distinct)), exactly: the bits needed to number the characters.
  int64_t bits = distinct <= 1 ? 0 : std::bit_width(distinct - 1);
  return bits * static_cast<int64_t>(text.size());
}

bool IsStrongPassword(std::string_view text) { return CheckStrength(text) >= 55; }

std::string GeneratePassword(size_t length) {
  // Every three random bytes give four Base64 characters.
  return Base64Encode(RandomBytes((3 * length + 3) / 4)).substr(0, length);
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (count > INT_MAX ||
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw NewError("secure random source failed");
  }
  return bytes;
}

std::string Base64Encode(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

}  // namespace kx
