/*
 * Checks the Poly1305 authenticator, the ChaCha20-Poly1305 cipher built on it and the packet
 * cipher that rekeys it, against RFC vectors, generated tables and results rebuilt from the
 * underlying primitives. Table rows hold hex, which the tests decode and feed through the code in
 * several splits, since the way input is cut must not affect the result. Ciphertexts carry their
 * 16-byte tag at the end. The packet cipher is stateful: sender and receiver count packets
 * separately, so packets must be processed in order and both sides must advance together, even
 * when a packet is rejected.
 */
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/hex_base.h>
#include <crypto/poly1305.h>
#include <test/crypto/bytes_from_hex.h>
#include <test/crypto/rfc8439_texts.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

struct MacCase {
    // 32 bytes in hex. The first 16 form the multiplier and the last 16 are added to the result at
    // the end, so a row with an empty message or a zero first half has the second half as its tag.
    // In the random row with an empty message, both the second half of the key and the tag start
    // with 205fc47d.
    const char* key;
    // A std::string and not a pointer, because some rows build their message at run time through
    // HexOfText or a repeat count.
    std::string msg_hex;
    const char* tag;
};

// Lets readable text stand in tables whose messages are hex. Only a pointer is passed, so the text
// ends at its first NUL.
std::string HexOfText(const char* text) { return HexStr(BytesOf(text)); }

// RFC 8439 section 2.5.2 and appendix A.3.
const std::vector<MacCase> RFC8439_MACS{
    {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
     HexOfText("Cryptographic Forum Research Group"), "a8061dc1305136c6c22b8baf0c0127a9"},
    {"0000000000000000000000000000000000000000000000000000000000000000", std::string(128, '0'),
     "00000000000000000000000000000000"},
    {"0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e", HexOfText(RFC8439_IETF_TEXT),
     "36e5f6b5c5e06070f0efca96227a863e"},
    {"36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000", HexOfText(RFC8439_IETF_TEXT),
     "f3477e7cd95417af89a6b8794c310cf0"},
    {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", HexOfText(RFC8439_JABBERWOCK_TEXT),
     "4541669a7eaaee61e708dc7cbcc5eb62"},
    // A.3 #5 to #11: the reduction's corner cases.
    {"0200000000000000000000000000000000000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
     "03000000000000000000000000000000"},
    {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff", "02000000000000000000000000000000",
     "03000000000000000000000000000000"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff11000000000000000000000000000000",
     "05000000000000000000000000000000"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe01010101010101010101010101010101",
     "00000000000000000000000000000000"},
    {"0200000000000000000000000000000000000000000000000000000000000000", "fdffffffffffffffffffffffffffffff",
     "faffffffffffffffffffffffffffffff"},
    {"0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd01000000000000000000000000000000000000000000000001000000000000000000000000000000",
     "14000000000000005500000000000000"},
    {"0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000",
     "13000000000000000000000000000000"},
};

