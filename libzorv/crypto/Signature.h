/*
 * Puts the signature schemes behind two small interfaces, so that code which holds just a type
 * number can verify and sign. The factories at the end turn that number into a verifier, a signer
 * or a fresh key pair. A verifier is created empty and can tell its lengths at once, but it needs
 * SetPublicKey before Verify; a signer takes its private key in the constructor. Keys and
 * signatures pass as bare pointers without a length, so callers must size and check their buffers
 * from the length getters or the type table.
 */
#ifndef ZORV_SIGNATURE_H__
#define ZORV_SIGNATURE_H__

// Signers and verifiers of every I2P signing type. DSA, ECDSA and plain Ed25519 go through the
// crypto library's digest-sign and digest-verify calls; the Ed25519 compatibility signer and
// RedDSA use our own group code (Ed25519.h), GOST our own curves and hash (Gost.h).
// Public keys of the DSA, ECDSA and GOST types are x || y (or y for DSA) and signatures r || s,
// each big-endian and left-padded to half the length.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include "crypto/Gost.h"

namespace i2p
{
namespace crypto
{
	// signing types carried in key certificates
	const uint16_t SIGNING_KEY_TYPE_DSA_SHA1 = 0;
	const uint16_t SIGNING_KEY_TYPE_ECDSA_SHA256_P256 = 1;
	const uint16_t SIGNING_KEY_TYPE_ECDSA_SHA384_P384 = 2;
	// The one type here whose public key, 132 bytes, is longer than the 128-byte signing key field
	// of an identity; the last 4 bytes travel in the certificate payload.
	const uint16_t SIGNING_KEY_TYPE_ECDSA_SHA512_P521 = 3;
	const uint16_t SIGNING_KEY_TYPE_RSA_SHA256_2048 = 4; // refused
	const uint16_t SIGNING_KEY_TYPE_RSA_SHA384_3072 = 5; // refused
	const uint16_t SIGNING_KEY_TYPE_RSA_SHA512_4096 = 6; // refused
	const uint16_t SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 = 7;
	const uint16_t SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519ph = 8; // refused
	const uint16_t SIGNING_KEY_TYPE_GOSTR3410_CRYPTO_PRO_A_GOSTR3411_256 = 9;
	const uint16_t SIGNING_KEY_TYPE_GOSTR3410_TC26_A_512_GOSTR3411_512 = 10;
	// Also the type that Blinding.cpp gives to blinded keys made from type 7 or type 11 keys.
	const uint16_t SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519 = 11;

	class Verifier
	{
		public:

			// Virtual because the factory hands out unique_ptr<Verifier>: deletion runs through
			// the base, and the derived destructors must still run to release their keys.
			virtual ~Verifier () {}
			// len is the length of buf alone; signature must have GetSignatureLen () readable
			// bytes.
			virtual bool Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const = 0;
			// Can be asked before SetPublicKey. Parsers rely on this: they create the verifier
			// from the type, then learn from it how many key bytes to read.
			virtual size_t GetPublicKeyLen () const = 0;
			virtual size_t GetSignatureLen () const = 0;
			// A private key is as long as one half of a signature: 40 / 2 = 20 bytes for DSA, 132
			// / 2 = 66 for P-521, 64 / 2 = 32 for Ed25519. A type that breaks this rule must
			// override the method.
			virtual size_t GetPrivateKeyLen () const { return GetSignatureLen () / 2; }
			// Reads GetPublicKeyLen () bytes, so the caller must have checked that many are there.
			virtual void SetPublicKey (const uint8_t * signingKey) = 0;
	};

	class Signer
	{
		public:

			virtual ~Signer () {}
			// Writes a whole signature and returns nothing; the caller provides the room, sized by
			// the matching verifier's GetSignatureLen ().
			virtual void Sign (const uint8_t * buf, size_t len, uint8_t * signature) const = 0;
	};

	// DSA-SHA1 in the I2P DSA group
	const size_t DSA_PUBLIC_KEY_LENGTH = 128;
	// r and s of 20 bytes each.
	const size_t DSA_SIGNATURE_LENGTH = 40;
	const size_t DSA_PRIVATE_KEY_LENGTH = DSA_SIGNATURE_LENGTH / 2;

	class DSAVerifier: public Verifier
	{
		public:

