/*
 * Builds the AES tables at compile time, holds the installation's master-key text and vector in
 * one file-level record, and deciphers in place: callers install settings with
 * SetDecipherSettings, then DecipherCipherFields deciphers an entry's key block under the master
 * key and its cipher name under the recovered key, and DecipherPayload deciphers the payload with
 * that key. Every CBC path runs AesKeyExpansion, then AesDecryptBlock per block, and all of them
 * take the vector from the same held settings unless DecryptCbcWithIv is used.
 */
#include "warpblend/Decipher.h"

#include <array>
#include <cstring>

namespace
{
constexpr uint8_t XTime(uint8_t a)
{
    // Multiplies by x in GF(2^8), reducing by the field polynomial when the top bit falls out:
    // XTime(0x80) gives 0x1b.
    return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b)
{
    // Shift-and-add multiplication: for each set bit of b the matching doubling of a is XORed in,
    // so GfMul(a, 3) equals a ^ XTime(a).
    uint8_t r = 0;
    while (b)
    {
        if (b & 1)
            r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

// The S-box from its definition: multiplicative inverse in GF(2^8) (through powers of the generator 3),
// then the affine transform.
constexpr std::array<uint8_t, 256> MakeSBox()
{
    std::array<uint8_t, 256> exp{};
    std::array<uint8_t, 256> log{};
    uint8_t p = 1;
    // Walks the 255 powers of 3, which covers every non-zero byte once, so log is defined for all
    // of them.
    for (int i = 0; i < 255; ++i)
    {
        exp[size_t(i)] = p;
        log[p] = uint8_t(i);
        p = uint8_t(p ^ XTime(p)); // p * 3
    }
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x)
    {
        // The inverse of x is 3 to the power (255 - log x) mod 255; zero has no inverse and is
        // mapped to zero.
        const uint8_t inv = x == 0 ? 0 : exp[size_t((255 - log[size_t(x)]) % 255)];
        uint8_t b = inv;
        uint8_t r = 0x63;
        // The affine step XORs the inverse and its left rotations by one to four bits into the
        // constant.
        for (int i = 0; i < 5; ++i)
        {
            r ^= b;
            b = uint8_t((b << 1) | (b >> 7));
        }
        s[size_t(x)] = r;
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSBox = MakeSBox();

constexpr std::array<uint8_t, 256> MakeInvSBox()
{
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x)
        inv[kSBox[size_t(x)]] = uint8_t(x);
    return inv;
}

constexpr std::array<uint8_t, 256> kInvSBox = MakeInvSBox();
static_assert(kSBox[0x00] == 0x63 && kSBox[0x53] == 0xed && kInvSBox[0x63] == 0x00);

constexpr std::array<uint8_t, 256> MakeMul(uint8_t f)
{
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; ++x)
        t[size_t(x)] = GfMul(uint8_t(x), f);
    return t;
}

constexpr std::array<uint8_t, 256> kMul9 = MakeMul(9);
constexpr std::array<uint8_t, 256> kMul11 = MakeMul(11);
constexpr std::array<uint8_t, 256> kMul13 = MakeMul(13);
constexpr std::array<uint8_t, 256> kMul14 = MakeMul(14);

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Installation settings; zero when missing.
struct DecipherSettings
{
    // Holds the 32 digits plus the terminator; masterKeyLength is 32 when present and 0 otherwise.
    char masterKeyText[33];
    uint32_t masterKeyLength;
    uint8_t iv[16];
    bool hasIv;
};
DecipherSettings g_settings{};

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Is32HexDigits(const char* text)
{
    if (!text)
        return false;
    for (int i = 0; i < 32; ++i)
        if (HexValue(text[i]) < 0)
            return false;
    // The loop stops at the first non-digit, the terminator included, so a shorter text is never
    // read past its end.
    return text[32] == '\0';
}

bool HexToBytes(const char* text, uint32_t textLength, uint8_t* out)
{
    // Reads whole digit pairs only, so an odd trailing digit is ignored; 32 digits give 16 bytes.
    // On a bad pair it returns false with the earlier bytes already written.
    for (uint32_t i = 0; i + 2 <= textLength; i += 2)
    {
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i / 2] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Overwrites memory in a way the optimiser keeps.
void Wipe(void* p, size_t n)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

inline void AddRoundKey(uint8_t s[16], const uint8_t* rk)
{
    for (int i = 0; i < 16; ++i)
        s[i] ^= rk[i];
}

// InvShiftRows and InvSubBytes together; the state is column-major (byte r + 4c is row r, column c).
inline void InvShiftSub(uint8_t s[16])
{
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            t[r + 4 * ((c + r) & 3)] = kInvSBox[s[r + 4 * c]];
    std::memcpy(s, t, 16);
}

bool DecryptCbcRaw(const AesContext& ctx, const uint8_t iv[16], uint8_t* buffer, uint32_t length)
{
    // Only a set 16-byte key and a whole number of 16-byte blocks are accepted; the buffer stays
    // untouched otherwise.
    if (!buffer || length == 0 || length % 16 != 0 || ctx.state != 1 || ctx.keyLength != 16)
        return false;
    uint8_t schedule[176];
    AesKeyExpansion(ctx.key, schedule);
    uint8_t chain[16];
    uint8_t cipher[16];
    std::memcpy(chain, iv, 16);
    for (uint32_t off = 0; off < length; off += 16)
    {
        uint8_t* block = buffer + off;
        // The ciphertext is saved before the in-place decrypt overwrites it, because it is the
        // chaining value for the next block.
        std::memcpy(cipher, block, 16);
        AesDecryptBlock(block, schedule);
        for (int i = 0; i < 16; ++i)
            block[i] ^= chain[i];
        std::memcpy(chain, cipher, 16);
    }
    Wipe(schedule, sizeof(schedule));
    return true;
}
} // namespace

bool SetDecipherSettings(const char* masterKeyText, const char* ivText)
{
    // Clearing first means a call with bad texts also removes any earlier settings; each half is
    // then installed on its own.
    ClearDecipherSettings();
    if (Is32HexDigits(masterKeyText))
    {
        std::memcpy(g_settings.masterKeyText, masterKeyText, 33);
        g_settings.masterKeyLength = 32;
    }
    if (Is32HexDigits(ivText))
    {
        HexToBytes(ivText, 32, g_settings.iv);
        g_settings.hasIv = true;
    }
    return g_settings.masterKeyLength == 32 && g_settings.hasIv;
}

void ClearDecipherSettings()
{
    Wipe(&g_settings, sizeof(g_settings));
}

uint32_t MasterKeyTextLength()
{
    return g_settings.masterKeyLength;
}

bool HasDecipherIv()
{
    return g_settings.hasIv;
}

bool HasDecipherKey()
{
    return g_settings.masterKeyLength == 32 && g_settings.hasIv;
}

void AesKeyExpansion(const uint8_t key[16], uint8_t schedule[176])
{
    std::memcpy(schedule, key, 16);
    // Produces 44 four-byte words; every fourth word is built from the previous one rotated by a
    // byte, substituted and XORed with the round constant.
    for (int i = 4; i < 44; ++i)
    {
        uint8_t t[4];
        std::memcpy(t, schedule + 4 * (i - 1), 4);
        if (i % 4 == 0)
        {
            const uint8_t first = t[0];
            t[0] = uint8_t(kSBox[t[1]] ^ kRcon[i / 4 - 1]);
            t[1] = kSBox[t[2]];
            t[2] = kSBox[t[3]];
            t[3] = kSBox[first];
        }
        for (int j = 0; j < 4; ++j)
            schedule[4 * i + j] = uint8_t(schedule[4 * (i - 4) + j] ^ t[j]);
    }
}

void AesInvMixColumns(uint8_t s[16])
{
    for (int c = 0; c < 4; ++c)
    {
        uint8_t* col = s + 4 * c;
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = uint8_t(kMul14[a0] ^ kMul11[a1] ^ kMul13[a2] ^ kMul9[a3]);
        col[1] = uint8_t(kMul9[a0] ^ kMul14[a1] ^ kMul11[a2] ^ kMul13[a3]);
        col[2] = uint8_t(kMul13[a0] ^ kMul9[a1] ^ kMul14[a2] ^ kMul11[a3]);
        col[3] = uint8_t(kMul11[a0] ^ kMul13[a1] ^ kMul9[a2] ^ kMul14[a3]);
    }
}

void AesDecryptBlock(uint8_t block[16], const uint8_t schedule[176])
{
    AddRoundKey(block, schedule + 160);
    // Runs the rounds in reverse: round key, then InvMixColumns, for rounds 9 down to 1; the last
    // round has no InvMixColumns.
    for (int round = 9; round >= 1; --round)
    {
        InvShiftSub(block);
        AddRoundKey(block, schedule + 16 * round);
        AesInvMixColumns(block);
    }
    InvShiftSub(block);
    AddRoundKey(block, schedule);
}

bool DecryptCbc(const AesContext& ctx, uint8_t* buffer, uint32_t length)
{
    if (!g_settings.hasIv)
        return false;
    return DecryptCbcRaw(ctx, g_settings.iv, buffer, length);
}

bool DecryptCbcWithIv(const AesContext& ctx, const uint8_t iv[16], uint8_t* buffer, uint32_t length)
{
    if (!iv)
        return false;
    return DecryptCbcRaw(ctx, iv, buffer, length);
}

bool GetMasterKey(uint8_t key[128], uint32_t textLength)
{
    if (!key || textLength == 0 || textLength % 2 != 0 || textLength / 2 > 128)
        return false;
    // Without a held key masterKeyLength is 0, so every request fails; with one, 32 digits give at
    // most 16 bytes.
    if (textLength > g_settings.masterKeyLength)
        return false;
    return HexToBytes(g_settings.masterKeyText, textLength, key);
}

bool DecryptAes128(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength)
{
    if (!buffer || length == 0 || !key || keyLength == 0 || keyLength > 128)
        return false;
    AesContext ctx{};
    std::memcpy(ctx.key, key, keyLength);
    ctx.keyLength = keyLength;
    ctx.state = 1;
    bool ok = false;
    // Any other key length returns false with the buffer unchanged; the vector always comes from
    // the installation.
    if (keyLength == 16)
        ok = DecryptCbc(ctx, buffer, length);
    Wipe(&ctx, sizeof(ctx));
    return ok;
}

void DecipherCipherFields(int32_t keyLength, uint8_t keyBlock[128], uint8_t cipherName[16])
{
    if (keyLength == 0)
        return;
    AesContext master{};
    const uint32_t textLength = MasterKeyTextLength();
    if (GetMasterKey(master.key, textLength))
    {
        master.keyLength = textLength / 2;
        master.state = 1;
    }
    // A negative keyLength deciphers nothing, and the cipher name is only deciphered when
    // keyLength is exactly 16, since DecryptAes128 refuses other lengths.
    if (master.state == 1 && keyLength > 0 && keyLength <= 128 && keyLength % 16 == 0)
        DecryptCbc(master, keyBlock, uint32_t(keyLength));
    Wipe(&master, sizeof(master));
    if (keyLength > 0)
        DecryptAes128(cipherName, 16, keyBlock, uint32_t(keyLength));
}

bool IsAes128CipherName(const uint8_t name[16])
{
    static const char kName[] = "aes128";
    for (int i = 0; i < 6; ++i)
    {
        uint8_t c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = uint8_t(c - 'A' + 'a');
        if (c != uint8_t(kName[i]))
            return false;
    }
    // Bytes after the seventh are not checked.
    return name[6] == 0;
}

bool DecipherPayload(uint8_t* payload, uint32_t length, int32_t keyLength, const uint8_t keyBlock[128])
{
    if (keyLength <= 0 || keyLength > 128)
        return false;
    return DecryptAes128(payload, length, keyBlock, uint32_t(keyLength));
}
