/*
 * Checks Ed25519 and RedDSA key, point, scalar and signing code against fixed RFC 8032 vectors and
 * against OpenSSL, whose verifier and BIGNUM arithmetic serve as the independent reference. In the
 * signing tests a secret is expanded or a RedDSA scalar created, the public key is derived from
 * it, and both go into the signing call. Points are compared through the hex of their 32-byte
 * encoding. Keys, scalars and signatures are little-endian byte arrays, while BIGNUM hex text is
 * big-endian.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/Ed25519.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/Rfc8032Vectors.h"

using namespace i2p::crypto;
using zorv_test::FromHex;
using zorv_test::ToHex;

namespace
{
	// Ed25519 verification by the crypto library, independent of our group code.
	bool OpenSSLVerify (const uint8_t * pub, const uint8_t * msg, size_t len, const uint8_t * sig)
	{
		EVP_PKEY * pkey = EVP_PKEY_new_raw_public_key (EVP_PKEY_ED25519, nullptr, pub, 32);
		if (!pkey) return false;
		EVP_MD_CTX * ctx = EVP_MD_CTX_new ();
		// Ed25519 hashes internally, so the digest type must be null and the message goes in with
		// one call. Errors can return negative values, hence the test for exactly 1.
		bool ok = EVP_DigestVerifyInit (ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
			EVP_DigestVerify (ctx, sig, 64, msg, len) == 1;
		EVP_MD_CTX_free (ctx);
		EVP_PKEY_free (pkey);
		return ok;
	}

	std::string Encoded (const EDDSAPoint& p)
	{
		uint8_t buf[32];
		Ed25519::EncodePublicKey (p, buf);
		return ToHex (buf, 32);
	}

	// little-endian bytes <-> BIGNUM, for checking scalar arithmetic independently
	BIGNUM * LeToBN (const uint8_t * buf, size_t len) { return BN_lebin2bn (buf, int (len), nullptr); }

	// Pads with zeros at the high end, so small values also give 64 hex digits and compare equal
	// with a scalar buffer. The value must fit in 32 bytes, as remainders mod l do.
	std::vector<uint8_t> BNToLe32 (const BIGNUM * bn)
	{
		std::vector<uint8_t> out (32);
		BN_bn2lebinpad (bn, out.data (), 32);
		return out;
	}

	// BN_hex2bn allocates the number because l starts as null; the caller owns it and must call
	// BN_free.
	BIGNUM * GroupOrder ()
	{
		BIGNUM * l = nullptr;
		BN_hex2bn (&l, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
		return l;
	}
}

TEST (Ed25519, Rfc8032VectorsWithOwnArithmetic)
{
	const Ed25519 * ed = GetEd25519 ();
	for (const auto& v: zorv_test::g_Rfc8032Vectors)
	{
		auto secret = FromHex (v.secret), msg = FromHex (v.message);
		uint8_t expanded[64], pub[32], sig[64];
		Ed25519::ExpandPrivateKey (secret.data (), expanded);
		ed->GeneratePublicKey (expanded, pub);
		EXPECT_EQ (ToHex (pub, 32), v.pub) << v.name;
		// Ed25519 signing is deterministic, so the signature can be compared byte for byte. It
		// needs all 64 expanded bytes: the scalar half and the half that feeds the nonce.
		ed->Sign (expanded, pub, msg.data (), msg.size (), sig);
		EXPECT_EQ (ToHex (sig, 64), v.signature) << v.name;
		EXPECT_TRUE (OpenSSLVerify (pub, msg.data (), msg.size (), sig)) << v.name;
	}
}

TEST (Ed25519, EncodeDecodeRoundTrip)
{
	const Ed25519 * ed = GetEd25519 ();
	for (const auto& v: zorv_test::g_Rfc8032Vectors)
	{
		auto pub = FromHex (v.pub);
		EDDSAPoint p = ed->DecodePublicKey (pub.data ());
		EXPECT_TRUE (ed->IsOnCurve (p)) << v.name;
		EXPECT_EQ (Encoded (p), v.pub) << v.name;
	}
	// The base point has y = 4/5 and an even x, so the sign bit, the top bit of the last byte,
	// stays clear.
	EXPECT_EQ (Encoded (ed->GetB ()), "5866666666666666666666666666666666666666666666666666666666666666");
}

TEST (Ed25519, MulBEdgeScalars)
{
	const Ed25519 * ed = GetEd25519 ();
	const std::string neutral = Encoded (Ed25519::Neutral ());
	// The neutral point is (0, 1): y = 1 gives a first byte of 01, and x = 0 leaves the sign bit
	// clear.
	EXPECT_EQ (neutral, "0100000000000000000000000000000000000000000000000000000000000000");

	// l x B is the neutral point
	auto l = FromHex ("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
	EXPECT_EQ (Encoded (ed->MulB (l.data ())), neutral);

	// scalars that exercise every carry of the signed-digit recoding, against the ladder
	std::vector<std::vector<uint8_t> > scalars;
	// This scalar and the next two exceed l, whose top byte is 0x10, so MulB is also tested on
	// unreduced input.
	scalars.push_back (std::vector<uint8_t> (32, 0xFF)); // 2^256 - 1
	scalars.push_back (std::vector<uint8_t> (32, 0x80));
	scalars.push_back (std::vector<uint8_t> (32, 0x81));
	scalars.push_back (std::vector<uint8_t> (32, 0x00));
	std::vector<uint8_t> one (32, 0); one[0] = 1;
	scalars.push_back (one);
	for (int i = 0; i < 8; i++)
	{
		std::vector<uint8_t> s (32);
		RAND_bytes (s.data (), 32);
		scalars.push_back (s);
	}
	for (const auto& s: scalars)
		EXPECT_EQ (Encoded (ed->MulB (s.data ())), Encoded (ed->Mul (ed->GetB (), s.data ()))) << ToHex (s);
	// Agreement of MulB and Mul alone would miss an error common to both; 1 x B = B ties MulB to a
	// known result.
	EXPECT_EQ (Encoded (ed->MulB (one.data ())), Encoded (ed->GetB ()));
}

TEST (Ed25519, ScalarArithmeticMatchesBigNumbers)
{
	BN_CTX * ctx = BN_CTX_new ();
	BIGNUM * l = GroupOrder ();
	for (int i = 0; i < 50; i++)
	{
		uint8_t wide[64], a[32], b[32], c[32], out[32];
		RAND_bytes (wide, 64);
		RAND_bytes (a, 32); RAND_bytes (c, 32);
		// The first round takes the largest 64-byte input, 2^512 - 1, which random bytes would
		// practically never produce.
		if (i == 0) memset (wide, 0xFF, 64);
		Ed25519::ReduceScalar64 (wide, b); // b < l as the signing code passes it
		BIGNUM * w = LeToBN (wide, 64), * ba = LeToBN (a, 32), * bb = LeToBN (b, 32), * bc = LeToBN (c, 32);
		BIGNUM * r = BN_new ();
		BN_nnmod (r, w, l, ctx);
		EXPECT_EQ (ToHex (BNToLe32 (r)), ToHex (b, 32));

		// Expects out = (a * b + c) mod l. Here a and c are raw 256-bit values that may be above
		// l; only b is reduced.
		Ed25519::ScalarMulAdd (a, b, c, out);
		BN_mul (r, ba, bb, ctx);
		BN_add (r, r, bc);
		BN_nnmod (r, r, l, ctx);
		EXPECT_EQ (ToHex (BNToLe32 (r)), ToHex (out, 32));

		// a + c can pass 2^256, so the carry out of the top byte has to count in the reduction.
		Ed25519::ScalarAdd (a, c, out);
		BN_add (r, ba, bc);
		BN_nnmod (r, r, l, ctx);
		EXPECT_EQ (ToHex (BNToLe32 (r)), ToHex (out, 32));
		BN_free (w); BN_free (ba); BN_free (bb); BN_free (bc); BN_free (r);
	}
	BN_free (l);
	BN_CTX_free (ctx);
}

TEST (Ed25519, BlindedPublicKeyMatchesBlindedPrivateKey)
{
	const Ed25519 * ed = GetEd25519 ();
	const uint8_t msg[] = "blinded destination";
	for (int i = 0; i < 4; i++)
	{
		// even rounds: an Ed25519 seed (first half of the expanded key); odd rounds: a RedDSA key
		uint8_t priv[32], pub[32], seed[64];
		if (i % 2 == 0)
		{
			uint8_t s[32], expanded[64];
			RAND_bytes (s, 32);
			Ed25519::ExpandPrivateKey (s, expanded);
			// The scalar half is enough, since neither blinding nor SignRedDSA takes the nonce
			// half.
			memcpy (priv, expanded, 32);
		}
		else
			Ed25519::CreateRedDSAPrivateKey (priv);
		RAND_bytes (seed, 64);
		ed->GeneratePublicKey (priv, pub);

		uint8_t blindedPub[32], blindedPriv[32], blindedPub2[32];
		// Blinding works from the public key alone or from the private key; with the same seed
		// both ways must reach the same public key.
		ed->BlindPublicKey (pub, seed, blindedPub);
		ed->BlindPrivateKey (priv, seed, blindedPriv, blindedPub2);
		EXPECT_EQ (ToHex (blindedPub, 32), ToHex (blindedPub2, 32));
		EXPECT_NE (ToHex (blindedPub, 32), ToHex (pub, 32));

		// the blinded private key signs for the blinded public key
		uint8_t sig[64];
		ed->SignRedDSA (blindedPriv, blindedPub, msg, sizeof (msg), sig);
		EXPECT_TRUE (OpenSSLVerify (blindedPub, msg, sizeof (msg), sig));
		// The signature must be bound to the blinded key and fail under the original one.
		EXPECT_FALSE (OpenSSLVerify (pub, msg, sizeof (msg), sig));
	}
}

TEST (Ed25519, RedDSASignaturesDifferAndVerify)
{
	const Ed25519 * ed = GetEd25519 ();
	uint8_t priv[32], pub[32], sig1[64], sig2[64];
	Ed25519::CreateRedDSAPrivateKey (priv);
	ed->GeneratePublicKey (priv, pub);
	const uint8_t msg[] = { 1, 2, 3, 4, 5 };
	ed->SignRedDSA (priv, pub, msg, sizeof (msg), sig1);
	ed->SignRedDSA (priv, pub, msg, sizeof (msg), sig2);
	// Signing the same message twice with one key must give different signatures, unlike plain
	// Ed25519.
	EXPECT_NE (ToHex (sig1, 64), ToHex (sig2, 64));
	EXPECT_TRUE (OpenSSLVerify (pub, msg, sizeof (msg), sig1));
	EXPECT_TRUE (OpenSSLVerify (pub, msg, sizeof (msg), sig2));
	// Byte 10 lies in R, the first half of the signature. The flip comes after the checks that
	// need sig1 intact.
	sig1[10] ^= 1;
	EXPECT_FALSE (OpenSSLVerify (pub, msg, sizeof (msg), sig1));

	// a RedDSA private key is a scalar below l
	BIGNUM * l = GroupOrder (), * k = LeToBN (priv, 32);
	EXPECT_LT (BN_cmp (k, l), 0);
	BN_free (l); BN_free (k);
}

TEST (Ed25519, DecodingANonPointIsLogged)
{
	const Ed25519 * ed = GetEd25519 ();
	// y = 2: (y^2 - 1) / (d y^2 + 1) is not a square, so no x exists
	std::vector<uint8_t> bad (32, 0);
	bad[0] = 2;
	EDDSAPoint p;
	std::string log = zorv_test::CaptureLog ([&] { p = ed->DecodePublicKey (bad.data ()); });
	EXPECT_NE (log.find ("Decoded point is not on 25519"), std::string::npos) << log;
	// Decoding still returns a point on failure, so IsOnCurve is how a caller can tell that the
	// key was bad.
	EXPECT_FALSE (ed->IsOnCurve (p));
	// a valid key logs nothing
	auto good = FromHex (zorv_test::g_Rfc8032Vectors[0].pub);
	log = zorv_test::CaptureLog ([&] { ed->DecodePublicKey (good.data ()); });
	EXPECT_EQ (log.find ("Decoded point"), std::string::npos) << log;
}

TEST (Ed25519, SameInstanceEveryCall)
{
	EXPECT_EQ (GetEd25519 (), GetEd25519 ());
}

// the instance is shared: several threads sign at once and all get the RFC's signatures
TEST (Ed25519, ConcurrentSigning)
{
	const auto& v = zorv_test::g_Rfc8032Vectors[2];
	auto secret = FromHex (v.secret), msg = FromHex (v.message);
	// Sized before the threads start, so each thread writes its own element without a lock and the
	// vector never reallocates.
	std::vector<std::string> results (4);
	std::vector<std::thread> threads;
	// t is copied because the loop goes on changing it; the other captures are references, valid
	// until the joins below.
	for (size_t t = 0; t < results.size (); t++)
		threads.emplace_back ([&, t]
		{
			uint8_t expanded[64], pub[32], sig[64];
			for (int i = 0; i < 10; i++)
			{
				Ed25519::ExpandPrivateKey (secret.data (), expanded);
				GetEd25519 ()->GeneratePublicKey (expanded, pub);
				GetEd25519 ()->Sign (expanded, pub, msg.data (), msg.size (), sig);
			}
			results[t] = ToHex (sig, 64);
		});
	for (auto& t: threads) t.join ();
	for (const auto& r: results) EXPECT_EQ (r, v.signature);
}
