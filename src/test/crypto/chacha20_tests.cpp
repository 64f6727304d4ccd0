/*
 * Checks the block-only ChaCha20Aligned, the byte-oriented ChaCha20 and the rekeying FSChaCha20
 * against fixed tables and against one another. Table rows hold hex or text that becomes byte
 * vectors, goes through a keyed object and is compared with the expected bytes. Because the cipher
 * XORs data with a keystream, one row can check encryption, decryption and raw keystream.
 * KeystreamAt is the reference for the tests that split, mix or reposition a stream, and the first
 * test ties it to the published vectors. Cipher objects keep their stream position between calls,
 * so a second run on the same object needs a Seek first.
 */
#include <crypto/chacha20.h>
#include <crypto/hex_base.h>
#include <test/crypto/bytes_from_hex.h>
#include <test/crypto/rfc8439_texts.h>

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// One row of published data. The plaintext and the expected output must have the same length in
// bytes, which the first test asserts for each row.
struct StreamVector {
    const char* name;
    const char* key;
    // The nonce bytes 00 00 00 09 00 00 00 4a 00 00 00 00 of section 2.3.2 give 0x09000000 from
    // the first four and 0x4a000000 from the last eight, both read little-endian.
    ChaCha20::Nonce96 nonce;
    // Index of the 64-byte block at which the stream starts. A row with counter 1 therefore skips
    // the first 64 bytes of the keystream for its key and nonce.
    uint32_t counter;
    std::string plaintext; // empty: a run of zero bytes as long as the expected output
    // Compared as text with the output of HexStr, so the letters must be in the case that HexStr
    // writes. For rows without a plaintext its length also sets how many zero bytes are
    // enciphered.
    const char* expected;  // ciphertext (keystream when the plaintext is zeros)
};