// Random keys and messages around the block size, authenticated by python3-cryptography
// (tools/gen_cipher_tables.py).
const std::vector<MacCase> RANDOM_MACS{
// BEGIN GENERATED: poly1305
    {"94584ceb211df1c0a6c60897cf6ded42205fc47d6568da1afd5d4ddd7513342d",
     "",
     "205fc47d6568da1afd5d4ddd7513342d"},
    {"6d04b32a4c0f0fb7a6b6a66f4e703cdb89a4339eae8f001d44a8f5de9d58e916",
     "26",
     "c6b9cae702214c38a4686bd8f74f52fe"},
    {"be09cff1bbd56096865468b929e9d4cdc03f64c29f22a47b5c49d2231036de11",
     "bd352b3eca83e11e16712ee6fcb719",
     "c3d49fea792d45779bf60dd38e0b6e45"},
    {"9bef24ca89f746bb90533e28e5943d0f9b3410c247f3db59e1c452ca1690157e",
     "fb173037b2ceb99438a5cb4702213269",
     "e6092ebfb8f1fb1901e962389b28a4f6"},
    {"c6d4c6a86f0b7c91d03582d35d2d33ae23a81fe7b9469368e43d7e894144ca8b",
     "5c87f3e5083f80ef69d47bd9076d514146",
     "6306668ce32944136e7642b5a1c272cd"},
    {"217b2d3dd9f79593d54795c057efca88f8585f69f335b465c27434e97ec6386b",
     "e3e44b7feb3e363d2eb86374c948b40d947bda027c5e166a9118cb46dc0bb7",
     "25608592a557a8e4b6abc886f4ecd842"},
    {"ef5bac41521a268130cc4ca377da4165a26c17d930b1dc5d8bd168f302164c05",
     "44e7955761979d4c8f87dd1af8c5a440ba4528de6c26af3c6cedbf459d04a67c",
     "fbb537a708b3430b9d63761989423ac2"},
    {"8e3263d2244777b3a4e3206ce468a09e19d7237614d728166646d408ad17d30e",
     "38585e5f6d4d0afc5e7dd714252ad4e8e97db2dfaac0f737fadebd818ba62239b7",
     "5f0b04ff901d5ec52ea8e01de89c4791"},
    {"76d80b8148b84858b173db4e3881986bd34fda700f6d2eaffe18fc87f7cdb710",
     "bd2bb57f27dcd0fd4313cbcad6a072cb5cb2057613ece1582e79d54ea1f4e615d358fcca0a2e148b14af34c506e7a941cd8fcead14e03c5d9d6ad1e4318361",
     "4289aba843a4478246bf98b6d2ee26b5"},
    {"67fd348a64c94bf588bc30d0168a848ee58e548239f512729eb15f301591fbbd",
     "ac87ffb6c5c7acf9bce1c885f54da0d2ac4e96176919e83d2e889d5029eb56d87929505a7d53e480e86d779587ce4155723c2d8eecd78cafc7d28c1b638e43b0",
     "b87ebe1f8cadd22441f761c7987ec6d8"},
    {"e9b100bbc551db8a72a1649e6571987c5fdebf8f9dc258138951f85285741d77",
     "f3e72f2a2cafb1b3a85b24f9720f3f10dc8c64a960f72e0ab0c441aa3281dba41f0f9d5f5ac22086979fe441aaaffea8fc951c6b3e883b2d0c92742fe5463ec1"
     "d7",
     "fc25119a7044cde08238010b1c06f9a7"},
    {"c5c29b203930c320d4f2b895aa74b05cc820b36d93a280f0336ccd48eb534239",
     "6297c24003a28a65efee7596d00838205c7e6ab728ae1e0297ecffff8aeaea2c6158763ef6c4062063dc6406b5dbdc7b3fca78e61085157e2b5538dae5711418"
     "07b93e956557fd418ee27b1309928800024801ccd1ea379b9a261e5ee8cd73384c9d40855037a339d6dae5303bb33572ed5b960b39b1171b390382866315ef36"
     "7c10ab50c6a67e1067528736d57ce2d7afe990af136a8207056e0eed69fbcb0e877c38c5c1e607cd1f17e9ea9b0ed9d3d34f29f88e734a56c3d60eb63bd35fc7"
     "f4e9608296f790f6e8f3d3263272966e85faf4df54b4211c7737971676984fb17392a68cc9632f3b6c33940e93826f257556dfc698022dfa70d55215781e62ee"
     "6f1858692deb3a6899b182926e38a04c729e9900ab795a7567edc132324c179ac228f5f4d04a68f591b43f986b64a0e97382798e89159eda96c1d1ee4699643d"
     "a5e180959cea554893c06d5740880c71f555e896456fb66af4d5fca325bbd01f1d85a8c87176d4f67a0d5e708962a0edabfd83340f08a003034c127f2e3d9527"
     "fc3b70f494135e3ebe30933417d0cc5b66cbe068b8e5609a400f0a4664b669a3a4c012d4d577a5f34acec42d3231e55a34e64f9ca3a16515e2ce8aed565c9a6a"
     "46b450364cb4c3802f22cfba7004693561d16dc5eb5768d0f0472f949edadc694dfdb07940b8aa707d5d573889fd2df70972121e6c00959bac63473b9e508064"
     "297e29429b39552ed34a65f56f635115bbc5bbb910095c1d6646e616ad68b1f65100e440a381e2d034ab7986704c574cf3e2f763a2f521b51c7e8a1035b07785"
     "a6906a5ce822f68b9de9038d98ed86b1f15df897027645de36408ebc1ad8321deba26a0404928dea5d15bf1e72eb5e68dabc58b1047700731e6134e49a195061"
     "89c27edbf21731a235cfc1087f99d051515d8f5e86ef99c8882b2290084cb1978fc958cd1e5ea27f4e948b3590ead4a2801bf1dccf7544878df9b858b10d8c29"
     "6a3ef394b1afad27d8fdb4cf7180da92344f6e0d2d5882cf60d726dd95338e154b50cb8c23d3775a636bb9538fc04cc7e83ed0a18ec02fdcdd4fc754b7ddbdf2"
     "ea70a7923e92a4cff7a0559d1c29e401ae9cfb61f4ea019acec9f425c1940bbbd92bc2ae51e50ff52f0c19afe3bed6bdca66afb27a585abad801c395775870ec"
     "c98c37ad13a818e3b662387f80a10c6e01e08d14f3db9cecd528e9357cce1c4138ae67210afe1bfdd365e084b1962ebce7d78bcc6533e5a02892ba401e5804f9"
     "cf13656de7141d1f064ace6ce35d25836521e83abd7022cf3e2b1af7379d598ab16ebd24ea0692c57753da8c1860d255fe394de7eeed239181be4183be42900c"
     "d677e44832a01165c5b6baf53b2b7d0019c4a8ed347abbd9d77ada45c3cac8af2ef81faceb4baf8f",
     "1606eea420e14e0fd9fb4d4cabefa580"},
// END GENERATED: poly1305
};

// Feeds msg to one authenticator in chunks of piece bytes, the last one shorter if need be: a
// 34-byte message with piece 15 arrives as 15, 15 and 4 bytes. piece must not be 0, or the loop
// would never advance. An empty msg skips the loop, so the tag comes from Finalize without any
// Update.
Bytes TagInPieces(const Bytes& key, const Bytes& msg, size_t piece)
{
    Poly1305 poly{key};
    for (size_t i = 0; i < msg.size(); i += piece) {
        // min keeps the last chunk inside msg, as asking subspan for more bytes than remain is
        // undefined behaviour.
        poly.Update(std::span{msg}.subspan(i, std::min(piece, msg.size() - i)));
    }
    Bytes tag(Poly1305::TAGLEN);
    poly.Finalize(tag);
    return tag;
}

