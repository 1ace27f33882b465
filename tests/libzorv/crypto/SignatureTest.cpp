/*
 * Checks the signing-type factories and the concrete DSA, ECDSA, EdDSA and GOST signers and
 * verifiers, with fresh key pairs, published vectors and the openssl command line as references.
 * The table-driven tests go from a type number through GetSigningTypeInfo, which gives the buffer
 * sizes, to the factories, then sign into a raw fixed-length buffer and verify from it. A verifier
 * accepts nothing until SetPublicKey has given it a usable key, and a later call replaces that
 * key. SetPublicKey and the signer constructors return no status, so their refusals and fallbacks
 * are observed through captured log text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "crypto/Ed25519.h"
#include "crypto/Signature.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/Rfc8032Vectors.h"

using namespace i2p::crypto;
using zorv_test::FromHex;
using zorv_test::ToHex;

namespace
{
	// Type numbers the factories must accept. The gaps up to 12 are listed in
	// RefusedTypesHaveNoObjects, so a newly supported type has to move from there to here and get
	// a row in kLengths.
	const uint16_t kSupportedTypes[] = { 0, 1, 2, 3, 7, 9, 10, 11 };

	// Sizes in bytes. For types 1, 2, 3, 9 and 10 the public key is two coordinates and the
	// signature two numbers, so both are twice the private length: 66 gives 132 for type 3. Types
	// 7 and 11 pack the point into 32 bytes instead.
	struct Lengths { uint16_t type; size_t pub, sig, priv; };
	const Lengths kLengths[] = {
		{ 0, 128, 40, 20 }, { 1, 64, 64, 32 }, { 2, 96, 96, 48 }, { 3, 132, 132, 66 },
		{ 7, 32, 64, 32 }, { 9, 64, 64, 32 }, { 10, 128, 128, 64 }, { 11, 32, 64, 32 },
	};

	// Gives null for a refused type, so a caller that uses the result directly must pass a
	// supported one. SetPublicKey gets a bare pointer, so pub has to hold the full public key
	// length of the type.
	std::unique_ptr<Verifier> VerifierWithKey (uint16_t type, const std::vector<uint8_t>& pub)
	{
		auto v = CreateVerifierForSigningType (type);
		if (v) v->SetPublicKey (pub.data ());
		return v;
	}

	// The process id keeps test programs running at the same time from overwriting each other's
	// files. The same name gives the same path again within one process.
	std::string TempPath (const std::string& name)
	{
		return testing::TempDir () + "/zorv-sig-" + std::to_string (::getpid ()) + "-" + name;
	}

	// The stream's destructor flushes and closes the file on return, so a command started
	// afterwards sees the whole content.
	void WriteFile (const std::string& path, const std::vector<uint8_t>& data)
	{
		std::ofstream f (path, std::ios::binary);
		f.write (reinterpret_cast<const char *>(data.data ()), std::streamsize (data.size ()));
	}

	// A file that can't be opened gives an empty vector, because its stream iterator equals the
	// end iterator at once. The streambuf iterators also keep whitespace bytes, which formatted
	// reading would drop from DER data.
	std::vector<uint8_t> ReadFile (const std::string& path)
	{
		std::ifstream f (path, std::ios::binary);
		return std::vector<uint8_t> (std::istreambuf_iterator<char> (f), std::istreambuf_iterator<char> ());
	}

	// runs a command with a time limit; its exit code and standard output
	int RunCommand (const std::string& cmd, std::string& out)
	{
		// Error text is folded into the output so that a failed assertion can print it. A command
		// that hangs is ended after 60 seconds, and timeout then exits with 124, which callers see
		// as an ordinary nonzero code.
		FILE * p = popen (("timeout 60 " + cmd + " 2>&1").c_str (), "r");
		if (!p) return -1;
		char buf[256];
		out.clear ();
		while (fgets (buf, sizeof (buf), p)) out += buf;
		// pclose waits for the child and returns a wait status, not an exit code: on Linux an exit
		// code of 1 arrives as 256, and WEXITSTATUS turns it back into 1. A shell ended by a
		// signal has no exit code and gives -1, like a failed popen.
		int rc = pclose (p);
		return WIFEXITED (rc) ? WEXITSTATUS (rc) : -1;
	}
}

// The lengths can be asked of a verifier object and of the SigningTypeInfo record. Both are
// compared with the same row, so a disagreement between the two shows up as well as a wrong
// number.
TEST (Signature, LengthsOfEverySigningType)
{
	for (const auto& l: kLengths)
	{
		auto v = CreateVerifierForSigningType (l.type);
		ASSERT_NE (v, nullptr) << l.type;
		EXPECT_EQ (v->GetPublicKeyLen (), l.pub) << l.type;
		EXPECT_EQ (v->GetSignatureLen (), l.sig) << l.type;
		EXPECT_EQ (v->GetPrivateKeyLen (), l.priv) << l.type;
		const SigningTypeInfo * info = GetSigningTypeInfo (l.type);
		ASSERT_NE (info, nullptr) << l.type;
		EXPECT_EQ (info->publicKeyLen, l.pub);
		EXPECT_EQ (info->signatureLen, l.sig);
		EXPECT_EQ (info->privateKeyLen, l.priv);
	}
	EXPECT_STREQ (GetSigningTypeInfo (9)->name, "GOST_GOSTR3411256_GOSTR3410CRYPTOPROA");
	EXPECT_STREQ (GetSigningTypeInfo (11)->name, "RedDSA_SHA512_Ed25519");
}

// A refused type has to be refused at each entry point used here: both factories, key generation
// and the info lookup. If one of them let it through, a caller could end up with a key that
// nothing can sign with or verify.
TEST (Signature, RefusedTypesHaveNoObjects)
{
	uint8_t priv[256] = {1}, pub[256];
	// 4, 5, 6 and 8 are gaps between supported numbers, 12 is the first one past the end, and 255
	// and 0xFFFF are the largest one-byte and two-byte values, which test that the lookup is
	// bounded.
	for (uint16_t type: { 4, 5, 6, 8, 12, 255, 0xFFFF })
	{
		EXPECT_EQ (CreateVerifierForSigningType (type), nullptr) << type;
		EXPECT_EQ (CreateSignerForSigningType (type, priv, nullptr), nullptr) << type;
		EXPECT_FALSE (GenerateSigningKeyPairForType (type, priv, pub)) << type;
		EXPECT_EQ (GetSigningTypeInfo (type), nullptr) << type;
	}
}

// every type: a fresh key pair signs, its verifier accepts, and rejects a changed message or signature
TEST (Signature, RoundTripEveryType)
{
	std::vector<uint8_t> msg (300);
	RAND_bytes (msg.data (), int (msg.size ()));
	for (uint16_t type: kSupportedTypes)
	{
		const SigningTypeInfo * info = GetSigningTypeInfo (type);
		// The sizes must come from the info record: the generator and Sign get bare pointers and
		// can't check how much room there is.
		std::vector<uint8_t> priv (info->privateKeyLen), pub (info->publicKeyLen), sig (info->signatureLen);
		ASSERT_TRUE (GenerateSigningKeyPairForType (type, priv.data (), pub.data ())) << type;
		auto signer = CreateSignerForSigningType (type, priv.data (), pub.data ());
		ASSERT_NE (signer, nullptr) << type;
		signer->Sign (msg.data (), msg.size (), sig.data ());
		auto verifier = VerifierWithKey (type, pub);
		EXPECT_TRUE (verifier->Verify (msg.data (), msg.size (), sig.data ())) << type;
		// One bit is changed at a time and the message is restored before the signature is
		// damaged, so each rejection has a single cause.
		msg[5] ^= 1;
		EXPECT_FALSE (verifier->Verify (msg.data (), msg.size (), sig.data ())) << type;
		msg[5] ^= 1;
		// This byte lies in the second half of the signature. It isn't restored, so the checks
		// from here on use sig2.
		sig[sig.size () - 1] ^= 1;
		EXPECT_FALSE (verifier->Verify (msg.data (), msg.size (), sig.data ())) << type;
		// a second signature also verifies (random nonces for all but Ed25519)
		std::vector<uint8_t> sig2 (sig.size ());
		signer->Sign (msg.data (), msg.size (), sig2.data ());
		EXPECT_TRUE (verifier->Verify (msg.data (), msg.size (), sig2.data ())) << type;
		// SetPublicKey replaces the key
		std::vector<uint8_t> priv2 (priv.size ()), pub2 (pub.size ());
		GenerateSigningKeyPairForType (type, priv2.data (), pub2.data ());
		verifier->SetPublicKey (pub2.data ());
		// sig2 has just been accepted under the first key, so its rejection now shows that the
		// second key is really in use.
		EXPECT_FALSE (verifier->Verify (msg.data (), msg.size (), sig2.data ())) << type;
	}
}

// Ed25519 signatures are deterministic, so the signer's output can be compared byte for byte with
// the vector and not just verified.
TEST (Signature, Ed25519Rfc8032VectorsThroughOpenSSL)
{
	for (const auto& v: zorv_test::g_Rfc8032Vectors)
	{
		auto secret = FromHex (v.secret), pub = FromHex (v.pub), msg = FromHex (v.message);
		EDDSA25519Signer signer (secret.data (), pub.data ());
		// If the signer had fallen back to the compat arithmetic, the comparison below would no
		// longer test the OpenSSL path.
		EXPECT_FALSE (signer.UsesCompat ()) << v.name;
		uint8_t sig[64];
		signer.Sign (msg.data (), msg.size (), sig);
		EXPECT_EQ (ToHex (sig, 64), v.signature) << v.name;
		EDDSA25519Verifier verifier;
		verifier.SetPublicKey (pub.data ());
		auto expected = FromHex (v.signature);
		// The verifier gets the published signature and not the one just made, so an error shared
		// by signer and verifier can't cancel out.
		EXPECT_TRUE (verifier.Verify (msg.data (), msg.size (), expected.data ())) << v.name;
		// the compat signer (own arithmetic) gives the same deterministic signature
		EDDSA25519SignerCompat compat (secret.data (), pub.data ());
		compat.Sign (msg.data (), msg.size (), sig);
		EXPECT_EQ (ToHex (sig, 64), v.signature) << v.name;
	}
}

// a key made by older code, whose expanded scalar has bit 5 of byte 31 cleared
TEST (Signature, OlderEd25519KeyFallsBackToCompat)
{
	uint8_t seed[32], expanded[64], currentPub[32], oldPub[32];
	do
	{
		RAND_bytes (seed, 32);
		// The first 32 bytes are the scalar, little-endian, so byte 31 is its top byte. Bit 5 of
		// that byte comes from the hash and is set about half the time, so the loop needs two
		// tries on average.
		Ed25519::ExpandPrivateKey (seed, expanded);
	}
	while (!(expanded[31] & 0x20)); // only then does clearing the bit change the key
	GetEd25519 ()->GeneratePublicKey (expanded, currentPub);
	// The mask clears only 0x20: a top byte of 0x7A becomes 0x5A. That lowers the scalar by 2^253,
	// so the same seed now belongs to a different public key.
	expanded[31] &= 0xDF;
	GetEd25519 ()->GeneratePublicKey (expanded, oldPub);
	ASSERT_NE (ToHex (oldPub, 32), ToHex (currentPub, 32));

	std::unique_ptr<EDDSA25519Signer> signer;
	// The key comparison happens while the signer is constructed, so the constructor itself has to
	// run inside the capture. The pointer lets the signer outlive the lambda.
	std::string log = zorv_test::CaptureLog ([&] { signer = std::make_unique<EDDSA25519Signer> (seed, oldPub); });
	EXPECT_TRUE (signer->UsesCompat ());
	EXPECT_NE (log.find ("EdDSA public key mismatch. Fallback"), std::string::npos) << log;
	EXPECT_NE (log.find ("Older EdDSA key detected"), std::string::npos) << log;
	const uint8_t msg[] = "old key";
	uint8_t sig[64];
	// The signature must fit the old key and fail under the current one. Signing with the current
	// scalar while oldPub is the published key would make signatures that its holders could not
	// verify.
	signer->Sign (msg, sizeof (msg), sig);
	EDDSA25519Verifier verifier;
	verifier.SetPublicKey (oldPub);
	EXPECT_TRUE (verifier.Verify (msg, sizeof (msg), sig));
	verifier.SetPublicKey (currentPub);
	EXPECT_FALSE (verifier.Verify (msg, sizeof (msg), sig));

	// the current key signs through the library without a fallback
	EDDSA25519Signer current (seed, currentPub);
	EXPECT_FALSE (current.UsesCompat ());
	current.Sign (msg, sizeof (msg), sig);
	// The verifier still holds currentPub from the check above.
	EXPECT_TRUE (verifier.Verify (msg, sizeof (msg), sig));
}

// Covers DSA, ECDSA and GOST too: a verifier that never got a key must return false. Only for
// EdDSA is the log message checked as well.
TEST (Signature, Ed25519WithoutKey)
{
	EDDSA25519Verifier verifier;
	// The same array serves as the signature and, through its first 10 bytes, as the message. 64
	// bytes cover the longest signature of these four types; DSA needs just 40.
	uint8_t sig[64] = {0};
	// Starts as true so that the expectation below can't pass unless Verify has run and returned
	// false.
	bool ok = true;
	std::string log = zorv_test::CaptureLog ([&] { ok = verifier.Verify (sig, 10, sig); });
	EXPECT_FALSE (ok);
	EXPECT_NE (log.find ("EdDSA verification key is not set"), std::string::npos) << log;
	DSAVerifier dsa;
	EXPECT_FALSE (dsa.Verify (sig, 10, sig));
	ECDSAP256Verifier ecdsa;
	EXPECT_FALSE (ecdsa.Verify (sig, 10, sig));
	GOSTR3410Verifier<GOSTR3411_256_Hash> gost;
	EXPECT_FALSE (gost.Verify (sig, 10, sig));
}

// RFC 6979 A.2.5 to A.2.7: deterministic signatures of "sample" and "test"
TEST (Signature, EcdsaRfc6979Vectors)
{
	// The numbers are big-endian hex at the full width of the curve. P-521 values carry leading
	// zeros to fill 66 bytes, so joining ux with uy and r with s as text gives the raw 132-byte
	// forms.
	struct Case
	{
		uint16_t type;
		const char * priv, * ux, * uy, * message, * r, * s;
	};
	const char * p256x = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
	const char * p256ux = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
	const char * p256uy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
	const char * p384x = "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5";
	const char * p384ux = "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13";
	const char * p384uy = "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720";
	const char * p521x = "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538";
	const char * p521ux = "01894550D0785932E00EAA23B694F213F8C3121F86DC97A04E5A7167DB4E5BCD371123D46E45DB6B5D5370A7F20FB633155D38FFA16D2BD761DCAC474B9A2F5023A4";
	const char * p521uy = "00493101C962CD4D2FDDF782285E64584139C2F91B47F87FF82354D6630F746A28A0DB25741B5B34A828008B22ACC23F924FAAFBD4D33F81EA66956DFEAA2BFDFCF5";
	const Case cases[] = {
		{ 1, p256x, p256ux, p256uy, "sample",
		  "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
		  "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8" },
		{ 1, p256x, p256ux, p256uy, "test",
		  "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
		  "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083" },
		{ 2, p384x, p384ux, p384uy, "sample",
		  "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
		  "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8" },
		{ 2, p384x, p384ux, p384uy, "test",
		  "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
		  "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5" },
		{ 3, p521x, p521ux, p521uy, "sample",
		  "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F9B15BF05EC36E377FA",
		  "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43997F1EE0E44DA4A67A" },
		{ 3, p521x, p521ux, p521uy, "test",
		  "013E99020ABF5CEE7525D16B69B229652AB6BDF2AFFCAEF38773B4B7D08725F10CDB93482FDCC54EDCEE91ECA4166B2A7C6265EF0CE2BD7051B7CEF945BABD47EE6D",
		  "01FBD0013C674AA79CB39849527916CE301C66EA7CE8B80682786AD60F98F7E78A19CA69EFF5C57400E3B3A0AD66CE0978214D13BAF4E9AC60752F7B155E2DE4DCE3" },
	};
	for (const auto& c: cases)
	{
		const SigningTypeInfo * info = GetSigningTypeInfo (c.type);
		auto pub = FromHex (std::string (c.ux) + c.uy);
		auto sig = FromHex (std::string (c.r) + c.s);
		// A leading zero lost from the table would shift the second half by a digit; the length
		// checks stop the case before that looks like a failed verification.
		ASSERT_EQ (pub.size (), info->publicKeyLen) << c.type;
		ASSERT_EQ (sig.size (), info->signatureLen) << c.type;
		auto verifier = VerifierWithKey (c.type, pub);
		const uint8_t * m = reinterpret_cast<const uint8_t *>(c.message);
		EXPECT_TRUE (verifier->Verify (m, strlen (c.message), sig.data ())) << c.type << " " << c.message;
		// Changes the fourth byte of s: for type 1 that is index 64 / 2 + 3 = 35, with s starting
		// at 32.
		sig[info->signatureLen / 2 + 3] ^= 0x10;
		EXPECT_FALSE (verifier->Verify (m, strlen (c.message), sig.data ())) << c.type << " " << c.message;

		// our signer with the RFC's private key makes signatures that the RFC's public key accepts
		auto priv = FromHex (c.priv);
		ASSERT_EQ (priv.size (), info->privateKeyLen);
		// No public key is passed, so the signer has to work from the private scalar alone. Its
		// nonce is random, so the result can't be compared with the RFC's r and s, only verified.
		auto signer = CreateSignerForSigningType (c.type, priv.data ());
		std::vector<uint8_t> own (info->signatureLen);
		signer->Sign (m, strlen (c.message), own.data ());
		EXPECT_TRUE (verifier->Verify (m, strlen (c.message), own.data ())) << c.type << " " << c.message;
	}
}

TEST (Signature, EcdsaInvalidPublicKeyIsLogged)
{
	ECDSAP256Verifier verifier;
	// Both coordinates become the same repeated byte. OpenSSL checks that a point lies on the
	// curve when it builds a key, and refuses this one.
	std::vector<uint8_t> bad (64, 0x11);
	std::string log = zorv_test::CaptureLog ([&] { verifier.SetPublicKey (bad.data ()); });
	EXPECT_NE (log.find ("ECDSA can't create PKEY from params"), std::string::npos) << log;
	uint8_t sig[64] = {1};
	// After the refusal the verifier has to behave as one without a key and turn the signature
	// down.
	EXPECT_FALSE (verifier.Verify (sig, 4, sig));
}

// a P-521 signature is r || s of 66 bytes each, left-padded with zeros
TEST (Signature, P521SignatureLayout)
{
	// 521 bits need 66 bytes, since 65 hold only 520. The top byte therefore has one usable bit,
	// and a half written without padding would move every byte after it.
	uint8_t priv[66], pub[132], sig[132];
	CreateECDSARandomKeys (NID_secp521r1, ECDSAP521_KEY_LENGTH, priv, pub);
	ECDSAP521Signer signer (priv);
	const uint8_t msg[] = "layout";
	signer.Sign (msg, sizeof (msg), sig);
	// both halves are numbers below the 521-bit order: their first byte is 0 or 1
	EXPECT_LE (sig[0], 1);
	EXPECT_LE (sig[66], 1);
	ECDSA_SIG * der = ECDSA_SIG_new ();
	// set0 hands both numbers over to der, and get0 below only lends them out, so r and s must be
	// read before ECDSA_SIG_free and not freed on their own.
	ECDSA_SIG_set0 (der, BN_bin2bn (sig, 66, nullptr), BN_bin2bn (sig + 66, 66, nullptr));
	const BIGNUM * r, * s;
	ECDSA_SIG_get0 (der, &r, &s);
	EXPECT_LE (BN_num_bits (r), 521);
	EXPECT_LE (BN_num_bits (s), 521);
	ECDSA_SIG_free (der);
	ECDSAP521Verifier verifier;
	verifier.SetPublicKey (pub);
	EXPECT_TRUE (verifier.Verify (msg, sizeof (msg), sig));
}

// a DSA r with fewer than 20 significant bytes is written with a leading zero
TEST (Signature, DsaShortRIsLeftPadded)
{
	uint8_t priv[20], pub[128], sig[40];
	CreateDSARandomKeys (priv, pub);
	DSASigner signer (priv, pub);
	DSAVerifier verifier;
	verifier.SetPublicKey (pub);
	bool found = false;
	// The group's q starts with A5, so r falls below 2^152 in about one of 166 signatures. 4000
	// tries give some 24 such cases on average, which makes a run without one practically
	// impossible.
	for (int i = 0; i < 4000 && !found; i++)
	{
		uint8_t msg[4] = { uint8_t (i), uint8_t (i >> 8), 0x5a, 0xa5 };
		signer.Sign (msg, sizeof (msg), sig);
		if (sig[0] == 0)
		{
			found = true;
			// Without the padding byte, r and s would both sit one place too early and this check
			// would fail.
			EXPECT_TRUE (verifier.Verify (msg, sizeof (msg), sig));
		}
	}
	EXPECT_TRUE (found) << "no signature with r below 2^152 in 4000 tries";
}

// DSA-SHA1 in the I2P group against the openssl command line, in both directions
TEST (Signature, DsaCrossCheckWithOpenSSLCommandLine)
{
	const char * cli = "/usr/bin/openssl";
	ASSERT_EQ (access (cli, X_OK), 0) << "the openssl package is needed";
	uint8_t priv[20], pub[128];
	CreateDSARandomKeys (priv, pub);

	// the same key as PEM files, built here independently of the code under test
	BIGNUM * p = nullptr, * q = nullptr, * g = nullptr;
	// BN_hex2bn allocates a number when the pointer is null, so the null start values above are
	// required, and each number has to be freed below.
	BN_hex2bn (&p, "9C05B2AA960D9B97B8931963C9CC9E8C3026E9B8ED92FAD0A69CC886D5BF8015FCADAE31A0AD18FAB3F01B00A358DE237655C4964AFAA2B337E96AD316B9FB1CC564B5AEC5B69A9FF6C3E4548707FEF8503D91DD8602E867E6D35D2235C1869CE2479C3B9D5401DE04E0727FB33D6511285D4CF29538D9E3B6051F5B22CC1C93");
	BN_hex2bn (&q, "A5DFC28FEF4CA1E286744CD8EED9D29D684046B7");
	BN_hex2bn (&g, "0C1F4D27D40093B429E962D7223824E0BBC47E7C832A39236FC683AF84889581075FF9082ED32353D4374D7301CDA1D23C431F4698599DDA02451824FF369752593647CC3DDC197DE985E43D136CDCFC6BD5409CD2F450821142A5E6F8EB1C3AB5D0484B8129FCF17BCE4F7F33321C3CB3DBB14A905E7B2B3E93BE4708CBCC82");
	BIGNUM * x = BN_bin2bn (priv, 20, nullptr), * y = BN_bin2bn (pub, 128, nullptr);
	OSSL_PARAM_BLD * bld = OSSL_PARAM_BLD_new ();
	// The builder keeps pointers to the numbers and reads them in OSSL_PARAM_BLD_to_param, so they
	// must stay alive until that call.
	OSSL_PARAM_BLD_push_BN (bld, OSSL_PKEY_PARAM_FFC_P, p);
	OSSL_PARAM_BLD_push_BN (bld, OSSL_PKEY_PARAM_FFC_Q, q);
	OSSL_PARAM_BLD_push_BN (bld, OSSL_PKEY_PARAM_FFC_G, g);
	OSSL_PARAM_BLD_push_BN (bld, OSSL_PKEY_PARAM_PUB_KEY, y);
	OSSL_PARAM_BLD_push_BN (bld, OSSL_PKEY_PARAM_PRIV_KEY, x);
	OSSL_PARAM * params = OSSL_PARAM_BLD_to_param (bld);
	EVP_PKEY_CTX * ctx = EVP_PKEY_CTX_new_from_name (nullptr, "DSA", nullptr);
	EVP_PKEY * pkey = nullptr;
	ASSERT_EQ (EVP_PKEY_fromdata_init (ctx), 1);
	ASSERT_EQ (EVP_PKEY_fromdata (ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
	const std::string privPem = TempPath ("priv.pem"), pubPem = TempPath ("pub.pem"),
		msgFile = TempPath ("msg.bin"), sigOurs = TempPath ("ours.der"), sigCli = TempPath ("cli.der");
	{
		BIO * b = BIO_new_file (privPem.c_str (), "w");
		// No cipher is given, so the key is stored unencrypted and the command line can load it
		// without asking for a password.
		PEM_write_bio_PrivateKey (b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
		BIO_free (b);
		b = BIO_new_file (pubPem.c_str (), "w");
		PEM_write_bio_PUBKEY (b, pkey);
		// Freeing the BIO flushes and closes the file, which has to happen before the command
		// reads it.
		BIO_free (b);
	}
	EVP_PKEY_free (pkey);
	EVP_PKEY_CTX_free (ctx);
	OSSL_PARAM_free (params);
	OSSL_PARAM_BLD_free (bld);
	BN_free (p); BN_free (q); BN_free (g); BN_free (x); BN_free (y);

	std::vector<uint8_t> msg (1000);
	RAND_bytes (msg.data (), int (msg.size ()));
	WriteFile (msgFile, msg);

	// ours -> command line
	DSASigner signer (priv, pub);
	uint8_t sig[40];
	signer.Sign (msg.data (), msg.size (), sig);
	DSA_SIG * ds = DSA_SIG_new ();
	// The raw form is r || s at 20 bytes each, while openssl dgst expects a DER sequence of two
	// integers. The new numbers now belong to ds and are freed with it.
	DSA_SIG_set0 (ds, BN_bin2bn (sig, 20, nullptr), BN_bin2bn (sig + 20, 20, nullptr));
	unsigned char * der = nullptr;
	// With der null, the call allocates the buffer itself, so it has to be released with
	// OPENSSL_free.
	int derLen = i2d_DSA_SIG (ds, &der);
	DSA_SIG_free (ds);
	WriteFile (sigOurs, std::vector<uint8_t> (der, der + derLen));
	OPENSSL_free (der);
	std::string out;
	int rc = RunCommand (std::string (cli) + " dgst -sha1 -verify " + pubPem + " -signature " + sigOurs + " " + msgFile, out);
	EXPECT_EQ (rc, 0) << out;
	EXPECT_NE (out.find ("Verified OK"), std::string::npos) << out;

	// command line -> ours
	rc = RunCommand (std::string (cli) + " dgst -sha1 -sign " + privPem + " -out " + sigCli + " " + msgFile, out);
	ASSERT_EQ (rc, 0) << out;
	auto cliDer = ReadFile (sigCli);
	// d2i_DSA_SIG moves this pointer past what it has read, so it works on a copy of the data
	// pointer.
	const unsigned char * pp = cliDer.data ();
	DSA_SIG * cs = d2i_DSA_SIG (nullptr, &pp, long (cliDer.size ()));
	ASSERT_NE (cs, nullptr);
	const BIGNUM * r, * s;
	DSA_SIG_get0 (cs, &r, &s);
	uint8_t cliSig[40];
	// DER drops leading zeros, so the padded write is needed to keep s at offset 20. It returns -1
	// if a number doesn't fit into 20 bytes.
	ASSERT_EQ (BN_bn2binpad (r, cliSig, 20), 20);
	ASSERT_EQ (BN_bn2binpad (s, cliSig + 20, 20), 20);
	DSA_SIG_free (cs);
	DSAVerifier verifier;
	verifier.SetPublicKey (pub);
	EXPECT_TRUE (verifier.Verify (msg.data (), msg.size (), cliSig));
	msg[0] ^= 1;
	EXPECT_FALSE (verifier.Verify (msg.data (), msg.size (), cliSig));

	for (const auto& f: { privPem, pubPem, msgFile, sigOurs, sigCli }) std::remove (f.c_str ());
}

// GOST signatures with halves outside [1, q - 1] are refused by the wire-format verifier
TEST (Signature, GostVerifierRefusesOutOfRangeHalves)
{
	uint8_t priv[32], pub[64], sig[64];
	CreateGOSTR3410RandomKeys (eGOSTR3410CryptoProA, priv, pub);
	GOSTR3410Signer<GOSTR3411_256_Hash> signer (priv);
	GOSTR3410Verifier<GOSTR3411_256_Hash> verifier;
	verifier.SetPublicKey (pub);
	const uint8_t msg[] = "range";
	signer.Sign (msg, sizeof (msg), sig);
	// The untouched signature has to pass first; otherwise the refusals below would prove nothing
	// about the range check.
	ASSERT_TRUE (verifier.Verify (msg, sizeof (msg), sig));
	uint8_t bad[64];
	memcpy (bad, sig, 32);
	memset (bad + 32, 0xFF, 32); // s = 2^256 - 1 > q
	EXPECT_FALSE (verifier.Verify (msg, sizeof (msg), bad));
	memset (bad + 32, 0, 32); // s = 0
	EXPECT_FALSE (verifier.Verify (msg, sizeof (msg), bad));
	// The valid s goes back before r is cleared, so each bad signature has one bad half.
	memcpy (bad + 32, sig + 32, 32);
	memset (bad, 0, 32); // r = 0
	EXPECT_FALSE (verifier.Verify (msg, sizeof (msg), bad));
	// a public key that is not a curve point gives a verifier that accepts nothing
	std::vector<uint8_t> offCurve (pub, pub + 64);
	// One coordinate changes and the other stays. A curve has at most two points for a given x, so
	// the result practically can't be a point of it.
	offCurve[63] ^= 1;
	GOSTR3410Verifier<GOSTR3411_256_Hash> v2;
	std::string log = zorv_test::CaptureLog ([&] { v2.SetPublicKey (offCurve.data ()); });
	EXPECT_NE (log.find ("GOST: Public key is not a point of the curve"), std::string::npos) << log;
	// sig is valid under pub, so the refusal comes from the rejected key and not from the
	// signature.
	EXPECT_FALSE (v2.Verify (msg, sizeof (msg), sig));
}