// RFC 8439, sections 2.3.2 and 2.4.2 and appendices A.1, A.2 and A.4 (the Poly1305 key
// is the first half of block 0), with each 12-byte
// nonce split into its 4-byte and 8-byte little-endian parts.
const std::vector<StreamVector> RFC8439_VECTORS{
    {"2.3.2 block function", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     {0x09000000, 0x4a000000}, 1, "",
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"2.4.2 encryption", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     {0, 0x4a000000}, 1,
     RFC8439_SUNSCREEN_TEXT,
     "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"},
    {"A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0}, 0, "",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0}, 1, "",
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001", {0, 0}, 1, "",
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000", {0, 0}, 2, "",
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {"A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0x0200000000000000}, 0, "",
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
    {"A.2 #1", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0}, 0, "",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.2 #2", "0000000000000000000000000000000000000000000000000000000000000001", {0, 0x0200000000000000}, 1,
     RFC8439_IETF_TEXT,
     "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915c8f3d337f7d370050e9e96d647b7c39f56e031ca5eb6250d"
     "4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f420e52795042bdfa7773d8a9051447b3291ce1411c680465552aa6c405b7764d5e87bea85a"
     "d00f8449ed8f72d0d662ab052691ca66424bc86d2df80ea41f43abf937d3259dc4b2d0dfb48a6c9139ddd7f76966e928e635553ba76c5c879d7b35d49eb2e62b"
     "0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c765989cbcf3daa8b6ccc3aaf9f3979c92b3720fc88dc95ed84a1be059c6499b9fda236e7e818b04b0b"
     "c39c1e876b193bfe5569753f88128cc08aaa9b63d1a16f80ef2554d7189c411f5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e6"
     "98ced759c3ff9b6477338f3da4f9cd8514ea9982ccafb341b2384dd902f3d1ab7ac61dd29c6f21ba5b862f3730e37cfdc4fd806c22f221"},
    {"A.2 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", {0, 0x0200000000000000}, 42,
     RFC8439_JABBERWOCK_TEXT,
     "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
    {"A.4 #1", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0}, 0, "",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
    {"A.4 #2", "0000000000000000000000000000000000000000000000000000000000000001", {0, 0x0200000000000000}, 0, "",
     "ecfa254f845f647473d3cb140da9e87606cb33066c447b87bc2666dde3fbb739"},
    {"A.4 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", {0, 0x0200000000000000}, 0, "",
     "965e3bc6f9ec7ed9560808f4d229f94b137ff275ca9b3fcbdd59deaad23310ae"},
};

// Uses size only when the row has no text: the 128 hex digits of the 2.3.2 row mean 64 zero bytes.
// A text keeps its own length whatever size says, so callers that need equal lengths have to
// compare them.
Bytes PlaintextOf(const StreamVector& v, size_t size)
{
    return v.plaintext.empty() ? Bytes(size) : BytesOf(v.plaintext);
}

// Turns two of plaintext, ciphertext and keystream into the third. The length is taken from a
// alone, so b must be at least as long; a longer b is cut off without notice.
Bytes Xor(const Bytes& a, const Bytes& b)
{
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

/** The whole keystream of `size` bytes from (nonce, counter) in a single call. */
Bytes KeystreamAt(Span<const std::byte> key, ChaCha20::Nonce96 nonce, uint32_t counter, size_t size)
{
    // A new object for each call means the result depends on the arguments alone, with no position
    // or leftover bytes from earlier use. That is what makes it usable as a reference.
    ChaCha20 c{key};
    c.Seek(nonce, counter);
    Bytes out(size);
    c.Keystream(out);
    return out;
}

// One row of generated data. The plaintext and ciphertext have equal length, and the keystream is
// their XOR: in the first row 0f becomes 9d, so the first keystream byte there is 92.
struct RandomCase {
    const char* key;
    ChaCha20::Nonce96 nonce;
    uint32_t counter;
    const char* plain;
    const char* cipher;
};

// Random inputs around one block and the four-block threshold, enciphered by
// python3-cryptography (tools/gen_cipher_tables.py).
const std::vector<RandomCase> RANDOM_CASES{
// BEGIN GENERATED: chacha20
    {"60e2ebe405ffda469d66e6b22df5eef5e9224c55989bd714522d03efbc25937f", {0x5e7da231, 0x6943f1765d90e321}, 0x00df1b81,
     "0f",
     "9d"},
    {"1dfaf4d7f7836103373b06bb04c998aab7e9617068096e2e294ff4667869f315", {0xffddb24f, 0xc5b8d128cd590ae7}, 0x00c808cd,
     "ee1d66c6c05383a5221ba9defdb7f42b592c911ec945c1518e42c7227ee5aeba8c68c617a683984319a5b20944e4d1188faccd94fbeac0d8998785f5acff55",
     "be13bdc1693aad1b1f9185b57a4f4ece72ea0fb25f13c9fda7d2fcb5b7eb49e8d32ebe0abc48c42490f5eede54eb3dc6fbfc387059b8d953ee6706eb4a895c"},
    {"9cbd0b34bc63e0a0e89333a44cf62f9659ce60e3988eaea3b836869d97be659f", {0xa2eb208a, 0xb8d1d6de1d423d7b}, 0x00d16eef,
     "2f91726212420f568bb826f3ce2499b3c0f4b9a290db6b06417f30fb2d0d49040e4037b3c09284978bca07f1b4bed00b355da384310cb97ccab6614700895ef5",
     "eb0c8e13a8411450109b2ae59a7f505251e789f461557e746f61893c31946040cdabde146237fb23f7c50d235ee11c2aeee007997ff73b5511c5ebe0805190a7"},
    {"280c3ba90ff80bd91e686ef2a072b60a91fdc816be6bae9f24b477a5afce3cd8", {0xdfe90b7f, 0xfaef0d5c6f983a4e}, 0x00f685da,
     "af3bb2ecf61afa5077c12ed3ef36156c0852a961d0876b3ea2be675d1997c4ed6f25ba9372dae5f8316552da6ed2bcbc1d141e0e9db85968e59fe399e8e5450d"
     "f4",
     "d7989a4ed93b6200946bdb4837110d616e914518cdba1f71c0b7c5513bc61268ea44468b240c67c86e232453ad0558d049e7bdebc3195b95e5eccf479265a4bb"
     "03"},
    {"70c8304877a00614351e365e7d23b81278da18d8d71f6ee28a272828332e2b00", {0x98efc7ce, 0x14b9c0fc7a5c303b}, 0x00cf72df,
     "6ccfb2475c39a35fbfd3cd77517e371f19cd4316a6fc946b9bfb8c2daf51e3427c08ffa4657faba10da8982289ff9aa4a8968942eb7d4bf83feb5b7fcce49a79"
     "2efcf3db4af3a89750b6c6814ef299184946f8d608035a5afe83cad59f89c38d4cd915294f2e936016cfb311867b62ebe02b1b446bc32e8b1a1ff6cc8a4d82",
     "1a1e24e397fa7912f1778d1f3838ad55466f273c6013f6b9b734cb0cd8a2e8c5ca536e34821263391f5305bfebbc168bef95249a5cc5bdb8e7f49550543286b8"
     "a290e6e2e79324b339f819f923d3c987e256b2ccc894600b23af0e6584b5b4548689bb5184ea687d214efb9db0a219bf715c845801707b2687fe25667e4311"},
    {"aef6cdbd2ec45d3d21dd17ae1165b5b7683ef56fef7d4e8af477f27330c43d94", {0x059a82f5, 0xbbf236f0fc6f866f}, 0x0039b119,
     "493ee7ed21c64bb0d4ed7bc18f91f63c36399f0b0cce043fddbf201b343ae40b556ddc8156c1207b1c473126b646952b29b5ccf3bb247effb341b14df183c8ef"
     "d7ea233b5d5009f9967414052023a4e378b1b9202eff5e9355818bc249c4d6d5553133101730592af71537fd4d26596808a47407a7d4727dfdb467be1f1956f7",
     "0085b4a09c5976a496733c874769843686a9f1189429d3c24e8ee7aea21207eed8cb387cfd9d24bdc22f86a5ea667d3142260e4ac1b11bd5cd65cd37a4467699"
     "eec9918d4e45647ad2d225dbf30354e4ef7e3ffe0d8eb7365f5ea71bdf85f2b8257af0536762d1e15355f99dc0e0b988f16a579eaf0301bb8fa458e618cb8aff"},
    {"a3a4a53e1c3e5e5603e6633cbf568bad5bf7156c54e69eb1796361463d8233bf", {0x8a47af73, 0x501b97df3983ac48}, 0x00918225,
     "d1926b481dda9b648e33089307f6e702fa3e4c01b3f961f435b5ab9cd5e71ada15996efa51da8d64407db4c3fd7f31f525e6c10369ebcc09700806971abc9ccd"
     "8385c539c27a250e9f6bd9bb06c90ceceae37b9a72bde44bef24d97616169b492bee491e82110d9967dfc7dabc7f76f083d61f14422be8a4f32a9b5ab19a16df"
     "a5",
     "aab76e81189c9635fc7ba1c0657afbe0c15f7ff7fc44be93acf2286ff8d55ad38fb7f33360937ff265665f0b47748b41e17c20eddc63d57e595e5ab61799b49c"
     "782fbacfed85037e6cdc93b22f0ccbbc966cb1d84b20085fbfa47b5b39e6e05d5ed132a23f020e75ccc811857ad2a15fd0e9fed9b5c6a89705719211803b94c9"
     "6b"},
    {"b68f18f8d8dd58124b8f710ac8514b81c8325eaa6436854d48a1d8e6c2919747", {0xf986b705, 0x1752306caa84f5c3}, 0x00d54d1c,
     "e872166aedb0db2298105f3f03d1594996ddd089fd0f87a4da0245d4c1d92b99d856f3dfee9baf666f7ddafd207ff8faccab067ab2a9026106a6c2b6d7a39d09"
     "af9e347e3c6ddaec2426e5ba13a435b00ba3d44b3d4673307df1ed145a056c28e9090b329661fd48509766db647791028c625382157d7695f89446ce78f83144"
     "8b21ced47d63a45bd9660e33f51ada979effba39d667119c84999ce60e1cc0669d1fa73d73f0cdc6d8a2d1e9aa437c762788aeb6c4750c0d2165dacab9b6811d"
     "d8c92be9cf67491435fbc9ca5d5bdd96718dbaab0db28d8bad34b65ee3a7b761364a9f99fbf10f364557cb4c9daad9b1607774dbc25904c812ffb42396c2ad",
     "4b8bc9871f821dcf93a88c2cc98b5f716f5bbc1c0599c7dd58f910541551f681076d9dd86a3a36ab3ee670107ac95c464588464a7b9da57e8d231ffe6df4b9b4"
     "f5a3048450470db06103c7733892873dabaab8b5b5ed7c213d5b794ae0d7418826d73d6947e5ca917712062240bfa686a80df069ab3f45816aac388ab9158af6"
     "aac0f67241f47b45121ca667c014b23f6eccba97682fa38949fceb4607f634261a3b317c65cc0ab701382c9cd97a59576c33f97c09b185cfb007ffe0ce3b7164"
     "add91c8984cde1e6a090cbb67c698665bfb9dee8044415bc53d4355d1ce0b44765f5e5fbd243542c4f582aeee717414a7121c1ae0f179423e22fb512908a0c"},
    {"45c93f3bddc11cc87d8a4506e0046796e38a354b7b205cbf413ed90b9c6c69b0", {0xe9eda7fd, 0xf5e24c7d2369300e}, 0x00fbdab4,
     "a111224c61261b235ae17fae124c35f8814aad2e7cd53e2644b7e33c32e4cf5fe8fee83f91d80e1ea3a63cecc04e036b6c5e37ed029bc4091462edb174f21d35"
     "a8eb8b3138a1d373a7ba3c7d507a60b9b15bc2822d5fc9d84d9396cfa555459e7db99b6e37b9aa39211130ff01d7494d75f5729b5f455b6a62b7c0d41a565507"
     "a391da28b26d6bf531f79a1f0fa4fb475803062e1ed307c5eacef3a43b1c8cd014400b886c240f2ce458c9403f8d22dda5b323c2f4cee59306201f1f83409619"
     "2f423b3fc6cfff57e2fb430cec4cec2ea4ef32091afaa77f05f69fb6d063957cb7b4b4824fcd41a7dc730cf7f9d3ac2d29567fe351b5d73b46ff1a83a5684d7a",
     "6044dbcea127a73ba8c23daebf8e9a215d49a6ff06ba2e2065cde9ade20a59ccc5052fd047053c99dad0b530ef29a0f910712c691246517a4084e2604defd054"
     "438fd7cced044bda9dcbe68001ccd80427111aef06c6898e633d43e93058188f63ff4295ee3e8ba98001d464a7cc5330615de456445c50bcfce16ffbce52fa8e"
     "37f05f6bffc482fb894c1ecc4f50096cf42948626d88e74e526587eeed9aaede1227f41060b3817a77e1b3cfbd527f9fa1e787b3bafb85bb663ab323bf2a20f2"
     "6cbd5ab83ba21effbdd4702dcba9bea21016c32eb902c7f3968b0e02b17ebd50f2a00980d3d7a94248e22fb6e2bcf3d4f5cbd888a6d51dd516d3d0356b01d003"},
    {"8c701d63fa45b3defd210018d78ba76b20f9e0b9719c83178276236827b11ca2", {0x7b15a1f9, 0x2d6105107239bd8d}, 0x0032585b,
     "f45bc6e9f7a4fa25483be1e0b6989e02994054e76ed8e73536016eefc5c14527a1e623f4557d9d0eb47c1b7d591009370e7435ba99330173fbf08d3aa34c8c03"
     "fadb6e1bf8921a5fbde7d018ffb837fd1cc64cee8470521fa54ff512af90cf40f974801c0e65318bed66f812ede05d194f09e92aacb2cb86239223a8774670ee"
     "a7949ddc921bb4dcd4d1337102e4e4047023a9331199a1c64869d903aa4063dcd62e5d5f48256310c698bb0fcfc036d3cfe800ed50d2319d4684db7566adb2ae"
     "19bb13d3205290d1e2751e06a8e1af91d571908d99984bc03e9edadf8e8e42041cee690b32d9808241b63adcba20859cac39eacb41989b78bae85eac12c868ce"
     "22",
     "91ed6da5bd74103f7a25f382208d1e2e13692bf6136da42b978fbe826b691a9abcac13fe7e6a4efd88f2a30b9cc360b1815f2c1320b8e67572ba1171003a4a74"
     "9e4bbfc952b04c69850ff0b1e23df13240261b47c108f6c2898b88d353dbae8f6f842ae90cd856be27d664a36680ab66985c90c6ce5d705de30e42c33c9297eb"
     "72d7831a30affae1c89dff6b9211ec3524d2dac11ada645c5e7c801fde2dd752b244b18325377085030a6e6888a019edc07cd08ed3ffd4ab0c3dee516edb4bba"
     "0e4fe1947a27f8d69ee013cc1dd5f92683b79a5a4c35b5e5083ed838b83896ad95ba73632b9cb20bcb4e7f832fe04b040ce53aecc4f97f95a30cbed7eb9e7b2e"
     "5c"},
    {"5381c6abc67853957d8ad8b6ecd96cd98ba453ada0f515159503a9b5e794e3da", {0x1e2c422c, 0xa0de9ce0d10e4ac2}, 0x00e865d4,
     "8f20e96ba21047bd59dcdcf3898ff61fc24f655fd25a7d81d7fc67203e0184296a66a4cd654014fd044bb8354408fd3e53fffb6e7a4798501182e1deaad670c3"
     "28b685b0b4e971a8c27b4f65eab840290a2c266f359d94d726e50b9db0b460f7f9e8f1c5e01f1d5e493f016fe869d3b8da0a5600c126062750cd9d3a4fc38956"
     "c394bd2c52cc8d8ac69955cc7cda88653f8e555b5298968c874d7177ede8427f65bff1349927dae44e77652234f37107c37b9b1f3bc096c3d71441bed4d47dc9"
     "50576664cba216adba5352ba50f468b4017405a10e6fdfa2ecf0ac575e7392fb7edc9389ee3d2106a2532bde1ddd26ac2b8727c83bfd7e67067fecf6072ab904"
     "f1b7735e2a000e8d3671e00a6ed284eea21d478ee450f4d5202f367e06947a2401b7fa79dbbd99fd36cef2e0655e1a6db803004327e14f909a8b64a07cb026bd"
     "aa503826eeb4e9c99172283d7e70b03171c8b3e35bf68be9314baf7e0f56044b8111d418243190adf5e03483ee4f4a90795d58b56ae1cd7e2359a9e1b30741d2"
     "0d00c86964c85d50c4aa36fbc4036bdb233ac64b067e3b9b630d617a28377c36294ab3a1af72a0e17419e0fb42e3715b4432a1398b4b018fcba14c6204e99c1a"
     "aa87ea790ebdd9e6f3e0227553fd2720b712d40bdfeca65cab0153ffcccf411850a6d2fde4a7853619c01493611695df157c2f2b3da94f0be8397f903c24881f"
     "03abba51f1613951af0ec542b3c415055564c925a07eda7a52d952395e91547554275e9da337959fa12a396460e19276bb195f6fcbe82be4cdda927d5ec1a51f"
     "b88a8a692b3afa2990bfdaaaa0faef41d2f61c6a246da82c026e08cf71c42f8cbbdabca5a513a7684456762e305fc0b8c48d4df09227d491226773f56ad230bc"
     "a269c2f629cdcb430a82dd9728ac3bc5620b985f2a7de111d661bccef442c71623ff9cb340e191f84fe6eeaddaca3d6d6264c501209cf46b89fd7211771bf66c"
     "f3d4540fe1e846c4779b1b50535c38ffbc6f7b4e7c361f7b92fb000e83a0664e021506d35915bc920101f49ea690dc633aa761347796c64b9037233f7b9b36e5"
     "0932ac229884503600ade0890605b25d269370ca96abe4442ea32bbcfd0a6625171fcc3357ac33cc1617aca2dbb281fe793f566739dbcba34d4ebad92f5e2204"
     "482e0bcbb1c8e3aefba41be4886aa72eb5257abdf3db815d93587908ecc16461ad03aab9391553ebb27d779950c0b4fc2a89eab7b7ff9f4687a62c1402759981"
     "9dffe6e2648c76019d69d3279afb7447363d02405263885114e14ec4f0944fd58b62d32173c572abf7d3a7875fa6b266b753c1887623d41bb15a8ef991fef54d"
     "c7c3b5e1c4082d8b9c38fa47cba21a10822ab6e6cb2e396831902dc9c4d8fc6a4497adde8c2e509295bb926fcfe4b026d2a809ee696fb98f65d045cd6a106363"
     "f6fd5e82680901",
     "41c2ba0ab1716a3f7a7071addda884cc46b9aad441504e948fd281ed081bca1fc70dd071864c7173e001de7a0fe3ac6308def8069ac8375098b82d10dc01e28e"
     "4ccc6e372ef22d00a69466ebcbe176ae1647a2ed944fc70b020a4fcfae3714169be83351443626ae40364f26e69e02b111e70b3addaf4ee199f52198b08e9253"
     "0a33a8a2fc7911ef36f5b29ad5ce6d4da635a94b0804a8a76b851f424dcfc0bb6cfd2c787bf7e4d32d3b859c0fe24c6bc5042af97b09726b263753d1ebcda0bd"
     "03680e35a1ebf782e3ebc9eedcefedfa6fc7ace49c01c10e76c0c1d475b1e1a60f7c4a7aacf5d383759b082f4c5ec10ab08cb8ae18f459c5702ac277f2529a06"
     "20494fb48d9a962c99c92b8a18a83e82d80f66ac0b6cfad62723138e1cc0a123780233a54b503529d8ec926f49e032e0e9f1f53a8c8cf64fdd0de1ece6448fdf"
     "9da8393b7095d10f3fafe8fce949d130449ad5069b3250f35d76b3d14c5476545556539965543b729ee3d99c03a046d89709c9e42ea00d19ab187edcbe185d5c"
     "aa26b568ae1eff3b36638728d59e70d8978de8382975bc654a0c726c08300a9442a3dddb4e88174db559ea0cb3f0abcbf8ad6817a7ec5d8d17940dffe3201629"
     "83640e6a6866b96a59dcc40062ad38b6c3a8da2bfaefcb956c49c89e9d0f23a1274152bef4c8e576f3a149e8ad948f92d1e47a990703b5e2f2796a5e48fccf0d"
     "b8b633511c100bbced4758d8d960a5d6fe505b134f1f7e7326ada3f3604d095595e2622afb0a5d2c544799725d0a55a43f90845f3cb13cb40a531ebec58ed485"
     "9c9b11112d4a95b5fa5589b54c417aa193c3fffa78d1f731d751cbef9dc3cd902d0b09a66d8bf3c88ebc83ac3902df8c36b5fd0b16130eb75cf6084f7951003b"
     "c9736acc96620925b69ec0aca63324f49f342c27162a8c3735594a26552637fb474f2097f5ccfd1b93f27f09ab6cabbbb011fafe6c0f4a253662c88c24d8c516"
     "7ded20b8337e63e7f8b878883d63fa6a54d5f26b2b2fff1a6d5d5eaf3c5fc96510124a36f51ecf5ee72385d9a59ad3fac3aaaf88026542acfacaa4ff1e117def"
     "47e7e676e759ba490ba47b907315ac2bdcb7844b9b879cc2234b5ac07b6624f6911f207d38f9ebbeae3358243e6bc5bc0054041c048f5ddf11363514f3c490a4"
     "119ee40950c70043ee7d2026ee3b1a4dada4f2a8c3f6e55d1dab45ba0aa5a6afa4793a10b811e0e4a3822a655062c508382f045b1e27c1887d3518f5fc2f5bbb"
     "c440bb70ad7a183db92ea1b789439271b9c28e5294105423aaef8ec74cbd76c851da5d88c3cd67cc1bdee6e6335ce3605ea9a6558049556cc8366c1305c2cc9a"
     "55553363b29117423744ee36853bcd5e6b1b2236d55fbb2af0f8e19013b155bc3fcd4c6db4fb12ebd3aa5d8864f149996da0e20fc365fbe943efb78738d47e43"
     "1673dc1f508f0b"},
// END GENERATED: chacha20
};

// One run of the forward-secure stream: the same key and interval, fed with a fixed number of zero
// chunks. The chunk boundaries matter as well as the total length, because rekeying goes by chunks
// and not by bytes.
struct FSCase {
    const char* key;
    // Number of Crypt calls made under one key before the next key takes over. Empty calls count
    // too.
    uint32_t rekey_interval;
    // Chunk i has the size at index i modulo the list length, so the list must hold at least one
    // entry. An entry may be 0, which gives an empty chunk.
    std::vector<size_t> chunk_sizes; // used in turn
    // Has to exceed twice the interval for the output to show two rekeys. With an interval of 224,
    // 452 chunks are two full periods and 4 chunks under the third key; with 4, 30 chunks are
    // seven periods and 2 more.
    int chunks;
    // Zero input makes this the bare keystream. It must cover the sum of the chunk sizes: 452
    // chunks of 3 bytes are 1356 bytes, or 2712 hex digits.
    const char* stream; // the output for all-zero chunks, joined
};

// A model of the forward-secure stream over python3-cryptography's ChaCha20
// (tools/gen_cipher_tables.py), across at least two rekeys.
const std::vector<FSCase> FS_CASES{
// BEGIN GENERATED: fschacha20
    {"a2f2ab53aaa41380b783c22bc1ffddc0930a2f99f530d8b32e921823d1546f74", 224, {3}, 452,
     "350ed5ae9eefa244d66338481ba6b1b4ab1c954613958efee9630d23f95a1407f0f00f01d8fe7972662cc8aa86f6975ebbbdd6b70477f5282d29e015d3c08b01"
     "b31c2d0bb13e32c48cc4835d729991caf0cf9f381bfa3eb8e4cf43cf73334816b40e39a52ddef92e0c2f4e5778e5148a02c11370606c53583090db0dcfd031f0"
     "6fcfc8a2d1ec046607cb853cec362a2e9eef5822ac79be2b81285fba0e7a8abba6bcecf45291c77dca6e7733fc0362d7eaea5afc6c2a137cf1d9aa7d3dbe1746"
     "a083ffadd14a4bf092e61409b6cfac83f15d8e368cb1e741713ff3d5bbc91ec717f022c8012af8281e1c4b1f8acc9639228890c92d7b50ae84675db0936d66fb"
     "97b07dcf5bb9afa5c682322a4c1971edca2b9bc699716891b75bdf6fa68585cebd50431ed23794df34f984fef16b24ea6deb1365691087f78cd883bf55c11045"
     "8ade1f4ea4d004b81671a7992db2ea74f0a2856a1192fcd087772f612bffc847ee096574ae225e670cd3d983adb62718be63e8fcae2a8f90f44f34c41e7a755e"
     "43ecfa6d09cd0c9fcc743635c25537c827a6109fa814697c15c09971e2d542e0c3cf50052d546e4e21beff8c3a554b6eab75920f7cbaceffca7b52ad6ef9b411"
     "950d48f0015ae49fd8c808236b1f0f5fb491418fb1e5fb99005c0e786bcf8cdaefbe7069abb8988b80d3144a8333750b039c74972f75514dd50ca6df3a9922d9"
     "c2f0698c893940577b1402e7687d6d8f8d949abb4f9e6fe8ede8bae604af8e32733e4ca8f68b57aece74c60a8c173f1162a034001d7c3af1c17e408bbc14c8b8"
     "58c16b1b6433f370d2dd596294b3e6ce9e348b11ed891c87d741f64c38c095eaa10092b834364d803963a8c2bad18488527c1ea41518b8e61c0610473570c839"
     "e8b185d6dd6381972c3421cf31201ec3e5b7626166b9a34c0a869589dcc2b86366508c2a3e226fc84a98478d8eed0e2cbc68c90d7b2212916714cae877f64e65"
     "cacfe1b386534dd57dba7aac2dfa4324898c04d67ac1f70e36ed05447e160211e44fc758cbb08e20c1a845ff7b73a3bf397bc44fc08b83e3dc948e1d2efdc380"
     "0b577e5ab6441a2628d087ff9a7afbe1fd42fc55c0209044c16951813ace0211345fe2db6cbb7eca1522787a52f9fb0584e09bbff92bf5ba6d59e64465c37bc6"
     "7b5041ac41cf920a83a336f6f7f74c88867f9f013ba4ab93f9436d1a6361b270c9be3bd650a7f9ecbf60ea2ce8309227e313adec9ff7682f46757c37173b3641"
     "3305ebd3e398c0c939dfc341c58873e20f9aea58b78a0253c3cbdf51b0dc75c1004abff160c7ca074006b0c4e2851d7695cf9e27fa57be373f0c64d5ecd0c4a3"
     "1c89187e19d7d46638eecb513867d639a0fe990101f1eb4cfcf0b691068b30d448bdeee88c3bdff807518a8797ccfb61da1f3b4cbc4fbadfd2ad6c0bf7db064e"
     "288f313d602a070f9f21e65bb272a5289ca20464ba4f4f76b296a9bc146d4069337cfdeceab3bc0bb77013f8af9bee0ad43a41629fb84d3add321008f427fcc2"
     "91695d1136843ca0b0fc66c34e24c19bba78fa8ae3857c455edd3a6d8cfb8d7278d4e402db4bca6d5cebe7a3d968283ebb485ba51a6236d3a2abc23c7c060472"
     "53f2d236260186c407467ec90e4c59c2edd8070213d014eaa11857147402bb0eb534aeb1cd8d0f0073137f034ef377862153d8ff5c6d96b06cb2a0d05964b408"
     "5dc1eb5747c73d3903eb12c86ec006f059c08806d5b9a4a33ac5ef9a28fa9f1748ddf0e7eace232dacfa3a46123007cf76303ca13af9a187f6b2956eecdedd19"
     "e1345f66a92f05a263e61c7b9abf15d271304785d50bd52121274735fd734204fbd8ff29534f29bc8b65c950aa9f9f06e5ded573afa1631d05fa8974fd7e3b5c"
     "f6aff2284d92a26168137383"},
    {"7a1a749c40051e4fa2e18bc3c30fd675a3bf904e110af61ed0865cfe0bcacb58", 4, {0, 1, 3, 64, 70, 5, 31, 33, 0, 2}, 30,
     "eb9e385e18c6d65a2270061de9f5ee3693dfac56a046e9c28182ed76d4f4a54e9af7445d8eb4663b9fe936a43806cfa1a40bfd3e9d8323689f1b4e9b9f823856"
     "a8ddef720b50b928d3e1f7c1e69b47f6116b3cd7b10ca5fb49ebad132f3f2059ddffb3a9309ca1d353efa16081a8215ebca2b69cb89d3d0f3c810113a79b096c"
     "3637ec5d479abe18c4b8b301e8b65fb9a7c64205523098d2da8de8ab17d3a26b02c8d4b5431ca440518c525a89e6c3e4717b041e8dca0c80f8ce5a13a5daf7d5"
     "e9b370c1ac82448dd1237d96a8cf9a0c7bdc372070bfc3fe3908f1271fae1de133de5dca57d19429e67c695925da39bbf89b5ecf2e06a24408176680bc929eae"
     "536abadc4981284dacc5f5b1a71d3947059d7d450c09f1528f4a51d33de0435595f105892ae4141a91a8d497a4c9318c0fe6b859b56d8048cf299be527b0d7b4"
     "bc507f6d17727a51ac14badd2dd3bf36c25fedc27b7109802c8cd2eae3129a99ed73aec428fc6f3a575d301a5a9709904498ec4029c14f4bec107670318b83ef"
     "a5f944740733dc7704c8f596e5cf01b6ecc75d3e3a7823a0199fbf8c8510efab47008736509e9fadc60e352ccc0d0efdab914a215f96059471c87998705f5544"
     "8b121207c7fd0460be890485dc60536333beb81776c1599bfb2bd9bc49663190b86ada63d23cd9e7e06e19d69b01caf4ddc54829d7fe8dcf427665b1bfdb17b3"
     "c2f0e4f14edf9e65d2181db6e941535526407c55baa893beb54509646ccc5d85301505686e756b30bdfa71f24056974e3c6d1faca08856a81b5065819f5fe3c9"
     "6413872ca2b178d8663ad98c3c5f0d1af671061023b0f0b7af4a6ce3aa1c3fedc497dd9e64d6df7614b4a20a9c2f1fb1246d53"},
// END GENERATED: fschacha20
};

} // namespace

// Runs each published row through Crypt, through Crypt again as decryption, and through Keystream
// plus XOR. Rows made of whole blocks also go through ChaCha20Aligned, so both classes are held to
// the same published bytes.
TEST(ChaCha20, Rfc8439VectorsInOneCall)
{
    for (const auto& v : RFC8439_VECTORS) {
        SCOPED_TRACE(v.name);
        const Bytes key = BytesFromHex(v.key);
        const Bytes expected = BytesFromHex(v.expected);
        const Bytes plain = PlaintextOf(v, expected.size());
        // A text plaintext has its own length, so a row with a wrong text or output would
        // otherwise reach Crypt and Xor with unequal buffers. The ASSERT form leaves the test at
        // once, without trying the later rows.
        ASSERT_EQ(plain.size(), expected.size());

        ChaCha20 c{key};
        c.Seek(v.nonce, v.counter);
        Bytes out(plain.size());
        c.Crypt(plain, out);
        // Comparing hex text makes a failure print readable digits that can be held against the
        // table.
        EXPECT_EQ(HexStr(out), v.expected);

        // Decryption in place restores the plaintext.
        c.Seek(v.nonce, v.counter);
        // Input and output are the same buffer. The second XOR cancels the first only because the
        // Seek above went back to the starting block; without it the data would meet the keystream
        // that follows.
        c.Crypt(out, out);
        EXPECT_EQ(out, plain);

        // Reaches the ciphertext by way of Keystream instead of Crypt, which also confirms
        // KeystreamAt against the table before other tests lean on it.
        EXPECT_EQ(Xor(KeystreamAt(key, v.nonce, v.counter, plain.size()), plain), expected);

        // ChaCha20Aligned takes whole 64-byte blocks only. The 64-byte rows pass this condition,
        // while the 32-byte A.4 rows and the 114-byte 2.4.2 row are left to ChaCha20.
        if (plain.size() % ChaCha20Aligned::BLOCKLEN == 0) {
            ChaCha20Aligned a{key};
            a.Seek(v.nonce, v.counter);
            Bytes aout(plain.size());
            a.Crypt(plain, aout);
            EXPECT_EQ(aout, expected);
            a.Seek(v.nonce, v.counter);
            // The buffer still holds ciphertext from the call above. The XOR below gives the
            // expected bytes only if Keystream overwrites its output and does not mix into it.
            a.Keystream(aout);
            EXPECT_EQ(Xor(aout, plain), expected);
        }
    }
}

// Cuts each row at every possible point and expects the two calls together to equal the single
// call. With a cut at 10 in a 64-byte row, the second call must carry on with byte 10 of the same
// block, not with a new block.
TEST(ChaCha20, AnyTwoCallSplitContinuesTheStream)
{
    for (const auto& v : RFC8439_VECTORS) {
        SCOPED_TRACE(v.name);
        const Bytes key = BytesFromHex(v.key);
        const Bytes expected = BytesFromHex(v.expected);
        const Bytes plain = PlaintextOf(v, expected.size());
        // Plaintext XOR ciphertext gives the keystream straight from the table, so the Keystream
        // check below doesn't depend on the cipher code for its expected value.
        const Bytes keystream = Xor(plain, expected);
        // The bound is inclusive, so a 64-byte row gets 65 cuts. A cut at 0 makes the first call
        // empty and a cut at the full size makes the second one empty; neither may disturb the
        // position.
        for (size_t split = 0; split <= plain.size(); ++split) {
            SCOPED_TRACE(split);
            ChaCha20 c{key};
            c.Seek(v.nonce, v.counter);
            Bytes out(plain.size());
            // Both spans are cut at the same index because Crypt asserts that input and output
            // have equal size.
            c.Crypt(std::span{plain}.first(split), std::span{out}.first(split));
            c.Crypt(std::span{plain}.subspan(split), std::span{out}.subspan(split));
            EXPECT_EQ(out, expected);

            // Reuses the object after a call that may have ended inside a block, so unused bytes
            // from the Crypt run must not leak into the Keystream run.
            c.Seek(v.nonce, v.counter);
            Bytes ks(plain.size());
            c.Keystream(std::span{ks}.first(split));
            c.Keystream(std::span{ks}.subspan(split));
            EXPECT_EQ(ks, keystream);
        }
    }
}

// Crypt and Keystream must draw on one position: bytes handed out by one are not handed out again
// by the other. Crypt is given zeros here, so its output is the keystream itself and can be
// compared with the same reference.
TEST(ChaCha20, KeystreamAndCryptShareOneStream)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    // The length 200 is the sum of the piece sizes used further down, 1 + 63 + 64 + 3 + 65 + 4. A
    // change to those sizes needs the same change here, since the final comparison includes the
    // length.
    const Bytes ref = KeystreamAt(key, {7, 9}, 3, 200);

    // Crypt of 5 zero bytes, then Keystream of 5: bytes 0-4, then 5-9.
    ChaCha20 c{key};
    c.Seek({7, 9}, 3);
    Bytes first(5), second(5);
    c.Crypt(Bytes(5), first);
    c.Keystream(second);
    EXPECT_EQ(first, Bytes(ref.begin(), ref.begin() + 5));
    EXPECT_EQ(second, Bytes(ref.begin() + 5, ref.begin() + 10));

    // Alternating odd-sized pieces across several blocks.
    c.Seek({7, 9}, 3);
    Bytes joined;
    // The pieces end at offsets 1, 64, 128, 131, 196 and 200. That covers finishing a started
    // block exactly, taking one whole block from a boundary, and a 65-byte piece that uses the
    // last 61 bytes of one block and 4 of the next.
    const size_t sizes[] = {1, 63, 64, 3, 65, 4};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        Bytes piece(sizes[i]);
        // Even indexes go through Crypt and odd ones through Keystream, so each piece after the
        // first continues where the other method stopped.
        if (i % 2) c.Keystream(piece); else c.Crypt(Bytes(sizes[i]), piece);
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, ref);
}

