// AES-128 inverse cipher and CBC deciphering of enciphered warp entries. The system only deciphers.
//
// The master key and the initialisation vector are installation settings handed over once at start
// (SetDecipherSettings); nothing of them is built in, logged or shown. Without them every deciphering
// is refused and enciphered payloads stay as stored.
#pragma once

#include <cstdint>

struct AesContext
{
    uint32_t state;     // 1 when a key is set
    uint32_t keyLength; // bytes of the key in use; only 16 deciphers
    uint8_t key[128];
};

// Hands the installation's key material to the deciphering component. Each text must be exactly 32
// hexadecimal digits; any other text (or null) counts as missing. Returns true when both are usable.
bool SetDecipherSettings(const char* masterKeyText, const char* ivText);
// Wipes the key material.
void ClearDecipherSettings();
// Length of the master-key text held (0 when none); what GetMasterKey's callers pass.
uint32_t MasterKeyTextLength();
bool HasDecipherIv();
// Both the master key and the vector are installed: without them no entry can be deciphered.
bool HasDecipherKey();

void AesKeyExpansion(const uint8_t key[16], uint8_t schedule[176]);
void AesInvMixColumns(uint8_t state[16]);
void AesDecryptBlock(uint8_t block[16], const uint8_t schedule[176]);

// CBC deciphering in place with the context's key and the installation's vector.
bool DecryptCbc(const AesContext& ctx, uint8_t* buffer, uint32_t length);
// Same with an explicit vector (for callers that carry their own).
bool DecryptCbcWithIv(const AesContext& ctx, const uint8_t iv[16], uint8_t* buffer, uint32_t length);
// Converts the held master-key text into textLength / 2 bytes.
bool GetMasterKey(uint8_t key[128], uint32_t textLength);
bool DecryptAes128(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength);

// Deciphers a warp entry's key block (first keyLength bytes under the master key) and then its
// 16-byte cipher name (under the content key) in place; silent on every failure.
void DecipherCipherFields(int32_t keyLength, uint8_t keyBlock[128], uint8_t cipherName[16]);
// True when the deciphered cipher name reads "aes128" ignoring case, its seventh byte zero.
bool IsAes128CipherName(const uint8_t cipherName[16]);
// Deciphers a payload in place with the first keyLength bytes of the deciphered key block.
bool DecipherPayload(uint8_t* payload, uint32_t length, int32_t keyLength, const uint8_t keyBlock[128]);