struct AeadCase {
    const char* key;
    // A 32-bit and a 64-bit part, laid out little-endian one after the other to form the 12 nonce
    // bytes. {7, 0x4746454443424140} is 07 00 00 00 followed by 40, 41 and so on up to 47.
    AEADChaCha20Poly1305::Nonce96 nonce;
    // Covered by the tag but not encrypted, so it adds nothing to the length of cipher_hex. It may
    // be empty.
    std::string aad_hex;
    // Its length fixes that of cipher_hex: n plaintext bytes give n + 16 bytes.
    std::string plain_hex;
    std::string cipher_hex; // ciphertext followed by the tag
};

// RFC 8439 section 2.8.2 and appendix A.5, nonces split into their two parts.
const std::vector<AeadCase> RFC8439_AEADS{
    {"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", {7, 0x4746454443424140},
     "50515253c0c1c2c3c4c5c6c7", HexOfText(RFC8439_SUNSCREEN_TEXT),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
     "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", {0, 0x0807060504030201},
     "f33388860000000000004e91",
     HexOfText("Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
               "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference "
               "material or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d"),
     "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100d4f03b7f355894cf"
     "332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4"
     "b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
     "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29"
     "a6ad5cb4022b02709b"
     "eead9d67890cbb22392336fea1851f38"},
};