// A read of 10 bytes leaves 54 bytes of its block unused. Seek and SetKey must both discard them;
// if they were kept, the next read would return old stream bytes before the new position took
// effect.
TEST(ChaCha20, SeekDropsBufferedKeystream)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    ChaCha20 c{key};
    Bytes a(10), b(10);
    c.Seek({1, 2}, 0);
    c.Keystream(a);
    // Seeks to the very same place, so a correct result repeats a. Bytes left over from the first
    // block would give stream bytes 10 to 19 instead.
    c.Seek({1, 2}, 0);
    c.Keystream(b);
    EXPECT_EQ(a, b);

    // SetKey also restarts at nonce (0, 0), block 0.
    c.Keystream(b);
    // The same key is set again on purpose. The object stands at nonce (1, 2) with part of a block
    // used, so a match with nonce (0, 0) shows that the nonce, the counter and the leftover bytes
    // were all reset.
    c.SetKey(key);
    c.Keystream(b);
    EXPECT_EQ(b, Bytes(KeystreamAt(key, {0, 0}, 0, 10)));
}

// Many blocks in one call (which take the multi-block path) must equal the same
// blocks produced one at a time, also where the block counter carries into the
// nonce's first part and where that part wraps around.
TEST(ChaCha20Aligned, MultiBlockCallsMatchSingleBlocksAcrossCounterCarry)
{
    const Bytes key = BytesFromHex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    struct Start {
        ChaCha20::Nonce96 nonce;
        uint32_t counter;
    };
    // The starts cover no carry, a carry right after the first block, a carry after three blocks,
    // which falls inside a group of four, and a carry after two blocks where the first nonce part
    // is already at its maximum and wraps to 0.
    const Start starts[] = {{{0, 0}, 0}, {{5, 77}, 0xFFFFFFFF}, {{5, 77}, 0xFFFFFFFD}, {{0xFFFFFFFF, 1}, 0xFFFFFFFE}};
    for (const auto& s : starts) {
        // Counts below, at and just above one group of four blocks, then exactly two groups and
        // two groups plus one, so that both the grouped blocks and the remainder are compared.
        for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
            SCOPED_TRACE(testing::Message() << s.nonce.first << "/" << s.counter << " blocks " << blocks);
            ChaCha20Aligned bulk{key};
            bulk.Seek(s.nonce, s.counter);
            Bytes out(blocks * ChaCha20Aligned::BLOCKLEN);
            bulk.Keystream(out);

            ChaCha20Aligned single{key};
            // Joins the first nonce part (high half) and the counter (low half) into one 64-bit
            // position, so a plain increment models the carry. From nonce part 5 and counter
            // 0xFFFFFFFF the next position is 0x600000000, which splits into 6 and 0. At the
            // maximum the unsigned value wraps to 0, leaving the second nonce part alone.
            uint64_t pos = s.counter | uint64_t{s.nonce.first} << 32;
            for (size_t i = 0; i < blocks; ++i, ++pos) {
                // Seeking before each block keeps the reference independent of the object's own
                // counter carry, which is the thing being tested.
                single.Seek({uint32_t(pos >> 32), s.nonce.second}, uint32_t(pos));
                Bytes block(ChaCha20Aligned::BLOCKLEN);
                single.Keystream(block);
                // The literal 64 is the block length and has to agree with BLOCKLEN, which sizes
                // the buffers.
                EXPECT_EQ(Bytes(out.begin() + i * 64, out.begin() + (i + 1) * 64), block) << i;
            }

            // The object continues right after the last block it produced.
            Bytes next(ChaCha20Aligned::BLOCKLEN), want(ChaCha20Aligned::BLOCKLEN);
            // Must run before bulk is repositioned below, since it tests the position left behind
            // by the bulk call. After the loop pos names the block after the last one, which is
            // the block expected here.
            bulk.Keystream(next);
            single.Seek({uint32_t(pos >> 32), s.nonce.second}, uint32_t(pos));
            single.Keystream(want);
            EXPECT_EQ(next, want);

            // Crypt takes the same path with XOR.
            const Bytes plain = [&] { Bytes p(out.size()); for (size_t i = 0; i < p.size(); ++i) p[i] = std::byte(i * 7); return p; }();
            Bytes enc(plain.size());
            // By now bulk is blocks + 1 blocks past the start. Going back lines the data up with
            // the keystream stored in out.
            bulk.Seek(s.nonce, s.counter);
            bulk.Crypt(plain, enc);
            // The plaintext is a changing byte pattern and not zeros, so a Crypt that merely wrote
            // the keystream would fail here.
            EXPECT_EQ(enc, Xor(plain, out));
        }
    }
}

