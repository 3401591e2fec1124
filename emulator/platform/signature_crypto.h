// The platform's SignatureCryptoProtocol, built on OpenSSL: region hashing (SHA-1/256/384/512)
// and the PKCS7 operations on Authenticode signatures that image verification asks for. What
// each operation means is in docs/signature-service.md.
//
// The service never throws across its EFIAPI entry points; malformed DER gives an error status.
// Certificate lists (operations 17 and 18) are returned in pool memory obtained from the
// allocator the service is created with, so that the firmware can free them with FreePool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/signature_crypto.h"

namespace emu {

class SignatureCryptoService {
 public:
  // Allocates boot-services pool memory; returns nullptr on failure.
  using PoolAllocator = std::function<void *(size_t)>;

  // One Pkcs7Operation call as the service saw it (for traces and bootsim's report).
  struct Pkcs7Call {
    uint32_t operation = 0;
    EFI_STATUS status = EFI_SUCCESS;
    std::vector<uint8_t> entry;  // the certificate or certificate-hash entry data, when given
    uint64_t timeStamp = 0;      // seconds since 1970 returned by operation 16
    // The signature asked about: its size and FNV-1a hash, so that a report can tell which
    // certificate table entry it was (0 and 0 for operation 0).
    size_t signatureSize = 0;
    uint64_t signatureHash = 0;
    // For a verification or revocation that succeeded: the signer that answered (0 the primary
    // signature, then the nested ones in the order they are carried) and its certificate's DER.
    int signer = -1;
    std::vector<uint8_t> signerCertificate;
  };

  // FNV-1a over Data, the fingerprint Pkcs7Call keeps of a signature.
  static uint64_t signatureFingerprint(const uint8_t *data, size_t size);

  explicit SignatureCryptoService(PoolAllocator allocator);
  ~SignatureCryptoService();
  SignatureCryptoService(const SignatureCryptoService &) = delete;
  SignatureCryptoService &operator=(const SignatureCryptoService &) = delete;

  // The protocol interface to install under gSignatureCryptoProtocolGuid.
  SIGNATURE_CRYPTO_PROTOCOL *protocol() { return &table_.protocol; }

  const std::vector<Pkcs7Call> &calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }

  // The operation behind Pkcs7Operation, callable from C++ (never throws).
  EFI_STATUS pkcs7(const uint8_t *signature, size_t signatureSize, const uint8_t *entry, size_t entrySize,
                   uint8_t **data, UINTN *dataSize, uint32_t operation, uint32_t flags);

  // Called with each piece of a region once it is hashed (pieces of at most 8 MiB), so that a
  // caller hashing a mapped file can let the pages go behind the digest; none by default.
  using HashedHook = std::function<void(const void *piece, size_t size)>;
  static void setHashedHook(HashedHook hook);

  // Hashes the regions with the algorithm named by an EFI_HASH_ALGORITHM_*_GUID (HashRegions).
  static EFI_STATUS hashRegions(const EFI_GUID *algorithm, UINTN count, const VOID *const *addresses,
                                const UINTN *lengths, UINT8 *digest);
  // Digest size of an EFI_HASH_ALGORITHM_*_GUID, 0 for any other GUID.
  static size_t digestSize(const EFI_GUID &algorithm);

  struct Parsed;  // a parsed signature (implementation detail)

 private:
  struct Table {
    SIGNATURE_CRYPTO_PROTOCOL protocol;
    SignatureCryptoService *self;
  };
  static EFI_STATUS EFIAPI HashRegionsEntry(const EFI_GUID *algorithm, UINTN count, const VOID *const *addresses,
                                            const UINTN *lengths, UINT8 *digest);
  static EFI_STATUS EFIAPI Pkcs7Entry(SIGNATURE_CRYPTO_PROTOCOL *This, const UINT8 *signature, UINTN signatureSize,
                                      const UINT8 *certificate, UINTN certificateSize, UINT8 **data,
                                      UINTN *dataSize, UINT32 operation, UINT32 flags);

  EFI_STATUS run(const uint8_t *signature, size_t signatureSize, const uint8_t *entry, size_t entrySize,
                 uint8_t **data, UINTN *dataSize, uint32_t operation, uint32_t flags, uint64_t &timeStamp,
                 int &signer);
  const Parsed *parse(const uint8_t *signature, size_t size);

  Table table_;
  PoolAllocator allocator_;
  std::unique_ptr<Parsed> cache_;  // the signature being worked on, until operation 0
  std::vector<Pkcs7Call> calls_;
};

}  // namespace emu
