/*
 * Creates keys, signs and verifies for DSA, ECDSA, Ed25519, RedDSA and GOST R 34.10, with
 * factories at the end that map a numeric signing type to the right class. Keys and signatures
 * cross the interface as fixed-width byte strings, with r and s as two equal halves for DSA, ECDSA
 * and GOST. DSA and ECDSA convert them to and from the DER form OpenSSL works with, Ed25519 passes
 * its 64 bytes through unchanged, and RedDSA and GOST use the project's own curve objects. A
 * verifier needs SetPublicKey before Verify, while a signer receives its key in the constructor.
 */
#include <cstring>
#include <vector>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include "crypto/Crypto.h"
#include "util/Log.h"
#include "crypto/Ed25519.h"
#include "crypto/Signature.h"

namespace i2p
{
namespace crypto
{
namespace
{
	// y = g^x mod p with the constant-time exponentiation
	BIGNUM * DSAPublicValue (const BIGNUM * x, BN_CTX * ctx)
	{
				BIGNUM * y = BN_new ();
		// The exponent is duplicated because x is const and the constant-time flag has to be set
		// on the number. The copy is as secret as x, hence the clearing free below. The caller
		// owns the returned number, which is null on failure.
		BIGNUM * e = BN_dup (x);
		BN_set_flags (e, BN_FLG_CONSTTIME);
		if (!BN_mod_exp_mont_consttime (y, GetDSAGenerator (), e, GetDSAPrime (), ctx, nullptr))
		{
			BN_free (y);
			y = nullptr;
		}
		BN_clear_free (e);
		return y;
	}

	// signature halves r || s to DER and back, for DSA and ECDSA
	std::vector<uint8_t> HalvesToDER (const uint8_t * signature, size_t half, bool dsa)
	{
		// DER integers have no fixed width: leading zero bytes are dropped, and a zero byte is
		// added when the top bit is set. A 32-byte half starting with 0x80 thus takes 33 content
		// bytes, and one starting with 0x00 0x7F takes 31.
		BIGNUM * r = BN_bin2bn (signature, int (half), nullptr);
		BIGNUM * s = BN_bin2bn (signature + half, int (half), nullptr);
		std::vector<uint8_t> der;
		unsigned char * out = nullptr;
		int len = -1;
		if (dsa)
		{
			DSA_SIG * sig = DSA_SIG_new ();
			// The signature object takes ownership of r and s here, so they are released with it
			// and must not be freed separately; the ECDSA branch works the same way.
			DSA_SIG_set0 (sig, r, s);
			len = i2d_DSA_SIG (sig, &out);
			DSA_SIG_free (sig);
		}
		else
		{
			ECDSA_SIG * sig = ECDSA_SIG_new ();
			ECDSA_SIG_set0 (sig, r, s);
			len = i2d_ECDSA_SIG (sig, &out);
			ECDSA_SIG_free (sig);
		}
		if (len > 0) der.assign (out, out + len);
		// With out null on entry, the encoder allocates the buffer itself, so it has to go back
		// through the library's own free.
		OPENSSL_free (out);
		return der;
	}

	bool DERToHalves (const uint8_t * der, size_t derLen, size_t half, bool dsa, uint8_t * signature)
	{
		const unsigned char * p = der;
		const BIGNUM * r = nullptr, * s = nullptr;
		bool ok = false;
		if (dsa)
		{
			DSA_SIG * sig = d2i_DSA_SIG (nullptr, &p, long (derLen));
			if (sig)
			{
				// r and s are borrowed from sig, so both must be copied out before sig is freed.
				// Each half is written at full width to keep s at a fixed offset, even when r is
				// numerically short.
				DSA_SIG_get0 (sig, &r, &s);
				ok = BNToFixedBuffer (r, signature, half) && BNToFixedBuffer (s, signature + half, half);
				DSA_SIG_free (sig);
			}
		}
		else
		{
			ECDSA_SIG * sig = d2i_ECDSA_SIG (nullptr, &p, long (derLen));
			if (sig)
			{
				ECDSA_SIG_get0 (sig, &r, &s);
				ok = BNToFixedBuffer (r, signature, half) && BNToFixedBuffer (s, signature + half, half);
				ECDSA_SIG_free (sig);
			}
		}
		return ok;
	}