// Checks the same carry through ChaCha20 with spelled-out nonces. The counter doesn't wrap around
// within one nonce: after block 0xFFFFFFFF of first part 41 comes block 0 of first part 42, with
// the second part unchanged.
TEST(ChaCha20Aligned, CounterWrapMovesIntoFirstNoncePart)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    ChaCha20 c{key};
    c.Seek({41, 99}, 0xFFFFFFFF);
    Bytes two(128);
    c.Keystream(two);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 64), KeystreamAt(key, {41, 99}, 0xFFFFFFFF, 64));
    EXPECT_EQ(Bytes(two.begin() + 64, two.end()), KeystreamAt(key, {42, 99}, 0, 64));
}

// Zero bytes is a valid whole number of blocks. Empty calls to Keystream and Crypt must leave the
// object at block 5, so the block read afterwards is still the first one from the Seek.
TEST(ChaCha20Aligned, EmptyKeystreamChangesNothing)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    ChaCha20Aligned a{key};
    a.Seek({3, 4}, 5);
    a.Keystream({});
    a.Crypt({}, {});
    Bytes block(64);
    a.Keystream(block);
    EXPECT_EQ(block, KeystreamAt(key, {3, 4}, 5, 64));
}

// Compares ChaCha20 with output from an independent implementation, at lengths just around block
// boundaries as well as long ones, first in one call and then in place in two calls.
TEST(ChaCha20, MatchesReferenceOnRandomInputs)
{
    for (const auto& c : RANDOM_CASES) {
        const Bytes plain = BytesFromHex(c.plain), expected = BytesFromHex(c.cipher);
        // Rows have no name, so the plaintext length identifies the failing one.
        SCOPED_TRACE(plain.size());
        ChaCha20 chacha{BytesFromHex(c.key)};
        chacha.Seek(c.nonce, c.counter);
        Bytes out(plain.size());
        chacha.Crypt(plain, out);
        EXPECT_EQ(out, expected);

        // In place, in two uneven calls.
        chacha.Seek(c.nonce, c.counter);
        Bytes inplace = plain;
        // A third of the length rarely falls on a block boundary: 65 bytes split into 21 and 44.
        // For the 1-byte row the split is 0, so the first call is empty.
        const size_t split = inplace.size() / 3;
        // Input and output are the same span, and the second call has to resume within the block
        // that this one left unfinished.
        chacha.Crypt(std::span{inplace}.first(split), std::span{inplace}.first(split));
        chacha.Crypt(std::span{inplace}.subspan(split), std::span{inplace}.subspan(split));
        EXPECT_EQ(inplace, expected);
    }
}

