/*
 * Checks HMAC-SHA256, HMAC-SHA512 and the 32-byte HKDF against published vectors, generated tables
 * and a derivation rebuilt by hand. The tables hold input lengths and expected digits, and the
 * input bytes are regenerated from those lengths when a row is checked. Small helpers turn a key
 * and message, or HKDF inputs, into hex so that a mismatch prints readable text. The MAC helpers
 * are templates, so both hash widths go through the same code. Further tests look at the raw
 * storage of a destroyed MAC and at the length limit on the HKDF info.
 */
#include <crypto/hex_base.h>
#include <crypto/hkdf_sha256_32.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <test/crypto/test_bytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

// One expected MAC. The seeds for key and message are computed from the two lengths, so changing a
// length or a seed formula makes the stored digits invalid.
struct MacRow {
    size_t keylen;
    size_t msglen;
    // Full digest in lower case: 64 digits in the SHA-256 table and 128 in the SHA-512 table.
    // Comparison is by exact text, so upper-case digits would not match.
    const char* hex;
};

// Python's hmac over TestBytes(keylen, 7 * keylen + 1) and TestBytes(msglen, 11 * msglen + 2).
const MacRow HMAC_SHA256_ROWS[] = {
// BEGIN GENERATED HMAC_SHA256 (tools/gen_hash_tables.py)
    {0, 0, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    {0, 23, "67200589b8e37b4730014183d29619af47c8f19ee640d16e822077370f4c3e92"},
    {0, 24, "a4f4c7c309008f46740d7f6d93be42dd99c26b51bfb79c29e151d3156f4b3fd6"},
    {0, 55, "f9602bb6e10a153df0e939c7e0d8d69e7233cf3578b733ab6fb7acd0bb8e1986"},
    {0, 56, "b973db2b20e431a2c9003f5af67771c9e7f4247ed968106149b2eb5ef7e9bd01"},
    {0, 64, "7b376bc755b88b9f8e418cc1b48356d139234b39457725b926f604afa230a549"},
    {0, 1000, "2205ddf67b8b8fc6da783492de329c701323ae73a0f9d297fae2476ce60b61b0"},
    {1, 0, "9225d71ff4046944e16b095c6b41d9570088ce09b46ab56fd0f57c0cfa70c4a3"},
    {1, 23, "8c7ef124caa83278a3d70ce396c43eb9eb9391909edc59efb183d00098b43e6a"},
    {1, 24, "95a3caa6d7d160c7b6ddab40d7e8e8099f4de468ae1d5e4ac9909226be6fab5c"},
    {1, 55, "fb9e94f7304d3e8aaaa2a7352aef29c706a3bd0b473691aa0103156dd7127194"},
    {1, 56, "a2960846258d918b8964501cca7e6f1578c3c1e5c97e59b24a89b5cf8087cc27"},
    {1, 64, "baffa1087ae83ca2f4725d2cd4b56df5c13409e56e6ea5a254f57ab76383096e"},
    {1, 1000, "f7bc39094659bacb8ee05ed28fafe862952d8c60fa37e9167d6eda5f00ef4267"},
    {63, 0, "dd9c2ffcff6ced76316079f8c7778e41f3174f7f7a83ca27a53700ec0f61fe07"},
    {63, 23, "21628f5a36e20615b8115dca56923dc0f20dbeb1c6ae257b7d1a4bba637c6d81"},
    {63, 24, "fe4cb8216a6be9c367c058898a83826b8fda50cd28b5165ec4c3f45c68824a5f"},
    {63, 55, "c731110d0051ba66942df0bac6dfdc4061d8d9666e21135156b862120597f216"},
    {63, 56, "62ca0f0bfe1966ae820b2f8133ce9ca97a31146f5db27ef9a764b89de33b665c"},
    {63, 64, "f0f2b0d00a04ddba2189343c96992a3a818a036785e4bdaad6fb5a3621b00791"},
    {63, 1000, "74d275210e08c3e929b21788e14ce71dac33213c9dc8102e0bcc8a8d19d25eee"},
    {64, 0, "02514174a3d422f93f4568e451147653676e8631488c7eefc201192345fa0454"},
    {64, 23, "ec69e0be463247c0ac24aa7a9fa9a06bb7eb5b65670465588bee35a1e10251a3"},
    {64, 24, "6f581f3269e6f18bb8065b7f2524e9f502248fa3d125e417d9af3a8138b1974e"},
    {64, 55, "74f9505d0b76b92b5d0d3e515d617a081a656f9fa3ffda6dec146970360e212f"},
    {64, 56, "b4010b3b5b6b1f80cff7441e5f193bc3a2acb1b34b42e242f94ec546bc401b1d"},
    {64, 64, "0db26721ef06cbaef3123d99a1470a3ebd17de0aa064a819b73a4c28ed1b451e"},
    {64, 1000, "2ef4dcaa4b32a05701c566073b3307afeaac5e5eba5a9ca3be58aa52a30d5e95"},
    {65, 0, "e53e1a4323538c5075ded7e71c88f939f02879b5d1fa3688e337d75e416224f0"},
    {65, 23, "e01fd8fc2931d54eb6256c0218c2920044cff4494d512b40dd215814d13f6136"},
    {65, 24, "6c312535098fe1c7084fc92dfa49e620dd94fe5e63c5f8bc559a5cb59a463c77"},
    {65, 55, "19895a76b7a94a3cddbe668ee51675fe4e7f8dd4fbdc47f32985680705710a27"},
    {65, 56, "c4f32047ccdf4b542819a34b55c2a706c7f6d77ed0cb23a1bade88c456fb7034"},
    {65, 64, "dbc081f691b39d1bce9b5c6aedbd99379d5e7d94eef6f75824df4e7a7923cd63"},
    {65, 1000, "76d9f60d916db07e25fcf6d99e09dda2b8ccf157bd550275f17364c8539fc358"},
    {192, 0, "698db0fbd82768e888eb507828377988ddc432636f00db0046351ee812287075"},
    {192, 23, "c2d55f8ca26bd6586d2c1caa19a41a83e0f280edeb4e18b3f9c0b8a383a47ad2"},
    {192, 24, "e62dec74459fb3d4cac417e3a2025dd4262de757562a396c30ae8e3e7fc6e362"},
    {192, 55, "890178adbc37dd5c8d8d03be860fa97ca4b612a5ea184aa53d754cd3be9d00cf"},
    {192, 56, "96130b7a99baf54c7a5523ae8603c5f6494b787a85c073dd8bebc8be12bd9f63"},
    {192, 64, "b7282eb74cd9a99da9973ad251691558dc91359d01b7fc810ec13f6d34b76b42"},
    {192, 1000, "8fa7bda5765ca05a5713e7bb8a1bb7a1a8dfe87e5a424fef83b6912df015253b"},
// END GENERATED HMAC_SHA256
};
// SHA-512 works on 128-byte blocks, hence keys of 127, 128 and 129 bytes. Its padding takes at
// least 1 + 16 bytes: a 111-byte message ends exactly at 128, while 112 bytes push the padding
// into another block. The key block hashed before the message is a full block, so these thresholds
// are the same as for a bare hash.
const MacRow HMAC_SHA512_ROWS[] = {
// BEGIN GENERATED HMAC_SHA512 (tools/gen_hash_tables.py)
    {0, 0, "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47"},
    {0, 47, "99f3c51f7652b8660e0b66b7bebb7e71f797d529289cdf2fbf71c723d8c0d23921fccf8a725c78bdcc7a4b069269837a55c0f3c0ca337d196fff7bda482ab005"},
    {0, 48, "c0392a1bf789139f6286eedb2c6a866d941778f9ccde8449e00da69857a5688f31fc772c73ffe17653946f5eb42d495902a6c8bc6264476dfcb7ae082255d6c8"},
    {0, 111, "2c71da484cbc91207c8ec14c4d370ff22176618a06bd5769e30e71d8e1238f420c9a0816bea3b4d3110ec2d14d612f5097e6bc2a5bd1f74950101e19919ec526"},
    {0, 112, "808479a31480a80ba2b6272e14ad688ae0c55fe2c0ca89dc7a36df4a867af1810b8e349e68a5f0a3a369680be327ce4f223d2ee81675dda61ab77301785f0e61"},
    {0, 128, "db58cd676ead4136ab2cd91f93194880e2d373be8377051b6e0e94235d4a5831cb22b59449af5b863a3357ccc8d94b95bb7b2bc746ab167d1175aa18691fef5c"},
    {0, 1000, "40ef5bdce47e677e00c62056db27919910aefa335c3456984c499b16f5bddf2e036dcfc5fa8e5d27712f17b6137683113d91d1f374e42e5e505ce1ad5d729466"},
    {1, 0, "fc3c71df387683c71f28d9b03d6af4bb115607be3d0e2438468cbb20ee4749efa253813026652cc5f8867e74b66114594359727c7128cad12fa4346486052f68"},
    {1, 47, "c55748c36511be0b2acfd341c4beca9a70d5421aa54a7c9418f1ac452c926b58f05e4c2ff7935373e9b4b5f814d0a87f281d8c3bc087893d1f03438520a5a119"},
    {1, 48, "673d26a4bf450f6ee96a2abcad2c68d3fe6ea67ce567d0331437067179ea24cdc341c698ac8815b585d3cbaf1748b304a89097ed9afbf5366dc3a7163bc6e06d"},
    {1, 111, "007fdbb92b6eae75c04d1fa5692e3298f811d8e0b6d6e61af0287c237fa02cb90f024a7aaf22b8a9f935b3b8bc1c7f3fc1facac4b7174b4cd5197e62fa254f29"},
    {1, 112, "a551d32aa382dd5b712dc9c424a645dab49de369b311f2dc40ec0e1f064d25dde58e135c92c764f538ee90ae34f961b37135f56f742b445e4557d4652875de53"},
    {1, 128, "67cb5b428ecdd5d0fefae3b45aa7a1deadc5e00351c0aaf2f6b5ae6b403019dcc00bdf3b05c08aa52a36e5a6f17fdeebf46d53dc5760367c4980b2ff15269325"},
    {1, 1000, "2538ab957c91b07ba81a8d4f21e2304f59fd1aa8b89d701a1d02e40ee3abce4ddfe477d1bffdd5ca1d4c344cf6555241c19e5984c0c689cfd38bb206ceab26cd"},
    {127, 0, "c0349c790b1556edf2422ec889e9f90907a0c869b4735884fbbaea28ee7c860036e20d124e8fe7cee5147f9f94c55798183c23f57bfc51599dbdcb54587af932"},
    {127, 47, "cbf7e77c6a06a76b6ca5656feb6142ade365c1d85d1363218efc7705749dea60930b48ad6b17d2cebfc7b2da77209ade054b0867aacaba7f9f1b7a4527dee918"},
    {127, 48, "0dc84fcf00f65a2d712a534a8ab91b594f19150810b60a3cbe46e1ca6898abaeb1738e49418d8257408ae4a6d5fec1c692e2fb0784045aa929f2bbc9212cb516"},
    {127, 111, "42df3abef2c9f59104d19368acfaa759fa5530407fc6ca949a3c8a3966191562a95fd0e55d54000525e4103227c20ddfd1b59fc5e543fbb91f78954002aa94e8"},
    {127, 112, "62f394a2ab23e284ac6652706625d4d3bec380a0dae5ed7ad4e70dcd4f6abfc74242bbd7c6f189e8a26c74e9511823ef8330cca2405341aca9524b7acd736df4"},
    {127, 128, "943964cd4c308c8f04480232883c144fbad0705088871278e0de12726e0312efe8d049cea7724e2b82b1d5f6cffa222c2f218ed94a83f9ff4ac0bd382042a93a"},
    {127, 1000, "a942fd09c229e9e48689bf25e7a603c8db82330801eb49f2b209caaeb99685768b88dac88f268dba1a91651854de8f763f6c5e947ef60ae2be6be8cdd3512b54"},
    {128, 0, "a6d45ce5453a702f4c792dbd380eab9f68b458b1bc34bea62b4fc8a6a3c0218904b780d609b2238e3fc95c67a576d52fe56f1c01bda76fcd2383bcbe5a64b1e1"},
    {128, 47, "251e1e00307c7598ece5e17e4809e9f454555e3308f91b6dab2a4e86cbedfac983973fddfc52eba4d11d751076a0f122cb158730e02a3713d162cfef27b8a3ec"},
    {128, 48, "b69065a976429870da608c406485511435cc196e1d28727005e6c9002c28562308deac03079e7ba7c7280032d5ab9af8127253a4a6cecbaa5bdf5ebdbda6bcdb"},
    {128, 111, "5245eaea57e51b059afff36ee49fc81d4d3c98e0c09de4d0832a71d464fe1a2fb2dbb63fe4ec227af2a90e1ad4a1922de7118196f042c665ee18c097c77230e2"},
    {128, 112, "902dcb9281032d4c4e7658ab40ba348b94f4d24f05e1004e17f72508d03839925a4f139da72cfaae01a22dd6f8755ee9c986a791e02cf21fc8bbb4b493a65e9b"},
    {128, 128, "4eb9e302054a5aaf42d2df9d103dee593326d97c9d53ca8f9486a03fa671a8ef7745d6752b1ce3de584a6ab58305ac0173f2a89657b997a162b808b5a1827eed"},
    {128, 1000, "8b2b157f522791cd7cb2b9add97493e7906105627303b0318964599b25dfee496fa74d9a0b2344a27096ce7d08baa8a369e0df2aa6534d18373ebc547bd7d46c"},
    {129, 0, "384559fd8ff34ddf3cc2ac9ff84e06eae5548ac08316032ddcedea402c34d8d18e611430762887f1f326427eaf26f8ead83aaec2c8b4f5144804439c9a153fa8"},
    {129, 47, "678486d1a5519c5520cc979362374b5396111a4d5b1054d453f39d15bcaec682b2f6cb60373fe7a7b8ce0d214bf6ad6a29d0a5b03a1e6c5ee2da80b3a58f6ae2"},
    {129, 48, "31fbccbee71eeed2d3e8862c25df6f572a3edc881664833fd9b646ac44e91580a069db896258a59be8a7e63625a0036279091ee024932243805a3427aeca0af0"},
    {129, 111, "d4998f5124b95b0a2706d83411fe7b7944f8a97f9b0b0d5c8d5d39321ef752564876a09c45d534af4d471410bd78f69add83719b9aac5aa4e5038a3f64cd6018"},
    {129, 112, "42367f8823c75e71d5293712b43aae0d936bc850fdcff7f9dce1db3d3b2f5316225f1b032bfe38055adfe7a923ed322a3a20d2daeb87681611ef8acf50485f40"},
    {129, 128, "9d50be97d648d62f485a975c1a0212508123d840c85f828d0e5b6248638e75653d7f923e4fd0f25a43634869fc465a4e1aa028f2d92ea9aa1091fbf57789e32c"},
    {129, 1000, "cf187a6235b9ab959730e6ef3b44f6a20e3dc648cbd483187c7e8c02ffe09c4324880ebb52969f5002ce95c2f1bcce37b36f1761aef50bcaadd2aa4f8c0761d5"},
    {384, 0, "0f12694f1435cc6c04b3115b4c4a6a14acec3ce2d10d6614b33d5f0a98997701877e57c99ef4b951311d5bd3dc4cd52812390886369f3108db537fde492919d7"},
    {384, 47, "469d29ee2a0dde6499acc9bf0a455529147581036a9a2e9e1675e3ecadc1565c6fe2f1c590ac8e888c5aa9fcc9eb7c4af883ac7db763137d950a9ce2593dc005"},
    {384, 48, "9251026784b59139410f9de942dd6ee0c5adf27bf7117907fb5aa8cc20a69e949580c3ef28928c10a1a759c6626bda0a9b33b9ae4b78c42085ff0c792671e2f1"},
    {384, 111, "5c546c1e8e0e86e2d43c1e5cc21e1d09d08dbcfe8cb9c9ef78fee6c686f5f537a7268e931c6d2af5ab185d31c25b54582ee0cf3dde24265dbb8ae9462398b845"},
    {384, 112, "1e23b4d37cf0011906de689cbf2536c0208a1627da228afe2377363f27250e9f25b7028a23c0b567dfe5184d61c1094bde92056a76252bbe62b7d3624b0eaaa2"},
    {384, 128, "316e54d83093421d5ce00ac03ec85e47ed2ac9923fdebca6a175c520c7004ef9ccc54215873fa5eb98dcaf5c18279119f0f861882b1975bb13852a7a5509575b"},
    {384, 1000, "eb903e60292820d4f1516b659cd324703791fe58ef9e1a4f9c5424c5536b8b17b4ec2f3ec9a7e43fdbf59ad7a49cea47eee2e7de69fa6214e7ac00c6c99be789"},
// END GENERATED HMAC_SHA512
};

// One expected HKDF output. The three inputs get different seed offsets, so they differ even at
// equal lengths: for 64, 64, 128 the seeds are 67, 69 and 137. Mixing up key material and salt
// would therefore change the result.
struct HkdfRow {
    size_t ikmlen;
    size_t saltlen;
    size_t infolen;
    const char* hex;
};
// cryptography's HKDF (32-byte output) over TestBytes(ikmlen, ikmlen + 3), salt
// TestBytes(saltlen, saltlen + 5) and info TestBytes(infolen, infolen + 9).
const HkdfRow HKDF_ROWS[] = {
// BEGIN GENERATED HKDF (tools/gen_hash_tables.py)
    {0, 0, 0, "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18"},
    {32, 0, 5, "0f219793ab4c1a41b25b8a27500ed33f51d04be1dbb583ef78e3a11532ffc244"},
    {22, 13, 10, "b7efa59bfe66adf20caa78bd3015c8356c1a79f223194e149526d35f087a8691"},
    {80, 80, 80, "2e05cdb2b739e4dafceb72039a9ec55f51863a9ec5bac6a8c42ed27abf646f10"},
    {1, 63, 127, "0476e3b29e5542c565ee1761d232de44596465c15778137d509556f5941ac18f"},
    {64, 64, 128, "2b99e47178f3e6d1970cc9223ed9efe15666f93963e26f2abf7ddd3c96cb6572"},
    {33, 65, 1, "7327fc9435f2ed5a0661dde976285d8890dae2f96eb4846b08e232189965e432"},
    {200, 200, 64, "e216bfabbf4335b92a8a154c99cf67643b54982987c9c62a6dbd45f1da651783"},
// END GENERATED HKDF
};

// Round brackets matter here: they select the count-and-value constructor, whereas braces would
// make a two-element list of n and c.
std::vector<unsigned char> Repeat(unsigned char c, size_t n) { return std::vector<unsigned char>(n, c); }
// Both ends are included, so Range(0x01, 0x19) yields 25 bytes and Range(0xf0, 0xf9) yields 10. A
// first above last gives an empty vector.
std::vector<unsigned char> Range(unsigned first, unsigned last)
{
    std::vector<unsigned char> v;
    // The counter is wider than a byte on purpose. With last = 0xff, an unsigned char would wrap
    // from 255 to 0 and the loop would not end.
    for (unsigned c = first; c <= last; ++c) v.push_back(static_cast<unsigned char>(c));
    return v;
}

// Inputs and expected digits of one published case. The expected strings may be shorter than a
// full digest, and their own length decides how many digits are compared, so an empty string would
// match without checking anything.
struct RfcCase {
    std::vector<unsigned char> key;
    std::vector<unsigned char> data;
    std::string sha256;
    std::string sha512;
};

// RFC 4231 cases 1-7; case 5 publishes only a 16-byte prefix.
const std::vector<RfcCase>& Rfc4231()
{
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid for callers that loop over it.
    static const std::vector<RfcCase> cases{
        {Repeat(0x0b, 20), TextBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {TextBytes("Jefe"), TextBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {Repeat(0xaa, 20), Repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {Range(0x01, 0x19), Repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {Repeat(0x0c, 20), TextBytes("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6"},
        {Repeat(0xaa, 131), TextBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {Repeat(0xaa, 131),
         TextBytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    return cases;
}

/** Hex MAC of data under key, written in two pieces to cover the chained Write. */
template <typename Mac>
std::string MacHex(const std::vector<unsigned char>& key, const std::vector<unsigned char>& data)
{
    // HexStr takes its length from the array, so the size must be exactly that of the digest or
    // extra bytes would show up in the text.
    unsigned char out[Mac::OUTPUT_SIZE];
    // Rounds down, with the second piece taking the rest: 23 bytes are split into 11 and 12, one
    // byte into 0 and 1. For an empty message both writes have length zero.
    const size_t half = data.size() / 2;
    // The MAC is a temporary that lives to the end of this full expression, which is long enough
    // for the chained calls. Finalize comes last because it closes the message and puts the digest
    // into out.
    Mac{key.data(), key.size()}.Write(data.data(), half).Write(data.data() + half, data.size() - half).Finalize(out);
    return HexStr(out);
}

// Works through the half-open range from begin up to, but not including, end. The row {63, 23}
// asks for TestBytes(63, 442) as key and TestBytes(23, 255) as message. The seed formulas must
// stay the same as those used to generate the tables.
template <typename Mac>
void CheckRows(const MacRow* begin, const MacRow* end)
{
    for (const MacRow* row = begin; row != end; ++row) {
        // A mismatch does not stop the loop, so one run reports each failing row, with its lengths
        // to identify it.
        EXPECT_EQ(MacHex<Mac>(TestBytes(row->keylen, 7 * row->keylen + 1), TestBytes(row->msglen, 11 * row->msglen + 2)), row->hex)
            << "key " << row->keylen << " message " << row->msglen;
    }
}

/** Builds a MAC in raw storage, destroys it and reports whether every byte is zero. */
template <typename Mac>
bool StorageZeroAfterDestruction(const std::vector<unsigned char>& key)
{
    // A separate byte array outlives the object placed in it, so its bytes can be examined after
    // destruction. The array must have the alignment of Mac, which a plain byte array does not
    // guarantee.
    alignas(Mac) unsigned char storage[sizeof(Mac)];
    Mac* mac = new (storage) Mac(key.data(), key.size());
    // Feeding data in gives the hash state something to wipe beyond what the constructor left
    // there. The key doubles as the message, as the MAC value itself is not looked at.
    mac->Write(key.data(), key.size());
    // Placement new has no matching delete, so the destructor is called by hand, exactly once. It
    // ends the object but leaves the storage in place.
    mac->~Mac();
    // The whole object size is scanned, including any padding between members, so a single byte
    // left non-zero makes the result false.
    return std::all_of(std::begin(storage), std::end(storage), [](unsigned char c) { return c == 0; });
}

} // namespace

// Both MACs are cut to the length of the expected text before comparing. In the truncated case
// that is 32 digits, or 16 bytes; in the other cases the cut keeps the full 64 or 128 digits.
TEST(Hmac, Rfc4231)
{
    for (const auto& c : Rfc4231()) {
        EXPECT_EQ(MacHex<CHMAC_SHA256>(c.key, c.data).substr(0, c.sha256.size()), c.sha256);
        EXPECT_EQ(MacHex<CHMAC_SHA512>(c.key, c.data).substr(0, c.sha512.size()), c.sha512);
    }
}

// Key lengths around the block size (used directly up to it, hashed beyond), and
// messages around the inner hash's padding threshold.
TEST(Hmac, AgreesWithPython)
{
    // SHA-256 uses 64-byte blocks, so the key lengths 63, 64 and 65 lie on both sides of the
    // switch to a hashed key. With 1 + 8 bytes of minimum padding, a 55-byte message still fits
    // one block and 56 bytes need a second.
    CheckRows<CHMAC_SHA256>(std::begin(HMAC_SHA256_ROWS), std::end(HMAC_SHA256_ROWS));
    CheckRows<CHMAC_SHA512>(std::begin(HMAC_SHA512_ROWS), std::end(HMAC_SHA512_ROWS));
}

TEST(Hmac, WipesStateOnDestruction)
{
    // Short keys and keys hashed first (longer than a block).
    EXPECT_TRUE(StorageZeroAfterDestruction<CHMAC_SHA256>(TestBytes(20, 1)));
    // 100 bytes exceed the 64-byte block of SHA-256, so this key takes the hashing path.
    EXPECT_TRUE(StorageZeroAfterDestruction<CHMAC_SHA256>(TestBytes(100, 2)));
    EXPECT_TRUE(StorageZeroAfterDestruction<CHMAC_SHA512>(TestBytes(20, 1)));
    // SHA-512 has a 128-byte block, so 100 bytes would still be used directly here; 300 is well
    // past the limit.
    EXPECT_TRUE(StorageZeroAfterDestruction<CHMAC_SHA512>(TestBytes(300, 2)));
}

namespace {
// Copies by iterator range, so zero bytes are kept. Going through a C string would cut the salt 00
// 01 ... 0c down to nothing.
std::string AsString(const std::vector<unsigned char>& v) { return {v.begin(), v.end()}; }

// Runs both HKDF stages: the constructor takes the key material and salt, and Expand32 then
// derives 32 bytes for the given info. Salt and info are passed as strings, hence the conversions.
std::string Expand32Hex(const std::vector<unsigned char>& ikm, const std::vector<unsigned char>& salt, const std::vector<unsigned char>& info)
{
    unsigned char out[CHKDF_HMAC_SHA256_L32::OUTPUT_SIZE];
    CHKDF_HMAC_SHA256_L32{ikm.data(), ikm.size(), AsString(salt)}.Expand32(AsString(info), out);
    return HexStr(out);
}
} // namespace

// The first HKDF block is computed without regard to the requested output length, which is why
// longer published outputs can be checked by their first 32 bytes.
TEST(Hkdf, Rfc5869FirstBlock)
{
    // Cases 1-3; Expand32 is the first 32 bytes of the published output.
    EXPECT_EQ(Expand32Hex(Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // Each of the three inputs is 80 bytes long, for example 0x00 to 0x4f. The salt serves as an
    // HMAC key, so at 80 bytes it is longer than a SHA-256 block and has to be hashed first.
    EXPECT_EQ(Expand32Hex(Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff)),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c");
    // Salt and info are both empty. HMAC fills a short key with zeros up to the block size, so an
    // empty salt gives the same result as the 32 zero bytes that HKDF prescribes when no salt is
    // given.
    EXPECT_EQ(Expand32Hex(Repeat(0x0b, 22), {}, {}),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(Hkdf, AgreesWithCryptography)
{
    // The rows include salts of 63, 64 and 65 bytes, around the block size of the HMAC key, and
    // info of 127 and 128 bytes, up to the longest that Expand32 accepts.
    for (const auto& row : HKDF_ROWS) {
        EXPECT_EQ(Expand32Hex(TestBytes(row.ikmlen, row.ikmlen + 3), TestBytes(row.saltlen, row.saltlen + 5), TestBytes(row.infolen, row.infolen + 9)), row.hex)
            << row.ikmlen << " " << row.saltlen << " " << row.infolen;
    }
}

// Rebuilds the derivation from plain HMAC calls and compares it with the class, so the
// construction itself is checked and not just stored digits. Expanding the same label twice on one
// object also shows that a call does not disturb the saved key.
TEST(Hkdf, ExpandIsRepeatableHmacOfLabelAndOne)
{
    const auto ikm = TestBytes(32, 77);
    CHKDF_HMAC_SHA256_L32 hkdf{ikm.data(), ikm.size(), "salt"};
    unsigned char prk[32], a[32], b[32], direct[32];
    // The extract step: the salt is the HMAC key and the input key material is the message, not
    // the other way round. The length 4 leaves out the terminating zero of the literal, matching
    // the string given to the constructor.
    CHMAC_SHA256{reinterpret_cast<const unsigned char*>("salt"), 4}.Write(ikm.data(), ikm.size()).Finalize(prk);
    const std::string label = "session_id";
    hkdf.Expand32(label, a);
    hkdf.Expand32(label, b);
    // HKDF numbers its output blocks from 1 and appends that number as one byte. It is a named
    // variable because Write needs an address.
    const unsigned char one = 1;
    // The expand step: the extracted key authenticates the label followed directly by the block
    // number, with no separator or length in between. For "session_id" that makes an 11-byte
    // message.
    CHMAC_SHA256{prk, sizeof(prk)}.Write(reinterpret_cast<const unsigned char*>(label.data()), label.size()).Write(&one, 1).Finalize(direct);
    EXPECT_EQ(HexStr(a), HexStr(b));
    EXPECT_EQ(HexStr(a), HexStr(direct));

    // 128 bytes is the longest info allowed and must go through; one byte more has to end the
    // process.
    hkdf.Expand32(std::string(128, 'x'), a);
    // The statement runs in a child process, so this test carries on after the abort. The second
    // argument is a regular expression matched against the child's error output, which is why the
    // brackets are escaped.
    EXPECT_DEATH(hkdf.Expand32(std::string(129, 'x'), a), "info.size\\(\\) <= 128");
}