	bool DigestVerify (EVP_PKEY * pkey, const EVP_MD * md, const uint8_t * sig, size_t sigLen,
		const uint8_t * buf, size_t len)
	{
		// A null key is the normal result of a SetPublicKey that failed, and makes every signature
		// invalid rather than crashing.
		if (!pkey) return false;
		EVP_MD_CTX * ctx = EVP_MD_CTX_new ();
		// The library returns negative values for some errors, so only exactly 1 counts as
		// success. A null md is passed for Ed25519, which hashes the message internally.
		bool ok = ctx && EVP_DigestVerifyInit (ctx, nullptr, md, nullptr, pkey) == 1 &&
			EVP_DigestVerify (ctx, sig, sigLen, buf, len) == 1;
		EVP_MD_CTX_free (ctx);
		return ok;
	}

	// DER signature of buf, empty on failure
	std::vector<uint8_t> DigestSign (EVP_PKEY * pkey, const EVP_MD * md, const uint8_t * buf, size_t len)
	{
		std::vector<uint8_t> sig;
		if (!pkey) return sig;
		EVP_MD_CTX * ctx = EVP_MD_CTX_new ();
		size_t sigLen = 0;
		// The first EVP_DigestSign call, without a buffer, reports only an upper bound. The second
		// one signs and sets the real length, so the vector is trimmed afterwards: a P-256
		// signature may be announced as 72 bytes and come out as 70.
		if (ctx && EVP_DigestSignInit (ctx, nullptr, md, nullptr, pkey) == 1 &&
			EVP_DigestSign (ctx, nullptr, &sigLen, buf, len) == 1)
		{
			sig.resize (sigLen);
			if (EVP_DigestSign (ctx, sig.data (), &sigLen, buf, len) == 1) sig.resize (sigLen);
			else sig.clear ();
		}
		EVP_MD_CTX_free (ctx);
		return sig;
	}