// Random inputs around the 16-byte padding boundaries of the associated data and the
// ciphertext, sealed by python3-cryptography (tools/gen_cipher_tables.py).
const std::vector<AeadCase> RANDOM_AEADS{
// BEGIN GENERATED: aead
    {"fd380c2e5a51497780ca53f5f4afa0bd947e42a2bcc14898a1737ad86bbf223c", {0x01c38bd7, 0xd08352e10365877e},
     "",
     "",
     "907e101592d5cfbdef5e9a23e931a522"},
    {"abc70466cf852ec8c1fb5f263f5c346ba75f720b2ff29cc3e8f7e5aed11fa0dc", {0xfdb1375b, 0x78b4788096637545},
     "",
     "55",
     "24d17f34fb8333e33193d474895b20a77d"},
    {"c33a69588125bb16cd3254996c10b73da26f313f691cdd547797d5d095a16402", {0x3d7ee6c3, 0x8e0976418d6e217b},
     "d4",
     "88b8634cfb634726e810fa193ba587",
     "f75ee9d621dcda2337e926326d5c7d18bc4cd0c5de64cff699109aad260148"},
    {"2f01cdaf4e3c19d7baeccadeb7cc1369f89bfbdc3754713bbc3701600d56209b", {0xa59d9b9d, 0xc53f2b118ba5f547},
     "ee454240b7af47889f02a0b09710702f",
     "b048e2c11573ac0c31ce2e16b5e8df2c",
     "b0328d3b64f3f76618f30fbd01bac35c7365ee9539d71fde98e63dc17d337635"},
    {"f65554ad98744f9cc7c3f48ea8f7e0aafcccd462d48270f46ff5f55199ab4794", {0x57e0a118, 0xfc7aa00ca859b7a5},
     "d7e7555466f19d432d8f511f8f312f",
     "4289fba231f641797cd8c248daa9bb62b8",
     "2d98155e0ba8fdfff08890f2c134d567549eee60587ee8eaa9fbd9619434e8f56a"},
    {"fe9a66daba7c52722cd166d6b9c04f9f5582315282195602458d2466fa4be719", {0xfa6bb2ad, 0x303d71ff62a1eead},
     "e96f2f69bfcbe37af29e3e2680ca6dd578",
     "e695b3eb8700d2840227ba4739591174b9ee048669191af8153ec69a86f887bbb1d3884c634a00e20f2e4c2510e70125c935ef11965786c33a2b7f0d1f7664",
     "5801fc6d28aa265b8c005c8e4ec031d6f6fed9d390c76712c5f977ce323aedb09a476a4c0f0511b5c59e632971059a40cb91e967f4de9c3999a9dcf92bf6ac5d"
     "cfdcfbfbf459abb585eb8c64e971e5"},
    {"310eb20391a4af0308933527678034a244f92f5b4fb762a054eb84bdf9b21354", {0x153857c2, 0x427d06ab6815e2ca},
     "",
     "77b1f35703f909fe2ee7d232ce8203c2ff4185e97ea8d3edc3f567d321365611dbfe84685ae3cbbcfe2b68a73e27f4678eeb0e4fa6db02d31b3931875d2e4806",
     "0a3d94244cc0d4bfd7c515d9e6bc3418c97ed44a4a0f5850e2537872d0bc8908abfe465b0f542ac63c2b6217604593b3ad0a9817a61d1ada748ccad4dc02458e"
     "46c5116f79b302fb5bad2d2ef9cf992d"},
    {"e2229a0b3f0e87854a5edf0756cbb4089f9cf8e7ca118618b350d2e6812541bc", {0xd7ad811c, 0xa8368a2f158fc830},
     "b5dac4371d9107b8400ed7d1f4ee1b80a2a2e9f772321fea825d178c6077c781e8",
     "361e24f98abdf107b87b63e4bca07c7078298070cc860ceda122e4c7a759b745521e26e6a12957a5b0429f8d525471493618115f06b288faa06a772b69a995c6"
     "ce",
     "7926dab2286227ec385849ecec9e56e81963f3ff07b79111ae1bcfd8c2bbf595088b7b0cbaf359c8933911dcc833a4214dc0d54605573f9d01925fb12ed3a001"
     "ebc5d3343a8cc132b3879b274b532b282f"},
    {"4989aa153505eabf194cfea230ce4583dd84dc5cde6cae85b04a9af678d6f1ef", {0x0af395c5, 0x5d92ae51a76f9b5e},
     "35b261cfd5abcdaf4530842be6de7c81f0b0b1abb9df4e53618a605f65cbef1bc08ea048ff15b2a164453f346aa4f5755227bc21c21db5454b09d9858bf89f54",
     "77378e54b82feb6429342aae1ade4c892b70290fb1fc2de1bc68d3f8b7e53f5569665ce8b28b2879dd098613384ec95546e0da67b65d12402e8ecdbfec3ebabc"
     "503e76a1e743cd4ba3006f40bbafd036a9ee4f37094d3744fe465b9256447005d5ef201daa3bc47e00c1313140b0964cfc050de02d77537eb6718aef655f96",
     "37a6d020e442f07760e785938e5d8f394c1689c7d2b143a4f72a07cbf347e32b7c367216d047abc35a5c1048f482b06a15af4e29ebb7797bfb44bfd303cf2667"
     "01269e665dbdbfd9fd7f38e31c955731b7013dd8452a9e5cba4ddeb0eef0ab7a7ae57bc11c3c6402959b1db5bd22692e433e5d8c97a8e7957a98ec78dfe68ca0"
     "69e382ca863cd7e1ff502381cd6370"},
    {"8fa1aa75707e70fe191788e66ce0f02a36d427d4ce3e8ae0b5240c8fac3528a9", {0x90390797, 0x08d70af139b0b5b6},
     "80208b916fa2a9",
     "5b0eb2173b972dad492fa639ef39b69298300c58932d06fb0f5a8fd7ad7a61fd14b36b4c597dbe2d2564eecdd6b90a5a2ed500b914f0114561ff57e01814f6fe"
     "1f45eef78cf7c921d91b983463082a811c5056754994c53f850e52dfe17e9985abdffea0bed94a621f4f35a6da2f9beb411437d27e814a026602dccf8154bbcc"
     "68123cb481e15dc5758c1c5155d2a77d40e780d83871a1f7e576f7da6d13f3f822111580b7bb3feb6d33d33c491c55880d811fe78e16851043255a787b5b8b99"
     "8e6272a455dbabf3fb94ed4a817ee60ce1cfd6af4a8d48f481db416316ee580fa3382f90b2be3098a53f3b48f8e62a648e42bb67504d3d6a628de05117ec29db"
     "a5dcfce43868a261b63329533bc32bf82a1d1e6081fed7d1d4ccb53a29c07f107158cd47ab1b5e40e68436f45a8e99e16d455f05d20342bb30e870a0ed9c6c48"
     "6bb3a49b328a7cffc4cdf09b6cd4b007e3022e332ec1440b25f6f24671f2c0094416345d6a81dc0f4d3f1ad1dd0e953da6a5512fd86810d8ec7ca971f281f136"
     "36d9bcdc711043e0c2548e7570d6c65c0d70ce9ceb1ffb3a6e97f8fa83aa34d88a44e561901190b5452d1a6b9d5ff2657fa57f363bfab4071a1cdeec144114df"
     "0b12cf738c99c8392e0696d2f4ab63fba6b6c821e2216ba465874edcbc29c6948e13921a057235585de69d6a232e583f6d4d8016200dc5d46d8730a845472a63"
     "c81bb19b8109831cbd456c394c2ee93c53699ce1ac90cbbbc3e6e60dca2500cea5dba68f5275555233089799b554dc9ef88ab83485a9a149af485dab0f4dc395"
     "4243f1f10a86c0631f15f4d94b4f278a5688e5c7acf44a8cf51e065fe54cfc6c92abfd4ded8db4c783569baa5af5acfa91b78a36f3e8f3b1bc859cfa56ae8da5"
     "73ba8931c579f036670d2533f15b0c3fe598d1d804a31b935106c9ff724cfdac387341783ff137a7f75f0cfe8fa47b315f00075221fbef70dc2d169c37ce8b8a"
     "8c51f5f8667a80785790087c48adabbcbfde57ff86419a0418e4d8e01643222b49599c6a0342c47b221461ac6ee37924143c595e2a23ce758f006b705c1f8d6a"
     "6a0f6b19f13dc73fe6ac9c157cc13fbabbddcc472fdd624c745174919f09d22961c41d7c81d9e961ec8772d2fe98cbf153e6bdb490de8697c6e48b3e0ae1b7d3"
     "1ae8fb5bfd25b197fbf7f6e8e84d4632622d62fa33819be183c28ac078758e54362ea22a4553e27ee266f2d1e56d4f5156a8a4d3194fa1c35331a784f2f7595d"
     "4f8ef3b01ca3f7454cab303073a4dc98b62a482848847183e80e487fa41c5bf1803fa09115b0d29a620d32de2ed3a7cf218cb84abbbfa7a8def82d7390fe9433"
     "849e5b8b5715762f1b4dde3c31276c18beda1400c9dc4b13cb59e7024f82c6281f46cbd03169089e",
     "8c5bf44b2e7eced499c623b1dbad994d3097c2636015e5e454766034cad667319e3c3ec0c38b95a1044541d4f693e661cf462917bd3c8fb40eb3587e28f19040"
     "d5e6c3a3384d72a9c55e7ee756c41b8c74635a5f2ef0b20b6a9e4e05beb54e708142748c481a09c6f7ab12cfc0f25ef68cdecb8f4609908b90667a580339dc3f"
     "4b2e34fc6eff724e036ee5acab02342e9ed806de958ffb8c380d1e8ee69ea862594d8f43fb0029744aa4ce21485ce2f0db70da5b42566829dcc9f90e33b8e52f"
     "1cc6622c2cf7a3f4dac735a09b0448b0a221e032cc5d63ec684ba06aa4a63670be0df8c092ad3234c031f0d9851261493db84c3c81e7ce27a98c217f396c636d"
     "e473b4254a6ce26fe06735ff417cfb0250b40068abfbac0b900a5b2caf57e2bafea3847188423402113aac47fb161affa90a58a01e585f32247f4df6eeafb961"
     "64f4a809e0cea5914abf4885ea6a2aae8906357051afa628a68b79711e762885bb614551c2cb9c9e9dd7df5c8b20c3bf271019762a9dbc66ee5eade249eb4182"
     "56919d98ea8691dcbc738166d6089be2e124717a79e20206865fcd977394b868ff9a480daf24aa7ceaa1a2ed5197d58692b1b8893cc70f0b6d82c687f7200b12"
     "691dddf6fa27e396b03c874ec5a8727b1d39e48e38c7b411e5d413d02370661ade909ce11f7afbdab3e978e6619c54451af15139e4fa180cc79d4f1de96ba470"
     "bf139d2ab4235c95b6b8287525d8922cae389fbed1831db30466f826aa821c9ea5db0991427e478ee3f77c0890dd9a30f7b2a7b8200f61b7355e79609d18e0c8"
     "45ac1e533d7606dca96b7b3c86bd979dcf112509efdf91b64ca316992f650c291eeb212887a89a87234080378a761cf126f26bb42326b4bb768a9a3b13c644ad"
     "be762bf7f5dbbf816dbe2f9058feed594556e89182a0c953b79ae70546be0e4a3153283f8cb408b61616eed3726c026b1ded6ad1cf3273cf3a238a7df409af36"
     "61d558920ae6f84a8564e5403a3d8bd2c2104cd49a5e8378c09fa182cc6fb529ac84bea8b83e85b42473377580fdc1ead34a4cefbad6cc5d431906ce1cb6fc91"
     "91b6a7907f76ad566b5b2afd1778c2a6e96a7f6c4a0d882d77c59b9a80289b1343862f80b288e4fa3f0e5dba1abc5a7c597aaf02369db31506990777b704bcce"
     "29ca575de1c033bf6184297e7a75b949d4ef85d792fc7351807501368b876aae36c2d3d100e36da03dd5d070d3dd00b17b334e98c8723effcb8d0f38a2adfefc"
     "4b0f15175dbaa58d6033fcc6433ac9c4b38e750f1f7ce60d2b773e4eadb93a5b7c86f195f54d83ee0cc95b33160b2ce94d096f7d62bbd106e15ec532f90a7511"
     "3b4ec7479351160f366f0e37b959b5bec23997accd8204dbaef027380a215e5920cad225f4231bcc8dc823c4bce3bb0f37eed075fce9b8a5"},
// END GENERATED: aead
};

