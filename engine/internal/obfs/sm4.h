// The SM4 block cipher of GB/T 32907-2016 (128-bit key, 128-bit block).
//
// The obfuscation of WireGuard datagrams uses SM4 for one header block and as
// the block cipher under a counter-mode key stream; both live here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/errors/errors.h"

namespace korvel::engine::internal::obfs {

// The expanded key of one SM4 instance. Immutable after construction, so one
// instance may be used from any number of threads at once.
class SM4Cipher {
 public:
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kKeySize = 16;

  SM4Cipher(const SM4Cipher&) = default;
  SM4Cipher& operator=(const SM4Cipher&) = default;
  // Round keys are key material: wiped when the cipher goes away.
  ~SM4Cipher();

  size_t BlockSize() const { return kBlockSize; }
  // Encrypts the first 16 bytes of src into the first 16 bytes of dst; dst and
  // src may be the same buffer. Both must hold at least 16 bytes: a shorter
  // buffer is a programming fault and stops the process.
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const;
  // The inverse of Encrypt, with the same rules.
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) const;

 private:
  friend Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key);
  SM4Cipher() = default;

  std::array<uint32_t, 32> encRoundKeys_{};
  std::array<uint32_t, 32> decRoundKeys_{};  // encRoundKeys_ reversed
};

// Expands a 16-byte key; any other length fails with
// "sm4: invalid key size N (must be 16 bytes)".
Result<SM4Cipher> NewSM4Cipher(std::span<const uint8_t> key);

// XORs data with the SM4 counter-mode key stream that starts at the 16-byte
// counter block iv; the counter is one 128-bit big-endian integer incremented
// after each block, as in NIST SP 800-38A.
void XorKeyStream(const SM4Cipher& cipher, std::span<const uint8_t, SM4Cipher::kBlockSize> iv,
                  std::span<uint8_t> data);

}  // namespace korvel::engine::internal::obfs