// Feeds zero chunks through one object and compares the joined output with the model, so a wrong
// key, nonce or position after a rekey shows up in the remaining bytes.
TEST(FSChaCha20, MatchesModelAcrossRekeys)
{
    for (const auto& c : FS_CASES) {
        SCOPED_TRACE(c.rekey_interval);
        FSChaCha20 fs{BytesFromHex(c.key), c.rekey_interval};
        Bytes joined;
        for (int i = 0; i < c.chunks; ++i) {
            // A new zero-filled chunk is needed each time round because Crypt overwrites it in
            // place. Ciphertext fed back in would no longer yield the bare keystream.
            Bytes chunk(c.chunk_sizes[i % c.chunk_sizes.size()]);
            fs.Crypt(chunk, chunk);
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(HexStr(joined), c.stream);
    }
}

// Rebuilds the first rekey by hand from plain ChaCha20 streams. It fixes what the 225th chunk
// looks like, not whether the switch happens at the end of one call or at the start of the next.
TEST(FSChaCha20, RekeyTakesTheNextKeystreamAsKeyAndMovesToTheNextNonce)
{
    const Bytes key = BytesFromHex(FS_CASES[0].key);
    // 224 chunks of 3 bytes use 672 bytes of stream, and the 32 after them become the next key,
    // hence 704.
    const Bytes first_stream = KeystreamAt(key, {0, 0}, 0, 704);
    const Bytes derived(first_stream.begin() + 672, first_stream.end());

    FSChaCha20 fs{key, 224};
    Bytes chunk(3);
    for (int i = 0; i < 224; ++i) {
        // Crypt works in place, so the chunk holds the previous output and must be cleared to show
        // the bare keystream again.
        chunk.assign(3, std::byte{0});
        fs.Crypt(chunk, chunk);
        // Chunk i covers bytes 3 * i to 3 * i + 2, so the last one, with i = 223, ends at byte
        // 671, just before the bytes used as the key.
        ASSERT_EQ(chunk, Bytes(first_stream.begin() + 3 * i, first_stream.begin() + 3 * i + 3)) << i;
    }
    chunk.assign(3, std::byte{0});
    fs.Crypt(chunk, chunk);
    // The second nonce part goes up by one and the block counter starts again at 0 under the
    // derived key.
    EXPECT_EQ(chunk, KeystreamAt(derived, {0, 1}, 0, 3));
}

// With an interval of 3, the sequence of an empty chunk and two 4-byte chunks completes one period
// after only 8 bytes of stream. Were the empty chunk not counted, the fourth call would still
// return bytes 8 to 11 of the old stream.
TEST(FSChaCha20, EmptyChunkCountsButConsumesNoKeystream)
{
    const Bytes key = BytesFromHex(FS_CASES[0].key);
    const Bytes first_stream = KeystreamAt(key, {0, 0}, 0, 64);
    FSChaCha20 fs{key, 3};
    Bytes chunk(4);
    fs.Crypt({}, {});
    fs.Crypt(chunk, chunk);
    // The empty call used no stream, so the first real chunk starts at byte 0.
    EXPECT_EQ(chunk, Bytes(first_stream.begin(), first_stream.begin() + 4));
    // The third chunk reaches the interval: the key is the 32 bytes after it.
    chunk.assign(4, std::byte{0});
    fs.Crypt(chunk, chunk);
    EXPECT_EQ(chunk, Bytes(first_stream.begin() + 4, first_stream.begin() + 8));
    // Bytes 8 to 39 of the first stream, directly after the two real chunks, form the 32-byte key.
    const Bytes derived(first_stream.begin() + 8, first_stream.begin() + 40);
    chunk.assign(4, std::byte{0});
    fs.Crypt(chunk, chunk);
    EXPECT_EQ(chunk, KeystreamAt(derived, {0, 1}, 0, 4));
}

using ChaCha20DeathTest = testing::Test;

// Each case breaks one size rule and expects the process to die on the matching assertion. The
// patterns are regular expressions that quote the asserted expression, so renaming a variable in
// an assertion breaks this test even when the behaviour is unchanged.
TEST(ChaCha20DeathTest, SizeRulesAreAsserted)
{
    // In this style the child process runs the test binary afresh up to the death statement, which
    // avoids trouble from forking a process that has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One key of the right length for the size cases, and one that is a byte short for the
    // constructor cases.
    const Bytes key(32), short_key(31);
    EXPECT_DEATH(ChaCha20Aligned{short_key}, "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(ChaCha20{short_key}, "key.size\\(\\) == KEYLEN");
    // The lambdas hold the set-up with a valid key, so the death checks below reach the size
    // assertion and not the key assertion.
    const auto aligned_keystream = [&](size_t size) {
        ChaCha20Aligned a{key};
        Bytes out(size);
        a.Keystream(out);
    };
    const auto aligned_crypt = [&](size_t in_size, size_t out_size) {
        ChaCha20Aligned a{key};
        Bytes in(in_size), out(out_size);
        a.Crypt(in, out);
    };
    const auto stream_crypt = [&](size_t in_size, size_t out_size) {
        ChaCha20 c{key};
        Bytes in(in_size), out(out_size);
        c.Crypt(in, out);
    };
    // One byte more than a block, so the size isn't a whole number of blocks.
    EXPECT_DEATH(aligned_keystream(65), "blocks \\* BLOCKLEN == output.size\\(\\)");
    // Both sizes are whole blocks, which leaves the unequal lengths as the only broken rule.
    EXPECT_DEATH(aligned_crypt(64, 128), "in_bytes.size\\(\\) == out_bytes.size\\(\\)");
    // The lengths agree here, so the whole-block rule is the one that fails.
    EXPECT_DEATH(aligned_crypt(63, 63), "blocks \\* BLOCKLEN == out_bytes.size\\(\\)");
    // ChaCha20 accepts lengths that aren't whole blocks, so only the mismatch between 5 and 6 can
    // stop this call.
    EXPECT_DEATH(stream_crypt(5, 6), "input.size\\(\\) == output.size\\(\\)");
}