			DSAVerifier (): m_PublicKey (nullptr) {}
			~DSAVerifier ();
			void SetPublicKey (const uint8_t * signingKey) override;
			bool Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const override;
			size_t GetPublicKeyLen () const override { return DSA_PUBLIC_KEY_LENGTH; }
			size_t GetSignatureLen () const override { return DSA_SIGNATURE_LENGTH; }

		private:

			// Null from construction until SetPublicKey supplies a key.
			EVP_PKEY * m_PublicKey;
	};

	class DSASigner: public Signer
	{
		public:

			// the public key is accepted for symmetry with the other signers and not used
			DSASigner (const uint8_t * signingPrivateKey, const uint8_t * signingPublicKey);
			~DSASigner ();
			void Sign (const uint8_t * buf, size_t len, uint8_t * signature) const override;

		private:

			EVP_PKEY * m_PrivateKey;
	};

	void CreateDSARandomKeys (uint8_t * signingPrivateKey, uint8_t * signingPublicKey);

	// ECDSA
	const size_t ECDSAP256_KEY_LENGTH = 64;
	// Twice the 48-byte coordinate; the same number serves as public key length and signature
	// length.
	const size_t ECDSAP384_KEY_LENGTH = 96;
	// 521 bits need 66 bytes per coordinate, hence 2 * 66 = 132.
	const size_t ECDSAP521_KEY_LENGTH = 132;

	// One implementation for three curves; the small subclasses below bind curve, length and
	// digest, which must fit one another.
	class ECDSAVerifier: public Verifier
	{
		public:

			ECDSAVerifier (int curve, size_t keyLen, const EVP_MD * digest);
			~ECDSAVerifier ();
			void SetPublicKey (const uint8_t * signingKey) override;
			bool Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const override;
			size_t GetPublicKeyLen () const override { return m_KeyLen; }
			size_t GetSignatureLen () const override { return m_KeyLen; }

		private:

			// Kept because the key arrives later, through SetPublicKey; the signer gets its key in
			// the constructor and stores no curve.
			int m_Curve;
			size_t m_KeyLen;
			// Points to a digest description that belongs to the crypto library and is not freed
			// here.
			const EVP_MD * m_Digest;
			EVP_PKEY * m_PublicKey;
	};

	class ECDSASigner: public Signer
	{
		public:

			// keyLen is the public key length here too, so signingPrivateKey holds half as many
			// bytes: 32 for a keyLen of 64.
			ECDSASigner (const uint8_t * signingPrivateKey, int curve, size_t keyLen, const EVP_MD * digest);
			~ECDSASigner ();
			void Sign (const uint8_t * buf, size_t len, uint8_t * signature) const override;

		private:

			size_t m_KeyLen;
			const EVP_MD * m_Digest;
			EVP_PKEY * m_PrivateKey;
	};

	// signingPrivateKey needs room for keyLen / 2 bytes and signingPublicKey for keyLen.
	void CreateECDSARandomKeys (int curve, size_t keyLen, uint8_t * signingPrivateKey, uint8_t * signingPublicKey);

	class ECDSAP256Verifier: public ECDSAVerifier
	{
		public: ECDSAP256Verifier (): ECDSAVerifier (NID_X9_62_prime256v1, ECDSAP256_KEY_LENGTH, EVP_sha256 ()) {}
	};
	class ECDSAP384Verifier: public ECDSAVerifier
	{
		public: ECDSAP384Verifier (): ECDSAVerifier (NID_secp384r1, ECDSAP384_KEY_LENGTH, EVP_sha384 ()) {}
	};
	class ECDSAP521Verifier: public ECDSAVerifier
	{
		public: ECDSAP521Verifier (): ECDSAVerifier (NID_secp521r1, ECDSAP521_KEY_LENGTH, EVP_sha512 ()) {}
	};
	class ECDSAP256Signer: public ECDSASigner
	{
		public: ECDSAP256Signer (const uint8_t * signingPrivateKey):
			ECDSASigner (signingPrivateKey, NID_X9_62_prime256v1, ECDSAP256_KEY_LENGTH, EVP_sha256 ()) {}
	};
	class ECDSAP384Signer: public ECDSASigner
	{
		public: ECDSAP384Signer (const uint8_t * signingPrivateKey):
			ECDSASigner (signingPrivateKey, NID_secp384r1, ECDSAP384_KEY_LENGTH, EVP_sha384 ()) {}
	};
	class ECDSAP521Signer: public ECDSASigner
	{
		public: ECDSAP521Signer (const uint8_t * signingPrivateKey):
			ECDSASigner (signingPrivateKey, NID_secp521r1, ECDSAP521_KEY_LENGTH, EVP_sha512 ()) {}
	};