// Packet i of the packet-cipher sequence; the generator builds the same ones.
Bytes PacketPlain(int i)
{
    // Lengths stay within 0 to 19 and, as 7 and 20 share no factor, 20 consecutive packets take
    // each length once. That includes empty packets and lengths on both sides of a 16-byte block.
    // Packet 1 has 7 bytes, packet 3 has 1.
    Bytes p((7 * i) % 20);
    // The mask keeps the sum within one byte, since i runs past 255. Packet 1 holds 01, 0e, 1b, 28
    // and so on.
    for (size_t j = 0; j < p.size(); ++j) p[j] = std::byte((i + 13 * j) & 0xFF);
    return p;
}
// Gives zero to three bytes out of a0, a1, a2: packet 0 has none and packet 7 has all three. Like
// the plaintext, it must agree with the generator, or the tags in FS_AEAD_SHOWN stop matching.
Bytes PacketAad(int i)
{
    Bytes a(i % 4);
    for (size_t j = 0; j < a.size(); ++j) a[j] = std::byte(0xA0 + j);
    return a;
}

struct ShownPacket {
    // Packet number, counted from 0. Entries must be in ascending order, because the test matches
    // them with a cursor that only moves forward.
    int index;
    // Ciphertext followed by the tag. Packet 0 has an empty plaintext, so its entry is the 16-byte
    // tag alone.
    const char* cipher;
};

// A model of the packet cipher over python3-cryptography's ChaCha20-Poly1305 and ChaCha20
// (tools/gen_cipher_tables.py): interval 224, two rekeys; the model's receiver also
// rejected a forged packet FS_AEAD_FORGED and went on in step.
// BEGIN GENERATED: fs_aead
const std::string FS_AEAD_KEY{"2e3f32f971131c372ff66c8838e6ca260a361fb95506f00d7fbdf704b160fb52"};
// Enough packets for three keys: at 224 packets per key, 0 to 223 use the first, 224 to 447 the
// second and 448 to 451 the third.
constexpr int FS_AEAD_PACKETS = 452;
// Packet 10 has 10 plaintext bytes, so changing the first byte of its output hits the ciphertext
// and not the tag.
constexpr int FS_AEAD_FORGED = 10;
// Samples the start, the packets next to the forged one, both sides of the changes of key at 224
// and 448, and the final packet. A miscounted packet would still show in later entries, as the
// count feeds the nonce.
const std::vector<ShownPacket> FS_AEAD_SHOWN{
    {0, "b1fc6f4f52f5c607ad0869bcec39d771"},
    {1, "00f2843172639648646f0539d4d51590ef7db8109ce64c"},
    {9, "46790d21bd559bbb6291cfb369551446df7cf4"},
    {10, "366ab1c8075007413eb6a8dc8df74d066d6156d6397074f2025b"},
    {11, "956a086203302230894d5aa47bf254055b956dfde15d8229bf1d21059dfff4b69e"},
    {222, "fc9ff414d4a93019991eb94a47dabb0ae2e22060885b1f7f0c6c23a4e65c"},
    {223, "89e908902bd71a78903e1dad91fe749997"},
    {224, "5a9a5e7bcbb222b3905dc4d5a0cda55cd0df0bcf1613dd70"},
    {225, "b511a66d65701df841bd00835b30cd0412ddaa4ed40fa11ba9dc20d3c4c0b2"},
    {446, "dff3ce287d0ca12518d3f769d5831ea2246a"},
    {447, "ad2dea1c58ad4ab7fc638dd3b14646a18a0e1114b1d7c77cf4"},
    {448, "326fd38df733f45c3e8396ff9f94ab07d9e03cee8d58fdee40836b3f44345190"},
    {449, "4fc3d5c12781d83fb1e99417f33f929d44cf1d"},
    {451, "80d2d6f752be7c12b6eca08ea392c2fec239bc53bbc66a019868ec7b9c5b7a4e1d"},
};
// END GENERATED: fs_aead

} // namespace

