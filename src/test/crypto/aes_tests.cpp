/*
 * Checks AES-256 in CBC mode, with and without PKCS#7 padding, through the length each call
 * returns and the bytes it writes. Hex table rows are decoded by FromHex and run through
 * encryption, a repeated call, encryption in place and decryption. A second test collects calls
 * that must be refused and confirms that none of them touched the output. The last test builds
 * padding by hand: it encrypts with padding off and decrypts with padding on, so that malformed
 * final blocks can be produced at will. Output buffers are prefilled with 0xEE where a stray or
 * missing write has to be noticed.
 */
#include <crypto/aes.h>
#include <crypto/hex_base.h>
#include <test/crypto/bytes_from_hex.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using UBytes = std::vector<unsigned char>;

// Copies the decoded bytes into unsigned char, the element type the cipher's pointers use. An
// empty string has to come back as an empty vector, since the loop over the tables recognises the
// refused message by that.
UBytes FromHex(std::string_view hex)
{
    const auto b = BytesFromHex(hex);
    return UBytes(reinterpret_cast<const unsigned char*>(b.data()), reinterpret_cast<const unsigned char*>(b.data()) + b.size());
}

// One message with its expected ciphertext, all in hex: 64 digits of key and 32 of IV. With pad
// set, the ciphertext is the next multiple of 16 bytes strictly above the message size, so 15
// bytes give 16, 16 give 32 and 33 give 48. With pad off, both have the same length, which must be
// a multiple of 16.
struct CbcCase {
    const char* key;
    const char* iv;
    bool pad;
    const char* plain;
    // Must be in lower case, because the test compares it as text with the output of HexStr.
    const char* cipher;
};