	// Ed25519 (type 7) and RedDSA (type 11), which share the verifier
	class EDDSA25519Verifier: public Verifier
	{
		public:

			EDDSA25519Verifier (): m_Pkey (nullptr) {}
			~EDDSA25519Verifier ();
			void SetPublicKey (const uint8_t * signingKey) override;
			bool Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const override;
			// The 32-byte encoded point, not x || y, so the key is half as long as the signature.
			size_t GetPublicKeyLen () const override { return 32; }
			size_t GetSignatureLen () const override { return 64; }

		private:

			EVP_PKEY * m_Pkey;
	};

	// signs with our own Ed25519 code from the expanded key; serves keys made by older code
	// that did not clear bit 5 of byte 31 of the expanded key
	class EDDSA25519SignerCompat: public Signer
	{
		public:

			EDDSA25519SignerCompat (const uint8_t * signingPrivateKey, const uint8_t * signingPublicKey = nullptr);
			~EDDSA25519SignerCompat ();
			void Sign (const uint8_t * buf, size_t len, uint8_t * signature) const override;
			// Points into the signer, so the bytes must be copied if they are to outlive it.
			const uint8_t * GetPublicKey () const { return m_PublicKeyEncoded; }

		private:

			// Bytes 0 to 31 are the scalar, bytes 32 to 63 the prefix hashed into the nonce.
			uint8_t m_ExpandedPrivateKey[64];
			uint8_t m_PublicKeyEncoded[32];
	};

	class EDDSA25519Signer: public Signer
	{
		public:

			EDDSA25519Signer (const uint8_t * signingPrivateKey, const uint8_t * signingPublicKey = nullptr);
			~EDDSA25519Signer ();
			void Sign (const uint8_t * buf, size_t len, uint8_t * signature) const override;
			// Tells which path the constructor chose: a fallback object exists just for keys that
			// go through the compatibility signer.
			bool UsesCompat () const { return m_Fallback != nullptr; }

		private:

			EVP_PKEY * m_Pkey;
			std::unique_ptr<EDDSA25519SignerCompat> m_Fallback;
	};

	void CreateEDDSA25519RandomKeys (uint8_t * signingPrivateKey, uint8_t * signingPublicKey);

	class RedDSA25519Signer: public Signer
	{
		public:

			RedDSA25519Signer (const uint8_t * signingPrivateKey);
			~RedDSA25519Signer ();
			void Sign (const uint8_t * buf, size_t len, uint8_t * signature) const override;
			const uint8_t * GetPublicKey () const { return m_PublicKeyEncoded; }

		private:

			// The scalar itself rather than a seed; Blinding.cpp likewise expands a type 7 key
			// first but takes a type 11 key as it is.
			uint8_t m_PrivateKey[32];
			uint8_t m_PublicKeyEncoded[32];
	};

	void CreateRedDSA25519RandomKeys (uint8_t * signingPrivateKey, uint8_t * signingPublicKey);

	// GOST R 34.10 over the GOST R 34.11 hashes
	struct GOSTR3411_256_Hash
	{
		// Sets the digest size, the private key size and half the size of public key and signature
		// in the templates below.
		static const size_t hashLen = 32;
		static const GOSTR3410ParamSet paramSet = eGOSTR3410CryptoProA;
		static void CalculateHash (const uint8_t * buf, size_t len, uint8_t * digest)
		{
			GOSTR3411_2012_256 (buf, len, digest);
		}
	};

	struct GOSTR3411_512_Hash
	{
		// Gives 64-byte private keys and 128-byte public keys and signatures; such a public key
		// fills the identity's signing key field exactly.
		static const size_t hashLen = 64;
		static const GOSTR3410ParamSet paramSet = eGOSTR3410TC26A512;
		static void CalculateHash (const uint8_t * buf, size_t len, uint8_t * digest)
		{
			GOSTR3411_2012_512 (buf, len, digest);
		}
	};

	// shared by the GOST templates: big-endian halves to numbers and back
	EC_POINT * GOSTR3410PublicKeyToPoint (GOSTR3410ParamSet paramSet, const uint8_t * key);
	// No digest length is passed, so the digest must be of the size that belongs to paramSet: the
	// templates take both from the same Hash by default.
	bool GOSTR3410VerifyDigest (GOSTR3410ParamSet paramSet, const EC_POINT * pub, const uint8_t * digest,
		const uint8_t * signature);
	void GOSTR3410SignDigest (GOSTR3410ParamSet paramSet, const BIGNUM * priv, const uint8_t * digest,
		uint8_t * signature);