TEST(Poly1305, VectorsInOneCallAndInPieces)
{
    // Pointers, so that the initialiser list does not copy whole tables.
    for (const auto* table : {&RFC8439_MACS, &RANDOM_MACS}) {
        for (const auto& c : *table) {
            const Bytes key = BytesFromHex(c.key), msg = BytesFromHex(c.msg_hex);
            SCOPED_TRACE(testing::Message() << c.key << " size " << msg.size());
            // The first size passes the message in one call, and its + 1 keeps it nonzero for an
            // empty message. Single bytes fill the 16-byte block step by step. With 15, 17 and 33
            // the chunk ends drift against the block ends, so partial blocks carry over between
            // calls: at 17, the first call leaves 1 byte waiting and the second leaves 2.
            for (size_t piece : {msg.size() + 1, size_t{1}, size_t{15}, size_t{17}, size_t{33}}) {
                EXPECT_EQ(HexStr(TagInPieces(key, msg, piece)), c.tag) << "piece " << piece;
            }
        }
    }
}

TEST(Poly1305, FinishWipesTheKeyAndAccumulator)
{
    // This key has nonzero bytes in both halves, so r and pad hold nonzero words until
    // poly1305_finish clears them.
    const Bytes key = BytesFromHex(RFC8439_MACS[0].key);
    poly1305_donna::poly1305_context ctx;
    poly1305_donna::poly1305_init(&ctx, UCharCast(key.data()));
    // 20 bytes make one full block and 4 bytes over, so poly1305_finish still has a partial block
    // to process before it wipes. The elements not listed are zero but count as message all the
    // same.
    const unsigned char msg[20] = {1, 2, 3};
    poly1305_donna::poly1305_update(&ctx, msg, sizeof(msg));
    unsigned char tag[16];
    poly1305_donna::poly1305_finish(&ctx, tag);
    // The context belongs to the test and stays readable after the call. r is the multiplier, h
    // the accumulator and pad the value added at the end, so together they cover the key material
    // and the running result.
    for (uint32_t w : ctx.r) EXPECT_EQ(w, 0u);
    for (uint32_t w : ctx.h) EXPECT_EQ(w, 0u);
    for (uint32_t w : ctx.pad) EXPECT_EQ(w, 0u);
}

TEST(AEADChaCha20Poly1305, VectorsWithThePlaintextSplitAnywhere)
{
    for (const auto* table : {&RFC8439_AEADS, &RANDOM_AEADS}) {
        for (const auto& c : *table) {
            const Bytes aad = BytesFromHex(c.aad_hex), plain = BytesFromHex(c.plain_hex);
            const Bytes expected = BytesFromHex(c.cipher_hex);
            SCOPED_TRACE(testing::Message() << "aad " << aad.size() << " plain " << plain.size());
            // Encrypt asserts this same size relation and would abort the whole program, so an
            // ill-sized row is caught here as an ordinary test failure.
            ASSERT_EQ(expected.size(), plain.size() + AEADChaCha20Poly1305::EXPANSION);
            // One object serves all splits of a row. The nonce is passed with each call, so
            // repeated use must give the same bytes, with nothing carried over from the call
            // before.
            AEADChaCha20Poly1305 aead{BytesFromHex(c.key)};
            // The work grows with the square of the length when all split points are tried, so
            // longer plaintexts are sampled. A 265-byte plaintext is cut at 0, 37, 74 and so on up
            // to 259.
            const size_t step = plain.size() > 200 ? 37 : 1;
            // Split 0 leaves the first part empty. The <= lets a step of 1 also reach an empty
            // second part, and gives an empty plaintext its one round.
            for (size_t split = 0; split <= plain.size(); split += step) {
                Bytes cipher(expected.size());
                // Both parts are views into plain. They must be encrypted as one continuous
                // stream, or the keystream would be out of step after a split inside a 64-byte
                // block.
                aead.Encrypt(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, c.nonce, cipher);
                // ASSERT leaves the test at the first wrong split and does not repeat the same
                // failure for the remaining ones.
                ASSERT_EQ(cipher, expected) << "split " << split;

                // A new buffer for each round, so plaintext left by the previous split cannot pass
                // for a correct result.
                Bytes out(plain.size());
                // Decryption writes to two places as well. The two views cover out exactly, as the
                // size assertion in Decrypt requires.
                ASSERT_TRUE(aead.Decrypt(cipher, aad, c.nonce, std::span{out}.first(split), std::span{out}.subspan(split)));
                ASSERT_EQ(out, plain) << "split " << split;
            }
        }
    }
}