// FIPS 197 appendix C.3 (one block under a zero IV is the bare block cipher) and
// SP 800-38A F.2.5 / F.2.6 (CBC-AES256, encryption and decryption of the same data).
const std::vector<CbcCase> CBC_STANDARD_CASES{
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00000000000000000000000000000000", false,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f", false,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Random keys, IVs and messages around the block size, with and without PKCS#7
// padding, enciphered by python3-cryptography (tools/gen_cipher_tables.py). The first
// row is the empty message, which this cipher refuses.
const std::vector<CbcCase> CBC_RANDOM_CASES{
// BEGIN GENERATED: aes_cbc
    {"c4fd37e3f1598731c0fbedad93a5ec9eb4920d053dd7ab63d6e7f6d45e4cb3ee", "ba8cea4bcee175379e181a89bf7e6f6d", true,
     "",
     "ff13487703ef4b1dd954750285122d62"},
    {"18de0a53c8d4aaf511a09f7e2a8d00fb900989e23b9e0c4283070cc31c789262", "f43d6f30ad17e87ef932bc0db833d34d", true,
     "63",
     "317075b5bca664d58258fce62ba473bd"},
    {"afa16a2c07006ab2a50e04cde6ac3b4f5271ad69e22790276f4a261aa1e3b726", "9fcb5dc49624e1f94383cd20e3026956", true,
     "fca8995a021e20d211470326bb2b52",
     "15a087d0c1ae7e08d49472983a7efc9b"},
    {"ae51b3f8ecfcf39036b27a8600e7267d52b2794057770d52496f5e1bf69c9521", "3f2991015a478995894c322cfaabea5f", true,
     "29f877562101cc72d57b3fb458fa7453",
     "6dc8c828174badbfa1d191a641631db7f60dbcbc0b9b6c198d954f65dea81202"},
    {"a9e76a9a9aea1d2ace3d2e72c13f013694a77fd53e8ec316c16ac317127c0e83", "ca5dbbc32d114b43f6305919066e5f43", true,
     "378e3e7ccdd0f1f7a2b009781edf427fc3",
     "9427f3c47f10c696ac9b49061754d0d8dae8509e7e9876675298c788b9e2b32c"},
    {"b2ba200f3ddb86f7cec6cbeca4a857868bd0255ed8d67e0cf9da843591aaf6ce", "74cd378502fcbea7d3e2d497df2c39ac", true,
     "1ee16a9471f4b9ea095d73b9a3b98b22f01fa1ed614c62b9cf590be3f8d704",
     "2bd4f9209089af9fba9716f9ed34db3a3940aa920928b1ac67883789f99e2dbf"},
    {"2b2434472dd06ba8e2e9527e49325537554dce72a539e27a89336df599a78383", "f42b53b7d33907989a0d4c91b733d8c0", true,
     "c713427f2e83587277bdebcecb404f958eec5538418a80b15b2bbc971d3f70bb",
     "3a383c7d5bcf9db160a5045b1e36e280f2930b3ebb37b83cc3b46ad3e8a93781024e205bce6644e3a0fa0db2f91855de"},
    {"9bed2bd88c0e8aa011e21ec07a1d581f9b6a9135ffc31f52bf415cf6a2d2f9c0", "445ad6f665813944d83c93204978a231", true,
     "1389a94848d08e33f0e8ec7d5be16a4a02af5b1bd1f8b4d46e53b86c4ef6d602cd",
     "f3f2f26d07d9ac7481cc9e6c6f769017fc4a0e9985123200ef1a9ec37d4c77e3b4c32e91fa50e8cdb23923bb416f0f41"},
    {"9cdf088be871a626bcac1bb054562ec43e30b418d07e0986f45fd32c2766529c", "acd86fc6c8016e221f34d3d83eb64c20", true,
     "3f069867d3ad3c927f47a6aabb00bbefbe40fb5b76589482824cc5af40b132e0c9225717f89fc05f11cffc96e3b87b7b6c44dea77a3387e2c4ccbb8200d761e4"
     "ec0f237dd947a4d39f22ad4f706e342721820647805ec2e7b1b65195db4116ab17a73814e5c338def561b34817933891bf1a348d1173c289b251b37d739f1c15"
     "71626625302491e14030e0da9f8c897fb0a288f11c1fe2b262daa37146312f2392ed00c00810b73f1f7337272200ced4da44d4abb47351379d8676af1cc1d9a3"
     "7ec30f4b21c205515a08348e18cb2f648fe331a8e6131c71b3514dddfedea5ab463becd367f49d6b9174562b3a8c45fe0a0f273c337d0b2a7bade7f4df4ec699"
     "3d61621b061d60ab4823030550d3f98685ea0e57882bf795df3ed541c125d5c70d431e7e83323be51ba40afff95152c1ca41c2b20f794755fd9eb85dd297fbea"
     "a6e860e57202ab80c0a146136c9b6fda9b4f51920b74a258b422eaed213dbf1f7af380f8169346880eff7ea4fb65ae3635f327f5bfd52ed1ffda1f55a2aa2d91"
     "2e95cabb563c3dd9e124629e63b09ac859a83fbd1b24b3e2252b6291f9e55947e61375a536d2c66f56f0d1a8fe495938a60e0afde0b39f22c67cd95cd46dfa63"
     "8c14d108d699b5866bd46b27b2272fbfc2e1c5e2c1efa8acacda119a21cec32b43cce965b387aa40ee9e9ca8a6fa66f9532fc012af4daa043e32a3c4f6519226"
     "174b5763e88be9946d88a75a0b53fe279bbd82887f390d6e3ede197927296e3b9ed945075885814e192cd39f2ae5fefc5c10ed203ea90a2b76e470e0e3642948"
     "0e98fed24bc4a7db7eed47e99ed346bc4c9a033d7cdc777df6c7b6eb545f434178c50a1250b4b95d03e4abb90a4f6e5207824c7015ffd10740b88e9f3b3bd04d"
     "c127cef76d093570ad3ac77818baae8249d42289f44715d40bc88edcd755e1234f0aa176de84bc5fa9ddd1c0b58cacf216eaf3f33315fe21af34f9e4579723a3"
     "adb613a43f730d371c103505eeb776056da15183899b92ff7260829ccc258a8b1c47c5722443145d582a4df33e9230bfcba8b64705ab1171103523a4437a359f"
     "f715c8d66b2c22e91a383d704a83202750273887a576f2a4367d5742fc4776e840eee6f9b8e13438a6a3ed6a27e8cde4a42269cbace14d150699d31a4704fe81"
     "79c164dbb30ae5a6bed114165c3fa335fcb988c286b076710e25e72a892b6d3c76eafe8c7424cc13acc09615bfba620dc2c3c21ee6ab8f802c8be15b40469263"
     "26a49a3867fb7300338e49bb9375cb141ac6bc9b1514656a88b8c271c5f6ff85ba194e1f16764d8349184d0ead666933a5c06792fe3563d05f779caea3f01f92"
     "b6f35b53a3daf61883a215fce236bc8e6fc46ca55e053861d62d3742ff4c29848358b76c6f340eb8",
     "f680733c921457da13035e745e883e10bc1e02cf9d37f20f694e61c90dd1979cc039340d7fe4c33a7bcc4901e17944780463755abb31a355f60bc4aff6cc227c"
     "845f49ffa1c3eed40cc928c1d2c13d81ed1b1eeaf61140ed5df0660eaa1e4dc7d882f2c30574ef8f76a98f78e7b78376f7df5042c01541e031999992e2b3b1a0"
     "9949fb90377a8dada8dc6f70e68f01edc3fc5dd07a29d2ecc9ccc9f6f4c6a151d69f526de866a2ceaa092846098a977e9bde54248af9c7ef718d4e6494c2693d"
     "c1842c1f64d00aeab9c939b9a2dd57ecc5c6ec02d2b706c357b33ca41e070d6c46ac7923d7f01c3ea929f007101edd44801a3fce0538be3fc4f2968a95bcd9fd"
     "e42a62e78c1a20bacb9699b2f5f9df84b3f26869dfa3d5d058dea3a6a6ac73effe21e435bda569fe4056dca1b9080b216a32caadef3f2b538222d0e9fa8007ed"
     "29d114eb057f852a454e7d6e6593fdb5073f8c5c895ff7f1a8b3cd200104e7afb467c44aff74942aad3be027207722d1eabef043f2ed9be1eba1b5d3c63a1a72"
     "973ba8fa132056f46d58af04e0e2c96d7df5dd7bbb27618518ef8b05327929086822da7c5f6beb320392660ad69f48a5647db9ce75b0238bb952673ad43bd6ac"
     "00e5e26b0108928fc5e150738060f03c1254d15ee58e099fa6a66f212d331744b7f5d4f149a8be56f219cc92894e9b6bff51487033e79f07b0d46531bdf0ca40"
     "cd63975c05a3c9a04e43cb99b3ad07d58116c6770762b89bf46d00c344525ea9e983955837717078c6853e2f2d84b9f89bc37a7e7e0966eac624b88781d235b1"
     "036db68bdf166e0b553e4313a6d3202b8bf7a6fa4fdc38295e6b91be1415d1da2694fa9594527855027ff944d3a949da7a4edde3c20dfacb61ebc1fa4b28acfa"
     "8eeb17406fd6f0eabee1728737611df4deedf8db8ae053b39fcf17db6ef75a1f8a72c90fd50287292ce43126f171034e22b00960422f8405baa67d4cedba9885"
     "e997428f055bf7b0d3d5c0b5a4dd70ac935d1c9c40acd19748a40b3b4b125b7b91f31a03f6d943c6c16dcd84b9904b7981c80724b6a7bfd48abc56719f1ec6aa"
     "dbd3d8b3504399c6fe20990cb0dd3b4a7531075f3ad78bf95f6f40046b942e225f3f33b6132a0a7f42bdcc3492a35094059bb4bdea11934ec3aacfc1c36befcb"
     "9be9bbd1e8d6a1621edf3f79c974c8ec9638938b3c5523a3b6fa0638b762145f8da4abda490ae955356b7e94d2e4fba023ed57cf6eb3ad8d01267a42b6edd5d7"
     "a1259276bebaaaab4c31616145b7b692fc2cc3f58580ca179596ded24b2d5bb91703670f5ae3e43bb7c3c6a2f660ee214c97797b0510cf44b687dc3e2eb438a2"
     "2ad96491378ad2b3e0c7fac3a8b6f0a4b138d10de85e992b6f6f98eb84834dda843dec960160ef31a59da814c1f0d7e1"},
    {"653faec31cbe3dfe7bc381481f6b482ca8993734566a5364ed6def76f6f79a50", "0e1f08f9a08c73961e02ffef8ab82d76", false,
     "c87c7d6899d2bf886f81549d70fa92fa",
     "7baefa52d29643f739987aa8f3df332b"},
    {"3be7118f9ed212d191931c7cd39495a7e8319fb90e1cf3c403712e382e197c4e", "47ceea451692bfa7d5b988708ecbd09b", false,
     "780dd8101028e07c4460ce760786b03d8ee11883097eddd345318ccefa98c9b8",
     "b5aa4850fd7fa7738d5712ae09c76aab5a542ee480e9d152a7e49c34ab46d62c"},
    {"5a8bfd648df8d769d1e889bc2d8725bb5d980c836a45f30ffc606e0fd6356b4f", "f105c5b2d7c967b0abc25cea271e5231", false,
     "0fd17fa5974fb1256120eed9e8742dfb3a5db3f3c758d0b4280c47ec6cd0c92449ab46e72fbe66364c577a4bf5121f85",
     "a3e835314079331067c8e85871e21b80b1996373d2e1457e1a3378311d5d248724151c147eb036079352ec1a8bc4645c"},
    {"8123dfe8d0774cc5c2123b5fa36a7b425c9b32558ed932582339a8f9f9490a83", "888fc2d3e092917b220952f7d1f72d8d", false,
     "376097dfd64f339a261697e3b7a3349d5c9410e457cd79f95ecfdd65ab527c925a32e7e246c6aa12a2b8852d940d5ff71a9fb96016ddb234eeaacbc0af6d0ff2"
     "724a31a24cacb7e6c8b5f284675a6c422614e6b10562fe86273b4e1b9ad5fa37a2a3c639fef024372b60f5f957113e791e615026ee841437d2eefb56a63724fa"
     "5fac74971a67dc642b5855786b235f5aa654cb282fe629649d8da619cfe0217bd23cdcfb73cfd676f296f9d55303ab0fc9ab63f9d99ed8e9ce49e990ed4b5707"
     "f588b55689cffc513b08521a6e000f49e0f0571ae080a5affb0e5d93c8851d2604393b89938321548675492273fcddc27404214aaaa9ab943447311bf606ee3c"
     "adf1369ef32d7867ad6dfee66e26cfab4b6824aca844538a2069c45be9e9feb2404d545d351223abb1d31c0353a61c9d286fa77fb2fe290020f822323af5a183"
     "560890dcd5392e5029281f0aa9ca78253f0fdfa2141ac9bf1395af1ac93e405b078c12664f31a9e3ad10c4d18756eaad289124da96f15a278372fc4d21883af0"
     "e69dde8674514d8491c00ca1b035f7ae55127c59d447fd395614c6fba08a15e34c4bbdd848576e21abe4811668bb5d68f00d2fc9c7a51604fc33f96cac6dd425"
     "68f5946a50075c4368d030ec2af6fb4c8148ee779687ab98d3a4d90325965a2777d9e2bb06df6fcaea9baa8f0134cee0c088fa694e2e41eaf0106b5bb8582d5d"
     "72f6975321e59336bdcf2f19a5fb3edca583cc2636b52fd80cac812517fbe2f874a4a660da9ce4ff93002264bf738539fc67182601cf0837ee7c4dfa008a6765"
     "ab2415b68eb05058ca23040961ae0eaa8d1df7f39358c0da8c5589d9819b944413ef427bc9e85806eec392b4758dd040a79f1e732f624390958c8208f5712623"
     "791a31ec66fbf9c60b3ea0062c66490659d52080fac44417cf9ef4632b86d96327fc4b9b05b4f77706c33f9e069961854e6f4a51c561ce21a371cfb6a6a60d3a"
     "1e561c37029d4954e5169785c802a135376b1cc6fa0ef438b1bf942dd3e9a702a3d5646fd9d122c3bbe9286bab384148798163af19a9cba7d1c8f9578a9f5785"
     "47613f3b07d264eb94ff339e46cfac60b1e52a0d03a2ce3afffcc059ef99c1c0af0e705716633c920b645e8340b2ed068f5cd209c3abcaf17ea0022cb231a70a"
     "4d1d234c4f6630a24b7e33ebc20504cb841eee7d9675dc9dfaa04208f2b4474a09c77f7962304dd20175107cea64210498dc7d76f16924509aab01793557cbc9"
     "431911d7e7da991815bb170aeaf5ee7846642d1c3e96feabada1974d22cb65f9ed2ceabae4120e5341508e4fecee402a61fc179e37432a5d14ba76339317c831"
     "f8b608ba0a4b6d018652a0a7154eb69b7336afa9aeec143890ebda30d1fbd324eea7802fcca9994fd56fe6708d162956",
     "40dace38b4af5d0b25c6ee8234597b9e5f3f99e0d8988c977be90751d4d1f036829ac7396903307955648a600264edfd349370d180578a1870d3b024b9844837"
     "051ba3bc72e8c928d496432563462f0fd45b0833d6ef65364bdd8bc67706e70e0bc9f9c686e6e724ed5419ed4b706726c8f37ec546eec5a274e04888f99b8007"
     "c57007ac19c43f7455408b62944e874de50c4ed24aa2f8311956a2df06dc598cf005d2f36b7a5046bffcfc2860f9e2095a0e07f91b85d13606579f66d8027140"
     "e158119224a4f1d3f2a2d3132f4029334335f18530ee2b7dbaa24cbf60ac155caf47f1449dbdc741ce84e4ff570752f87c26f749e5df8e00f9378c196ac52e68"
     "266253883a7e222d0b790f79c39af83e17af609d65d2c50904d0dbf3fd9519da1db43fdb982d390e9780a68d6cd4e5d1502ce90d2dd22169541de4d3760bb322"
     "4e6f93bed89422092be514b7cb2dd2ca7dcf190d134a6b200e7190e770dcb904f0f5eb8fd5956eb75681cebf109872ef785d7f41abbffbb052cd2329d9783b84"
     "8de33e49491beb3714a7d3fc1d8cf97b30ec35b6640bf569b97aafa880650adc2ae7fd7019c430196c059af6485a23ead42360b7b4f3f35d382e945539561365"
     "381a384e5344f134d2545b4f1805e2aa8425123f283e59369983966b0b8ae24a36b984ff78ccce7dcbc4979fc23b553313a53010f9560ae16b24b8701d271c74"
     "846d0cd4c085f2011dd76cb55047688aa27a8c7335ad0915a1f02d56f6676320de3da6d4d69545078bfef2fdbed3ea225ad123f7b5b64ec355a5952424988232"
     "d8d7b0ac11db87629473c72b12e8904780a17cb71acbc3c089873889938c2cf63915df800a8e8edaf580d9f989970465077091d3298afe63bd09098a532b03eb"
     "fcc3d67283e915bf14f16b1d15e75fef294c1df0d5b33a6fa094fb505e4a95ba32fdabe0cf15003d67609779982c3f48511cf5f9e56a96c5de9b1a15f6f0b2b0"
     "97b43ffb8b0db1dd2674914d37f7ade2e7dc1472c73cec96c3b7b1b1a28cd9a3fc71c3ce6b01d3dbc90d9f0f32002ce2d0ede3d9267bfae88dbdd3040e44aaf1"
     "26f47816c83c39947bda06a44cbdaa55b238f25c573185b0752ccd8503a247e7287eae7330fce730928b5e23e36a531e57cca935359848e8834c8ea5f3dcc89a"
     "4da312c337713e7b3337040029b3ea612412c02de4ef9228f64639ccfc864764b102fee26cb5ce13f8767bd1928254f193fd5eb6b24270130d40e42105971f3c"
     "9853567323222e3719f2b45df5be162c2feccd10efe48865153d85573450c1e27ec988de557e4bde2064a1c28547088dac9e5a9ce664ad321c861c5f9f302bea"
     "cec5b215002ad1ce3410778d5f31bd1bf16072c452e00e441b056d88b458481ca09a2f0f549fb8c515ba290e0c1f6804"},
// END GENERATED: aes_cbc
};

/** Encrypt with output room for the padded size and a guard byte behind it. */
int EncryptInto(const AES256CBCEncrypt& enc, const UBytes& plain, UBytes& out)
{
    // Padding adds between 1 and 16 bytes, so size + 16 holds the longest result and the extra
    // byte stays behind it. For 16 bytes with padding the buffer has 33 bytes, the result fills 32
    // and index 32 is the guard. Assigning discards what the vector held before, so after the call
    // whatever was not written still reads 0xEE.
    out.assign(plain.size() + AES_BLOCKSIZE + 1, 0xEE);
    return enc.Encrypt(plain.data(), int(plain.size()), out.data());
}

} // namespace