	// EC key object from the curve's name and a public point (0x04 || x || y) or a private scalar
	EVP_PKEY * CreateECKey (int curve, const uint8_t * point, size_t pointLen, const BIGNUM * priv)
	{
		EVP_PKEY_CTX * ctx = EVP_PKEY_CTX_new_from_name (nullptr, "EC", nullptr);
		if (!ctx)
		{
			LogPrint (eLogError, "ECDSA can't create PKEY context");
			return nullptr;
		}
		// The builder keeps references to the pushed name, point and number until
		// OSSL_PARAM_BLD_to_param copies them, so they must stay alive up to that call. After it
		// the builder can be freed.
		OSSL_PARAM_BLD * bld = OSSL_PARAM_BLD_new ();
		OSSL_PARAM_BLD_push_utf8_string (bld, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn (curve), 0);
		if (point) OSSL_PARAM_BLD_push_octet_string (bld, OSSL_PKEY_PARAM_PUB_KEY, point, pointLen);
		if (priv) OSSL_PARAM_BLD_push_BN (bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
		OSSL_PARAM * params = OSSL_PARAM_BLD_to_param (bld);
		OSSL_PARAM_BLD_free (bld);
		EVP_PKEY * pkey = nullptr;
		// A private scalar selects a key pair and a point alone selects a public key. The verifier
		// passes only the point and the signer only the scalar. A point that is not on the curve
		// is rejected here, which gives a null key.
		if (!params || EVP_PKEY_fromdata_init (ctx) != 1 ||
			EVP_PKEY_fromdata (ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
		{
			LogPrint (eLogError, "ECDSA can't create PKEY from params");
			pkey = nullptr;
		}
		OSSL_PARAM_free (params);
		EVP_PKEY_CTX_free (ctx);
		return pkey;
	}
}

	// DSA

	DSAVerifier::~DSAVerifier ()
	{
		EVP_PKEY_free (m_PublicKey);
	}

	void DSAVerifier::SetPublicKey (const uint8_t * signingKey)
	{
		// Frees the previous key so that the method can be called again; freeing null does
		// nothing.
		EVP_PKEY_free (m_PublicKey);
		BIGNUM * y = BN_bin2bn (signingKey, DSA_PUBLIC_KEY_LENGTH, nullptr);
		m_PublicKey = CreateDSA (y, nullptr);
		BN_free (y);
	}

	bool DSAVerifier::Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const
	{
		// The 40-byte signature splits into two 20-byte halves.
		auto der = HalvesToDER (signature, DSA_SIGNATURE_LENGTH / 2, true);
		return !der.empty () && DigestVerify (m_PublicKey, EVP_sha1 (), der.data (), der.size (), buf, len);
	}

	DSASigner::DSASigner (const uint8_t * signingPrivateKey, const uint8_t *)
	{
		// The unnamed second constructor argument, the public key, is ignored: y is always
		// computed from x, so the pair is consistent. If that fails, the key stays null and Sign
		// only logs an error.
		BIGNUM * x = BN_secure_new ();
		BN_bin2bn (signingPrivateKey, DSA_PRIVATE_KEY_LENGTH, x);
		BN_set_flags (x, BN_FLG_CONSTTIME);
		// the library's key object needs the public value too: derive it from x
		BN_CTX * ctx = BN_CTX_new ();
		BIGNUM * y = DSAPublicValue (x, ctx);
		m_PrivateKey = y ? CreateDSA (y, x) : nullptr;
		if (!m_PrivateKey) LogPrint (eLogError, "DSA can't create signing key");
		BN_free (y);
		BN_CTX_free (ctx);
		BN_clear_free (x);
	}

	DSASigner::~DSASigner ()
	{
		EVP_PKEY_free (m_PrivateKey);
	}

	void DSASigner::Sign (const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		auto der = DigestSign (m_PrivateKey, EVP_sha1 (), buf, len);
		// An empty vector means the signing itself failed. Errors are reported through the log
		// alone, since the method returns nothing.
		if (der.empty () || !DERToHalves (der.data (), der.size (), DSA_SIGNATURE_LENGTH / 2, true, signature))
			LogPrint (eLogError, "DSA signing failed");
	}

	void CreateDSARandomKeys (uint8_t * signingPrivateKey, uint8_t * signingPublicKey)
	{
				BN_CTX * ctx = BN_CTX_new ();
		BIGNUM * x = BN_secure_new ();
		// The range call yields values from 0 to q - 1. Zero is drawn again, because it would give
		// the public value 1 whatever the generator.
		do
			BN_priv_rand_range (x, GetDSAQ ());
		while (BN_is_zero (x));
		BIGNUM * y = DSAPublicValue (x, ctx);
		BNToFixedBuffer (x, signingPrivateKey, DSA_PRIVATE_KEY_LENGTH);
		BNToFixedBuffer (y, signingPublicKey, DSA_PUBLIC_KEY_LENGTH);
		BN_clear_free (x);
		BN_free (y);
		BN_CTX_free (ctx);
	}

	// ECDSA

	ECDSAVerifier::ECDSAVerifier (int curve, size_t keyLen, const EVP_MD * digest):
		m_Curve (curve), m_KeyLen (keyLen), m_Digest (digest), m_PublicKey (nullptr)
	{
	}

	ECDSAVerifier::~ECDSAVerifier ()
	{
		EVP_PKEY_free (m_PublicKey);
	}

	void ECDSAVerifier::SetPublicKey (const uint8_t * signingKey)
	{
		EVP_PKEY_free (m_PublicKey);
		// The key arrives as bare x || y, and the library expects the 0x04 prefix of an
		// uncompressed point. For P-521 each coordinate needs 66 bytes, so m_KeyLen is 132 and the
		// point 133.
		std::vector<uint8_t> point (m_KeyLen + 1);
		point[0] = 0x04;
		memcpy (point.data () + 1, signingKey, m_KeyLen);
		m_PublicKey = CreateECKey (m_Curve, point.data (), point.size (), nullptr);
	}

	bool ECDSAVerifier::Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const
	{
		// On these curves r and s are as wide as a coordinate, so half the public key length is
		// also half the signature.
		auto der = HalvesToDER (signature, m_KeyLen / 2, false);
		return !der.empty () && DigestVerify (m_PublicKey, m_Digest, der.data (), der.size (), buf, len);
	}

	ECDSASigner::ECDSASigner (const uint8_t * signingPrivateKey, int curve, size_t keyLen, const EVP_MD * digest):
		m_KeyLen (keyLen), m_Digest (digest)
	{
		BIGNUM * d = BN_secure_new ();
		// The private scalar is one coordinate wide, half of keyLen: 32 bytes for P-256 and 66 for
		// P-521.
		BN_bin2bn (signingPrivateKey, int (keyLen / 2), d);
		BN_set_flags (d, BN_FLG_CONSTTIME);
		m_PrivateKey = CreateECKey (curve, nullptr, 0, d);
		BN_clear_free (d);
	}

	ECDSASigner::~ECDSASigner ()
	{
		EVP_PKEY_free (m_PrivateKey);
	}

	void ECDSASigner::Sign (const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		auto der = DigestSign (m_PrivateKey, m_Digest, buf, len);
		if (der.empty () || !DERToHalves (der.data (), der.size (), m_KeyLen / 2, false, signature))
			LogPrint (eLogError, "ECDSA signing failed");
	}

	void CreateECDSARandomKeys (int curve, size_t keyLen, uint8_t * signingPrivateKey, uint8_t * signingPublicKey)
	{
		EVP_PKEY * pkey = EVP_PKEY_Q_keygen (nullptr, nullptr, "EC", OBJ_nid2sn (curve));
		if (!pkey)
		{
			LogPrint (eLogError, "ECDSA can't generate key");
			return;
		}
		BIGNUM * d = nullptr;
		std::vector<uint8_t> point (keyLen + 1);
		size_t pointLen = 0;
		// d starts as null, so the library allocates it. The length and prefix checks make sure
		// that the point is uncompressed before its first byte is stripped. If any check fails,
		// neither output buffer is written.
		if (EVP_PKEY_get_bn_param (pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
			EVP_PKEY_get_octet_string_param (pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data (), point.size (), &pointLen) == 1 &&
			pointLen == keyLen + 1 && point[0] == 0x04)
		{
			BNToFixedBuffer (d, signingPrivateKey, keyLen / 2);
			memcpy (signingPublicKey, point.data () + 1, keyLen);
		}
		else
			LogPrint (eLogError, "ECDSA can't export generated key");
		// Clears the secret scalar before releasing it; a null d is accepted.
		BN_clear_free (d);
		EVP_PKEY_free (pkey);
	}

	// Ed25519

	EDDSA25519Verifier::~EDDSA25519Verifier ()
	{
		EVP_PKEY_free (m_Pkey);
	}

	void EDDSA25519Verifier::SetPublicKey (const uint8_t * signingKey)
	{
		EVP_PKEY_free (m_Pkey);
		m_Pkey = EVP_PKEY_new_raw_public_key (EVP_PKEY_ED25519, nullptr, signingKey, 32);
	}

	bool EDDSA25519Verifier::Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const
	{
		if (!m_Pkey)
		{
			LogPrint (eLogError, "EdDSA verification key is not set");
			return false;
		}
		// 64 is the full Ed25519 signature, which goes to the library without any DER wrapping.
		return DigestVerify (m_Pkey, nullptr, signature, 64, buf, len);
	}

	EDDSA25519SignerCompat::EDDSA25519SignerCompat (const uint8_t * signingPrivateKey, const uint8_t * signingPublicKey)
	{
		const Ed25519 * ed = GetEd25519 ();
		Ed25519::ExpandPrivateKey (signingPrivateKey, m_ExpandedPrivateKey);
		ed->GeneratePublicKey (m_ExpandedPrivateKey, m_PublicKeyEncoded);
		// When a public key is given, it serves as a check on the expansion. Without one, the
		// derived key is taken as it is.
		if (signingPublicKey && memcmp (m_PublicKeyEncoded, signingPublicKey, 32))
		{
			// keys of older code kept bit 5 of the scalar's top byte
			LogPrint (eLogWarning, "Older EdDSA key detected");
			// The mask clears bit 5 of byte 31, so 0x7A becomes 0x5A. That changes the scalar, and
			// the public key must be computed again because Sign uses both together.
			m_ExpandedPrivateKey[31] &= 0xDF;
			ed->GeneratePublicKey (m_ExpandedPrivateKey, m_PublicKeyEncoded);
		}
	}

	EDDSA25519SignerCompat::~EDDSA25519SignerCompat ()
	{
		// A plain memset on an object about to disappear may be optimised away; OPENSSL_cleanse is
		// not.
		OPENSSL_cleanse (m_ExpandedPrivateKey, sizeof (m_ExpandedPrivateKey));
	}

	void EDDSA25519SignerCompat::Sign (const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		GetEd25519 ()->Sign (m_ExpandedPrivateKey, m_PublicKeyEncoded, buf, len, signature);
	}

	EDDSA25519Signer::EDDSA25519Signer (const uint8_t * signingPrivateKey, const uint8_t * signingPublicKey):
		m_Pkey (EVP_PKEY_new_raw_private_key (EVP_PKEY_ED25519, nullptr, signingPrivateKey, 32))
	{
		uint8_t derived[32];
		size_t len = 32;
		// Without a public key to compare against, the library's key is used as it stands.
		if (!m_Pkey || !signingPublicKey) return;
		if (EVP_PKEY_get_raw_public_key (m_Pkey, derived, &len) == 1 && len == 32 &&
			!memcmp (derived, signingPublicKey, 32))
			return;
		LogPrint (eLogWarning, "EdDSA public key mismatch. Fallback");
		// The library always derives the scalar in the standard way, so a pair with a different
		// public key has to be signed with the compat class. m_Pkey is reset to null because the
		// destructor frees it again.
		m_Fallback = std::make_unique<EDDSA25519SignerCompat> (signingPrivateKey, signingPublicKey);
		EVP_PKEY_free (m_Pkey);
		m_Pkey = nullptr;
	}

	EDDSA25519Signer::~EDDSA25519Signer ()
	{
		EVP_PKEY_free (m_Pkey);
	}

	void EDDSA25519Signer::Sign (const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		// m_Fallback has to be tested first: when it exists, m_Pkey is null and the check below
		// would report a missing key.
		if (m_Fallback)
		{
			m_Fallback->Sign (buf, len, signature);
			return;
		}
		if (!m_Pkey)
		{
			LogPrint (eLogError, "EdDSA signing key is not set");
			return;
		}
		EVP_MD_CTX * ctx = EVP_MD_CTX_new ();
		// Signing into a local buffer means the caller's buffer is written only after a complete
		// 64-byte signature was produced.
		uint8_t sig[64];
		size_t sigLen = 64;
		if (ctx && EVP_DigestSignInit (ctx, nullptr, nullptr, nullptr, m_Pkey) == 1 &&
			EVP_DigestSign (ctx, sig, &sigLen, buf, len) == 1 && sigLen == 64)
			memcpy (signature, sig, 64);
		else
			LogPrint (eLogError, "EdDSA signing failed");
		EVP_MD_CTX_free (ctx);
	}

	void CreateEDDSA25519RandomKeys (uint8_t * signingPrivateKey, uint8_t * signingPublicKey)
	{
		EVP_PKEY * pkey = EVP_PKEY_Q_keygen (nullptr, nullptr, "ED25519");
		size_t len = 32;
		// len holds the capacity on input and the written size on output, so the comma expression
		// restores it to 32 before the second call.
		if (!pkey || EVP_PKEY_get_raw_private_key (pkey, signingPrivateKey, &len) != 1 ||
			(len = 32, EVP_PKEY_get_raw_public_key (pkey, signingPublicKey, &len) != 1))
			LogPrint (eLogError, "EdDSA can't generate key");
		EVP_PKEY_free (pkey);
	}

	// RedDSA

	RedDSA25519Signer::RedDSA25519Signer (const uint8_t * signingPrivateKey)
	{
		// The 32 bytes serve directly as the scalar, with no expansion step as in the EdDSA signer
		// above. The public key is cached because each signature needs it.
		memcpy (m_PrivateKey, signingPrivateKey, 32);
		GetEd25519 ()->GeneratePublicKey (m_PrivateKey, m_PublicKeyEncoded);
	}

	RedDSA25519Signer::~RedDSA25519Signer ()
	{
		OPENSSL_cleanse (m_PrivateKey, sizeof (m_PrivateKey));
	}

	void RedDSA25519Signer::Sign (const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		GetEd25519 ()->SignRedDSA (m_PrivateKey, m_PublicKeyEncoded, buf, len, signature);
	}

	void CreateRedDSA25519RandomKeys (uint8_t * signingPrivateKey, uint8_t * signingPublicKey)
	{
		Ed25519::CreateRedDSAPrivateKey (signingPrivateKey);
		// A temporary signer derives the public key along the same path that later signing uses,
		// and its destructor wipes its copy of the private key.
		RedDSA25519Signer signer (signingPrivateKey);
		memcpy (signingPublicKey, signer.GetPublicKey (), 32);
	}

	// GOST

	EC_POINT * GOSTR3410PublicKeyToPoint (GOSTR3410ParamSet paramSet, const uint8_t * key)
	{
		const GOSTR3410Curve * curve = GetGOSTR3410Curve (paramSet);
		if (!curve) return nullptr;
		// GetKeyLen is the width of one coordinate, so the public key spans twice that: x first,
		// then y.
		const int half = int (curve->GetKeyLen ());
		BIGNUM * x = BN_bin2bn (key, half, nullptr), * y = BN_bin2bn (key + half, half, nullptr);
		EC_POINT * p = curve->CreatePoint (x, y);
		BN_free (x); BN_free (y);
		if (!p) LogPrint (eLogError, "GOST: Public key is not a point of the curve");
		return p;
	}

	bool GOSTR3410VerifyDigest (GOSTR3410ParamSet paramSet, const EC_POINT * pub, const uint8_t * digest,
		const uint8_t * signature)
	{
		const GOSTR3410Curve * curve = GetGOSTR3410Curve (paramSet);
		if (!curve || !pub) return false;
		const int half = int (curve->GetKeyLen ());
		// The digest must be at least half bytes long and is read as a big-endian number. The hash
		// and the parameter set therefore have to match in size, as the pairs in the factories
		// below do.
		BIGNUM * e = BN_bin2bn (digest, half, nullptr);
		BIGNUM * r = BN_bin2bn (signature, half, nullptr), * s = BN_bin2bn (signature + half, half, nullptr);
		bool ok = curve->Verify (pub, e, r, s);
		BN_free (e); BN_free (r); BN_free (s);
		return ok;
	}

	void GOSTR3410SignDigest (GOSTR3410ParamSet paramSet, const BIGNUM * priv, const uint8_t * digest,
		uint8_t * signature)
	{
		const GOSTR3410Curve * curve = GetGOSTR3410Curve (paramSet);
		if (!curve) return;
		const size_t half = curve->GetKeyLen ();
		BIGNUM * e = BN_bin2bn (digest, int (half), nullptr);
		BIGNUM * r = BN_new (), * s = BN_new ();
		// The signature buffer is written only when the curve reports success; otherwise it keeps
		// its old content.
		if (curve->Sign (priv, e, r, s))
		{
			BNToFixedBuffer (r, signature, half);
			BNToFixedBuffer (s, signature + half, half);
		}
		BN_free (e); BN_free (r); BN_clear_free (s);
	}

	void CreateGOSTR3410RandomKeys (GOSTR3410ParamSet paramSet, uint8_t * signingPrivateKey, uint8_t * signingPublicKey)
	{
		const GOSTR3410Curve * curve = GetGOSTR3410Curve (paramSet);
		if (!curve) return;
		const size_t half = curve->GetKeyLen ();
		// The random bytes go straight into the caller's buffer and d is read back from there, so
		// the public key computed below belongs to exactly the private key that was stored.
		RAND_priv_bytes (signingPrivateKey, int (half));
		BIGNUM * d = BN_secure_new ();
		BN_bin2bn (signingPrivateKey, int (half), d);
		BN_set_flags (d, BN_FLG_CONSTTIME);
		EC_POINT * p = curve->MulP (d);
		BIGNUM * x = BN_new (), * y = BN_new ();
		if (curve->GetXY (p, x, y))
		{
			BNToFixedBuffer (x, signingPublicKey, half);
			BNToFixedBuffer (y, signingPublicKey + half, half);
		}
		BN_free (x); BN_free (y);
		EC_POINT_free (p);
		BN_clear_free (d);
	}

	// the table of signing types

	namespace
	{
		// The numbers are the byte lengths of public key, signature and private key; DSA has 128,
		// 40 and 20. A new signing type needs a row here and a case in each of the three switches
		// below.
		const SigningTypeInfo kSigningTypes[] = {
			{ SIGNING_KEY_TYPE_DSA_SHA1, "DSA_SHA1", 128, 40, 20 },
			{ SIGNING_KEY_TYPE_ECDSA_SHA256_P256, "ECDSA_SHA256_P256", 64, 64, 32 },
			{ SIGNING_KEY_TYPE_ECDSA_SHA384_P384, "ECDSA_SHA384_P384", 96, 96, 48 },
			{ SIGNING_KEY_TYPE_ECDSA_SHA512_P521, "ECDSA_SHA512_P521", 132, 132, 66 },
			{ SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, "EdDSA_SHA512_Ed25519", 32, 64, 32 },
			{ SIGNING_KEY_TYPE_GOSTR3410_CRYPTO_PRO_A_GOSTR3411_256, "GOST_GOSTR3411256_GOSTR3410CRYPTOPROA", 64, 64, 32 },
			{ SIGNING_KEY_TYPE_GOSTR3410_TC26_A_512_GOSTR3411_512, "GOST_GOSTR3411512_GOSTR3410TC26A512", 128, 128, 64 },
			{ SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519, "RedDSA_SHA512_Ed25519", 32, 64, 32 },
		};
	}

	const SigningTypeInfo * GetSigningTypeInfo (uint16_t type)
	{
		// The returned pointer refers to the static table and must not be freed; an unknown type
		// gives null.
		for (const auto& it: kSigningTypes)
			if (it.type == type) return &it;
		return nullptr;
	}

	std::unique_ptr<Verifier> CreateVerifierForSigningType (uint16_t type)
	{
		switch (type)
		{
			case SIGNING_KEY_TYPE_DSA_SHA1: return std::make_unique<DSAVerifier> ();
			case SIGNING_KEY_TYPE_ECDSA_SHA256_P256: return std::make_unique<ECDSAP256Verifier> ();
			case SIGNING_KEY_TYPE_ECDSA_SHA384_P384: return std::make_unique<ECDSAP384Verifier> ();
			case SIGNING_KEY_TYPE_ECDSA_SHA512_P521: return std::make_unique<ECDSAP521Verifier> ();
			case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
			// RedDSA differs from EdDSA in how keys and nonces are made, not in the verification
			// equation, so one verifier serves both types.
			case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519: return std::make_unique<EDDSA25519Verifier> ();
			case SIGNING_KEY_TYPE_GOSTR3410_CRYPTO_PRO_A_GOSTR3411_256:
				return std::make_unique<GOSTR3410Verifier<GOSTR3411_256_Hash> > (eGOSTR3410CryptoProA);
			case SIGNING_KEY_TYPE_GOSTR3410_TC26_A_512_GOSTR3411_512:
				return std::make_unique<GOSTR3410Verifier<GOSTR3411_512_Hash> > (eGOSTR3410TC26A512);
			default: return nullptr; // RSA, Ed25519ph and unknown types
		}
	}

	std::unique_ptr<Signer> CreateSignerForSigningType (uint16_t type, const uint8_t * priv, const uint8_t * pub)
	{
		switch (type)
		{
			case SIGNING_KEY_TYPE_DSA_SHA1: return std::make_unique<DSASigner> (priv, pub);
			case SIGNING_KEY_TYPE_ECDSA_SHA256_P256: return std::make_unique<ECDSAP256Signer> (priv);
			case SIGNING_KEY_TYPE_ECDSA_SHA384_P384: return std::make_unique<ECDSAP384Signer> (priv);
			case SIGNING_KEY_TYPE_ECDSA_SHA512_P521: return std::make_unique<ECDSAP521Signer> (priv);
			// Of all the signers, only this one makes use of pub, to detect keys that need the
			// compat path.
			case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519: return std::make_unique<EDDSA25519Signer> (priv, pub);
			case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519: return std::make_unique<RedDSA25519Signer> (priv);
			case SIGNING_KEY_TYPE_GOSTR3410_CRYPTO_PRO_A_GOSTR3411_256:
				return std::make_unique<GOSTR3410Signer<GOSTR3411_256_Hash> > (eGOSTR3410CryptoProA, priv);
			case SIGNING_KEY_TYPE_GOSTR3410_TC26_A_512_GOSTR3411_512:
				return std::make_unique<GOSTR3410Signer<GOSTR3411_512_Hash> > (eGOSTR3410TC26A512, priv);
			default: return nullptr;
		}
	}

	bool GenerateSigningKeyPairForType (uint16_t type, uint8_t * priv, uint8_t * pub)
	{
		// The result tells whether the type is known here; for an unknown type, both buffers stay
		// untouched.
		switch (type)
		{
			case SIGNING_KEY_TYPE_DSA_SHA1: CreateDSARandomKeys (priv, pub); return true;
			case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
				// The length passed is that of the public key x || y; the generator halves it for
				// the private scalar.
				CreateECDSARandomKeys (NID_X9_62_prime256v1, ECDSAP256_KEY_LENGTH, priv, pub); return true;
			case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
				CreateECDSARandomKeys (NID_secp384r1, ECDSAP384_KEY_LENGTH, priv, pub); return true;
			case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
				CreateECDSARandomKeys (NID_secp521r1, ECDSAP521_KEY_LENGTH, priv, pub); return true;
			case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519: CreateEDDSA25519RandomKeys (priv, pub); return true;
			case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519: CreateRedDSA25519RandomKeys (priv, pub); return true;
			case SIGNING_KEY_TYPE_GOSTR3410_CRYPTO_PRO_A_GOSTR3411_256:
				CreateGOSTR3410RandomKeys (eGOSTR3410CryptoProA, priv, pub); return true;
			case SIGNING_KEY_TYPE_GOSTR3410_TC26_A_512_GOSTR3411_512:
				CreateGOSTR3410RandomKeys (eGOSTR3410TC26A512, priv, pub); return true;
			default: return false;
		}
	}
}
}