TEST(AEADChaCha20Poly1305, EmptyMessageIsATagOverTheLengthBlock)
{
    const Bytes key = BytesFromHex(RFC8439_AEADS[0].key);
    const AEADChaCha20Poly1305::Nonce96 nonce{3, 5};
    AEADChaCha20Poly1305 aead{key};
    Bytes cipher(AEADChaCha20Poly1305::EXPANSION);
    // With no plaintext there is no ciphertext either, so the output is the tag alone and can be
    // compared with one computed by hand below.
    aead.Encrypt({}, {}, {}, nonce, cipher);

    ChaCha20 chacha{key};
    // Keystream block 0 under the message nonce supplies the one-time authenticator key, while
    // message encryption starts at block 1. Seeking to another block would give a different key
    // and so a different tag.
    chacha.Seek(nonce, 0);
    // The authenticator key takes the first 32 bytes of the 64-byte block, and the rest goes
    // unused.
    Bytes poly_key(32);
    chacha.Keystream(poly_key);
    Poly1305 poly{poly_key};
    // The authenticated input ends with the lengths of associated data and ciphertext as two
    // 64-bit integers. Both are 0 here and empty sections need no padding, so these 16 zero bytes
    // are the entire input.
    const Bytes zero_lengths(16);
    poly.Update(zero_lengths);
    Bytes tag(Poly1305::TAGLEN);
    poly.Finalize(tag);
    EXPECT_EQ(cipher, tag);
    // A bare tag must also be accepted on the way back, although there is nothing to write out.
    EXPECT_TRUE(aead.Decrypt(cipher, {}, nonce, {}, {}));
}

TEST(AEADChaCha20Poly1305, AnyFlippedBitIsRejectedAndNothingIsWritten)
{
    const AeadCase& c = RFC8439_AEADS[0];
    AEADChaCha20Poly1305 aead{BytesFromHex(c.key)};
    const Bytes aad = BytesFromHex(c.aad_hex), cipher = BytesFromHex(c.cipher_hex);
    const size_t plain_size = cipher.size() - AEADChaCha20Poly1305::EXPANSION;
    // True only if Decrypt refuses the input and both outputs keep their 0xEE fill. This holds the
    // cipher to checking the tag before it releases any plaintext, so a caller never sees bytes
    // from a message that failed.
    const auto rejected = [&](const Bytes& try_cipher, const Bytes& try_aad, AEADChaCha20Poly1305::Nonce96 nonce) {
        // Taking the second size as the remainder keeps the sum right for odd lengths too. Here
        // 114 bytes give 57 and 57.
        Bytes out1(plain_size / 2, std::byte{0xEE}), out2(plain_size - plain_size / 2, std::byte{0xEE});
        const bool ok = aead.Decrypt(try_cipher, try_aad, nonce, out1, out2);
        const bool untouched = out1 == Bytes(out1.size(), std::byte{0xEE}) && out2 == Bytes(out2.size(), std::byte{0xEE});
        return !ok && untouched;
    };
    // cipher includes the tag, so its 130 bytes give 1040 single-bit changes, the last 128 of them
    // in the tag.
    for (size_t bit = 0; bit < cipher.size() * 8; ++bit) {
        Bytes bad = cipher;
        // bad is a fresh copy in each round, so exactly one bit differs from the genuine message.
        // Bit 13, for example, is mask 0x20 in byte 1.
        bad[bit / 8] ^= std::byte(1 << (bit % 8));
        EXPECT_TRUE(rejected(bad, aad, c.nonce)) << "ciphertext bit " << bit;
    }
    for (size_t bit = 0; bit < aad.size() * 8; ++bit) {
        Bytes bad = aad;
        bad[bit / 8] ^= std::byte(1 << (bit % 8));
        EXPECT_TRUE(rejected(cipher, bad, c.nonce)) << "aad bit " << bit;
    }
    // The two nonce parts are changed one at a time, here the lowest bit of the 32-bit part and
    // below the highest bit of the 64-bit part, so neither part can be ignored or cut short
    // unnoticed.
    EXPECT_TRUE(rejected(cipher, aad, {c.nonce.first ^ 1, c.nonce.second}));
    EXPECT_TRUE(rejected(cipher, aad, {c.nonce.first, c.nonce.second ^ (uint64_t{1} << 63)}));
    // Drops the last of the 12 bytes. The authenticated length changes from 12 to 11 along with
    // the data.
    EXPECT_TRUE(rejected(cipher, Bytes(aad.begin(), aad.end() - 1), c.nonce));
}

