/*
 * Checks the AES-128 decryption helpers and the global decipher settings. Block-level key
 * expansion, the inverse cipher and inverse column mixing are compared with fixed vectors. CBC
 * decryption is compared with fixed data and with OpenSSL encryption of random data. Further cases
 * check that refused calls leave the buffer untouched, how master-key texts are accepted, and how
 * cipher names match. SetDecipherSettings stores its key and vector globally, so the fixture
 * clears them after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "warpblend/Decipher.h"

namespace
{
// Turns each pair of hex digits into one byte, so an odd trailing digit is dropped by the i + 1 <
// size bound; std::stoi throws on a pair that starts with a non-hex character, so only literal hex
// is passed in.
std::vector<uint8_t> Hex(const std::string& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds a ready context from raw key bytes, with keyLength taken from the vector size; the
// refusal test reuses it with a 17-byte key, and sets state to 0 afterwards to get refusals.
AesContext Context(const std::vector<uint8_t>& key)
{
    AesContext c{};
    std::memcpy(c.key, key.data(), key.size());
    c.keyLength = uint32_t(key.size());
    c.state = 1;
    return c;
}

struct DecipherTest : ::testing::Test
{
    // Keeps the master key and vector stored by one test from reaching the next, since
    // SetDecipherSettings writes shared state.
    void TearDown() override { ClearDecipherSettings(); }
};

TEST_F(DecipherTest, InverseCipherKnownAnswer)
{
    // Published AES-128 example vector.
    const auto key = Hex("009e604a6e419cd6a010ed980eea3d8a");
    auto block = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    // AES-128 expands to 11 round keys of 16 bytes, 176 in all; bytes 160 to 175 are the last
    // round key, which is checked before decryption uses the schedule.
    uint8_t schedule[176];
    AesKeyExpansion(key.data(), schedule);
    EXPECT_EQ(std::vector<uint8_t>(schedule + 160, schedule + 176), Hex("13111d7fe3944a17f307a78b4d2b30c5"));
    AesDecryptBlock(block.data(), schedule);
    EXPECT_EQ(block, Hex("00112233445566778899aabbccddeeff"));

    auto mixed = Hex("8e4da1bc9fdc589d0000000000000000");
    // InvMixColumns undoes the column transform: {db,13,53,45} <- {8e,4d,a1,bc}.
    AesInvMixColumns(mixed.data());
    // Only the first two columns are compared; the remaining eight bytes are zero, and a zero
    // column stays zero under the linear column transform.
    EXPECT_EQ(std::vector<uint8_t>(mixed.begin(), mixed.begin() + 4), Hex("db135345"));
    EXPECT_EQ(std::vector<uint8_t>(mixed.begin() + 4, mixed.begin() + 8), Hex("f20a225c"));
}

TEST_F(DecipherTest, CbcDecryptionKnownAnswer)
{
    // DecryptCbc below takes no vector, so the vector stored here is the one its chaining starts
    // from.
    ASSERT_TRUE(SetDecipherSettings("2b7e151628aed2a6abf7158809cf4f3c", "009e604a6e419cd6a010ed980eea3d8a"));
    auto data = Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    // Decrypts four 16-byte blocks in place, so data is compared directly with the expected plain
    // text.
    ASSERT_TRUE(DecryptCbc(Context(key), data.data(), uint32_t(data.size())));
    EXPECT_EQ(data, Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"));
}

TEST_F(DecipherTest, MatchesOpenSslOnRandomData)
{
    // A fixed seed makes all 20 rounds repeatable, and the round number printed on failure
    // identifies the bad case.
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round)
    {
        uint8_t key[16], iv[16];
        for (auto& b : key)
            b = uint8_t(rng());
        for (auto& b : iv)
            b = uint8_t(rng());
        // Lengths are whole blocks, 1 + rng() % 64 giving 1 to 64 blocks (16 to 1024 bytes),
        // because padding is switched off and partial blocks are refused.
        std::vector<uint8_t> plain(16 * (1 + rng() % 64));
        for (auto& b : plain)
            b = uint8_t(rng());
        std::vector<uint8_t> cipher(plain.size());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv), 1);
        // With padding off and whole blocks, EncryptUpdate writes all plain.size() bytes, so no
        // final call is needed and cipher matches the plain text in length.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), int(plain.size())), 1);
        EVP_CIPHER_CTX_free(ctx);

        AesContext c{};
        std::memcpy(c.key, key, 16);
        c.keyLength = 16;
        c.state = 1;
        // DecryptCbcWithIv takes this round's vector directly rather than from the settings.
        ASSERT_TRUE(DecryptCbcWithIv(c, iv, cipher.data(), uint32_t(cipher.size())));
        EXPECT_EQ(cipher, plain) << round;
    }
}

TEST_F(DecipherTest, RefusalsLeaveTheBufferAlone)
{
    // Valid settings make sure each refusal below comes from its own arguments.
    SetDecipherSettings("009e604a6e419cd6a010ed980eea3d8a", "009e604a6e419cd6a010ed980eea3d8a");
    const auto key = Hex("009e604a6e419cd6a010ed980eea3d8a");
    std::vector<uint8_t> buf(32, 0xAB);
    const auto before = buf;
    AesContext c = Context(key);
    // 31 is not a multiple of 16; a zero length and a null buffer are refused next.
    EXPECT_FALSE(DecryptCbc(c, buf.data(), 31));
    EXPECT_FALSE(DecryptCbc(c, buf.data(), 0));
    EXPECT_FALSE(DecryptCbc(c, nullptr, 16));
    c.state = 0;
    EXPECT_FALSE(DecryptCbc(c, buf.data(), 32));
    // Hex of 34 digits gives a 17-byte key, which the context check refuses for AES-128.
    c = Context(Hex("009e604a6e419cd6a010ed980eea3d8a00"));
    EXPECT_FALSE(DecryptCbc(c, buf.data(), 32));
    const std::vector<uint8_t> longKey(128, 1);
    // Key lengths 129 and 32 are refused; a length of 16 at the end fails only for want of a
    // vector.
    EXPECT_FALSE(DecryptAes128(buf.data(), 32, longKey.data(), 129));
    EXPECT_FALSE(DecryptAes128(buf.data(), 32, longKey.data(), 32));
    // None of the refused calls may have written to the buffer.
    EXPECT_EQ(buf, before);

    // Without a vector nothing deciphers.
    SetDecipherSettings("009e604a6e419cd6a010ed980eea3d8a", "xyz");
    // The text "xyz" is not hex, so no vector is stored and decryption is refused even with a
    // 16-byte key.
    EXPECT_FALSE(HasDecipherIv());
    EXPECT_FALSE(DecryptAes128(buf.data(), 32, key.data(), 16));
    EXPECT_EQ(buf, before);
}

TEST_F(DecipherTest, MasterKeyTexts)
{
    struct Case
    {
        const char* text;
        bool usable;
    } cases[] = {
        {"00112233445566778899aabbccddeeff", true},
        {"00112233445566778899AABBCCDDEEFF", true},
        {"00112233445566778899aabbccddeef", false},   // 31 characters
        {"00112233445566778899aabbccddeeff00", false}, // 34 characters
        {"00112233445566778899aabbccddeefg", false},  // not hexadecimal
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
    {
        // Only the key text varies; the vector is valid in each case.
        SetDecipherSettings(c.text, "009e604a6e419cd6a010ed980eea3d8a");
        uint8_t key[128] = {};
        // Both letter cases must yield the same 16 key bytes; 31 or 34 characters, a non-hex
        // digit, an empty text and null are each refused.
        EXPECT_EQ(GetMasterKey(key, MasterKeyTextLength()), c.usable) << (c.text ? c.text : "null");
        if (c.usable)
        {
            EXPECT_EQ(std::vector<uint8_t>(key, key + 16), Hex("00112233445566778899aabbccddeeff"));
        }
    }
    uint8_t key[128];
    // A null buffer and buffer lengths of 31 and 258 are refused whatever key text is set.
    EXPECT_FALSE(GetMasterKey(nullptr, 32));
    EXPECT_FALSE(GetMasterKey(key, 31));
    EXPECT_FALSE(GetMasterKey(key, 258));
}

TEST_F(DecipherTest, CipherNameMatch)
{
    // Builds a zero-filled 16-byte name field; "aes1280" and "aes12" both fail, so the match
    // covers the whole name and not a prefix, while letter case is ignored.
    auto name = [](const char* s) {
        std::vector<uint8_t> n(16, 0);
        std::memcpy(n.data(), s, std::strlen(s));
        return n;
    };
    EXPECT_TRUE(IsAes128CipherName(name("aes128").data()));
    EXPECT_TRUE(IsAes128CipherName(name("AES128").data()));
    EXPECT_FALSE(IsAes128CipherName(name("aes1280").data()));
    EXPECT_FALSE(IsAes128CipherName(name("aes12").data()));
}
} // namespace