	template<typename Hash>
	class GOSTR3410Verifier: public Verifier
	{
		public:

			// Half of the public key; the base class's halving rule therefore gives keyLen as the
			// private key length.
			enum { keyLen = Hash::hashLen };

			GOSTR3410Verifier (GOSTR3410ParamSet paramSet = Hash::paramSet): m_ParamSet (paramSet), m_PublicKey (nullptr) {}
			~GOSTR3410Verifier () { EC_POINT_free (m_PublicKey); }

			void SetPublicKey (const uint8_t * signingKey) override
			{
				// Freeing null does nothing, so this works for the first key as well as for a
				// replacement.
				EC_POINT_free (m_PublicKey);
				m_PublicKey = GOSTR3410PublicKeyToPoint (m_ParamSet, signingKey);
			}

			bool Verify (const uint8_t * buf, size_t len, const uint8_t * signature) const override
			{
				// The point is null until SetPublicKey has produced one; without a point no
				// signature is accepted.
				if (!m_PublicKey) return false;
				uint8_t digest[Hash::hashLen];
				Hash::CalculateHash (buf, len, digest);
				return GOSTR3410VerifyDigest (m_ParamSet, m_PublicKey, digest, signature);
			}

			size_t GetPublicKeyLen () const override { return keyLen * 2; }
			size_t GetSignatureLen () const override { return keyLen * 2; }

		private:

			GOSTR3410ParamSet m_ParamSet;
			EC_POINT * m_PublicKey;
	};

	template<typename Hash>
	class GOSTR3410Signer: public Signer
	{
		public:

			enum { keyLen = Hash::hashLen };

			GOSTR3410Signer (GOSTR3410ParamSet paramSet, const uint8_t * signingPrivateKey):
				m_ParamSet (paramSet), m_PrivateKey (BN_secure_new ())
			{
				// Set before the number is used, so that the library picks its constant-time
				// routines for the secret exponent.
				BN_set_flags (m_PrivateKey, BN_FLG_CONSTTIME);
				// Reads exactly keyLen big-endian bytes; a shorter buffer would be overrun.
				BN_bin2bn (signingPrivateKey, keyLen, m_PrivateKey);
			}
			GOSTR3410Signer (const uint8_t * signingPrivateKey): GOSTR3410Signer (Hash::paramSet, signingPrivateKey) {}
			// Wipes the secret number before its memory is released.
			~GOSTR3410Signer () { BN_clear_free (m_PrivateKey); }

			void Sign (const uint8_t * buf, size_t len, uint8_t * signature) const override
			{
				uint8_t digest[Hash::hashLen];
				Hash::CalculateHash (buf, len, digest);
				GOSTR3410SignDigest (m_ParamSet, m_PrivateKey, digest, signature);
			}

		private:

			GOSTR3410ParamSet m_ParamSet;
			BIGNUM * m_PrivateKey;
	};

	void CreateGOSTR3410RandomKeys (GOSTR3410ParamSet paramSet, uint8_t * signingPrivateKey, uint8_t * signingPublicKey);

	// The table of signing types: lengths, and objects by type. Refused types (RSA 4 to 6,
	// Ed25519ph 8 and unknown numbers) have no entry and give null or false; the identity
	// factories log the refusal.
	struct SigningTypeInfo
	{
		uint16_t type;
		const char * name;
		size_t publicKeyLen, signatureLen, privateKeyLen;
	};
	const SigningTypeInfo * GetSigningTypeInfo (uint16_t type);
	// The verifier comes without a key; the caller still has to call SetPublicKey.
	std::unique_ptr<Verifier> CreateVerifierForSigningType (uint16_t type);
	// pub may be null; the identity code passes null, for example, for the transient keys of
	// offline signatures.
	std::unique_ptr<Signer> CreateSignerForSigningType (uint16_t type, const uint8_t * priv,
		const uint8_t * pub = nullptr);
	// priv and pub need room for the type's privateKeyLen and publicKeyLen bytes.
	bool GenerateSigningKeyPairForType (uint16_t type, uint8_t * priv, uint8_t * pub);
}
}

#endif