TEST(FSChaCha20Poly1305, MatchesModelAcrossRekeysWithAForgedPacketBetween)
{
    const Bytes key = BytesFromHex(FS_AEAD_KEY);
    // Two objects with the same key and interval. Each keeps its own packet count and no nonce is
    // passed in, so they stay in step only while both handle one packet per round.
    FSChaCha20Poly1305 sender{key, 224}, receiver{key, 224};
    // Index of the next FS_AEAD_SHOWN entry still to be met.
    size_t shown = 0;
    for (int i = 0; i < FS_AEAD_PACKETS; ++i) {
        SCOPED_TRACE(i);
        const Bytes plain = PacketPlain(i), aad = PacketAad(i);
        Bytes cipher(plain.size() + FSChaCha20Poly1305::EXPANSION);
        // Rounded down, so the 7 bytes of packet 1 split into 3 and 4, and a plaintext of one byte
        // has an empty first part.
        const size_t split = plain.size() / 2;
        sender.Encrypt(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, cipher);
        // The size test has to come first, since shown equals the table's size once the last entry
        // has been matched.
        if (shown < FS_AEAD_SHOWN.size() && FS_AEAD_SHOWN[shown].index == i) {
            EXPECT_EQ(HexStr(cipher), FS_AEAD_SHOWN[shown].cipher);
            ++shown;
        }

        // After a rejected packet the fill shows whether anything was written. After a good one it
        // has been overwritten in full.
        Bytes out(plain.size(), std::byte{0xEE});
        if (i == FS_AEAD_FORGED) {
            Bytes forged = cipher;
            forged[0] ^= std::byte{1};
            // The sender has already moved on to packet 11, so the receiver has to count the
            // rejected packet too. The genuine packet 10 is never delivered, and packet 11 would
            // fail to decrypt if the receiver had stayed behind.
            EXPECT_FALSE(receiver.Decrypt(forged, aad, std::span{out}.first(split), std::span{out}.subspan(split)));
            EXPECT_EQ(out, Bytes(plain.size(), std::byte{0xEE}));
        } else {
            EXPECT_TRUE(receiver.Decrypt(cipher, aad, std::span{out}.first(split), std::span{out}.subspan(split)));
            EXPECT_EQ(out, plain);
        }
    }
    // Catches entries that were never reached, through wrong order or an index of 452 or more, and
    // would otherwise go uncompared without notice.
    EXPECT_EQ(shown, FS_AEAD_SHOWN.size());
}

TEST(FSChaCha20Poly1305, RekeyDrawsTheKeyFromTheReservedNonce)
{
    const Bytes key = BytesFromHex(FS_AEAD_KEY);
    FSChaCha20Poly1305 fs{key, 224};
    // Works with the same key but takes its nonce from the test, so equal output shows which nonce
    // fs chose by itself.
    AEADChaCha20Poly1305 plain_aead{key};
    const Bytes msg(5, std::byte{0x42});
    Bytes got(msg.size() + 16), want(msg.size() + 16);
    // Covers the whole life of the first key. Packet 223 is the 224th and the last one under it.
    for (uint32_t i = 0; i < 224; ++i) {
        fs.Encrypt(msg, {}, {}, got);
        // The first nonce part is the packet number under the current key. The second is the
        // number of rekeys so far, still 0 here.
        plain_aead.Encrypt(msg, {}, {}, {i, 0}, want);
        ASSERT_EQ(got, want) << i;
    }
    ChaCha20 chacha{key};
    // Packet numbers stop at 223, so a first part of 0xFFFFFFFF cannot occur in a packet nonce and
    // is free for deriving keys. Reading starts at block 1, because block 0 is where the AEAD
    // takes its authenticator key from.
    chacha.Seek({0xFFFFFFFF, 0}, 1);
    Bytes derived(32);
    chacha.Keystream(derived);
    AEADChaCha20Poly1305 next_aead{derived};
    // The 225th packet, and the first under the new key. The same message is sent again, so only
    // the key and nonce can account for a difference from earlier output.
    fs.Encrypt(msg, {}, {}, got);
    // The packet number starts over at 0 and the rekey count becomes 1, so the nonce pair differs
    // from those used before as well as the key.
    next_aead.Encrypt(msg, {}, {}, {0, 1}, want);
    EXPECT_EQ(got, want);
}

using AEADChaCha20Poly1305DeathTest = testing::Test;

TEST(AEADChaCha20Poly1305DeathTest, SizeRulesAreAsserted)
{
    // In this style each death statement runs in a newly started copy of the test program and not
    // in a plain fork, so the lines of this test before the statement run again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes key(32), short_key(16);
    // The pattern is matched against the assertion message, which quotes the asserted condition,
    // so rewording that condition means changing the pattern too. The backslashes make the
    // parentheses and plus signs literal.
    EXPECT_DEATH(AEADChaCha20Poly1305{short_key}, "key.size\\(\\) == KEYLEN");
    // The declarations sit in lambdas because EXPECT_DEATH is a macro, and a comma outside
    // parentheses would split its arguments.
    const auto encrypt = [&](size_t plain_size, size_t cipher_size) {
        AEADChaCha20Poly1305 aead{key};
        Bytes plain(plain_size), cipher(cipher_size);
        aead.Encrypt(plain, {}, {}, {0, 0}, cipher);
    };
    // The whole plaintext goes into the first part. The second is empty and adds 0 to the sum in
    // the condition.
    const auto decrypt = [&](size_t cipher_size, size_t plain_size) {
        AEADChaCha20Poly1305 aead{key};
        Bytes plain(plain_size), cipher(cipher_size);
        aead.Decrypt(cipher, {}, {0, 0}, plain, {});
    };
    // 10 plaintext bytes need 26 bytes of output, so 25 is one short.
    EXPECT_DEATH(encrypt(10, 25), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    // 26 bytes carry 10 of plaintext, while an output of 11 asks for 27. An output that is too
    // large is refused just like one that is too small.
    EXPECT_DEATH(decrypt(26, 11), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
    // Shorter than a tag. The condition adds 16 to the plaintext size and does not subtract it
    // from the cipher size, so nothing wraps below zero and 15 is simply compared with 16.
    EXPECT_DEATH(decrypt(15, 0), "cipher.size\\(\\) == plain1.size\\(\\) \\+ plain2.size\\(\\) \\+ EXPANSION");
}