TEST(AES256CBC, StandardAndReferenceVectors)
{
    // Iterates over pointers so that the two tables are not copied into the list.
    for (const auto* table : {&CBC_STANDARD_CASES, &CBC_RANDOM_CASES}) {
        for (const auto& c : *table) {
            // The key and IV vectors are declared ahead of the cipher objects and so are destroyed
            // after them, which keeps the pointers handed to the constructors valid for the
            // objects' whole life.
            const UBytes key = FromHex(c.key), iv = FromHex(c.iv), plain = FromHex(c.plain), cipher = FromHex(c.cipher);
            SCOPED_TRACE(testing::Message() << "size " << plain.size() << " pad " << c.pad);
            const AES256CBCEncrypt enc{key.data(), iv.data(), c.pad};
            const AES256CBCDecrypt dec{key.data(), iv.data(), c.pad};
            UBytes out;
            if (plain.empty()) {
                // Refused, and nothing is written; decrypting the standard one-block
                // ciphertext of the empty message gives 0 as well.
                EXPECT_EQ(EncryptInto(enc, plain, out), 0);
                // For an empty message the buffer has 0 + 16 + 1 = 17 bytes, and every one must
                // still hold the fill value.
                EXPECT_EQ(out, UBytes(out.size(), 0xEE));
                ASSERT_EQ(cipher.size(), 16u);
                UBytes back(cipher.size());
                // The ciphertext is well formed: its single block is all padding, 16 bytes of
                // value 16, so the message length is 16 - 16 = 0. That is the same value a refusal
                // returns, so a caller cannot tell an empty message from a failure by the result
                // alone.
                EXPECT_EQ(dec.Decrypt(cipher.data(), int(cipher.size()), back.data()), 0);
                // The remaining checks need a ciphertext in out, and here there is none.
                continue;
            }

            // The length has to be right before going on, because the next lines slice and index
            // out by cipher.size(). A failed ASSERT leaves the whole test function, so the rows
            // after it are not run.
            ASSERT_EQ(EncryptInto(enc, plain, out), int(cipher.size()));
            EXPECT_EQ(HexStr(Span<const unsigned char>{out}.first(cipher.size())), c.cipher);
            // The index stays inside the buffer, as the ciphertext is at most 16 bytes longer than
            // the message and out has 17 bytes more. Without padding it is the first of 17
            // untouched bytes.
            EXPECT_EQ(out[cipher.size()], 0xEE) << "wrote past the returned length";

            // The IV is not advanced: a second call gives the same bytes. And in place.
            UBytes again;
            // Whole buffers are compared, so the untouched tail behind the ciphertext has to match
            // as well as the ciphertext.
            EncryptInto(enc, plain, again);
            EXPECT_EQ(again, out);
            UBytes inplace = plain;
            // In place, the buffer needs room for the padding before the call: 33 bytes of message
            // are enlarged to 49, of which the ciphertext uses 48. The size passed stays that of
            // the message, so the added zero bytes must not find their way into the result. The
            // surplus is cut off afterwards to allow a plain comparison.
            inplace.resize(plain.size() + AES_BLOCKSIZE);
            ASSERT_EQ(enc.Encrypt(inplace.data(), int(plain.size()), inplace.data()), int(cipher.size()));
            inplace.resize(cipher.size());
            EXPECT_EQ(inplace, cipher);

            // Decryption needs as much room as the ciphertext, not as the message, because the
            // padding bytes are written out too. The returned length says how much of the buffer
            // is message; for 17 bytes of message that is 17 out of 32.
            UBytes back(cipher.size());
            ASSERT_EQ(dec.Decrypt(cipher.data(), int(cipher.size()), back.data()), int(plain.size()));
            back.resize(plain.size());
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(AES256CBC, RefusedCallsReturnZero)
{
    // The data is only 64 bytes long, far less than the huge sizes claimed below, so those calls
    // have to be turned down before they read any input. The output is prefilled so that one
    // comparison after all the calls can show a write by any of them.
    const UBytes key(32, 7), iv(16, 9), data(64, 1);
    UBytes out(96, 0xEE);
    const AES256CBCEncrypt enc_pad{key.data(), iv.data(), true}, enc_nopad{key.data(), iv.data(), false};
    const AES256CBCDecrypt dec_pad{key.data(), iv.data(), true}, dec_nopad{key.data(), iv.data(), false};
    struct Case {
        const char* what;
        // Holds the return value of a call that has already run: the calls are made, in order,
        // while the array is initialised, and the loop merely looks at the results.
        int result;
    };
    // The size of -16 is a multiple of the block size, so a remainder test alone would let it
    // through and the sign needs a check of its own. INT_MAX - 15 is 2,147,483,632, itself a
    // multiple of 16; padding adds a full block, giving 2,147,483,648, one more than an int can
    // hold. It is the smallest size for which that happens. Sizes 17 and 20 are not whole blocks,
    // which is refused when encrypting without padding and when decrypting in either mode.
    const Case cases[] = {
        {"encrypt null input", enc_pad.Encrypt(nullptr, 16, out.data())},
        {"encrypt null output", enc_pad.Encrypt(data.data(), 16, nullptr)},
        {"encrypt empty, padding on", enc_pad.Encrypt(data.data(), 0, out.data())},
        {"encrypt empty, padding off", enc_nopad.Encrypt(data.data(), 0, out.data())},
        {"encrypt negative size", enc_pad.Encrypt(data.data(), -16, out.data())},
        {"encrypt 17 bytes, padding off", enc_nopad.Encrypt(data.data(), 17, out.data())},
        // The padded lengths of these exceed INT_MAX; refused before any byte is read.
        {"encrypt INT_MAX - 15 bytes, padding on", enc_pad.Encrypt(data.data(), std::numeric_limits<int>::max() - 15, out.data())},
        {"encrypt INT_MAX bytes, padding on", enc_pad.Encrypt(data.data(), std::numeric_limits<int>::max(), out.data())},
        {"decrypt null input", dec_nopad.Decrypt(nullptr, 16, out.data())},
        {"decrypt null output", dec_nopad.Decrypt(data.data(), 16, nullptr)},
        {"decrypt empty, padding off", dec_nopad.Decrypt(data.data(), 0, out.data())},
        {"decrypt empty, padding on", dec_pad.Decrypt(data.data(), 0, out.data())},
        {"decrypt 20 bytes, padding off", dec_nopad.Decrypt(data.data(), 20, out.data())},
        {"decrypt 20 bytes, padding on", dec_pad.Decrypt(data.data(), 20, out.data())},
        {"decrypt negative size", dec_nopad.Decrypt(data.data(), -16, out.data())},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, 0) << c.what;
    // Has to come before the successful call below, which does write to the same buffer.
    EXPECT_EQ(out, UBytes(96, 0xEE)) << "a refused call wrote output";

    // Padding off, whole blocks: the size comes back as is.
    EXPECT_EQ(enc_nopad.Encrypt(data.data(), 32, out.data()), 32);
}

TEST(AES256CBC, PaddingIsCheckedOverTheWholeLastBlock)
{
    const UBytes key(32, 0x42), iv(16, 0x24);
    // With padding off the plaintext is encrypted exactly as given, so the final block can carry
    // any pattern, even one that a padding encryptor would not produce. The decryptor with padding
    // on then has to judge it, while raw_dec shows what is returned when no judgement is made.
    const AES256CBCEncrypt raw_enc{key.data(), iv.data(), false};
    const AES256CBCDecrypt dec{key.data(), iv.data(), true}, raw_dec{key.data(), iv.data(), false};

    struct Case {
        const char* what;
        // The edits are applied in order, so a later one for the same position replaces an earlier
        // one. The last row uses this: it sets all sixteen positions to 16 and then puts 15 at
        // position 0.
        std::vector<std::pair<int, unsigned char>> last_block; // (position, value) over a block of 0x05
        // For valid padding this is 32 minus the value of the last byte, as in 32 - 5 = 27; for
        // malformed padding it is 0.
        int expected;                                          // for a 32-byte message
    };
    // The last byte n claims n bytes of padding, and n must lie between 1 and 16. With n = 5 the
    // padding covers positions 11 to 15, so a change at 11 or 13 is refused while one at 10
    // belongs to the message and is accepted. The value 0x85 differs from 0x05 in the top bit
    // alone, which calls for comparing full bytes. For n = 16 the whole block is padding and 32 -
    // 16 = 16 bytes remain; there even position 0 counts.
    const std::vector<Case> cases{
        {"five bytes of 5", {}, 27},
        {"last byte 1", {{15, 0x01}}, 31},
        {"sixteen bytes of 16", {{0, 16}, {1, 16}, {2, 16}, {3, 16}, {4, 16}, {5, 16}, {6, 16}, {7, 16}, {8, 16}, {9, 16},
                                 {10, 16}, {11, 16}, {12, 16}, {13, 16}, {14, 16}, {15, 16}}, 16},
        {"last byte 0", {{15, 0x00}}, 0},
        {"last byte 17", {{15, 0x11}}, 0},
        {"last byte 255", {{15, 0xFF}}, 0},
        {"first padding byte differs", {{11, 0x04}}, 0},
        {"middle padding byte differs", {{13, 0x85}}, 0},
        {"byte before the padding differs", {{10, 0x99}}, 27},
        {"sixteen claimed, one byte differs", {{0, 16}, {1, 16}, {2, 16}, {3, 16}, {4, 16}, {5, 16}, {6, 16}, {7, 16},
                                               {8, 16}, {9, 16}, {10, 16}, {11, 16}, {12, 16}, {13, 16}, {14, 16}, {15, 16},
                                               {0, 15}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UBytes plain(32, 0x05);
        // Gives the first block sixteen distinct values, 0x30 to 0x3f, so a misplaced or skipped
        // byte shows when the whole buffer is compared.
        for (int i = 0; i < 16; ++i) plain[i] = static_cast<unsigned char>(0x30 + i);
        // Positions count from the start of the second block, hence the offset of 16.
        for (const auto& [pos, value] : c.last_block) plain[16 + pos] = value;
        UBytes cipher(32), back(32);
        // The decryptions below are meaningful only if both blocks were encrypted, so a wrong
        // length ends the test here.
        ASSERT_EQ(raw_enc.Encrypt(plain.data(), 32, cipher.data()), 32);
        // Bad padding differs from the refusals in the previous test: it can be judged only after
        // decryption, so the output has been filled although the result is 0. A caller therefore
        // has to go by the returned length and not by what the buffer holds.
        EXPECT_EQ(dec.Decrypt(cipher.data(), 32, back.data()), c.expected);
        // Even when refused, every decrypted byte has been written.
        EXPECT_EQ(back, plain);
        // Without padding the whole size comes back whatever the last byte is.
        EXPECT_EQ(raw_dec.Decrypt(cipher.data(), 32, back.data()), 32);
    }
}
